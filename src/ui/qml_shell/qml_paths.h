#pragma once
// Where the QML shell finds its run-time files. Every path is absolute and
// lies below the program root: the directory of the running executable, with
// symbolic links resolved, which holds the `assets` directory (in a build
// tree and in an installed tree alike). Nothing depends on the working
// directory.

#include <QString>

namespace spotwarden::ui::qml_paths {

/// The program root (see above), or the directory set with set_program_root.
QString program_root();

/// Points every QML shell path at another root (for tests and tools that run
/// from elsewhere); an empty text restores the executable's directory.
void set_program_root(const QString& root);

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
