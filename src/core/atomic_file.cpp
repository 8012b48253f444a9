#include "core/atomic_file.h"

#include "core/platform.h"
#include "core/user_files.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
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
        warn_about_user_file("Replacing the symbolic link " + path +
                             " with the file itself: running as root for user " +
                             qEnvironmentVariable("SUDO_USER").trimmed().toStdString() +
                             ", the file it leads to is left alone");
    }

    // A short hidden name beside the target, which no scan of the program
    // takes for one of its files: a target name near the system's limit
    // still fits.
    const std::string temp =
        ".saving-" +
        QByteArray::number(QRandomGenerator::global()->generate64(), 16).toStdString() + ".tmp";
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
    if (replaces && ::fchmod(fd, existing.st_mode & 07777) != 0) {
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
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlinkat(dir.fd(), temp.c_str(), 0);
        fail("write", what, path, error);
    }
    if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dir.fd(), temp.c_str(), 0);
        fail("save", what, path, error);
    }
}

} // namespace spotwarden::core
