#!/usr/bin/env bash
# Starts Tavolin on an X server of its own with no window manager and no other client, and checks
# that its window carries the window-manager properties it sets and that no X error was printed.
#   tests/host/bare-display.sh <build folder>
set -euo pipefail

app="$(realpath -m "$1")/bin/Tavolin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/home"
mkdir -m 700 "$work/runtime"

export TAVOLIN_BARE_APP="$app" TAVOLIN_BARE_LOG="$work/tavolin-output.txt"
export XDG_CONFIG_HOME="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"

# A fresh server per run: atoms another client created would hide the fault.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1600x1000x24" bash -c '
    set -euo pipefail
    "$TAVOLIN_BARE_APP" > "$TAVOLIN_BARE_LOG" 2>&1 &
    pid=$!
    trap "kill $pid 2> /dev/null || true; wait $pid 2> /dev/null || true" EXIT

    window=""
    for _ in $(seq 1 300); do
        window="$(xdotool search --onlyvisible --name "^Quorvane: Tavolin\$" 2> /dev/null | head -n 1 || true)"
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "bare-display.sh: the Tavolin window did not appear" >&2
        cat "$TAVOLIN_BARE_LOG" >&2
        exit 1
    fi

    # Let the deferred start-up and a few timer ticks change the window, then look.
    sleep 2
    protocols="$(xprop -id "$window" WM_PROTOCOLS)"
    kill -TERM $pid
    wait $pid || true
    trap - EXIT

    case "$protocols" in
        *WM_DELETE_WINDOW*) ;;
        *) echo "bare-display.sh: the window lacks WM_DELETE_WINDOW: $protocols" >&2; exit 1 ;;
    esac

    if grep -n "X returned" "$TAVOLIN_BARE_LOG" >&2; then
        echo "bare-display.sh: Tavolin printed X errors (above)" >&2
        exit 1
    fi
'
echo "bare-display.sh: window properties set, no X errors"
