/*
 * Redirects the process's environment and application names for the life of one object, and offers
 * small whole-file helpers. Each change of a variable goes through setEnv, which notes the earlier
 * value in _saved; the destructor plays these back.
 */
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace spotwarden::testing {

TempUserHome::TempUserHome() {
    _saved_app = QCoreApplication::applicationName();
    _saved_org = QCoreApplication::organizationName();
    QDir().mkpath(home());
    QDir().mkpath(xdgDataHome());
    QDir().mkpath(tmp());
    setEnv("HOME", home().toLocal8Bit());
    setEnv("XDG_DATA_HOME", xdgDataHome().toLocal8Bit());
    setEnv("TMPDIR", tmp().toLocal8Bit());
    setEnv("SUDO_USER", std::nullopt);
    QCoreApplication::setApplicationName(QStringLiteral("Spotwarden Client"));
    QCoreApplication::setOrganizationName(QStringLiteral("Spotwarden"));
}

TempUserHome::~TempUserHome() {
    // This runs before the member _dir is destroyed, so the variables no longer point into the
    // temporary directory when it is removed.
    for (const auto& [name, value] : _saved) {
        if (value) {
            qputenv(name.constData(), *value);
        } else {
            qunsetenv(name.constData());
        }
    }
    QCoreApplication::setApplicationName(_saved_app);
    QCoreApplication::setOrganizationName(_saved_org);
}

void TempUserHome::setEnv(const char* name, const std::optional<QByteArray>& value) {
    const QByteArray key(name);
    // Only the first change saves a value: setting HOME twice still restores the one from before
    // the test. An empty optional records that the variable was not set, which differs from set
    // but empty.
    if (_saved.find(key) == _saved.end()) {
        _saved[key] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    }
    if (value) {
        qputenv(name, *value);
    } else {
        qunsetenv(name);
    }
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write counts as failure too.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace spotwarden::testing
