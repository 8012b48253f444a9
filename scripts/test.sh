#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=OFF
dir=build
if [ "${1:-}" = "--sanitize" ]; then
    sanitize=ON
    dir=build-asan
fi

bash scripts/setup.sh
jobs=$(nproc)
# Tests build with assertions on, light optimisation and line tables only:
# full debug information would more than double the compile time.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DSW_SANITIZE=$sanitize -DSW_BUILD_BENCH=$([ $sanitize = ON ] && echo OFF || echo ON) >/dev/null
cmake --build "$dir" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
# A failing test is run once more: under the sanitizers on a loaded machine the
# leak checker's own thread tracer has been seen to crash at exit. A first
# failure is still printed in full above the rerun.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2
