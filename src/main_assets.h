#pragma once
// Where spotwarden-client takes its window icon from (the rest of the program
// finds its files beside the executable on its own).

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace spotwarden::main_assets {

/// The assets directory for the window icon, given the directory that holds
/// the executable (absolute, symbolic links resolved): "assets" one level
/// above it when that is a directory, else "assets" beside it when that is
/// one; when neither is, the first of the two (not created).
inline QString find_assets_dir(const QString& exe_dir) {
    const QStringList candidates = {QDir::cleanPath(exe_dir + QStringLiteral("/../assets")),
                                    QDir::cleanPath(exe_dir + QStringLiteral("/assets"))};
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isDir()) {
            return candidate;
        }
    }
    return candidates.first();
}

} // namespace spotwarden::main_assets
