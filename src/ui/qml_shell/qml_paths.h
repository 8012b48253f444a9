#pragma once
// Where the QML shell finds its run-time files. Every path is absolute and
// lies below the program root (core/program_root). Nothing depends on the
// working directory.

#include <QString>

namespace spotwarden::ui::qml_paths {

/// assets/qml: the QML import path of every engine; the QML module
/// "spotwarden" 1.0 lives in its sub-directory "spotwarden".
QString assets_qml();
/// assets/qml/fonts: the program's font files.
QString fonts_dir();
/// assets/qml/spotwarden/pages: the page and window documents.
QString pages_dir();
/// assets/qml/spotwarden/shell/SWAppShell.qml: the application-shell document.
QString shell_qml();

} // namespace spotwarden::ui::qml_paths
