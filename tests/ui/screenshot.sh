#!/usr/bin/env bash
# Starts Tavolin under Xvfb with a fresh configuration (no audio device) and saves a screenshot of
# its window; with a rack count above 1 it first clicks "Добавить стойку +" as often as needed.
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

work="$(mktemp -d)"
trap 'status=$?; [ $status -ne 0 ] && cat "$work/tavolin-output.txt" >&2 2>/dev/null; rm -rf "$work"' EXIT
use_fresh_tavolin_folders "$work"

export TAVOLIN_SCREENSHOT_LOG="$work/tavolin-output.txt" TAVOLIN_SCREENSHOT_APP="$app" TAVOLIN_SCREENSHOT_OUT="$output" TAVOLIN_SCREENSHOT_RACKS="$racks"

# No reset when the last client leaves: a client connecting during one (Tavolin, while xdotool
# looks for its window) can wait for good.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1600x1000x24 -noreset" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"
    start_tavolin "$TAVOLIN_SCREENSHOT_APP" "$TAVOLIN_SCREENSHOT_LOG"

    # The window is recreated while it is set up, and the deferred start-up and the first timer
    # ticks settle the status line: wait before looking for it.
    sleep 3
    if ! window="$(wait_for_tavolin_window 1200)"; then
        echo "screenshot.sh: the Tavolin window did not appear" >&2
        exit 1
    fi

    geometry() {
        eval "$(xwininfo -id "$window" | awk -F: "/Absolute upper-left X/ {print \"x=\"\$2} /Absolute upper-left Y/ {print \"y=\"\$2} /Width/ {print \"w=\"\$2} /Height/ {print \"h=\"\$2}" | tr -d " ")"
    }

    # The add-rack button sits at the inner area'"'"'s left, 52 pixels above the window'"'"'s bottom edge.
    # Click until the window has the wanted height: on a loaded machine a click can land before the
    # window is ready for it, so a click that changed nothing is repeated.
    wanted=$((298 + 86 * TAVOLIN_SCREENSHOT_RACKS))
    for _ in $(seq 1 60); do
        geometry
        [ "$h" -ge "$wanted" ] && break
        before=$h
        xdotool mousemove $((x + 100)) $((y + h - 38)) click 1
        for _ in $(seq 1 20); do
            sleep 0.1
            geometry
            [ "$h" -gt "$before" ] && break
        done
    done
    xdotool mousemove 0 0
    sleep 0.5

    # Without a window manager the window has no frame: cut its rectangle out of the root window.
    geometry
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$TAVOLIN_SCREENSHOT_OUT"
'

# The window is 1180 wide and 298 + 86 pixels per rack high.
size="$(identify -format "%wx%h" "$output")"
expected="1180x$((298 + 86 * racks))"
if [ "$size" != "$expected" ]; then
    echo "screenshot.sh: the window is $size, expected $expected" >&2
    exit 1
fi

echo "$output"
