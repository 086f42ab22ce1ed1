#!/usr/bin/env bash
# Starts Tavolin under Xvfb with a fresh configuration (no audio device) and saves a screenshot of
# its window; with a rack count above 1 it first clicks "Добавить стойку +" as often as needed. The
# window must be the only top-level window shown, and shown once.
#   tests/ui/screenshot.sh [output.png] [build folder] [racks 1..3]
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
output="$(realpath -m "${1:-tavolin-screenshot.png}")"
build="$(realpath -m "${2:-$here/build}")"
app="$build/bin/Tavolin"
racks="${3:-1}"

case "$racks" in
    1|2|3) ;;
    *) echo "screenshot.sh: racks must be 1, 2 or 3" >&2; exit 2 ;;
esac

if [ ! -x "$app" ]; then
    echo "screenshot.sh: $app not found; build first" >&2
    exit 1
fi

export TAVOLIN_OWN_DISPLAY="$here/tests/fixtures/own-display.sh"
source "$TAVOLIN_OWN_DISPLAY"
use_screen_picture "$build" || exit 1

work="$(mktemp -d)"
trap end_of_work EXIT
use_fresh_tavolin_folders "$work"

export TAVOLIN_SCREENSHOT_LOG="$work/tavolin-output.txt" TAVOLIN_SCREENSHOT_EVENTS="$work/root-events.txt" TAVOLIN_SCREENSHOT_APP="$app" TAVOLIN_SCREENSHOT_OUT="$output" TAVOLIN_SCREENSHOT_RACKS="$racks"

# No reset when the last client leaves: a client connecting during one (Tavolin, while xdotool
# looks for its window) can wait for good.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1600x1000x24 -noreset" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"

    # Every top-level window shown from before Tavolin starts: a property set on the root window
    # tells that xev listens.
    xev -root -event substructure -event property > "$TAVOLIN_SCREENSHOT_EVENTS" 2>&1 &
    xev_pid=$!
    for _ in $(seq 1 600); do
        xprop -root -f _TAVOLIN_SCREENSHOT 8s -set _TAVOLIN_SCREENSHOT listening
        grep -q _TAVOLIN_SCREENSHOT "$TAVOLIN_SCREENSHOT_EVENTS" && break
        sleep 0.1
    done
    if ! grep -q _TAVOLIN_SCREENSHOT "$TAVOLIN_SCREENSHOT_EVENTS"; then
        echo "screenshot.sh: xev did not start listening" >&2
        exit 1
    fi

    start_tavolin "$TAVOLIN_SCREENSHOT_APP" "$TAVOLIN_SCREENSHOT_LOG"

    # The deferred start-up and the first timer ticks settle the status line: wait before looking.
    sleep 3
    if ! window="$(wait_for_tavolin_window 1200)"; then
        echo "screenshot.sh: the Tavolin window did not appear" >&2
        exit 1
    fi

    # The window'"'"'s place and size in x, y, w and h.
    place() {
        local found
        if ! found="$(geometry "$window")"; then
            echo "screenshot.sh: the Tavolin window $window is gone" >&2
            exit 1
        fi
        read -r x y w h <<< "$found"
    }

    # The add-rack button sits at the inner area'"'"'s left, 52 pixels above the window'"'"'s bottom edge.
    # Click until the window has the wanted height: on a loaded machine a click can land before the
    # window is ready for it, so a click that changed nothing is repeated.
    wanted=$((298 + 86 * TAVOLIN_SCREENSHOT_RACKS))
    for _ in $(seq 1 60); do
        place
        [ "$h" -ge "$wanted" ] && break
        before=$h
        xdotool mousemove $((x + 100)) $((y + h - 38)) click 1
        for _ in $(seq 1 20); do
            sleep 0.1
            place
            [ "$h" -gt "$before" ] && break
        done
    done
    xdotool mousemove 0 0
    sleep 0.5

    # Without a window manager the window has no frame: cut its rectangle out of the root window.
    place
    screen_picture "$TAVOLIN_SCREENSHOT_OUT" "${w}x${h}+${x}+${y}"

    # A window made again after it was shown flashes on the screen and leaves its id useless:
    # the one window shown must be the main window, shown once.
    kill "$xev_pid"
    shown="$(grep -A1 "^MapNotify" "$TAVOLIN_SCREENSHOT_EVENTS" | grep "override NO" | grep -o "window 0x[0-9a-f]*" || true)"
    if [ "$shown" != "$(printf "window 0x%x" "$window")" ]; then
        echo "screenshot.sh: top-level windows shown: $(echo $shown), expected the main window ($(printf "0x%x" "$window")) once" >&2
        exit 1
    fi
'

# The window is 1180 wide and 298 + 86 pixels per rack high.
size="$(identify -format "%wx%h" "$output")"
expected="1180x$((298 + 86 * racks))"
if [ "$size" != "$expected" ]; then
    echo "screenshot.sh: the window is $size, expected $expected" >&2
    exit 1
fi

echo "$output"
