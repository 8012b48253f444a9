#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + libFuzzer) in
# build-fuzz/ and runs each for a bounded time (FUZZ_SECONDS, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
dir=build-fuzz

CXX=clang++ cmake -S . -B "$dir" -G Ninja -DSW_BUILD_FUZZ=ON -DSW_SANITIZE=ON \
    -DSW_BUILD_TESTS=OFF -DSW_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz_decode_line fuzz_jpeg_decode

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# New inputs go to the scratch directory; the seed corpus stays as it is.
mkdir -p "$work/decode_line" "$work/jpeg_decode"
"$dir/bin/fuzz_decode_line" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$work/decode_line" fuzz/corpus/decode_line
# The decoder: a display size (2 bytes) and a JPEG file; seeds are small JPEGs.
QT_QPA_PLATFORM=offscreen "$dir/bin/fuzz_jpeg_decode" -max_total_time="$seconds" -max_len=65536 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work/jpeg_decode" fuzz/corpus/jpeg_decode
