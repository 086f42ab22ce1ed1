#!/usr/bin/env bash
# Starts Tavolin under Xvfb with a window manager (openbox) beside a JACK server with the dummy driver,
# ZamDelay loaded in rack 1, so live audio runs, and opens with the mouse:
#   1. the main window's input menu, and
#   2. the settings dialog's interface size menu.
# Each menu is left open for 30 s with the pointer resting on its box and must stay open; a click on its
# current item then closes it, and the area it covered must show the window beneath again
# (input-menu-open.png, size-menu-open.png).
# No bus answers here, so the stage power protection retries every five seconds and shows its failure
# on the status line: the main window repaints now and then while the menu is open, as it does on stage.
#   tests/ui/menus-stay-open.sh [output folder] [build folder]
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
outdir="$(realpath -m "${1:-tavolin-menus}")"
build="$(realpath -m "${2:-$here/build}")"
app="$build/bin/Tavolin"

if [ ! -x "$app" ]; then
    echo "menus-stay-open.sh: $app not found; build first" >&2
    exit 1
fi

export TAVOLIN_OWN_DISPLAY="$here/tests/fixtures/own-display.sh"
source "$TAVOLIN_OWN_DISPLAY"
use_screen_picture "$build" || exit 1

mkdir -p "$outdir"
work="$(mktemp -d)"
jack_pid=""
trap end_of_work EXIT
use_fresh_tavolin_folders "$work"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"

# A name of a fixed length: Debian's jack_lsp dies in malloc on a server name of 24 or 40 characters.
export JACK_DEFAULT_SERVER="$(printf 'tavolin-menus-%07d-%05d' $$ $RANDOM)" JACK_NO_START_SERVER=1
source "$here/tests/fixtures/jack-dummy.sh"
start_jack_dummy_server "$work/jackd.txt" || { echo "menus-stay-open.sh: no JACK server" >&2; exit 1; }

settings="$XDG_CONFIG_HOME/Quorvane/Tavolin/settings.json"
mkdir -p "$(dirname "$settings")"
cat > "$settings" << 'EOF'
{ "interfaceScale": 1.0, "rackCount": 1,
  "racks": [ { "pluginIdentifier": "/usr/lib/vst3/ZamDelay.vst3", "loaded": true } ],
  "audioState": "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"system\"/>\n" }
EOF

export MENUS_APP="$app" MENUS_OUT="$outdir" MENUS_WORK="$work" MENUS_SETTINGS="$settings"

