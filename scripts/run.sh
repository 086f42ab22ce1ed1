#!/usr/bin/env bash
# Installs what Tavolin needs, builds the optimised program in build-release/ (apart from the test
# build in build/) and starts it. Run as root or through sudo: packages are installed as root, the
# program is built as the owner of the checkout, and through sudo Tavolin runs as the user who called
# sudo, with that user's runtime folder and session bus.
# Where the machine has no sound card and no JACK server runs, a JACK server with its dummy driver
# is started for this run, so there is a working audio device to choose; it stops with Tavolin.
# Without an X display Tavolin runs under a virtual one (Xvfb), and the script says so.
# Ctrl+C, a hang-up or SIGTERM at any moment ends the run: Tavolin, once started, is asked to quit (and
# saves its settings), and the JACK server and the virtual display of the run stop.
set -euo pipefail
cd "$(dirname "$0")/.."

# Before anything runs in the foreground: without a trap, bash takes a signal that reached it alone
# while it waits for a command that then exits normally as handled by that command, and goes on.
# With one, the script ends once the command has (a package installation is never cut short).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: run it as root or through sudo (it installs packages with apt-get)" >&2
    exit 1
fi

bash scripts/install-dependencies.sh

# The program is built as the owner of the checkout; a build-release/ an older run built as root is
# handed back first.
. scripts/checkout-owner.sh
hand_back build-release

# The build runs in a session of its own and ends with this script, whichever quit signal comes: sent
# to the script alone, it would otherwise leave CMake, ninja and the compilers running for minutes.
# The whole session goes, as ninja runs each compiler in a process group of its own.
build_pid=""
stop_build() {
    [ -n "$build_pid" ] || return 0
    pkill -TERM -s "$build_pid" 2> /dev/null || true
    for _ in $(seq 1 100); do
        pgrep -s "$build_pid" > /dev/null || break
        sleep 0.1
    done
    pkill -KILL -s "$build_pid" 2> /dev/null || true
    wait "$build_pid" 2> /dev/null || true
    build_pid=""
}
trap 'stop_build; exit 130' INT
trap 'stop_build; exit 143' TERM
trap 'stop_build; exit 129' HUP
# Not a process group leader, setsid becomes the session's first process itself (--wait only matters if
# it ever had to fork).
setsid --wait "${as_owner[@]}" env TAVOLIN_BUILD_TYPE=Release TAVOLIN_BUILD_DIR=build-release \
    bash scripts/build.sh Tavolin QuorvanePluginScanner &
build_pid=$!
build_status=0
wait "$build_pid" || build_status=$?
build_pid=""
[ "$build_status" -eq 0 ] || exit "$build_status"

app="$(pwd)/build-release/bin/Tavolin"

# Through sudo the program runs as the calling user, with that user's home and settings. sudo drops the
# runtime folder and the session bus: the user's own are given back where they exist (the stage power
# protection keeps the screen on through that bus), and root's are never passed on.
as_user=()
if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then
    buses=()
    runtime="/run/user/$SUDO_UID"
    if [ -d "$runtime" ] && [ ! -L "$runtime" ] && [ "$(stat -c %u "$runtime")" = "$SUDO_UID" ]; then
        buses+=(XDG_RUNTIME_DIR="$runtime")
        [ -S "$runtime/bus" ] && buses+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus")
    fi
    as_account "$SUDO_UID" "${SUDO_GID:-$SUDO_UID}" "${buses[@]}" || { echo "run.sh: no account has the user id $SUDO_UID" >&2; exit 1; }
    as_user=("${account[@]}")
fi

run() { "${as_user[@]}" "$@"; }

# What Debian's audio group allows: JACK locks its shared memory (and says so on every client when it
# cannot), and the audio thread asks for real-time priority.
ulimit -l unlimited 2> /dev/null || true
ulimit -r 95 2> /dev/null || true

# From here on a quit signal is only noted by the trap and acted on where the script can act on it
# whole: before Tavolin starts the script ends there and stops what it started; once Tavolin runs it is
# asked to quit, and the script ends with it. Tavolin, the JACK server and the virtual display run in
# sessions of their own, so that Ctrl+C (SIGINT to this process group) reaches this script alone.
quit_status=""
quit_sent=""
tavolin_pid=""
xvfb_pid=""

# Tavolin starts with the quit signals blocked and none ignored (a background job would have SIGINT
# ignored): the mask survives exec, so a signal that comes while the system still loads the program
# waits until Tavolin can take it, and quits it with its settings saved.
hold_quit_signals=(perl "$(pwd)/scripts/hold-quit-signals.pl")

