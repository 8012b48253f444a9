#pragma once
// Copies of the built program tree for tests that need the program's files
// in another place (a missing document, a copied executable).

#include <QString>

#include <functional>

namespace spotwarden::testing {

/// Copies the directory tree `from` into `to` (created as needed). `keep` is
/// asked with each file's path relative to `from` ("qml/spotwarden/x.qml");
/// files it refuses are left out. False when a file could not be copied.
bool copy_tree(const QString& from, const QString& to,
               const std::function<bool(const QString& relative)>& keep = {});

/// The build's program directory (build/bin, from SW_TEST_BIN_DIR).
QString built_bin_dir();

} // namespace spotwarden::testing
