#!/usr/bin/env bash
# Measures the CPU time per video frame of the real client showing a 1080p
# JPEG stream at 60 frames per second from spotwarden-test-server, beside
# GStreamer's RTP-JPEG receivers fed the same frames: decoding only
# (fakesink), and decoding and showing (ximagesink). Everything runs on a
# virtual X screen (Xvfb) from a Release build, one receiver at a time. Uses
# the control and discovery ports 43992/43991 and UDP port 5004 on 127.0.0.1.
#   bash scripts/measure-video-cpu.sh [seconds per receiver, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

if [ "${2:-}" != "--inside" ]; then
    bash scripts/setup.sh --measure
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-release -j "$(nproc)" \
        --target spotwarden-client spotwarden-test-server sw-video-frames >/dev/null
    exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$seconds" --inside
fi

# shellcheck source=scripts/lib/x-session.sh
source scripts/lib/x-session.sh

bin=build-release/bin
frames=$scratch/frames
$bin/sw-video-frames "$frames" 30 1920 1080 8
fps=60
# The test server's frame timer ticks in whole milliseconds.
server_fps=$(awk -v f=$fps 'BEGIN { printf "%.2f", 1000 / int(1000 / f + 0.5) }')
ticks=$(getconf CLK_TCK)

# CPU seconds (user and system, all threads) that process $1 spends in
# $seconds, after 3 s to settle.
cpu_of() {
    local pid=$1 a b
    sleep 3
    a=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sleep "$seconds"
    b=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    awk -v d=$((b - a)) -v t="$ticks" 'BEGIN { printf "%.3f", d / t }'
}

report() { # name, cpu seconds, frames per second
    awk -v n="$1" -v c="$2" -v f="$3" -v s="$seconds" \
        'BEGIN { printf "%-44s %6.2f ms CPU per frame (%.0f%% of a core at %.1f fps)\n", n, 1000 * c / (f * s), 100 * c / s, f }'
}

# The client, logged in to the test server, which sends the frames in turn.
QT_QPA_PLATFORM=offscreen $bin/spotwarden-test-server --password demo --name "Stage Left" \
    --frames "$frames" --fps $fps >/dev/null &
pids+=($!)
for backend in default software; do
    if [ $backend = software ]; then
        export QT_QUICK_BACKEND=software
    else
        unset QT_QUICK_BACKEND
    fi
    $bin/spotwarden-client &
    client=$!
    pids+=("$client")
    fill_login demo Ada
    xdotool key Return
    cpu=$(cpu_of $client)
    report "client, Qt Quick $backend scene graph" "$cpu" "$server_fps"
    kill $client
    wait $client 2>/dev/null || true
done
unset QT_QUICK_BACKEND

# GStreamer: the same frames as RTP-JPEG, paced to 60 fps (the files carry
# no time stamps to pace them by).
caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26"
gst-launch-1.0 -q multifilesrc location="$frames/f%03d.jpg" loop=true \
    caps="image/jpeg,framerate=$fps/1,width=1920,height=1080" ! \
    identity sleep-time=$((1000000 / fps)) ! rtpjpegpay ! \
    udpsink host=127.0.0.1 port=5004 >/dev/null &
pids+=($!)
for sink in "fakesink" "videoconvert ! ximagesink"; do
    # shellcheck disable=SC2086
    gst-launch-1.0 -q udpsrc address=127.0.0.1 port=5004 buffer-size=4194304 caps="$caps" ! \
        rtpjpegdepay ! jpegdec ! $sink sync=false >/dev/null &
    receiver=$!
    pids+=("$receiver")
    cpu=$(cpu_of $receiver)
    report "GStreamer, jpegdec ! ${sink}" "$cpu" "$fps"
    kill $receiver
    wait $receiver 2>/dev/null || true
done
