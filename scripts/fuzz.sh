#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + libFuzzer) in
# build-fuzz/ and runs each for a bounded time: FUZZ_SECONDS (default 90) is
# the whole budget, shared equally between the targets.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(fuzz_decode_line fuzz_core_inputs fuzz_jpeg_decode)
total=${FUZZ_SECONDS:-90}
seconds=$(( total / ${#targets[@]} ))
if [ "$seconds" -lt 1 ]; then seconds=1; fi
dir=build-fuzz

CXX=clang++ cmake -S . -B "$dir" -G Ninja -DSW_BUILD_FUZZ=ON -DSW_SANITIZE=ON \
    -DSW_BUILD_TESTS=OFF -DSW_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" make_jpeg_seeds

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# New inputs go to a scratch directory per target; the seed corpus stays as
# it is. The corpus folder of a target is named after it without "fuzz_".
# The JPEG decoder's inputs are a display size (2 bytes), a stop point (1
# byte) and a JPEG file; its seeds are made by the encoder the tests use.
mkdir -p "$work/jpeg_seeds"
QT_QPA_PLATFORM=offscreen "$dir/bin/make_jpeg_seeds" "$work/jpeg_seeds"
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    max_len=8192
    seeds="fuzz/corpus/${target#fuzz_}"
    if [ "$target" = fuzz_jpeg_decode ]; then
        max_len=65536
        seeds="$work/jpeg_seeds"
    fi
    echo "== $target: ${seconds} s"
    QT_QPA_PLATFORM=offscreen "$dir/bin/$target" -max_total_time="$seconds" -max_len=$max_len \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work/$target" "$seeds"
done
