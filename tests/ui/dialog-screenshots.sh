#!/usr/bin/env bash
# Starts Tavolin under Xvfb with no settings file beside a JACK server with the dummy driver, and uses
# it as a user would, with the mouse and the keyboard (xdotool):
#   1. opens "Настройки", chooses the JACK device type and checks that "settings.json" names the JACK
#      device at once; saves the dialog as settings-dialog.png;
#   2. opens rack 1's gear call-out and saves rack-call-out.png;
#   3. opens rack 1's plug-in chooser, types "comp" and saves plugin-chooser.png (the start-up scan
#      lists the zam-plugins of /usr/lib/vst3);
#   4. chooses ZamDelay there (which loads it into rack 1), opens slot A's editor window "ZamDelay / 1A"
#      and saves zamdelay-editor.png.
#   tests/ui/dialog-screenshots.sh [output folder] [build folder]
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
outdir="$(realpath -m "${1:-tavolin-dialogs}")"
build="$(realpath -m "${2:-$here/build}")"
app="$build/bin/Tavolin"

if [ ! -x "$app" ]; then
    echo "dialog-screenshots.sh: $app not found; build first" >&2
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
# A name of a fixed length: Debian's jack_lsp dies in malloc on a server name of 24 or 40 characters.
export JACK_DEFAULT_SERVER="$(printf 'tavolin-dialogs-%07d-%05d' $$ $RANDOM)" JACK_NO_START_SERVER=1
source "$here/tests/fixtures/jack-dummy.sh"
start_jack_dummy_server "$work/jackd.txt" || { echo "dialog-screenshots.sh: no JACK server" >&2; exit 1; }

export DIALOGS_APP="$app" DIALOGS_OUT="$outdir" DIALOGS_WORK="$work"

