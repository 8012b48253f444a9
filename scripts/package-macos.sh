#!/usr/bin/env bash
# Builds the macOS application bundle "Spotwarden Client.app" for 64-bit Arm
# (macOS 15 or later), with Qt's libraries, plug-ins and QML modules inside,
# and signs it ad hoc. Runs on macOS only.
#
#   scripts/package-macos.sh
#
# Needs: Xcode command-line tools, CMake, Ninja and Qt 6 for macOS (its bin/
# with macdeployqt on PATH, or QT_PREFIX=/path/to/Qt/6.x/macos). The fonts
# that a Debian build takes from Debian's packages are taken from FONTS_DIR
# (InterVariable.ttf, InterVariable-Italic.ttf, JetBrainsMonoVariable.ttf)
# when the build found none.
#
# Result: build-macos/stage/Spotwarden Client.app
# (Written for the bash 3.2 that macOS ships.)
set -euo pipefail

if [ "$(uname -s)" != "Darwin" ]; then
    echo "package-macos.sh: the application bundle is built on macOS only;" \
         "this is $(uname -s). On Linux, scripts/run.sh builds and runs the client." >&2
    exit 1
fi

cd "$(dirname "$0")/.."
build="build-macos"
stage="$build/stage"
app="$stage/Spotwarden Client.app"

prefix_args=()
if [ -n "${QT_PREFIX:-}" ]; then
    prefix_args=(-DCMAKE_PREFIX_PATH="$QT_PREFIX")
    PATH="$QT_PREFIX/bin:$PATH"
fi
if ! command -v macdeployqt >/dev/null; then
    echo "package-macos.sh: macdeployqt not found; put Qt's bin/ on PATH or set QT_PREFIX." >&2
    exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_OSX_ARCHITECTURES=arm64 -DCMAKE_OSX_DEPLOYMENT_TARGET=15.0 \
    -DSW_BUILD_TESTS=OFF -DSW_BUILD_BENCH=OFF ${prefix_args[@]+"${prefix_args[@]}"}
cmake --build "$build" --target spotwarden-client sw_assets sw_theme_icons
rm -rf "$stage"
cmake --install "$build" --prefix "$stage"

# The fonts, when the build had none to copy.
fonts="$app/Contents/MacOS/assets/qml/fonts"
for f in Inter/InterVariable.ttf Inter/InterVariable-Italic.ttf \
         JetBrainsMono/JetBrainsMonoVariable.ttf; do
    if [ ! -f "$fonts/$f" ]; then
        if [ -n "${FONTS_DIR:-}" ] && [ -f "$FONTS_DIR/$(basename "$f")" ]; then
            mkdir -p "$(dirname "$fonts/$f")"
            cp "$FONTS_DIR/$(basename "$f")" "$fonts/$f"
        else
            echo "package-macos.sh: font $(basename "$f") missing; set FONTS_DIR to a" \
                 "directory that holds it." >&2
            exit 1
        fi
    fi
done

# Qt's libraries, plug-ins (platform, image formats) and the QML modules the
# documents import.
macdeployqt "$app" -qmldir="$app/Contents/MacOS/assets/qml" -always-overwrite

for plugin in platforms/libqcocoa.dylib imageformats/libqjpeg.dylib imageformats/libqsvg.dylib; do
    if [ ! -f "$app/Contents/PlugIns/$plugin" ]; then
        echo "package-macos.sh: $plugin is not in the bundle (is Qt SVG installed?)." >&2
        exit 1
    fi
done

# Ad-hoc signature: the bundle runs on this Mac and on Apple silicon in
# general, but it is not notarised.
# The QML documents and fonts lie in Contents/MacOS beside the program (its
# assets directory); codesign seals them with the rest.
codesign --force --deep --sign - "$app"
if ! codesign --verify --deep --strict --verbose=2 "$app"; then
    echo "package-macos.sh: warning: codesign --verify reported the problems above." >&2
fi
echo "Bundle: $app"
