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

# shellcheck source=scripts/lib/x-session.sh
source scripts/lib/x-session.sh

QT_QPA_PLATFORM=offscreen build/bin/spotwarden-test-server --password demo --name "Stage Left" &
pids+=($!)
build/bin/spotwarden-client &
pids+=($!)

# Login page: pick the discovered server, type password and operator name.
fill_login demo Ada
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
