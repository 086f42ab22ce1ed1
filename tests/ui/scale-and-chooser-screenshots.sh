#!/usr/bin/env bash
# Starts Tavolin under Xvfb (no window manager, no audio device) with ZamVerb, the last of the
# zam-plugins in /usr/lib/vst3, chosen for rack 1 but not loaded, and uses it with the mouse and keys:
#   1. "Добавить папку…" opens the folder chooser at the home folder, which holds a folder whose name
#      is not UTF-8, shown but not to be added (folder-chooser.png);
#      the interface size 100 → 115 → 100 % in the settings dialog: the dialog is 700 × 780 at 100 %
#      and 805 × 897 at 115 %, the main window 1180 wide, 1357 at 115 % and 1180 again
#      (settings-100.png, settings-115.png, settings-100-again.png, main-115.png);
#   2. rack 1's plug-in chooser opens inside the one-rack window, scrolled to ZamVerb
#      (chooser-current.png); Up, Up, Down in the search field select ZaMultiCompX2, the row above
#      (chooser-after-keys.png); Escape closes it;
#   3. the keys are back on the selector: Down opens the chooser again, Up and Return choose ZaMultiCompX2,
#      which "settings.json" then names (main-zamulticompx2.png);
#   4. ZaMultiCompX2's editor window and the plug-in's view in it keep their sizes through three more
#      100 → 115 → 100 % round trips (zamulticompx2-editor.png).
#   tests/ui/scale-and-chooser-screenshots.sh [output folder] [build folder]
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
outdir="$(realpath -m "${1:-tavolin-scale}")"
build="$(realpath -m "${2:-$here/build}")"
app="$build/bin/Tavolin"

if [ ! -x "$app" ]; then
    echo "scale-and-chooser-screenshots.sh: $app not found; build first" >&2
    exit 1
fi

export TAVOLIN_OWN_DISPLAY="$here/tests/fixtures/own-display.sh"
source "$TAVOLIN_OWN_DISPLAY"
use_screen_picture "$build" || exit 1

mkdir -p "$outdir"
work="$(mktemp -d)"
trap end_of_work EXIT
use_fresh_tavolin_folders "$work"

# A folder named in Windows-1252, as archives made on Windows leave them, beside one in UTF-8.
mkdir -p "$HOME/VST3 $(printf 'Caf\xe9')" "$HOME/VST3 Café"

settings="$XDG_CONFIG_HOME/Quorvane/Tavolin/settings.json"
mkdir -p "$(dirname "$settings")"
cat > "$settings" << 'EOF'
{ "interfaceScale": 1.0, "rackCount": 1,
  "racks": [ { "pluginIdentifier": "/usr/lib/vst3/ZamVerb.vst3", "loaded": false } ] }
EOF

export SCALE_APP="$app" SCALE_OUT="$outdir" SCALE_LOG="$work/tavolin-output.txt" SCALE_SETTINGS="$settings" SCALE_WORK="$work"

