/*
 * Picks the per-user directories and files the program works with, and reads optional JSON files
 * leniently. The data directory is the root of the choice: a root process started through sudo
 * tries the invoking user's home first, then Qt's location, then a directory under the system's
 * temporary one. The runtime, lock and fixtures directories and the two JSON file paths are built
 * on that result. Asking for a path creates the directories leading to it, but not the JSON file
 * itself. No result is cached, so a later call can land elsewhere if a directory has become
 * unusable.
 */
#include "core/app_paths.h"

#include "core/json_read.h"
#include "core/logger.h"
#include "core/platform.h"
#include "core/user_files.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace spotwarden::app_paths {

using platform::join_path;

namespace {

const QString kAppName = QString::fromLatin1(APP_NAME);

QString temp_app_dir() {
    return join_path(platform::temp_dir(), kAppName);
}

/// Creates `primary`; on a file-system error creates and returns `fallback`.
QString dir_with_fallback(const QString& primary, const QString& fallback) {
    try {
        core::make_user_dirs(primary);
        return primary;
    } catch (const std::filesystem::filesystem_error&) {
        // A failure here has no further fallback and reaches the caller, as does any exception of
        // another type from the first attempt.
        core::make_user_dirs(fallback);
        return fallback;
    }
}

/// The data directory the sudo rule gives for the user's home `home`.
QString data_dir_below_home(const QString& home) {
    return join_path(join_path(join_path(home, QStringLiteral("Library")),
                               QStringLiteral("Application Support")),
                     kAppName);
}

} // namespace

std::optional<QString> sudo_user_home() {
    const QString user = qEnvironmentVariable("SUDO_USER").trimmed();
    // A sudo started by root itself names root, so there is no other user whose home could be
    // used.
    if (user.isEmpty() || user.compare(QLatin1String("root"), Qt::CaseInsensitive) == 0) {
        return std::nullopt;
    }
    auto home = platform::user_home_directory(user);
    if (!home || home->isEmpty()) {
        return std::nullopt;
    }
    return home;
}

std::optional<QString> sudo_user_home_as_root() {
    const auto uid = platform::effective_uid();
    // SUDO_USER is inherited by child processes, even ones that dropped root, so the variable
    // alone does not show that this process is root. A platform that reports no uid counts as not
    // root.
    if (!uid || *uid != 0) {
        return std::nullopt;
    }
    return sudo_user_home();
}

// Only computes the path: unlike get_user_data_dir(), it neither creates the directory nor
// requires the process to be root.
std::optional<QString> sudo_user_data_dir() {
    const auto home = sudo_user_home();
    if (!home) {
        return std::nullopt;
    }
    return data_dir_below_home(*home);
}

QString data_dir_from_location(const QString& location) {
    if (location.isEmpty()) {
        // A relative path, so it depends on the working directory.
        return kAppName;
    }
    const QStringList parts = location.split(QLatin1Char('/'));
    // Cuts after the first component equal to the name, since Qt may append organisation and
    // application names. With the name "X", "/a/X/X" gives "/a/X", while "/a/Xy" has no exact
    // match and gives "/a/Xy/X".
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i] == kAppName) {
            const QString cut = parts.mid(0, i + 1).join(QLatin1Char('/'));
            return cut;
        }
    }
    return join_path(location, kAppName);
}

QString get_user_data_dir() {
    if (const auto home = sudo_user_home_as_root()) {
        const QString sudo_dir = data_dir_below_home(*home);
        try {
            core::make_user_dirs(sudo_dir);
            return sudo_dir;
        } catch (const std::filesystem::filesystem_error&) {
            // Fall through to the normal rule: under sudo, with the
            // environment settled at start (core/sudo_environment), Qt's
            // location is root's own.
        }
    }
    const QString candidate =
        data_dir_from_location(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    return dir_with_fallback(candidate, temp_app_dir());
}

QString get_runtime_state_dir() {
    const QString name = QStringLiteral("runtime");
    // The fallback is decided separately from the data directory's: that one may be usable while
    // its "runtime" entry cannot be created.
    return dir_with_fallback(join_path(get_user_data_dir(), name), join_path(temp_app_dir(), name));
}

QString get_release_config_path() {
    return join_path(get_user_data_dir(), QStringLiteral("release_config.json"));
}

QString get_update_state_path() {
    return join_path(get_runtime_state_dir(), QStringLiteral("update_state.json"));
}

QString get_instance_lock_dir() {
    const QString dir = join_path(get_runtime_state_dir(), QStringLiteral("locks"));
    // No fallback of its own: a failure is thrown to the caller.
    core::make_user_dirs(dir);
    return dir;
}

QString get_user_fixtures_dir() {
    const QString name = QStringLiteral("fixtures");
    return dir_with_fallback(join_path(get_user_data_dir(), name), join_path(temp_app_dir(), name));
}

core::JsonValue load_optional_json(const QString& path, bool keep_big_integers) {
    QByteArray bytes;
    try {
        bytes = core::read_plain_file(path, MAX_OPTIONAL_JSON_BYTES);
    } catch (const std::system_error& e) {
        // Missing or unreadable: silently nothing. Something other than a
        // file at the name (a named pipe, a device, a directory), or a file
        // far larger than any of ours, is worth a line: someone put it there.
        static logging::Logger& log = logging::get_logger("core.app_paths");
        if (core::refused_as_no_plain_file(e)) {
            log.warning("Not reading %s, which is no plain file", path);
        } else if (e.code() == std::errc::file_too_large) {
            log.warning("Not reading %s: at %d bytes it is far larger than any file of its kind",
                        path, QFileInfo(path).size());
        }
        return core::JsonValue::object();
    } catch (const std::exception&) {
        return core::JsonValue::object(); // no memory for a file this large
    }
    std::optional<core::JsonValue> doc =
        core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, nullptr, keep_big_integers);
    // An array or a bare value is treated like a missing file, so callers always receive an
    // object.
    if (!doc || !doc->is_object()) {
        return core::JsonValue::object();
    }
    // Returning *doc without the move would copy the whole tree out of the optional.
    return std::move(*doc);
}

} // namespace spotwarden::app_paths
