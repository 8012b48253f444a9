#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the client
# needs. Idempotent: when everything is there it only checks and returns.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
    qt6-qpa-plugins qt6-image-formats-plugins libqt6svg6 libgl-dev libxcb1-dev
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
    qml6-module-qtquick-shapes qml6-module-qtquick-dialogs qml6-module-qttest
    qml6-module-qtqml qml6-module-qtqml-models
    nlohmann-json3-dev libbenchmark-dev libturbojpeg0-dev libjpeg62-turbo-dev
    fonts-inter-variable fonts-jetbrains-mono
    openssl ca-certificates xvfb xauth clang-format-16 python3
)

# `--docs`: also the tools that scripts/screenshots.sh drives the client with.
if [ "${1:-}" = "--docs" ]; then
    PACKAGES+=(xdotool)
fi
# `--measure`: also what scripts/measure-video-cpu.sh compares the client with.
if [ "${1:-}" = "--measure" ]; then
    PACKAGES+=(xdotool gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
        gstreamer1.0-x)
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
