#include "core/atomic_file.h"

#include "core/platform.h"
#include "core/user_files.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spotwarden::core {

namespace {

[[noreturn]] void fail(const char* verb, std::string_view what, const std::string& path,
                       int error) {
    throw std::filesystem::filesystem_error(
        std::string("Cannot ") + verb + " the " + std::string(what), std::filesystem::path(path),
        std::error_code(error, std::generic_category()));
}

/// Symbolic links followed one after another before the chain counts as a
/// loop (the system's own limit for a path).
constexpr int MAX_LINK_HOPS = 40;

/// The file that writing to `path` reaches: a symbolic link is followed (a
/// relative one from its own directory), link after link, to the first name
/// that is no link or does not exist. Throws the system's "Too many levels of
/// symbolic links" for a chain that never ends.
std::string follow_links(const std::string& path, std::string_view what) {
    std::filesystem::path current(path);
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(current, ec);
        if (ec || !std::filesystem::is_symlink(status)) {
            // Anything else that is wrong with the name is the system's to
            // report when the file is written.
            return current.string();
        }
        const std::filesystem::path target = std::filesystem::read_symlink(current, ec);
        if (ec) {
            return current.string();
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    fail("save", what, path, ELOOP);
}

constexpr std::string_view TEMP_PREFIX = ".saving-";
/// A temporary being written: only under this name do the sweeps of other
/// saves take it once its lock is free.
constexpr std::string_view TEMP_SUFFIX = ".tmp";
/// A temporary just created, not yet locked: no sweep ever takes it.
constexpr std::string_view NEW_SUFFIX = ".new";
/// The random part: this many lower-case hexadecimal digits (earlier
/// versions wrote up to this many, without leading zeros).
constexpr std::size_t RANDOM_DIGITS = 16;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/// Whether `name` is one of the program's own temporaries: the prefix, one
/// to RANDOM_DIGITS lower-case hexadecimal digits, the suffix. A user's
/// ".saving-notes.tmp" is none.
bool is_temporary_name(std::string_view name) {
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) {
        return false;
    }
    name.remove_prefix(TEMP_PREFIX.size());
    name.remove_suffix(TEMP_SUFFIX.size());
    return !name.empty() && name.size() <= RANDOM_DIGITS &&
           std::all_of(name.begin(), name.end(), is_lower_hex);
}

/// A temporary name with a fresh random part and the given suffix.
std::string temporary_name(std::string_view random, std::string_view suffix) {
    return std::string(TEMP_PREFIX) + std::string(random) + std::string(suffix);
}

/// Takes the lock that marks a temporary as being written, without waiting.
/// False where the file system refuses locks (ENOLCK, EOPNOTSUPP, ...) or
/// someone else holds one.
bool try_lock(int fd) {
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

/// Removes the temporary files that saves cut short left in the directory:
/// the program's own (by name), plain files of this user, whose lock nobody
/// holds. One that a save is writing is locked and stays. Best effort:
/// whatever cannot be read, locked or removed stays as well.
void remove_abandoned_temporaries(const OpenDirectory& dir) {
    const int dir_fd = dir.fd();
    const uid_t me = ::geteuid();
    for (const std::string& name : entry_names(dir)) {
        if (!is_temporary_name(name)) {
            continue;
        }
        const int fd =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        struct stat named {};
        // Locked: a save is writing it. Unlocked, and the name still the
        // file that was locked: abandoned.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == me &&
            try_lock(fd) && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
        ::close(fd);
    }
}

/// Flushes the directory's own entries (the rename) to the disk. A file
/// system that has no such step refuses with EINVAL (or EBADF): there the
/// rename is as durable as it gets.
bool flush_directory(int dir_fd) {
    if (platform::flush_to_disk(dir_fd)) {
        return true;
    }
    return errno == EINVAL || errno == EBADF;
}

} // namespace

void write_file_atomically(const QString& target, std::string_view bytes, std::string_view what) {
    const std::string path = platform::native_path(target);
    const bool guarded = link_guarded(target);
    // Running as root for another user, a link at the name is not followed:
    // the rename below replaces the link itself.
    const std::string file = guarded ? path : follow_links(path, what);
    const std::filesystem::path file_path(file);
    const std::string name = file_path.filename().string();
    OpenDirectory dir;
    try {
        const std::string parent = file_path.parent_path().string();
        dir = open_directory(QFile::decodeName(parent.empty() ? "." : parent.c_str()), false);
    } catch (const std::filesystem::filesystem_error& e) {
        fail("create", what, path, e.code().value());
    }
    struct stat existing {};
    const bool exists = ::fstatat(dir.fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    const bool replaces = exists && S_ISREG(existing.st_mode);
    if (guarded && exists && S_ISLNK(existing.st_mode)) {
        warn_about_user_file("Replacing the symbolic link " + path + " with the file itself");
    }

    // A short hidden name beside the target, which no scan of the program
    // takes for one of its files: a target name near the system's limit
    // still fits. It is created under a name that no sweep takes, locked,
    // and only then given the name the sweeps look for: a temporary under
    // that name carries its lock for as long as its save lives.
    const QByteArray random = QByteArray::number(QRandomGenerator::global()->generate64(), 16)
                                  .rightJustified(static_cast<qsizetype>(RANDOM_DIGITS), '0');
    const std::string created = temporary_name(random.toStdString(), NEW_SUFFIX);
    std::string temp = created;
    int fd = -1;
    do {
        fd = ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail("create", what, path, errno);
    }
    const auto give_up = [&](const char* verb) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(dir.fd(), temp.c_str(), 0);
        fail(verb, what, path, error);
    };
    // The lock only serves the clean-up: where the file system refuses
    // locks, the save goes on without it, and without the sweep, which could
    // not tell a save being written from one cut short. Unlocked, the file
    // still takes the name the sweeps look for, so that a later save that
    // can lock removes it should this save be cut short.
    const bool locked = try_lock(fd);
    const std::string sweepable = temporary_name(random.toStdString(), TEMP_SUFFIX);
    if (::renameat(dir.fd(), created.c_str(), dir.fd(), sweepable.c_str()) != 0) {
        give_up("create");
    }
    temp = sweepable;
    if (locked) {
        remove_abandoned_temporaries(dir);
    }
    // Read, write and execute for owner, group and others, as the earlier
    // file had them; never set-user-ID, set-group-ID or sticky: the file may
    // now belong to another user (root, saving for a user through sudo).
    if (replaces && ::fchmod(fd, existing.st_mode & 0777) != 0) {
        give_up("create");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO; // no progress and no error: do not spin
            }
            give_up("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (!platform::flush_to_disk(fd)) {
        give_up("write");
    }
    // Renamed while still locked, so that no sweep takes it in between.
    if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
        give_up("save");
    }
    // The new name reaches the disk only with its directory: without this a
    // power cut could bring the earlier file back after a save reported done.
    const bool flushed = flush_directory(dir.fd());
    const int flush_error = errno;
    if (::close(fd) != 0 && flushed) {
        fail("save", what, path, errno);
    }
    if (!flushed) {
        fail("save", what, path, flush_error);
    }
}

} // namespace spotwarden::core
