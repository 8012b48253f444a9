#pragma once
// Per-user directory layout, the application directory name, the client's
// version and a tolerant JSON file reader.
//
// Every directory function runs its rule anew on each call (no caching) and
// creates the directory with its missing parents before returning, so the
// caller may write into it at once. File-system errors are reported as
// std::filesystem::filesystem_error.
//
//   data                      get_user_data_dir()
//   data/release_config.json  get_release_config_path()
//   data/logs                 logging (core/log_config)
//   data/runtime              get_runtime_state_dir()   fallback temp/Spotwarden/runtime
//   data/runtime/update_state.json  get_update_state_path()
//   data/runtime/locks        get_instance_lock_dir()   no fallback
//   data/fixtures             get_user_fixtures_dir()   fallback temp/Spotwarden/fixtures

#include "core/loose.h"

#include "core/version.h"

#include <QString>

#include <optional>

namespace spotwarden::app_paths {

/// Name of the per-user data directory and of the temporary fallback.
inline constexpr const char* APP_NAME = "Spotwarden";
/// The client's own application version.
inline constexpr const char* APP_VERSION = core::APP_VERSION;

/// The per-user data directory. As root under sudo: the invoking user's
/// home + "Library/Application Support/Spotwarden". Otherwise Qt's writable
/// AppDataLocation cut after its first component that is exactly
/// "Spotwarden", or with "Spotwarden" appended. When that cannot be created:
/// temp/Spotwarden (a failure there is thrown).
QString get_user_data_dir();
/// data/runtime, falling back to temp/Spotwarden/runtime.
QString get_runtime_state_dir();
/// data/release_config.json (the file is not created).
QString get_release_config_path();
/// runtime/update_state.json (the file is not created).
QString get_update_state_path();
/// runtime/locks; throws when it cannot be created (no fallback).
QString get_instance_lock_dir();
/// data/fixtures, falling back to temp/Spotwarden/fixtures.
QString get_user_fixtures_dir();

/// The top-level JSON object of a strict UTF-8 file. A missing or unreadable
/// file, invalid UTF-8, malformed JSON or a top level that is not an object
/// gives an empty object. Only a plain file is read: a named pipe, a device
/// or a directory at the name gives an empty object at once, with a warning
/// on "core.app_paths"; so is a file of more than MAX_OPTIONAL_JSON_BYTES,
/// which is not read at all. Other failures log nothing. Never throws.
/// `keep_big_integers` keeps integers beyond 64 bits as their digits (see
/// parse_strict_json).
core::JsonValue load_optional_json(const QString& path, bool keep_big_integers = false);

/// The largest file load_optional_json reads. The files it reads are the
/// release configuration (a few addresses) and the update state, whose texts
/// come from a manifest of at most 1 MiB and at most six times as long once
/// escaped: far below this. Only a file made to be large meets it.
inline constexpr qint64 MAX_OPTIONAL_JSON_BYTES = qint64(64) << 20;

/// The data-directory candidate for Qt's location `location` (no sudo rule,
/// nothing created): cut after the first component equal to APP_NAME, or
/// APP_NAME appended; the empty location gives the relative "Spotwarden".
QString data_dir_from_location(const QString& location);

/// The data directory of the sudo rule, or no value (nothing is created).
/// Only meaningful while the effective user is root.
std::optional<QString> sudo_user_data_dir();
/// The home directory of the user named by SUDO_USER (trimmed, not "root"
/// in any case) from the user database, or no value. Only meaningful while
/// the effective user is root.
std::optional<QString> sudo_user_home();
/// The sudo rule whole: while the effective user id is 0, sudo_user_home();
/// otherwise (and on a platform without user ids) no value. A value means
/// the program runs as root for that user.
std::optional<QString> sudo_user_home_as_root();

} // namespace spotwarden::app_paths
