#pragma once
// Opening the directories and files the program keeps per user, safely also
// when it runs as root for another user.
//
// Started through sudo, the program runs as root but keeps its files in the
// invoking user's directory (core/app_paths), whose entries that user, or
// any program of theirs, may change at any moment. A symbolic link placed
// there would lead root's writes anywhere in the system. So, while running
// as root for another user, below that user's home directory and below the
// system's temporary directory (the fallback of every per-user directory):
// - every path component is entered without following a symbolic link;
// - a file is never written through a symbolic link at its name, and a log
//   file is never appended to when it has other names too (hard links);
// - each refusal is logged once, as a warning on "core.user_files".
// Everywhere else, and for every other user, links are followed as usual: a
// user's own link to a file of their own is theirs to make.
//
// Every function works on an open directory (the *at calls), so that what
// was checked is what is written, however the names change meanwhile.

#include <QByteArray>
#include <QString>

#include <string>
#include <system_error>
#include <vector>

namespace spotwarden::core {

/// The directories below which links are not followed (see above): the
/// invoking user's home directory and the temporary directory while running
/// as root under sudo, none otherwise. Read anew on each call.
std::vector<std::string> link_guarded_roots();

/// Whether `path` lies below a guarded root.
bool link_guarded(const QString& path);

/// An open directory for the *at calls; closes it on destruction.
class OpenDirectory {
public:
    OpenDirectory() = default;
    explicit OpenDirectory(int fd) : _fd(fd) {}
    ~OpenDirectory();
    OpenDirectory(OpenDirectory&& other) noexcept : _fd(other._fd) { other._fd = -1; }
    OpenDirectory& operator=(OpenDirectory&& other) noexcept;
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;

    int fd() const { return _fd; }

private:
    int _fd = -1;
};

/// Opens the directory `path`; with `create`, first creates it and its
/// missing parents (an existing directory is fine). Below a guarded root a
/// symbolic link, or anything but a directory, at one of its components
/// fails with ELOOP or ENOTDIR. Throws std::filesystem::filesystem_error.
OpenDirectory open_directory(const QString& path, bool create);

/// The names of the entries of `dir` ("." and ".." left out), in the
/// system's order; what was listed when the listing fails part-way, none
/// when it cannot be read.
std::vector<std::string> entry_names(const OpenDirectory& dir);

/// Creates `path` with its missing parents, as open_directory does.
void make_user_dirs(const QString& path);

/// Opens the file `path` for appending, creating it when missing (mode 0644
/// less the umask); the directory must exist. Anything but a plain file at
/// its name (a directory, a named pipe, a device) is refused without waiting
/// on it, with a warning. Below a guarded root a link at its name, or a file
/// that has other names too, is refused as well (ELOOP, EMLINK). Returns the
/// descriptor; throws std::filesystem::filesystem_error.
int open_for_append(const QString& path);

/// Reads the whole file `path`; a link at its name is followed, as by any
/// reader. Only a plain file is read: anything else at the name (a named
/// pipe, a device, a directory) is refused at once, never waited on, with
/// EISDIR for a directory and EINVAL ("Not a regular file") for the rest; a
/// file of more than `max_bytes` fails with EFBIG. Throws
/// std::filesystem::filesystem_error.
QByteArray read_plain_file(const QString& path, qint64 max_bytes);

/// Whether `error` is read_plain_file's refusal of something that is no
/// plain file.
bool refused_as_no_plain_file(const std::system_error& error);

/// Deletes the file `path`; a missing file is fine. A link at its name is
/// deleted, never what it leads to. Throws std::filesystem::filesystem_error.
void remove_user_file(const QString& path, const char* what);

/// Logs `what` a refusal was, followed by ": running as root for user
/// <name>", as a warning on "core.user_files", once per text. Before
/// log_user_file_warnings has run the text is kept, and logged then.
void warn_about_user_file(const std::string& what);
/// Logs `text` as warn_about_user_file does, as it is (for a refusal that
/// does not depend on running as root).
void note_about_user_file(const std::string& text);
/// Logs the warnings kept so far, and every later one at once. Logging's
/// set-up calls it once its sinks are in place.
void log_user_file_warnings();
/// Forgets the warnings logged or kept so far (for tests that set logging
/// up again).
void forget_user_file_warnings();

} // namespace spotwarden::core
