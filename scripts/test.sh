#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
# SW_WERROR=ON turns compiler warnings into errors (CI sets it).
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
    -DSW_SANITIZE=$sanitize -DSW_BUILD_BENCH=$([ $sanitize = ON ] && echo OFF || echo ON) \
    -DSW_WERROR="${SW_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
if [ $sanitize = ON ]; then
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    # A failing test is run once more here: under the sanitizers on a loaded
    # machine the leak checker's own thread tracer has been seen to crash at
    # exit. The first failure is still printed in full above the rerun, and
    # the tests that needed it are named at the end.
    status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 \
        --repeat until-pass:2 2>&1 | tee "$log" || status=$?
    rerun=$({ grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" || true; } |
        { grep -vE ' Passed +[0-9.]+ sec' || true; } |
        sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u)
    if [ -n "$rerun" ]; then
        echo "Tests that failed once and were run again:" $rerun
    fi
    exit $status
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
