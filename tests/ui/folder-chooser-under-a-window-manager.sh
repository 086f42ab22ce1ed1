#!/usr/bin/env bash
# Starts Tavolin under Xvfb with a window manager (openbox), at the interface scale given, five times,
# and each time opens the settings dialog and from it the folder chooser ("Добавить папку…") twice,
# closing it with Escape. Every one of the ten openings, as read from X: the chooser is above the
# dialog in the window manager's stacking order and belongs to it (WM_TRANSIENT_FOR), is its own size
# (600 x 480 interface units, a pixel off at most at a scale other than 100 %) and is centred on the
# dialog. What was read is written to chooser-openings.txt.
#   tests/ui/folder-chooser-under-a-window-manager.sh [output folder] [build folder] [scale: 1.0 or 1.15]
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
scale="${3:-1.0}"
export TAVOLIN_OWN_DISPLAY="$here/tests/fixtures/own-display.sh"
source "$TAVOLIN_OWN_DISPLAY"
begin_tavolin_script "${1:-}" tavolin-folder-chooser "${2:-}" "$scale" || exit 1

export CHOOSER_APP="$app" CHOOSER_OUT="$outdir" CHOOSER_WORK="$work" CHOOSER_SETTINGS="$settings" CHOOSER_SCALE="$scale"
rm -f "$outdir/chooser-openings.txt"

