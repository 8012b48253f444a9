/*
 * Returns one process-wide override while it holds text, else derives the directory from the
 * executable path on each call.
 */
#include "core/program_root.h"

#include "core/platform.h"

#include <QFileInfo>

namespace spotwarden::core {

namespace {

QString& root_override() {
    static QString root;
    return root;
}

} // namespace

QString program_root() {
    if (!root_override().isEmpty()) {
        return root_override();
    }
    return QFileInfo(platform::executable_path()).absolutePath();
}

void set_program_root(const QString& root) {
    if (root.isEmpty()) {
        root_override().clear();
        return;
    }
    const QFileInfo info(root);
    const QString canonical = info.canonicalFilePath();
    // A path that does not exist has no canonical form, so its absolute form is kept.
    root_override() = canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

} // namespace spotwarden::core
