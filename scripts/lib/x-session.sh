# Sourced by the scripts that drive the real client on a virtual X screen
# (screenshots.sh, measure-video-cpu.sh): a throw-away home directory, the
# background processes ended on exit, and the log-in on the login page.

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

# Waits for the client's window, moves it to the top left corner and, once the
# server's advert has arrived, picks the first server and types password $1
# and operator name $2 (the log-in itself is left to the caller: Enter).
fill_login() {
    local win
    win=$(xdotool search --sync --name "^Spotwarden Client$" | head -n 1)
    xdotool windowmove "$win" 0 0
    sleep 3 # the advert arrives and the list shows the server
    xdotool mousemove 370 240 click 1
    xdotool mousemove 858 303 click 1
    xdotool type --delay 40 "$1"
    xdotool mousemove 858 374 click 1
    xdotool type --delay 40 "$2"
}
