#include "ui/qml_shell/qml_paths.h"

#include "core/platform.h"

#include <QDir>
#include <QFileInfo>

namespace spotwarden::ui::qml_paths {

namespace {

QString& root_override() {
    static QString root;
    return root;
}

QString join(const QString& base, std::initializer_list<const char*> parts) {
    QString path = base;
    for (const char* part : parts) {
        path += QLatin1Char('/') + QLatin1String(part);
    }
    return QDir::cleanPath(path);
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
    root_override() = canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

QString assets_qml() {
    return join(program_root(), {"assets", "qml"});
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
