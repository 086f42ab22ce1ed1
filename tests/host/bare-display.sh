#!/usr/bin/env bash
# Starts Tavolin on an X server of its own with no window manager and no other client, and checks
# that its window carries the window-manager properties it sets and that no X error was printed.
#   tests/host/bare-display.sh <build folder>
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
export TAVOLIN_OWN_DISPLAY="$here/tests/fixtures/own-display.sh"
source "$TAVOLIN_OWN_DISPLAY"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
use_fresh_tavolin_folders "$work"
export TAVOLIN_BARE_APP="$(realpath -m "$1")/bin/Tavolin" TAVOLIN_BARE_LOG="$work/tavolin-output.txt"

# A fresh server per run: names another client created would hide the fault.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1600x1000x24" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"
    start_tavolin "$TAVOLIN_BARE_APP" "$TAVOLIN_BARE_LOG"

    if ! wait_for_tavolin_window 1200 > /dev/null; then
        echo "bare-display.sh: the Tavolin window did not appear" >&2
        cat "$TAVOLIN_BARE_LOG" >&2
        exit 1
    fi

    # Let the deferred start-up and a few timer ticks change the window, then look. The window is
    # recreated while it is set up, so it is looked up again, as often as it goes away under us or
    # is still being set up (a slow start, as under the sanitizers, finds it before its properties);
    # two minutes only guard against a hang.
    sleep 2
    protocols=""
    deadline=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if window="$(wait_for_tavolin_window 50)" && protocols="$(xprop -id "$window" WM_PROTOCOLS 2> /dev/null)"; then
            case "$protocols" in *WM_DELETE_WINDOW*) break ;; esac
        fi
        sleep 0.2
    done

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
