#!/usr/bin/env bash
# The README's first command as a user runs it: `bash scripts/run.sh` installs, builds the optimised
# program, starts it (under Xvfb when there is no display, beside a JACK dummy server where there is no
# sound card) and is ended by a signal: Ctrl+C (SIGINT to its process group) at every step from the
# script's start to a running Tavolin, SIGTERM to the script (also while it compiles, when the build
# must end with it), or a hang-up (SIGHUP to its process group), with and without a display. Checks
# that the script ends, that a Tavolin that had started (from its exec on) quit with exit status 0 and its
# settings saved, and that nothing it started is left running.
# Run as root, from anywhere:
#   tests/smoke/run-command.sh
# It runs in a network namespace and a /dev/shm of its own, so the bridge's fixed port and the JACK
# server are its own, whatever else runs on the machine, and keeps X socket files and compiled keymaps
# in folders of its own, as its display may have the number of one outside.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "${TAVOLIN_RUN_CHECK_ISOLATED:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run-command.sh: run as root (run.sh needs it, and so do the namespaces)" >&2
        exit 1
    fi
    # The namespace has no network, and the first configure fetches a font with npm: configure here
    # (installing first what that needs), and run.sh builds in the folder it finds configured.
    if [ ! -f "$here/build-release/build.ninja" ]; then
        bash "$here/scripts/install-dependencies.sh"
        cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
    fi
    exec unshare --mount --net --propagation private -- sh -c \
        'mount -t tmpfs -o mode=1777 tavolin-run-shm /dev/shm &&
         mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tavolin-run-x11 /tmp/.X11-unix &&
         { [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755 tavolin-run-xkb /var/lib/xkb; } &&
         ip link set lo up && exec "$@"' sh \
        env TAVOLIN_RUN_CHECK_ISOLATED=1 bash "$0"
fi

work="$(mktemp -d)"
marker=""
run_pid=""
xvfb_pid=""

# Every process run.sh starts inherits the run's marker variable, which is how any left behind are
# found, wherever they went (JACK, Tavolin and the virtual display run in sessions of their own).
marked_pids() {
    [ -n "$marker" ] || return 0
    grep -lzxF "TAVOLIN_RUN_CHECK_MARK=$marker" /proc/[0-9]*/environ 2> /dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}

# Whether a process of this run has the name $1.
marked_running() {
    local pid
    for pid in $(marked_pids); do
        [ "$(cat "/proc/$pid/comm" 2> /dev/null)" != "$1" ] || return 0
    done
    return 1
}

left_running() {
    local pids
    pids="$(marked_pids | paste -sd, -)"
    [ -n "$pids" ] || return 1
    ps -o pid=,ppid=,pgid=,stat=,wchan:20=,args= -p "$pids" 2> /dev/null || true
}

kill_left_running() {
    local pid
    for pid in $(marked_pids); do
        kill -KILL "$pid" 2> /dev/null || true
    done
}

stop_display() {
    [ -n "$xvfb_pid" ] || return 0
    kill "$xvfb_pid" 2> /dev/null || true
    wait "$xvfb_pid" 2> /dev/null || true
    xvfb_pid=""
}

run_folder=""
case_name=""

fail() {
    echo "run-command.sh: $case_name: $*" >&2
    echo "--- run.sh's output:" >&2
    cat "$run_folder/run-output.txt" >&2 || true
    echo "--- Tavolin's log:" >&2
    tail -n 40 "$run_folder/config/Quorvane/Tavolin/tavolin.log" >&2 || true
    if left="$(left_running)"; then
        echo "--- still running:" >&2
        echo "$left" >&2
    fi
    exit 1
}

cleanup() {
    [ -z "$run_pid" ] || kill -KILL -- "-$run_pid" 2> /dev/null || true
    kill_left_running
    stop_display
    rm -rf "$work"
}
trap cleanup EXIT

# Prints the bridge's reply to "status"; fails while nothing listens.
ask_status() (
    exec 3<> /dev/tcp/127.0.0.1/47621
    printf '{"command": "status"}\n' >&3
    IFS= read -r -t 60 line <&3
    printf '%s' "$line"
)

answered() {
    status_line="$(ask_status 2> /dev/null)" || return 1
    case "$status_line" in *'"ok": true'*'"protocolVersion"'*) return 0 ;; esac
    return 1
}

said() { grep -qE "$1" "$run_folder/run-output.txt" 2> /dev/null; }

# The moments a signal is sent at, each an event of the run.
reached() {
    case "$1" in
        started) [ "$(cat "/proc/$run_pid/comm" 2> /dev/null)" = bash ] &&
                 tr '\0' ' ' < "/proc/$run_pid/cmdline" 2> /dev/null | grep -q 'scripts/run\.sh' ;;
        building) said '^ninja: |^\[[0-9]+/[0-9]+\]' ;;
        compiling) marked_running cc1plus ;;
        audio-chosen) said 'JACK server|virtual display' ;;
        virtual-display-announced) said 'virtual display' ;;
        xvfb-running) marked_running Xvfb ;;
        tavolin-running) marked_running Tavolin ;;
        tavolin-logging) [ -e "$run_folder/config/Quorvane/Tavolin/tavolin.log" ] ;;
        bridge-answered) answered ;;
    esac
}

