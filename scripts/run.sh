#!/usr/bin/env bash
# Installs what Tavolin needs, builds the optimised program in build-release/ (apart from the test
# build in build/) and starts it. Run as root or through sudo: packages are installed as root, the
# program is built as the owner of the checkout, and through sudo Tavolin runs as the user who called
# sudo, with that user's runtime folder and session bus.
# Where the machine has no sound card and no JACK server runs, a JACK server with its dummy driver
# is started for this run, so there is a working audio device to choose; it stops with Tavolin.
# Without an X display Tavolin runs under a virtual one (Xvfb), and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: run it as root or through sudo (it installs packages with apt-get)" >&2
    exit 1
fi

bash scripts/install-dependencies.sh

# as_account <uid> <gid> [variable=value...]: sets `account` to the command prefix that runs a command
# as that account, with its home, its names and the given variables, and without sudo's variables or
# root's runtime folder and session bus (nothing when the account is root's). Fails when no account has
# that user id.
as_account() {
    account=()
    [ "$1" != 0 ] || return 0
    local entry name home
    entry="$(getent passwd "$1")" || return 1
    IFS=: read -r name _ _ _ _ home _ <<< "$entry"
    account=(setpriv --reuid="$1" --regid="$2" --init-groups
             env -u SUDO_COMMAND -u SUDO_USER -u SUDO_UID -u SUDO_GID -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS
                 HOME="$home" USER="$name" LOGNAME="$name" "${@:3}")
}

# The build belongs to whoever owns the checkout, so that a checkout in a user's home stays the user's.
# A folder an older run built as root is handed back first. A checkout whose owner has no account here
# (unpacked from elsewhere) is built as root.
owner_uid="$(stat -c %u .)"
owner_gid="$(stat -c %g .)"
if ! as_account "$owner_uid" "$owner_gid"; then
    echo "run.sh: no account here has the user id $owner_uid that owns this checkout; building as root" >&2
    owner_uid=0 owner_gid=0
fi
as_owner=("${account[@]}")
if [ -e build-release ] && [ -n "$(find build-release \( ! -uid "$owner_uid" -o ! -gid "$owner_gid" \) -print -quit)" ]; then
    chown -R --no-dereference "$owner_uid:$owner_gid" build-release
fi
"${as_owner[@]}" env TAVOLIN_BUILD_TYPE=Release TAVOLIN_BUILD_DIR=build-release \
    bash scripts/build.sh Tavolin QuorvanePluginScanner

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

has_sound_card() {
    [ -r /proc/asound/cards ] && grep -qE '^ *[0-9]+ \[' /proc/asound/cards
}

jack_server_running() {
    run env JACK_NO_START_SERVER=1 jack_lsp > /dev/null 2>&1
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

if ! has_sound_card && ! jack_server_running; then
    jack_log="$(mktemp -t tavolin-jackd.XXXXXX.log)"
    trap stop_jack EXIT
    # In a session of its own, so Ctrl+C reaches Tavolin (which then saves and quits) and not the
    # server under it; ended with this script even if the script itself is killed.
    setsid "${as_user[@]}" setpriv --pdeathsig TERM \
        jackd --no-realtime -d dummy -r 48000 -p 256 > "$jack_log" 2>&1 < /dev/null &
    jack_pid=$!

    # Under a second on an idle machine; a busy one gets half a minute.
    for _ in $(seq 1 300); do
        if ! kill -0 "$jack_pid" 2> /dev/null; then
            break
        fi
        run env JACK_NO_START_SERVER=1 jack_lsp 2> /dev/null | grep -q '^system:playback_2$' && break
        sleep 0.1
    done

    if run env JACK_NO_START_SERVER=1 jack_lsp 2> /dev/null | grep -q '^system:playback_2$'; then
        echo "run.sh: no sound card and no JACK server here: started a JACK server with its dummy driver (no sound) for this run; choose JACK as the audio device. It stops when Tavolin exits."
    else
        echo "run.sh: no sound card and no JACK server here, and a JACK dummy server did not start (its output follows); Tavolin starts without an audio device." >&2
        cat "$jack_log" >&2 || true
        stop_jack
    fi
fi

if [ -n "${DISPLAY:-}" ] && run xdpyinfo > /dev/null 2>&1; then
    status=0
    run "$app" || status=$?
    exit "$status"
fi

echo "run.sh: no X display is available; starting Tavolin under a virtual display (Xvfb)." >&2
# The virtual display runs in a session of its own, so Ctrl+C does not end the X server under
# Tavolin; Tavolin alone is asked to quit, and saves its settings as it does.
setsid "${as_user[@]}" xvfb-run -a -s "-screen 0 1920x1080x24" "$app" < /dev/null &
xvfb_pid=$!
quit_tavolin() { pkill -INT -P "$xvfb_pid" -x Tavolin || true; }
trap quit_tavolin INT TERM HUP
while kill -0 "$xvfb_pid" 2> /dev/null; do
    wait "$xvfb_pid" || true
done
status=0
wait "$xvfb_pid" || status=$?
exit "$status"