# Passes a noted quit on to Tavolin as SIGTERM, once, as soon as the process is Tavolin: before that
# it is the launcher, whose signals are not held yet, or under xvfb-run it may not exist yet.
send_quit() {
    [ -n "$quit_status" ] && [ -z "$quit_sent" ] || return 0
    if [ -n "$tavolin_pid" ]; then
        [ "$(cat "/proc/$tavolin_pid/comm" 2> /dev/null)" = Tavolin ] || return 0
        kill -TERM "$tavolin_pid" 2> /dev/null || true
        quit_sent=1
    elif [ -n "$xvfb_pid" ] && pkill -TERM -P "$xvfb_pid" -x Tavolin; then
        quit_sent=1
    fi
}

# Waits for the run in process $1 to end, passing a quit noted meanwhile on, and ends the script with
# the run's status.
follow_run() {
    local pid="$1" status=0
    while kill -0 "$pid" 2> /dev/null; do
        send_quit
        if [ -n "$quit_status" ] && [ -z "$quit_sent" ]; then
            sleep 0.1 || true
        else
            wait "$pid" || true
        fi
    done
    wait "$pid" || status=$?
    exit "$status"
}

note_quit() {
    quit_status="${quit_status:-$1}"
    send_quit
}
trap 'note_quit 130' INT
trap 'note_quit 143' TERM
trap 'note_quit 129' HUP

exit_if_asked() {
    [ -z "$quit_status" ] || exit "$quit_status"
}

has_sound_card() {
    [ -r /proc/asound/cards ] && grep -qE '^ *[0-9]+ \[' /proc/asound/cards
}

# The JACK ports, with a bound in case the server does not answer. In a process group of its own
# (timeout's), so that Ctrl+C never ends a JACK client while it holds a lock of JACK's database in
# /dev/shm: every later JACK program on the machine would wait for that lock for good.
jack_ports() {
    run env JACK_NO_START_SERVER=1 timeout 10 jack_lsp 2> /dev/null
}

jack_pid=""
jack_log=""

stop_jack() {
    [ -n "$jack_pid" ] || return 0
    kill -TERM "$jack_pid" 2> /dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$jack_pid" 2> /dev/null || break
        sleep 0.1
    done
    kill -KILL "$jack_pid" 2> /dev/null || true
    wait "$jack_pid" 2> /dev/null || true
    jack_pid=""
    rm -f "$jack_log"
}

# The way out stops the server whatever else arrives meanwhile.
trap 'trap "" INT TERM HUP; stop_jack' EXIT

if ! has_sound_card && ! jack_ports > /dev/null; then
    exit_if_asked
    jack_log="$(mktemp -t tavolin-jackd.XXXXXX.log)"
    # Ended with this script even if the script itself is killed.
    setsid "${as_user[@]}" setpriv --pdeathsig TERM \
        jackd --no-realtime -d dummy -r 48000 -p 256 > "$jack_log" 2>&1 < /dev/null &
    jack_pid=$!

    # Under a second on an idle machine; a busy one gets half a minute.
    for _ in $(seq 1 300); do
        exit_if_asked
        if ! kill -0 "$jack_pid" 2> /dev/null; then
            break
        fi
        jack_ports | grep -q '^system:playback_2$' && break
        sleep 0.1
    done
    exit_if_asked

    if jack_ports | grep -q '^system:playback_2$'; then
        echo "run.sh: no sound card and no JACK server here: started a JACK server with its dummy driver (no sound) for this run; choose JACK as the audio device. It stops when Tavolin exits."
    else
        echo "run.sh: no sound card and no JACK server here, and a JACK dummy server did not start (its output follows); Tavolin starts without an audio device." >&2
        cat "$jack_log" >&2 || true
        stop_jack
    fi
fi
exit_if_asked

if [ -n "${DISPLAY:-}" ] && run xdpyinfo > /dev/null 2>&1; then
    exit_if_asked
    "${hold_quit_signals[@]}" setsid "${as_user[@]}" "$app" &
    tavolin_pid=$!
    follow_run "$tavolin_pid"
fi
exit_if_asked

echo "run.sh: no X display is available; starting Tavolin under a virtual display (Xvfb)." >&2
# Only Tavolin holds the signals: xvfb-run ends its X server with SIGTERM.
setsid "${as_user[@]}" xvfb-run -a -s "-screen 0 1920x1080x24" "${hold_quit_signals[@]}" "$app" < /dev/null &
xvfb_pid=$!
# xvfb-run stops its X server once Tavolin has ended.
follow_run "$xvfb_pid"
