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

# The fixed control and discovery ports lie inside the range the system hands
# out as ephemeral ports: reserve them where we may, so that no other test's
# connection or datagram socket takes one of them by chance.
reserved_ports=/proc/sys/net/ipv4/ip_local_reserved_ports
if [ -w "$reserved_ports" ]; then
    current=$(cat "$reserved_ports")
    echo "${current:+$current,}43991-43992" >"$reserved_ports" 2>/dev/null || true
fi

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
# A failing test is run once more: under the sanitizers on a loaded machine the
# leak checker's own thread tracer has been seen to crash at exit. A first
# failure is still printed in full above the rerun.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2
