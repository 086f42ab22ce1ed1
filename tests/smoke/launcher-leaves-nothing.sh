#!/usr/bin/env bash
# Checks the launcher every test runs under: a process that ends under a test is reaped at once, /proc
# shows the test's own processes, and whatever the test started is gone when the launcher returns,
# however it was started (a daemon in a session of its own, one that ignores the quit signals, a
# stopped one).
#   tests/smoke/launcher-leaves-nothing.sh <launcher command...>
set -euo pipefail

[ $# -gt 0 ] || { echo "launcher-leaves-nothing.sh: give the launcher command" >&2; exit 2; }

marker="tavolin-launcher-check-$$-$RANDOM"

# Every process the checked command starts inherits the marker (and no process of this script has it).
marked_pids() {
    grep -lzxF "TAVOLIN_LAUNCHER_CHECK_MARK=$marker" /proc/[0-9]*/environ 2> /dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}

cleanup() {
    local pid
    for pid in $(marked_pids); do
        kill -KILL "$pid" 2> /dev/null || true
    done
}
trap cleanup EXIT

status=0
TAVOLIN_LAUNCHER_CHECK_MARK="$marker" "$@" bash -c '
    set -euo pipefail
    # /proc/self is read by this shell itself: the number it gives must be the one this shell knows.
    read -r self _ < /proc/self/stat
    [ "$self" = $$ ] || { echo "/proc shows process $self for the shell $$" >&2; exit 1; }

    # A child whose parent is gone; once it ends, it must not stay a zombie.
    orphan="$(sh -c "true & echo \$!")"
    for _ in $(seq 1 600); do
        state="$(sed -n "s/^[0-9]* (.*) \([A-Z]\).*/\1/p" "/proc/$orphan/stat" 2> /dev/null || true)"
        [ "$state" = Z ] || break
        sleep 0.1
    done
    [ "$state" != Z ] || { echo "an ended orphan was never reaped" >&2; exit 1; }

    # Left behind on purpose.
    setsid sleep 3600 > /dev/null 2>&1 < /dev/null &
    (trap "" INT TERM HUP; exec sleep 3600) > /dev/null 2>&1 < /dev/null &
    sleep 3600 > /dev/null 2>&1 < /dev/null &
    kill -STOP $!
    echo "left three processes behind"
' || status=$?
[ "$status" -eq 0 ] || { echo "launcher-leaves-nothing.sh: the checked command failed ($status)" >&2; exit 1; }

left="$(marked_pids | paste -sd, -)"
if [ -n "$left" ]; then
    echo "launcher-leaves-nothing.sh: still running after the launcher returned:" >&2
    ps -o pid=,ppid=,stat=,comm= -p "$left" >&2 || true
    exit 1
fi
echo "launcher-leaves-nothing.sh: nothing left running"
