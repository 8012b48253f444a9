/*
 * Copies a directory tree file by file through an optional filter, and reads the build's program
 * directory from the environment.
 */
#include "support/program_tree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace spotwarden::testing {

bool copy_tree(const QString& from, const QString& to,
               const std::function<bool(const QString& relative)>& keep) {
    const QDir source(from);
    if (!source.exists() || !QDir().mkpath(to)) {
        return false;
    }
    // Only files are visited, hidden ones included, so an empty directory in the source does not
    // appear in the copy.
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = source.relativeFilePath(path);
        if (keep && !keep(relative)) {
            continue;
        }
        const QString target = to + QLatin1Char('/') + relative;
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            return false;
        }
        // QFile::copy does not overwrite, so a file left by an earlier copy must go first.
        QFile::remove(target);
        if (!QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

QString built_bin_dir() {
    return qEnvironmentVariable("SW_TEST_BIN_DIR");
}

} // namespace spotwarden::testing
