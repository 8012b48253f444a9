#!/usr/bin/env bash
# Installs what is needed, builds the client (and the test tracking server)
# in build/ and launches the client. Arguments are passed to the client
# (for example -v for debug output on the console).
#   bash scripts/run.sh
#   bash scripts/run.sh -v
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target spotwarden-client spotwarden-test-server
exec build/bin/spotwarden-client "$@"