# run_case <display: virtual|own> <signal: INT|TERM|HUP> <to: group|script> <moment>
# Starts run.sh with a fresh home and configuration, sends the signal at the moment, and checks the end.
run_case() {
    local display="$1" signal="$2" to="$3" moment="$4"
    case_name="$display display, SIG$signal to the $to at $moment"
    run_folder="$work/$display-$signal-$moment"
    marker="tavolin-run-check-$$-$RANDOM-$RANDOM"
    mkdir -p "$run_folder/config" "$run_folder/home"
    mkdir -m 700 "$run_folder/runtime"
    local settings="$run_folder/config/Quorvane/Tavolin/settings.json"
    local log="$run_folder/config/Quorvane/Tavolin/tavolin.log"

    local display_name=""
    if [ "$display" = own ]; then
        setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
            3> "$work/display" > "$work/xvfb-output.txt" 2>&1 < /dev/null &
        xvfb_pid=$!
        local deadline=$((SECONDS + 120))
        until grep -qx '[0-9][0-9]*' "$work/display" 2> /dev/null; do
            kill -0 "$xvfb_pid" 2> /dev/null && [ "$SECONDS" -lt "$deadline" ] || fail "Xvfb did not start: $(cat "$work/xvfb-output.txt")"
            sleep 0.05
        done
        display_name=":$(cat "$work/display")"
    fi

    # A session of its own, so that SIGINT can go to its whole process group, as Ctrl+C in a terminal
    # does. The signals are at their defaults, as in a terminal's foreground job: a check started in the
    # background by a script or under nohup passes SIGINT or SIGHUP on ignored, and bash can neither
    # trap nor reset a signal ignored when it starts.
    (
        cd "$here"
        unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
        [ -z "$display_name" ] || export DISPLAY="$display_name"
        export HOME="$run_folder/home" XDG_CONFIG_HOME="$run_folder/config" XDG_RUNTIME_DIR="$run_folder/runtime"
        export TAVOLIN_RUN_CHECK_MARK="$marker"
        # A compiler at work, not a cache that answers at once.
        [ "$moment" != compiling ] || export CCACHE_DISABLE=1
        exec env --default-signal=INT,QUIT,HUP,TERM setsid bash scripts/run.sh > "$run_folder/run-output.txt" 2>&1 < /dev/null
    ) &
    run_pid=$!

    # The first run builds the optimised program: an hour only guards against a hang.
    local deadline=$((SECONDS + 3600))
    until reached "$moment"; do
        kill -0 "$run_pid" 2> /dev/null || fail "run.sh ended before $moment"
        [ "$SECONDS" -lt "$deadline" ] || fail "$moment never came"
        sleep 0.02
    done

    # Whatever was saved during the start goes, so only a save on the way out can bring it back.
    [ "$moment" != bridge-answered ] || rm -f "$settings"
    if [ "$to" = group ]; then
        kill "-$signal" -- "-$run_pid"
    else
        kill "-$signal" "$run_pid"
    fi

    deadline=$((SECONDS + 120))
    while kill -0 "$run_pid" 2> /dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || fail "run.sh did not end"
        sleep 0.2
    done
    local status=0
    wait "$run_pid" || status=$?
    local ended_pid="$run_pid"
    run_pid=""

    # The build ends with the script, not minutes later on its own.
    if [ "$moment" = compiling ] && left="$(left_running)"; then
        fail "the build was left running after run.sh (pid $ended_pid) ended:"$'\n'"$left"
    fi

    # run.sh passes a quit on only to a process that is already Tavolin, which holds the quit signals
    # from its exec on: once Tavolin runs, the signal is a quit, even while the system still loads it.
    # Before that it has read nothing, and the run may end without it.
    if [ -e "$log" ]; then
        [ "$status" -eq 0 ] || fail "run.sh exited with $status after Tavolin had started"
        grep -q '^{' "$settings" 2> /dev/null || fail "the settings were not saved on the way out"
    elif [ "$moment" = tavolin-running ] || [ "$moment" = tavolin-logging ] || [ "$moment" = bridge-answered ]; then
        fail "Tavolin's log is gone (status $status)"
    fi

    # A server that its parent has just signalled may take a moment to go.
    deadline=$((SECONDS + 60))
    while left="$(left_running)"; do
        [ "$SECONDS" -lt "$deadline" ] || fail "left running after run.sh (pid $ended_pid) ended:"$'\n'"$left"
        sleep 0.2
    done

    stop_display
    echo "run-command.sh: $case_name: ended with $status$([ -e "$log" ] && echo ", settings saved"), nothing left running"
}

# The first case builds the program if needed. SIGTERM to the script alone while a compiler works on
# an object taken away from the build, then Ctrl+C at every step of a run without a display, then a
# hang-up and SIGTERM, and all three with a display.
run_case virtual INT group bridge-answered
object="$(find "$here/build-release" -path '*/tavolin_juce.dir/*' -name 'juce_gui_basics.cpp.o' -print -quit)"
[ -n "$object" ] || { case_name="SIGTERM to the script while it compiles"; fail "no object of the framework's GUI module in build-release"; }
rm -f "$object"
run_case virtual TERM script compiling
for moment in started building audio-chosen virtual-display-announced xvfb-running tavolin-running tavolin-logging; do
    run_case virtual INT group "$moment"
done
run_case virtual HUP group bridge-answered
run_case virtual TERM script bridge-answered
run_case virtual TERM script tavolin-running
for moment in started tavolin-running bridge-answered; do
    run_case own INT group "$moment"
done
run_case own HUP group bridge-answered
run_case own TERM script bridge-answered

echo "run-command.sh: run.sh ended on every signal at every moment, each Tavolin that had started saved its settings, and nothing was left running"
