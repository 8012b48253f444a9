/*
 * Composes the run-time paths from the program root; the other three paths build on the asset
 * directory. Nothing here checks that a path exists.
 */
#include "ui/qml_shell/qml_paths.h"

#include "core/program_root.h"

#include <QDir>

namespace spotwarden::ui::qml_paths {

namespace {

QString join(const QString& base, std::initializer_list<const char*> parts) {
    QString path = base;
    for (const char* part : parts) {
        path += QLatin1Char('/') + QLatin1String(part);
    }
    // Folds doubled slashes: a base of "/opt/app/" gives "/opt/app/assets/qml", not
    // "/opt/app//assets/qml".
    return QDir::cleanPath(path);
}

} // namespace

QString assets_qml() {
    return join(core::program_root(), {"assets", "qml"});
}

QString fonts_dir() {
    return join(assets_qml(), {"fonts"});
}

QString pages_dir() {
    return join(assets_qml(), {"spotwarden", "pages"});
}

QString shell_qml() {
    return join(assets_qml(), {"spotwarden", "shell", "SWAppShell.qml"});
}

} // namespace spotwarden::ui::qml_paths
