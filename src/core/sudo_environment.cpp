#include "core/sudo_environment.h"

#include "core/app_paths.h"
#include "core/logger.h"
#include "core/platform.h"

#include <QByteArray>
#include <QFile>

#include <filesystem>
#include <vector>

namespace spotwarden::core {

namespace fs = std::filesystem;

namespace {

/// Variables naming a per-user folder, or a library's per-user cache or
/// configuration: without them each takes its default below HOME.
constexpr const char* kPerUserVariables[] = {
    "XDG_CONFIG_HOME",     "XDG_CACHE_HOME",
    "XDG_DATA_HOME",       "XDG_STATE_HOME",
    "QML_DISK_CACHE_PATH", "MESA_SHADER_CACHE_DIR",
    "MESA_GLSL_CACHE_DIR", "__GL_SHADER_DISK_CACHE_PATH",
    "FONTCONFIG_FILE",     "FONTCONFIG_PATH",
    "FONTCONFIG_SYSROOT",
};

/// Search lists of system folders, into which a desktop session also puts
/// folders of the user's.
constexpr const char* kSearchLists[] = {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"};

/// Whether the absolute path `path` is `home` or lies below it (compared
/// lexically). The root folder as a home contains nothing here.
bool within(const fs::path& path, const fs::path& home) {
    auto p = path.begin();
    for (auto h = home.begin(); h != home.end(); ++h) {
        if (h->empty()) {
            break; // a trailing separator
        }
        if (p == path.end() || *p != *h) {
            return false;
        }
        ++p;
    }
    return true;
}

/// `list` (":"-separated) without its relative entries and those within
/// one of `homes`.
QByteArray without_user_entries(const QByteArray& list, const std::vector<fs::path>& homes) {
    QList<QByteArray> kept;
    for (const QByteArray& entry : list.split(':')) {
        const fs::path path = fs::path(entry.toStdString()).lexically_normal();
        if (!path.is_absolute()) {
            continue;
        }
        bool mine = false;
        for (const fs::path& home : homes) {
            mine = mine || within(path, home);
        }
        if (!mine) {
            kept.append(entry);
        }
    }
    return kept.join(':');
}

/// The user's homes to keep out of the search lists: absolute, not "/".
std::vector<fs::path> homes_of_user(const QString& database_home, const QByteArray& given_home) {
    std::vector<fs::path> homes;
    for (const std::string& text :
         {platform::native_path(database_home), given_home.toStdString()}) {
        const fs::path home = fs::path(text).lexically_normal();
        if (home.is_absolute() && home != home.root_path()) {
            homes.push_back(home);
        }
    }
    return homes;
}

} // namespace

std::optional<SudoEnvironment> settle_sudo_environment() {
    const std::optional<QString> user_home = app_paths::sudo_user_home_as_root();
    if (!user_home) {
        return std::nullopt;
    }
    SudoEnvironment settled;
    settled.user = qEnvironmentVariable("SUDO_USER").trimmed();
    const bool had_home = qEnvironmentVariableIsSet("HOME");
    const QByteArray given_home = qgetenv("HOME");

    // The display's cookie, found through the HOME given while XAUTHORITY
    // is unset, stays where the X libraries looked for it.
    if (!qEnvironmentVariableIsSet("XAUTHORITY") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !given_home.isEmpty()) {
        settled.xauthority =
            platform::join_path(QFile::decodeName(given_home), QStringLiteral(".Xauthority"));
        qputenv("XAUTHORITY", QFile::encodeName(settled.xauthority));
        settled.changed << QStringLiteral("XAUTHORITY");
    }

    const std::optional<QString> root_home = platform::uid_home_directory(0);
    if (root_home && !root_home->isEmpty()) {
        settled.home = *root_home;
        const QByteArray home = QFile::encodeName(*root_home);
        if (!had_home || given_home != home) {
            qputenv("HOME", home);
            settled.changed << QStringLiteral("HOME");
        }
    } else if (had_home) {
        qunsetenv("HOME");
        settled.changed << QStringLiteral("HOME");
    }

    for (const char* name : kPerUserVariables) {
        if (qEnvironmentVariableIsSet(name)) {
            qunsetenv(name);
            settled.changed << QString::fromLatin1(name);
        }
    }

    const std::vector<fs::path> homes = homes_of_user(*user_home, given_home);
    for (const char* name : kSearchLists) {
        if (!qEnvironmentVariableIsSet(name)) {
            continue;
        }
        const QByteArray list = qgetenv(name);
        const QByteArray kept = without_user_entries(list, homes);
        if (kept == list) {
            continue;
        }
        if (kept.isEmpty()) {
            qunsetenv(name);
        } else {
            qputenv(name, kept);
        }
        settled.changed << QString::fromLatin1(name);
    }
    return settled;
}

void log_sudo_environment(const SudoEnvironment& settled) {
    if (settled.changed.isEmpty()) {
        return;
    }
    const QString home = settled.home.isEmpty() ? QStringLiteral("(none)") : settled.home;
    QString line = QStringLiteral("Running as root for user %1: Qt and its libraries keep their "
                                  "per-user caches and settings in root's home %2, not in the "
                                  "user's (changed: %3)")
                       .arg(settled.user, home, settled.changed.join(QStringLiteral(", ")));
    if (!settled.xauthority.isEmpty()) {
        line += QStringLiteral("; the display's cookie is still read from ") + settled.xauthority;
    }
    logging::get_logger("core.sudo_environment").info("%s", line);
}

} // namespace spotwarden::core