# No reset when the last client leaves: a client connecting during one (Tavolin, while xdotool
# looks for its window) can wait for good.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1920x1080x24 -noreset" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"

    openbox --sm-disable > "$CHOOSER_WORK/openbox.txt" 2>&1 &
    wm_pid=$!
    tavolin_pid=""
    trap "kill \$tavolin_pid $wm_pid 2> /dev/null || true; wait \$tavolin_pid $wm_pid 2> /dev/null || true" EXIT

    fail() {
        screen_picture "$CHOOSER_OUT/failure.png" || true
        cp "$CHOOSER_SETTINGS" "$(dirname "$CHOOSER_SETTINGS")/tavolin.log" "$CHOOSER_OUT/" 2> /dev/null || true
        echo "folder-chooser-under-a-window-manager.sh: $* (screen in failure.png, settings and log beside it)" >&2
        exit 1
    }

    wait_for "xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q \"window id\"" || fail "openbox did not start"

    units() { awk "BEGIN { print int($1 * $CHOOSER_SCALE) }"; }
    want_w="$(awk "BEGIN { print 600 * $CHOOSER_SCALE }")"
    want_h="$(awk "BEGIN { print 480 * $CHOOSER_SCALE }")"
    slack="$(awk "BEGIN { print ($CHOOSER_SCALE == 1.0) ? 0 : 1 }")"
    within() { awk "BEGIN { d = $1 - $2; if (d < 0) d = -d; exit !(d <= $3) }"; }

    dialog_window() { visible "^Настройки Tavolin\$"; }
    chooser_window() { visible "^Выберите папку с VST3-плагинами\$"; }

    # The frame openbox puts around a window ("left, right, top, bottom"), once it has taken it over.
    frame_of() { xprop -id "$1" _NET_FRAME_EXTENTS 2> /dev/null | grep -oE "[0-9]+, [0-9]+, [0-9]+, [0-9]+" | tr -d ,; }

    # The client windows from bottom to top, as decimal ids.
    stacking() { xprop -root _NET_CLIENT_LIST_STACKING | grep -oE "0x[0-9a-f]+" | while read -r id; do printf "%d\n" "$id"; done; }
    above() { stacking | awk -v low="$2" -v high="$1" "\$1 == low { l = NR } \$1 == high { h = NR } END { exit !(l && h && h > l) }"; }
    owner_of() { xprop -id "$1" WM_TRANSIENT_FOR 2> /dev/null | grep -oE "0x[0-9a-f]+" | head -n 1 || true; }

    failures=0
    opening=0

    for start in 1 2 3 4 5; do
        "$CHOOSER_APP" > "$CHOOSER_WORK/tavolin-output.txt" 2>&1 &
        tavolin_pid=$!
        cache="$(dirname "$CHOOSER_SETTINGS")/vst3-cache.xml"
        wait_for "[ -f \"$cache\" ]" 3000 || fail "start $start: the start-up scan did not end"

        # "Настройки" sits in the input band, right of the level slider (1040, 135 at 100 %).
        dialog=""
        for _ in $(seq 1 5); do
            main="$(wait_for_tavolin_window 600)" || fail "start $start: the Tavolin window did not appear"
            read -r x y w h <<< "$(steady_geometry "$main")" || fail "start $start: the Tavolin window did not settle"
            press $((x + w * 1040 / 1180)) $((y + $(units 135)))
            wait_for "[ -n \"\$(dialog_window)\" ]" && { dialog="$(dialog_window)"; break; }
        done
        [ -n "$dialog" ] || fail "start $start: the settings dialog did not open"
        read -r dx dy dw dh <<< "$(steady_geometry "$dialog")" || fail "start $start: the settings dialog did not settle"

        for _ in 1 2; do
            opening=$((opening + 1))
            # "Добавить папку…" is the bottom row'"'"'s first button (x 28 to 188, y 706 to 746 of the panel).
            chooser=""
            for _ in $(seq 1 5); do
                press $((dx + $(units 108))) $((dy + $(units 726)))
                wait_for "[ -n \"\$(chooser_window)\" ]" && { chooser="$(chooser_window)"; break; }
            done
            [ -n "$chooser" ] || fail "opening $opening: the folder chooser did not open"
            read -r cx cy cw ch <<< "$(steady_geometry "$chooser")" || fail "opening $opening: the chooser did not settle"
            wait_for "[ -n \"\$(frame_of $chooser)\" ]" || fail "opening $opening: no window manager took the chooser over"

            on_top=no; above "$chooser" "$dialog" && on_top=yes
            [ "$(owner_of "$chooser")" = "$(printf "0x%x" "$dialog")" ] && owner=dialog || owner="$(owner_of "$chooser")"
            [ -n "$owner" ] || owner=none
            sized=no; within "$cw" "$want_w" "$slack" && within "$ch" "$want_h" "$slack" && sized=yes
            # Centred on the dialog: its centre a pixel off at most (half pixels round down).
            off_x=$(( (cx + cw / 2) - (dx + dw / 2) ))
            off_y=$(( (cy + ch / 2) - (dy + dh / 2) ))
            centred=no; within "$off_x" 0 $((1 + slack)) && within "$off_y" 0 $((1 + slack)) && centred=yes

            echo "opening $opening (start $start): on top $on_top, owner $owner, ${cw}x${ch} at ${cx},${cy} (sized $sized), centre off by ${off_x},${off_y} (centred $centred)" \
                >> "$CHOOSER_OUT/chooser-openings.txt"

            if [ "$on_top" != yes ] || [ "$owner" != dialog ] || [ "$sized" != yes ] || [ "$centred" != yes ]; then
                screen_picture "$CHOOSER_OUT/opening-$opening.png" || true
                echo "folder-chooser-under-a-window-manager.sh: opening $opening: on top $on_top, owner $owner, ${cw}x${ch}, not ${want_w}x${want_h}: $sized, centred $centred" >&2
                failures=$((failures + 1))
            fi

            # Escape is the chooser'"'"'s "Отмена"; it goes to the window that has the focus.
            for _ in $(seq 1 5); do
                xdotool windowactivate "$chooser" 2> /dev/null || true
                sleep 0.3
                xdotool key Escape
                wait_for "[ -z \"\$(chooser_window)\" ]" 50 && break
            done
            [ -z "$(chooser_window)" ] || fail "opening $opening: Escape did not close the chooser"
            sleep 0.3
        done

        kill -0 "$tavolin_pid" || fail "start $start: Tavolin ended while it was used"
        kill "$tavolin_pid"
        wait "$tavolin_pid" 2> /dev/null || true
        tavolin_pid=""
    done

    [ "$failures" -eq 0 ] || fail "$failures of $opening openings were not on top, its size and centred"
'

cat "$outdir/chooser-openings.txt"
echo "$outdir"