# No reset when the last client leaves: a client connecting during one (Tavolin, while xdotool
# looks for its window) can wait for good.
xvfb-run -a -e "$work/xvfb-errors.txt" -s "-screen 0 1920x1080x24 -noreset" bash -c '
    set -euo pipefail
    source "$TAVOLIN_OWN_DISPLAY"
    settings="$DIALOGS_WORK/config/Quorvane/Tavolin/settings.json"
    "$DIALOGS_APP" > "$DIALOGS_WORK/tavolin-output.txt" 2>&1 &
    pid=$!
    trap "kill $pid 2> /dev/null || true; wait $pid 2> /dev/null || true" EXIT

    fail() { screen_picture "$DIALOGS_OUT/failure.png" || true; echo "dialog-screenshots.sh: $* (screen in failure.png)" >&2; exit 1; }

    find_window() {
        local id
        for _ in $(seq 1 600); do
            id="$(visible "$1")"
            [ -n "$id" ] && { echo "$id"; return 0; }
            sleep 0.1
        done
        return 1
    }

    # The start-up scan of the VST3 folders ends with the cache file.
    for _ in $(seq 1 3000); do
        [ -f "$DIALOGS_WORK/config/Quorvane/Tavolin/vst3-cache.xml" ] && break
        sleep 0.1
    done
    sleep 1
    # Looked up again before the clicks that open the dialog.
    find_main() {
        main="$(find_window "^Quorvane: Tavolin\$")" || fail "the Tavolin window did not appear"
        read -r x y w h <<< "$(geometry "$main")"
    }
    find_main

    has_jack() { grep -q "deviceType=.\"JACK" "$settings" 2> /dev/null; }

    # On a loaded machine a click can come before the window is ready for it: each step is tried
    # again until it shows its effect.

    # 1. "Настройки" sits in the input band, right of the level slider (main window layout).
    open_dialog() {
        dialog="$(xdotool search --onlyvisible --name "^Настройки Tavolin\$" 2> /dev/null | head -n 1 || true)"
        [ -n "$dialog" ] && return 0
        for _ in $(seq 1 5); do
            find_main
            press $((x + 1040)) $((y + 135))
            dialog="$(find_window "^Настройки Tavolin\$")" && { sleep 0.5; return 0; }
        done
        return 1
    }

    # The device type box is the selector'"'"'s first row; JACK is the second item of its menu. A click
    # on an empty part of the dialog (right of the folder buttons, below them) closes a menu left open
    # by a missed click.
    for _ in $(seq 1 5); do
        open_dialog || fail "the settings dialog did not open"
        read -r dx dy dw dh <<< "$(geometry "$dialog")"
        click $((dx + 450)) $((dy + 55))
        sleep 1
        click $((dx + 288)) $((dy + 101))
        for _ in $(seq 1 100); do
            has_jack && break
            sleep 0.1
        done
        has_jack && break
        click $((dx + dw - 30)) $((dy + dh - 12))
        sleep 0.5
    done
    has_jack || fail "choosing JACK did not save the device"
    grep -q "audioOutputDeviceName=.\"system" "$settings" || fail "the saved device is not the JACK system device"
    sleep 1
    screen_picture "$DIALOGS_OUT/settings-dialog.png" "${dw}x${dh}+${dx}+${dy}"

    # Escape closes the dialog once it has the keyboard focus.
    dialog_open() { xdotool search --onlyvisible --name "^Настройки Tavolin\$" > /dev/null 2>&1; }
    for _ in $(seq 1 5); do
        click $((dx + dw - 30)) $((dy + dh - 12))
        xdotool key Escape
        for _ in $(seq 1 100); do
            dialog_open || break
            sleep 0.1
        done
        dialog_open || break
    done
    dialog_open && fail "Escape did not close the dialog"
    sleep 0.5
    screen_picture "$DIALOGS_OUT/main-window-with-jack.png" "${w}x${h}+${x}+${y}"

    # 2. The gear of rack 1 (settings column, first rack row).
    press $((x + 1094)) $((y + 285))
    sleep 1
    screen_picture "$DIALOGS_OUT/rack-call-out.png" "${w}x${h}+${x}+${y}"
    click $((x + 60)) $((y + 60))
    sleep 0.7

    # The plug-in chooser of rack 1 opens inside the one-rack window; it is seen on the window'"'"'s
    # picture, which it changes in a large part (a repainted status line or meter changes little). Its
    # search field takes the keys on a call posted after the box shows; on a loaded machine that can
    # take a while, and keys typed before then are lost.
    grab() { screen_picture "$DIALOGS_WORK/$1" "${w}x${h}+${x}+${y}"; }
    differs() { [ "$(compare -metric AE "$DIALOGS_WORK/$1" "$DIALOGS_WORK/$2" null: 2>&1 | cut -d" " -f1)" -gt "${3:-40000}" ]; }
    shows_chooser() { grab now.png && differs closed.png now.png; }
    open_chooser() {
        # Escape twice empties and closes a chooser left open.
        xdotool key Escape Escape
        sleep 1
        grab closed.png
        click $((x + 327)) $((y + 285))
        for _ in $(seq 1 600); do
            shows_chooser && { sleep 1; return 0; }
            sleep 0.1
        done
        return 1
    }

    # 3. The chooser, with "comp" typed once its search field has the keys (the list then changes).
    open_chooser || fail "the plug-in chooser did not open"
    grab unfiltered.png
    for _ in $(seq 1 20); do
        xdotool type --delay 60 comp
        sleep 1
        grab now.png
        differs unfiltered.png now.png 2000 && break
        xdotool key ctrl+a BackSpace
    done
    screen_picture "$DIALOGS_OUT/plugin-chooser.png" "${w}x${h}+${x}+${y}"
    xdotool key Escape Escape
    sleep 0.5

    # 4. Choosing ZamDelay in the chooser loads it into rack 1; slot A'"'"'s "Открыть" opens its editor.
    loaded() { grep -q "ZamDelay" "$settings" && grep -q "\"loaded\": true" "$settings"; }
    for _ in $(seq 1 5); do
        loaded && break
        find_main
        open_chooser || continue
        xdotool key ctrl+a
        xdotool type --delay 60 zamdelay
        sleep 0.5
        xdotool key Return
        for _ in $(seq 1 600); do
            loaded && break
            sleep 0.1
        done
    done
    loaded || fail "ZamDelay was not loaded from the chooser"

    editor=""
    for _ in $(seq 1 5); do
        press $((x + 680)) $((y + 285))
        editor="$(find_window "^ZamDelay / 1A\$")" && break
    done
    [ -n "$editor" ] || fail "the editor window \"ZamDelay / 1A\" did not open"
    sleep 1.5
    read -r ex ey ew eh <<< "$(geometry "$editor")"
    screen_picture "$DIALOGS_OUT/zamdelay-editor.png" "${ew}x${eh}+${ex}+${ey}"

    kill -0 "$pid" || fail "Tavolin ended while it was used"
'

for shot in settings-dialog rack-call-out plugin-chooser main-window-with-jack zamdelay-editor; do
    [ -s "$outdir/$shot.png" ] || { echo "dialog-screenshots.sh: $shot.png missing" >&2; exit 1; }
done
echo "$outdir"
