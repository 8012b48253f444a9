#pragma once
// The program root: the directory of the running executable, taken as an
// absolute path with symbolic links resolved. It holds the `assets`
// directory (in a build tree, an installed tree and, on macOS, as
// Contents/MacOS inside the application bundle). Every run-time file of the
// program is found from here, never from the working directory.

#include <QString>

namespace spotwarden::core {

/// The program root (see above), or the directory set with set_program_root.
QString program_root();

/// Points every path below the program root at another directory (for tests
/// and tools that run from elsewhere); an empty text restores the
/// executable's directory.
void set_program_root(const QString& root);

} // namespace spotwarden::core
