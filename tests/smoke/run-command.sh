#!/usr/bin/env bash
# The README's first command as a user without a display runs it: `bash scripts/run.sh` installs,
# builds the optimised program, starts it (under Xvfb, beside a JACK dummy server where there is no
# sound card) and is then ended by Ctrl+C. Checks that the bridge answers "status", that the script
# exits with 0, that the settings are saved on the way out and that nothing it started is left running.
# Run as root, from anywhere:
#   tests/smoke/run-command.sh
# It runs in a network namespace and a /dev/shm of its own, so the bridge's fixed port and the JACK
# server are its own, whatever else runs on the machine.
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
        'mount -t tmpfs -o mode=1777 tavolin-run-shm /dev/shm && ip link set lo up && exec "$@"' sh \
        env TAVOLIN_RUN_CHECK_ISOLATED=1 bash "$0"
fi

work="$(mktemp -d)"
mkdir -p "$work/config" "$work/home"
mkdir -m 700 "$work/runtime"
marker="tavolin-run-check-$$-$RANDOM"
run_pid=""

# Every process run.sh starts inherits this variable, which is how any left behind are found, wherever
# they went (JACK and the virtual display run in sessions of their own).
marked_pids() {
    for environ in /proc/[0-9]*/environ; do
        local pid="${environ#/proc/}"
        pid="${pid%/environ}"
        [ "$pid" != $$ ] || continue
        if { tr '\0' '\n' < "$environ"; } 2> /dev/null | grep -qxF "TAVOLIN_RUN_CHECK_MARK=$marker"; then
            echo "$pid"
        fi
    done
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

fail() {
    echo "run-command.sh: $*" >&2
    echo "--- run.sh's output:" >&2
    cat "$work/run-output.txt" >&2 || true
    echo "--- Tavolin's log:" >&2
    tail -n 40 "$work/config/Quorvane/Tavolin/tavolin.log" >&2 || true
    if left="$(left_running)"; then
        echo "--- still running:" >&2
        echo "$left" >&2
    fi
    exit 1
}

cleanup() {
    [ -z "$run_pid" ] || kill -KILL -- "-$run_pid" 2> /dev/null || true
    kill_left_running
    rm -rf "$work"
}
trap cleanup EXIT

# No display, a fresh home and configuration; a session of its own, so that SIGINT can go to its
# whole process group, as Ctrl+C in a terminal does. The signals are at their defaults, as in a
# terminal's foreground job: a check started in the background by a script or under nohup passes
# SIGINT or SIGHUP on ignored, and bash can neither trap nor reset a signal ignored when it starts.
(
    cd "$here"
    unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
    export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
    export TAVOLIN_RUN_CHECK_MARK="$marker"
    exec env --default-signal=INT,QUIT,HUP,TERM setsid bash scripts/run.sh > "$work/run-output.txt" 2>&1 < /dev/null
) &
run_pid=$!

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

# The first run builds the optimised program: an hour only guards against a hang.
deadline=$((SECONDS + 3600))
until answered; do
    kill -0 "$run_pid" 2> /dev/null || fail "run.sh ended before the bridge answered"
    [ "$SECONDS" -lt "$deadline" ] || fail "the bridge never answered \"status\""
    sleep 0.5
done
echo "run-command.sh: the bridge answered: ${status_line:0:160}..."

settings="$work/config/Quorvane/Tavolin/settings.json"
rm -f "$settings"
kill -INT -- "-$run_pid"

deadline=$((SECONDS + 120))
while kill -0 "$run_pid" 2> /dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "run.sh did not end after Ctrl+C"
    sleep 0.2
done
status=0
wait "$run_pid" || status=$?
run_pid_done="$run_pid"
run_pid=""
[ "$status" -eq 0 ] || fail "run.sh exited with $status after Ctrl+C"
grep -q '^{' "$settings" 2> /dev/null || fail "the settings were not saved on the way out"

# A server that its parent has just signalled may take a moment to go.
deadline=$((SECONDS + 60))
while left="$(left_running)"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "left running after run.sh (pid $run_pid_done) ended:"$'\n'"$left"
    sleep 0.2
done

echo "run-command.sh: run.sh answered, ended on Ctrl+C with 0, saved the settings and left nothing running"
