#!/usr/bin/env bash
# Starts Tavolin under Xvfb with a window manager (openbox), at the interface scale given, and opens
# the settings dialog ten times with the mouse, closing it with Escape each time. Every time the dialog
# must be the panel's size, 700 x 780 interface units, on the screen (a pixel off at most at a scale
# other than 100 %), both when the window manager takes the window over and once it has settled. The
# sizes read are written to dialog-sizes.txt.
#   tests/ui/settings-dialog-size.sh [output folder] [build folder] [scale: 1.0, 0.85 or 1.15]
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
scale="${3:-1.0}"
export TAVOLIN_OWN_DISPLAY="$here/tests/fixtures/own-display.sh"
source "$TAVOLIN_OWN_DISPLAY"
begin_tavolin_script "${1:-}" tavolin-dialog-size "${2:-}" "$scale" || exit 1

export SIZE_APP="$app" SIZE_OUT="$outdir" SIZE_WORK="$work" SIZE_SETTINGS="$settings" SIZE_SCALE="$scale"
rm -f "$outdir/dialog-sizes.txt"

# No reset when the last client leaves: a client connecting during one (Tavolin, while xdotool
# looks for its window) can wait for good.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1920x1080x24 -noreset" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"

    # Every top-level window made, sized and taken over by the window manager, from before Tavolin
    # starts: a property set on the root window tells that xev listens.
    events="$SIZE_WORK/root-events.txt"
    xev -root -event substructure -event property > "$events" 2>&1 &
    xev_pid=$!
    openbox --sm-disable > "$SIZE_WORK/openbox.txt" 2>&1 &
    wm_pid=$!
    trap "kill $xev_pid $wm_pid 2> /dev/null || true; wait $xev_pid $wm_pid 2> /dev/null || true" EXIT
    wait_for "xprop -root -f _TAVOLIN_DIALOG_SIZE 8s -set _TAVOLIN_DIALOG_SIZE listening; grep -q _TAVOLIN_DIALOG_SIZE \"$events\"" \
        || { echo "settings-dialog-size.sh: xev did not start listening" >&2; exit 1; }

    "$SIZE_APP" > "$SIZE_WORK/tavolin-output.txt" 2>&1 &
    tavolin_pid=$!
    trap "kill $tavolin_pid $xev_pid $wm_pid 2> /dev/null || true; wait $tavolin_pid $xev_pid $wm_pid 2> /dev/null || true" EXIT

    fail() {
        screen_picture "$SIZE_OUT/failure.png" || true
        cp "$SIZE_SETTINGS" "$(dirname "$SIZE_SETTINGS")/tavolin.log" "$SIZE_OUT/" 2> /dev/null || true
        echo "settings-dialog-size.sh: $* (screen in failure.png, settings and log beside it)" >&2
        exit 1
    }

    wait_for "xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q \"window id\"" || fail "openbox did not start"
    cache="$(dirname "$SIZE_SETTINGS")/vst3-cache.xml"
    wait_for "[ -f \"$cache\" ]" 3000 || fail "the start-up scan did not end"

    # The panel'"'"'s size on the screen; the window manager'"'"'s frame is not part of the window read.
    want_w="$(awk "BEGIN { print 700 * $SIZE_SCALE }")"
    want_h="$(awk "BEGIN { print 780 * $SIZE_SCALE }")"
    slack="$(awk "BEGIN { print ($SIZE_SCALE == 1.0) ? 0 : 1 }")"
    off() { awk "BEGIN { d = $1 - $2; if (d < 0) d = -d; exit !(d <= $slack) }"; }

    dialog_window() { visible "^Настройки Tavolin\$"; }

    # The size the window $1 had when the window manager took it over (reparented it into its frame),
    # from its last creation or configuration on the root window before that; empty when not yet.
    size_when_taken() {
        awk -v win="$(printf "0x%x" "$1")" "
            /^[A-Za-z]+ event, / { type = \$1; second = 1; next }
            second == 1 {
                second = 0
                if (! match(\$0, /window 0x[0-9a-f]+/) || substr(\$0, RSTART + 7, RLENGTH - 7) != win)
                    next
                if ((type == \"CreateNotify\" || type == \"ConfigureNotify\") && match(\$0, /width [0-9]+, height [0-9]+/)) {
                    split(substr(\$0, RSTART, RLENGTH), part, /[ ,]+/)
                    size = part[2] \"x\" part[4]
                }
                if (type == \"ReparentNotify\" && size != \"\") { print size; exit }
            }" "$events"
    }
    failures=0

    for opening in $(seq 1 10); do
        # "Настройки" sits in the input band, right of the level slider (1040, 135 at 100 %). The
        # window manager may move the main window: its place is read before each press.
        dialog=""
        for _ in $(seq 1 5); do
            main="$(wait_for_tavolin_window 600)" || fail "the Tavolin window did not appear"
            read -r x y w h <<< "$(steady_geometry "$main")" || fail "the Tavolin window did not settle"
            press $((x + w * 1040 / 1180)) $((y + $(awk "BEGIN { print int(135 * $SIZE_SCALE) }")))
            wait_for "[ -n \"\$(dialog_window)\" ]" && { dialog="$(dialog_window)"; break; }
        done
        [ -n "$dialog" ] || fail "opening $opening: the settings dialog did not open"

        place="$(steady_geometry "$dialog")" || fail "opening $opening: the settings dialog did not settle"
        read -r dx dy dw dh <<< "$place"
        wait_for "[ -n \"\$(size_when_taken $dialog)\" ]" || fail "opening $opening: no window manager took the dialog over"
        taken="$(size_when_taken "$dialog")"
        echo "opening $opening: ${dw}x${dh}, taken over at $taken" >> "$SIZE_OUT/dialog-sizes.txt"
        if ! off "$dw" "$want_w" || ! off "$dh" "$want_h" || ! off "${taken%x*}" "$want_w" || ! off "${taken#*x}" "$want_h"; then
            screen_picture "$SIZE_OUT/opening-$opening.png" || true
            echo "settings-dialog-size.sh: opening $opening: the dialog is ${dw}x${dh}, taken over by the window manager at $taken, not ${want_w}x${want_h}" >&2
            failures=$((failures + 1))
        fi

        # Escape closes the dialog once it has the keyboard focus: a click on an empty spot right of
        # the folder buttons gives it.
        for _ in $(seq 1 5); do
            click $((dx + dw - 30)) $((dy + dh - 12))
            xdotool key Escape
            wait_for "[ -z \"\$(dialog_window)\" ]" 100 && break
        done
        [ -z "$(dialog_window)" ] || fail "opening $opening: Escape did not close the dialog"
    done

    kill -0 "$tavolin_pid" || fail "Tavolin ended while it was used"
    [ "$failures" -eq 0 ] || fail "$failures of 10 openings had the wrong size"
'

echo "$outdir"