# No reset when the last client leaves: a client connecting during one (Tavolin, while xdotool
# looks for its window) can wait for good.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1920x1080x24 -noreset" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"
    start_tavolin "$SCALE_APP" "$SCALE_LOG"

    fail() { screen_picture "$SCALE_OUT/failure.png" || true; echo "scale-and-chooser-screenshots.sh: $* (screen in failure.png)" >&2; exit 1; }

    shot() { read -r sx sy sw sh <<< "$(geometry "$1")"; screen_picture "$SCALE_OUT/$2" "${sw}x${sh}+${sx}+${sy}"; }

    # The start-up scan lists the zam-plugins.
    cache="$(dirname "$SCALE_SETTINGS")/vst3-cache.xml"
    for _ in $(seq 1 3000); do
        [ -f "$cache" ] && break
        sleep 0.1
    done
    [ -f "$cache" ] || fail "the start-up scan did not end"
    sleep 2
    main="$(wait_for_tavolin_window 600)" || fail "the Tavolin window did not appear"
    read -r x y w h <<< "$(geometry "$main")"
    [ "$w" = 1180 ] || fail "the main window is $w wide at the start, not 1180"

    # 1. "Настройки" sits in the input band, right of the level slider.
    open_dialog() {
        for _ in $(seq 1 5); do
            press $((x + 1040)) $((y + 135))
            wait_for "[ -n \"\$(visible \"^Настройки Tavolin\$\")\" ]" && break
        done
        dialog="$(visible "^Настройки Tavolin\$")"
        [ -n "$dialog" ] && sleep 0.5
    }
    open_dialog || fail "the settings dialog did not open"
    read -r dx dy dw dh <<< "$(geometry "$dialog")"
    [ "${dw}x${dh}" = 700x780 ] || fail "the dialog is ${dw}x${dh} at 100 %, not 700x780"
    shot "$dialog" settings-100.png

    # "Добавить папку…" is the bottom row'"'"'s first button (x 28 to 188, y 706 to 746 of the panel).
    chooser_title="^Выберите папку с VST3-плагинами\$"
    for _ in $(seq 1 5); do
        press $((dx + 108)) $((dy + 726))
        wait_for "[ -n \"\$(visible \"$chooser_title\")\" ]" && break
    done
    folders="$(visible "$chooser_title")"
    [ -n "$folders" ] || fail "the folder chooser did not open"
    # Taken once it is painted: two pictures half a second apart are the same.
    steady() {
        read -r fx fy fw fh <<< "$(geometry "$folders")"
        screen_picture "$SCALE_WORK/a.png" "${fw}x${fh}+${fx}+${fy}"
        sleep 0.5
        screen_picture "$SCALE_WORK/b.png" "${fw}x${fh}+${fx}+${fy}"
        [ "$(compare -metric AE "$SCALE_WORK/a.png" "$SCALE_WORK/b.png" null: 2>&1 | cut -d" " -f1)" -eq 0 ]
    }
    sleep 1
    wait_for steady || fail "the folder chooser was not painted"
    cp "$SCALE_WORK/b.png" "$SCALE_OUT/folder-chooser.png"
    # Escape is the chooser'"'"'s "Отмена".
    for _ in $(seq 1 5); do
        xdotool key Escape
        wait_for "[ -z \"\$(visible \"$chooser_title\")\" ]" && break
    done
    [ -z "$(visible "$chooser_title")" ] || fail "Escape did not close the folder chooser"
    sleep 0.5

    # The scale is saved as the float it is: 1.15 reads 1.149999976158142.
    scale_is() { grep -Eq "\"interfaceScale\": $1" "$SCALE_SETTINGS"; }

    # The size box is the row below the device selector (from y 340 to 380 of the panel, from x 328);
    # its menu opens below it, one item every 38 units: 85 % at y 401, 100 % at 439, 115 % at 477.
    # The menu is a window of its own: it is clicked only once it is there.
    windows() { xdotool search --onlyvisible --pid "$tavolin_pid" 2> /dev/null | wc -l; }
    choose_scale() {
        local base
        base="$(windows)"
        for _ in $(seq 1 10); do
            read -r dx dy dw dh <<< "$(geometry "$dialog")"
            # The menu is opened only when it is not open already (a missed item leaves it open).
            if [ "$(windows)" -le "$base" ]; then
                click $((dx + dw * 500 / 700)) $((dy + dh * 360 / 780))
                wait_for "[ \"\$(windows)\" -gt $base ]" || continue
                sleep 0.5
            fi
            # The item is pressed as a button is: a program busy painting misses a short press.
            press $((dx + dw * 400 / 700)) $((dy + dh * $1 / 780))
            pattern="$2"
            wait_for "scale_is \"\$pattern\"" && return 0
        done
        return 1
    }

    choose_scale 477 "1\\.1[45]" || fail "choosing 115 % was not saved"
    sleep 1
    read -r dx dy dw dh <<< "$(geometry "$dialog")"
    read -r x y w h <<< "$(geometry "$main")"
    [ "${dw}x${dh}" = 805x897 ] || fail "the dialog is ${dw}x${dh} at 115 %, not 805x897"
    [ "$w" = 1357 ] || fail "the main window is $w wide at 115 %, not 1357"
    shot "$dialog" settings-115.png
    shot "$main" main-115.png

    choose_scale 439 "1(\\.0+)?[,[:space:]]" || fail "choosing 100 % again was not saved"
    sleep 1
    read -r dx dy dw dh <<< "$(geometry "$dialog")"
    read -r x y w h <<< "$(geometry "$main")"
    [ "${dw}x${dh}" = 700x780 ] || fail "the dialog is ${dw}x${dh} back at 100 %, not 700x780"
    [ "$w" = 1180 ] || fail "the main window is $w wide back at 100 %, not 1180"
    shot "$dialog" settings-100-again.png

    # Escape closes the dialog once it has the keyboard focus (a click on its empty bottom right).
    close_dialog() {
        read -r dx dy dw dh <<< "$(geometry "$dialog")"
        for _ in $(seq 1 5); do
            click $((dx + dw - 30)) $((dy + dh - 12))
            xdotool key Escape
            wait_for "[ -z \"\$(visible \"^Настройки Tavolin\$\")\" ]" && return 0
        done
        return 1
    }
    close_dialog || fail "Escape did not close the dialog"
    sleep 0.5

    # 2. Rack 1'"'"'s chooser: with one rack the window is too low for the list of 17; its call-out shows
    # fewer rows inside the window. It is no window of its own: it is seen on the window'"'"'s picture.
    before="$(windows)"
    # The call-out covers a large part of the window (a repainted status line or meter only a little).
    grab() { read -r gx gy gw gh <<< "$(geometry "$main")"; screen_picture "$SCALE_WORK/$1" "${gw}x${gh}+${gx}+${gy}"; }
    differs() { [ "$(compare -metric AE "$SCALE_WORK/$1" "$SCALE_WORK/$2" null: 2>&1 | cut -d" " -f1)" -gt 40000 ]; }
    # Without a compositor the closed dialog'"'"'s picture can stay on the window until it is repainted;
    # the chooser'"'"'s call-out changes the picture either way.
    grab closed.png
    opened() { grab now.png && differs closed.png now.png; }
    click $((x + 327)) $((y + 285))
    wait_for opened || fail "the chooser did not open"
    sleep 1.5
    [ "$(windows)" -eq "$before" ] || fail "the chooser opened as a window of its own"
    shot "$main" chooser-current.png
    xdotool key Up
    sleep 0.2
    xdotool key Up
    sleep 0.2
    xdotool key Down
    sleep 0.7
    shot "$main" chooser-after-keys.png
    grab open.png
    xdotool key Escape
    closed() { grab now.png && differs open.png now.png; }
    wait_for closed || fail "Escape did not close the chooser"
    sleep 1
    grab closed.png

    # 3. The selector has the keys again: Down opens the chooser on ZamVerb, Up steps to ZaMultiCompX2
    # (the list is sorted without regard to case: ZaMultiComp and ZaMultiCompX2 come after ZamTube).
    xdotool key Down
    wait_for opened || fail "Down on the selector did not open the chooser"
    sleep 1.5
    xdotool key Up
    sleep 0.3
    xdotool key Return
    wait_for "grep -q \"ZaMultiCompX2\" \"$SCALE_SETTINGS\"" || fail "Down, Up and Return on the selector did not choose ZaMultiCompX2"
    sleep 1
    shot "$main" main-zamulticompx2.png

    # 4. Slot A'"'"'s editor once ZaMultiCompX2 is loaded, through three round trips.
    loaded() { grep -q "\"loaded\": true" "$SCALE_SETTINGS"; }
    wait_for loaded || fail "ZaMultiCompX2 was not loaded"
    editor=""
    for _ in $(seq 1 5); do
        click $((x + 680)) $((y + 285))
        wait_for "[ -n \"\$(visible \"^ZaMultiCompX2 / 1A\$\")\" ]" && break
    done
    editor="$(visible "^ZaMultiCompX2 / 1A\$")"
    [ -n "$editor" ] || fail "the editor window \"ZaMultiCompX2 / 1A\" did not open"
    sleep 1.5
    read -r ex ey ew eh <<< "$(geometry "$editor")"
    # The plug-in'"'"'s own window: JUCE embeds it in a holder, a child of the editor window.
    view_size() { xwininfo -tree -id "$editor" | grep -E "^ {8}0x" | grep -oE "[0-9]+x[0-9]+\+" | head -n 1 | tr -d +; }
    view="$(view_size)"
    [ -n "$view" ] || fail "no plug-in view was found in its editor window"

    open_dialog || fail "the settings dialog did not open again"
    sizes="${ew}x${eh} (view $view)"
    for trip in 1 2 3; do
        choose_scale 477 "1\\.1[45]" || fail "choosing 115 % with the editor open was not saved (trip $trip)"
        sleep 1
        read -r ew115 eh115 <<< "$(geometry "$editor" | cut -d" " -f3,4)"
        # At 115 % a window is a whole number of interface units, so it may be a pixel larger than the view.
        [ $((ew115 - ew)) -ge 0 ] && [ $((ew115 - ew)) -le 1 ] && [ $((eh115 - eh)) -ge 0 ] && [ $((eh115 - eh)) -le 1 ] \
            || fail "the editor window is ${ew115}x${eh115} at 115 % (trip $trip), was ${ew}x${eh}"
        sizes="$sizes → ${ew115}x${eh115} (view $(view_size))"
        choose_scale 439 "1(\\.0+)?[,[:space:]]" || fail "choosing 100 % with the editor open was not saved (trip $trip)"
        sleep 1.5
        read -r ex2 ey2 ew2 eh2 <<< "$(geometry "$editor")"
        [ "${ew2}x${eh2}" = "${ew}x${eh}" ] || fail "the editor window is ${ew2}x${eh2} after round trip $trip, was ${ew}x${eh}"
        [ "$(view_size)" = "$view" ] || fail "the plug-in view is $(view_size) after round trip $trip, was $view"
        sizes="$sizes → ${ew2}x${eh2} (view $(view_size))"
    done
    close_dialog || fail "Escape did not close the dialog again"
    sleep 0.5
    shot "$editor" zamulticompx2-editor.png
    echo "main window 1180 → 1357 → 1180; dialog 700x780 → 805x897 → 700x780; editor $sizes"

    kill -0 "$tavolin_pid" || fail "Tavolin ended while it was used"
'

for shot in folder-chooser settings-100 settings-115 settings-100-again main-115 chooser-current chooser-after-keys main-zamulticompx2 zamulticompx2-editor; do
    [ -s "$outdir/$shot.png" ] || { echo "scale-and-chooser-screenshots.sh: $shot.png missing" >&2; exit 1; }
done
echo "$outdir"
