#pragma once
// A throw-away per-user environment for tests: HOME, XDG_DATA_HOME and TMPDIR
// point into a fresh temporary directory, SUDO_USER is unset, and the
// application and organisation names are those the client sets at start, so
// that the per-user directories land inside the temporary directory. The
// previous environment and names come back on destruction.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <optional>

namespace spotwarden::testing {

class TempUserHome {
public:
    TempUserHome();
    ~TempUserHome();
    TempUserHome(const TempUserHome&) = delete;
    TempUserHome& operator=(const TempUserHome&) = delete;

    bool isValid() const { return _dir.isValid(); }
    /// The temporary root; home, data and tmp live below it.
    QString root() const { return _dir.path(); }
    QString home() const { return root() + QStringLiteral("/home"); }
    QString xdgDataHome() const { return root() + QStringLiteral("/data"); }
    QString tmp() const { return root() + QStringLiteral("/tmp"); }
    /// What the client's data directory resolves to here: data/Spotwarden.
    QString dataDir() const { return xdgDataHome() + QStringLiteral("/Spotwarden"); }

    /// Sets (or, with no value, unsets) a variable; restored on destruction.
    void setEnv(const char* name, const std::optional<QByteArray>& value);

private:
    QTemporaryDir _dir;
    std::map<QByteArray, std::optional<QByteArray>> _saved;
    QString _saved_app;
    QString _saved_org;
};

/// Writes `bytes` to `path` (creating parent directories); false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
/// The whole file, or an empty array when it cannot be read.
QByteArray readFile(const QString& path);

} // namespace spotwarden::testing