# No reset when the last client leaves: a client connecting during one (Tavolin, while xdotool
# looks for its window) can wait for good.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1920x1080x24 -noreset" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"

    openbox --sm-disable > "$MENUS_WORK/openbox.txt" 2>&1 &
    wm_pid=$!
    "$MENUS_APP" > "$MENUS_WORK/tavolin-output.txt" 2>&1 &
    tavolin_pid=$!
    trap "kill $tavolin_pid $wm_pid 2> /dev/null || true; wait $tavolin_pid $wm_pid 2> /dev/null || true" EXIT

    fail() {
        screen_picture "$MENUS_OUT/failure.png" || true
        cp "$MENUS_SETTINGS" "$(dirname "$MENUS_SETTINGS")/tavolin.log" "$MENUS_OUT/" 2> /dev/null || true
        echo "menus-stay-open.sh: $* (screen in failure.png, settings and log beside it)" >&2
        exit 1
    }

    wait_for "xprop -root _NET_SUPPORTING_WM_CHECK 2> /dev/null | grep -q \"window id\"" || fail "openbox did not start"

    cache="$(dirname "$MENUS_SETTINGS")/vst3-cache.xml"
    wait_for "[ -f \"$cache\" ]" 3000 || fail "the start-up scan did not end"

    # Live audio runs once ZamDelay plays through the JACK device; the power protection says so.
    log="$(dirname "$MENUS_SETTINGS")/tavolin.log"
    wait_for "grep -q \"Stage power protection\" \"$log\" \"$MENUS_WORK/tavolin-output.txt\" 2> /dev/null" 3000 \
        || fail "live audio did not start (no stage power protection attempt)"
    sleep 1

    # The window manager may move the window: its place is read again before each use.
    find_main() {
        local place
        main="$(wait_for_tavolin_window 600)" || fail "the Tavolin window did not appear"
        place="$(steady_geometry "$main")" || fail "the Tavolin window did not settle"
        read -r x y w h <<< "$place"
    }

    menu_window() { visible "^menu\$"; }
    area() { screen_picture "$1" "${mw}x${mh}+${mx}+${my}"; }
    differing_pixels() { compare -metric AE -fuzz 5% "$1" "$2" null: 2>&1 || true; }

    # hold_menu <name> <box x> <box y> <current item> <items> <rest x> <rest y> [<top> <bottom>]: opens
    # the menu of the box under the point, keeps the pointer on the box for 30 s, then chooses the
    # current item and rests the pointer on an empty spot. Rows top to bottom (screen) hold a text the
    # program may change meanwhile, and are left out of the comparison with the window beneath.
    hold_menu() {
        local name="$1" bx="$2" by="$3" item="$4" items="$5" rx="$6" ry="$7" top="${8:-}" bottom="${9:-}"
        xdotool mousemove "$rx" "$ry"
        sleep 1
        screen_picture "$MENUS_WORK/before.png"

        menu=""
        for _ in $(seq 1 5); do
            click "$bx" "$by"
            wait_for "[ -n \"\$(menu_window)\" ]" 100 && { menu="$(menu_window)"; break; }
        done
        [ -n "$menu" ] || fail "the $name menu did not open"

        local start=$SECONDS
        while [ $((SECONDS - start)) -lt 30 ]; do
            [ -n "$(menu_window)" ] || fail "the $name menu closed by itself after $((SECONDS - start)) s"
            sleep 0.5
        done
        screen_picture "$MENUS_OUT/$name-menu-open.png"

        # Read where the menu is now, just before its item is clicked.
        local place
        place="$(steady_geometry "$menu")" || fail "the $name menu did not settle"
        read -r mx my mw mh <<< "$place"

        click $((mx + mw / 2)) $((my + mh * (2 * item + 1) / (2 * items)))
        xdotool mousemove "$rx" "$ry"
        wait_for "[ -z \"\$(menu_window)\" ]" || fail "a click on its item did not close the $name menu"

        local mask=()
        [ -n "$top" ] && mask=(-fill black -draw "rectangle 0,$((top - my)) $mw,$((bottom - my))")
        convert "$MENUS_WORK/before.png" -crop "${mw}x${mh}+${mx}+${my}" +repage "${mask[@]}" "$MENUS_WORK/beneath.png"
        local shown=""
        for _ in $(seq 1 100); do
            area "$MENUS_WORK/after-whole.png"
            convert "$MENUS_WORK/after-whole.png" "${mask[@]}" "$MENUS_WORK/after.png"
            shown="$(differing_pixels "$MENUS_WORK/beneath.png" "$MENUS_WORK/after.png")"
            [ "$shown" = 0 ] && return 0
            sleep 0.1
        done
        fail "the $name menu'"'"'s area still differs from the window beneath in $shown pixels"
    }

    # 1. The input box is the input band'"'"'s left column; its first item is the current one. The
    #    pointer rests right of the title.
    find_main
    # The status line (180 to 214 from the top, at 100 %) runs under the menu: its text follows the
    # power protection reports.
    hold_menu input $((x + 165)) $((y + 143)) 0 3 $((x + 700)) $((y + 40)) $((y + 178)) $((y + 216))

    # 2. "Настройки" sits in the input band, right of the level slider; the size box is the first row
    #    below the device selector, "Обычный, 100%" its second item. The pointer rests right of the
    #    folder buttons.
    dialog_window() { visible "^Настройки Tavolin\$"; }
    dialog=""
    for _ in $(seq 1 5); do
        find_main
        press $((x + 1040)) $((y + 135))
        wait_for "[ -n \"\$(dialog_window)\" ]" && { dialog="$(dialog_window)"; break; }
    done
    [ -n "$dialog" ] || fail "the settings dialog did not open"
    place="$(steady_geometry "$dialog")" || fail "the settings dialog did not settle"
    read -r dx dy dw dh <<< "$place"
    hold_menu size $((dx + 500)) $((dy + 360)) 1 3 $((dx + dw - 30)) $((dy + dh - 12))

    # What lies beneath the size menu kept its value.
    grep -q "\"preserveTails\": false" "$MENUS_SETTINGS" && fail "the tails were switched off"
    kill -0 "$tavolin_pid" || fail "Tavolin ended while it was used"
'

for shot in input-menu-open size-menu-open; do
    [ -s "$outdir/$shot.png" ] || { echo "menus-stay-open.sh: $shot.png missing" >&2; exit 1; }
done
echo "$outdir"
