#pragma once
// What differs between the platforms the client runs on: the program's own
// path, the temporary directory, the effective user and the user database,
// how a written file reaches the disk, whether the X server holds a key down.
// The user-account functions have a seam so that tests can stand in for the
// operating system.

#include <QString>

#include <functional>
#include <optional>

namespace spotwarden::platform {

/// Absolute path of the running program with symbolic links resolved, or the
/// empty text when the platform cannot tell.
QString executable_path();

/// The system's temporary directory (honours TMPDIR), without a trailing "/".
QString temp_dir();

/// The process id.
long long process_id();

/// The file name of the program that the process `pid` runs ("spotwarden-
/// client"), or the empty text when the process is gone or the platform
/// cannot tell.
QString process_file_name(long long pid);

/// The effective user id, or no value on a platform without user ids.
std::optional<long long> effective_uid();

/// The home directory of the named user from the user database, or no value
/// when the user is unknown, the look-up fails or there is no user database.
std::optional<QString> user_home_directory(const QString& user_name);

/// The home directory of the user with the id `uid` from the user database,
/// or no value as above.
std::optional<QString> uid_home_directory(long long uid);

/// Stand-ins for the user-account functions above. An empty member keeps
/// the real operating-system call. Meant for tests.
struct UserAccounts {
    std::function<std::optional<long long>()> effective_uid;
    std::function<std::optional<QString>(const QString&)> home_directory;
    std::function<std::optional<QString>(long long)> uid_home_directory = {};
};
void set_user_accounts(UserAccounts accounts);
/// Back to the operating system's answers.
void reset_user_accounts();

/// Creates `path` with all missing parents; an existing directory is fine.
/// Throws std::filesystem::filesystem_error when that fails for any reason
/// (no permission, a plain file in the way, a read-only volume).
void make_dirs(const QString& path);

/// Flushes what was written to the open file `fd` through to the storage
/// device, not only to the system's cache; false (errno set) when that
/// fails.
bool flush_to_disk(int fd);
/// The system's flush itself, whatever stands in for it.
bool flush_to_disk_now(int fd);
/// A stand-in for flush_to_disk (given the descriptor, true when flushed;
/// false with errno set), for tests that watch or fail the flushes; an empty
/// function brings the system's flush back.
void set_flush_to_disk(std::function<bool(int fd)> flush);

/// Whether the X server behind the open XCB connection `xcb_connection`
/// holds the key of X key code `keycode` down at this moment (one round trip
/// to the server). No value where there is no such answer: no connection, a
/// key code outside 8..255, a failed request, or a build without XCB (macOS).
std::optional<bool> x11_key_down(void* xcb_connection, unsigned keycode);

/// `dir` + "/" + `name` (just `name` when `dir` is empty).
QString join_path(const QString& dir, const QString& name);

/// The operating-system form of a path, for std::filesystem and POSIX calls.
std::string native_path(const QString& path);

} // namespace spotwarden::platform
