#!/usr/bin/env bash
# Checks that every C++ file follows .clang-format (clang-format 16, the first
# Debian version with InsertBraces). Prints the files that do not and fails.
#   bash scripts/check-format.sh          check
#   bash scripts/check-format.sh --fix    reformat in place
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format-16 >/dev/null; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get install -y -qq --no-install-recommends clang-format-16 >/dev/null
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    clang-format-16 -i "${files[@]}"
else
    clang-format-16 --dry-run --Werror "${files[@]}"
    echo "Formatting: ${#files[@]} files follow .clang-format."
fi
