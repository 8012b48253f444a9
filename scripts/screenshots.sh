#!/usr/bin/env bash
# Takes the README screenshots (docs/screenshot-login.png and
# docs/screenshot-canvas.png) of the real client against
# spotwarden-test-server, on a virtual X screen (Xvfb), in a throw-away home
# directory. Uses the control and discovery ports 43992/43991 on 127.0.0.1.
#   bash scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
    bash scripts/setup.sh --docs
    cmake -S . -B build -G Ninja >/dev/null
    cmake --build build -j "$(nproc)" --target spotwarden-client spotwarden-test-server sw-screen-grab
    exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" --inside
fi

unset QT_QPA_PLATFORM
export QT_QPA_PLATFORM=xcb
scratch=$(mktemp -d)
export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config TMPDIR=$scratch/tmp
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$TMPDIR"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

QT_QPA_PLATFORM=offscreen build/bin/spotwarden-test-server --password demo --name "Stage Left" &
pids+=($!)
build/bin/spotwarden-client &
pids+=($!)

win=$(xdotool search --sync --name "^Spotwarden Client$" | head -n 1)
xdotool windowmove "$win" 0 0
sleep 3 # the advert arrives and the list shows the server

# Login page: pick the discovered server, type password and operator name.
xdotool mousemove 370 240 click 1
xdotool mousemove 858 303 click 1
xdotool type --delay 40 "demo"
xdotool mousemove 858 374 click 1
xdotool type --delay 40 "Ada"
xdotool mousemove 20 780
sleep 0.5
mkdir -p docs
build/bin/sw-screen-grab docs/screenshot-login.png

# Log in with Enter, then take the first tracker from the selector.
xdotool mousemove 858 374 click 1 key Return
sleep 3
xdotool mousemove 1122 124 click 1
sleep 0.5
xdotool key Down Return
sleep 1.5
xdotool mousemove 700 300
sleep 0.5
build/bin/sw-screen-grab docs/screenshot-canvas.png
echo "Saved docs/screenshot-login.png and docs/screenshot-canvas.png"
