#include "core/user_files.h"

#include "core/app_paths.h"
#include "core/logger.h"
#include "core/platform.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spotwarden::core {

namespace fs = std::filesystem;

namespace {

logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("core.user_files");
    return l;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw fs::filesystem_error(what, fs::path(path),
                               std::error_code(error, std::generic_category()));
}

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// The user the program runs for, for the warnings.
std::string sudo_user_name() {
    return qEnvironmentVariable("SUDO_USER").trimmed().toStdString();
}

/// The guarded root that `path` lies below (or is), and the components of
/// `path` below it; no value when `path` lies below none.
struct GuardedPath {
    std::string root;
    std::vector<std::string> below;
};

std::optional<GuardedPath> guarded_part(const fs::path& path) {
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    const fs::path normal = path.lexically_normal();
    std::optional<GuardedPath> best;
    size_t best_depth = 0;
    for (const std::string& root_text : link_guarded_roots()) {
        const fs::path root = fs::path(root_text).lexically_normal();
        auto p = normal.begin();
        auto r = root.begin();
        size_t depth = 0;
        for (; r != root.end() && p != normal.end(); ++r, ++p, ++depth) {
            if (r->empty()) {
                break; // a trailing separator of the root
            }
            if (*r != *p) {
                break;
            }
        }
        if (r != root.end() && !r->empty()) {
            continue; // not below this root
        }
        if (best && depth <= best_depth) {
            continue; // a deeper root wins: the home may lie below the temporary directory
        }
        GuardedPath g{root_text, {}};
        for (; p != normal.end(); ++p) {
            if (!p->empty()) {
                g.below.push_back(p->string());
            }
        }
        best = std::move(g);
        best_depth = depth;
    }
    return best;
}

/// Why `name` in `dir_fd` is no directory that may be entered, for the
/// warning: a link or something else.
void refuse_component(int dir_fd, const std::string& name, const fs::path& at, int error) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        warn_about_user_file("Not following the symbolic link " + at.string());
        fail("Not following a symbolic link", at.string(), ELOOP);
    }
    fail("Cannot open the directory", at.string(), error);
}

} // namespace

std::vector<std::string> link_guarded_roots() {
    const std::optional<QString> home = app_paths::sudo_user_home_as_root();
    if (!home) {
        return {};
    }
    std::vector<std::string> roots;
    for (const QString& root : {*home, platform::temp_dir()}) {
        const std::string native = platform::native_path(root);
        if (fs::path(native).is_absolute() && fs::path(native).lexically_normal() != "/") {
            roots.push_back(native);
        }
    }
    return roots;
}

bool link_guarded(const QString& path) {
    return guarded_part(fs::path(platform::native_path(path))).has_value();
}

OpenDirectory::~OpenDirectory() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

OpenDirectory& OpenDirectory::operator=(OpenDirectory&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) {
            ::close(_fd);
        }
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

OpenDirectory open_directory(const QString& path_text, bool create) {
    const std::string path = platform::native_path(path_text);
    const std::optional<GuardedPath> guarded = guarded_part(fs::path(path));
    if (!guarded) {
        if (create) {
            platform::make_dirs(path_text);
        }
        const int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            fail("Cannot open the directory", path, errno);
        }
        return OpenDirectory(fd);
    }
    // The root itself is the system's or the administrator's (a home
    // directory, the temporary directory): its links are followed.
    if (create) {
        platform::make_dirs(QFile::decodeName(guarded->root.c_str()));
    }
    OpenDirectory dir(open_retrying(AT_FDCWD, guarded->root.c_str(), O_RDONLY | O_DIRECTORY));
    if (dir.fd() < 0) {
        fail("Cannot open the directory", guarded->root, errno);
    }
    fs::path at(guarded->root);
    for (const std::string& name : guarded->below) {
        at /= name;
        if (name == "..") {
            fail("Cannot open the directory", at.string(), EINVAL);
        }
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
        int fd = open_retrying(dir.fd(), name.c_str(), flags);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                fail("cannot create directory", at.string(), errno);
            }
            fd = open_retrying(dir.fd(), name.c_str(), flags);
        }
        if (fd < 0) {
            refuse_component(dir.fd(), name, at, errno);
        }
        dir = OpenDirectory(fd);
    }
    return dir;
}

std::vector<std::string> entry_names(const OpenDirectory& dir) {
    std::vector<std::string> names;
    const int list_fd = ::dup(dir.fd());
    DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (listing == nullptr) {
        if (list_fd >= 0) {
            ::close(list_fd);
        }
        return names;
    }
    // The duplicate shares the directory's read position: start at the top.
    ::rewinddir(listing);
    // A listing that fails part-way gives what was listed.
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

void make_user_dirs(const QString& path) {
    if (!link_guarded(path)) {
        platform::make_dirs(path);
        return;
    }
    open_directory(path, true);
}

int open_for_append(const QString& path_text) {
    const std::string path = platform::native_path(path_text);
    const fs::path p(path);
    const bool guarded = guarded_part(p).has_value();
    OpenDirectory dir;
    int dir_fd = AT_FDCWD;
    std::string name = path;
    if (guarded) {
        dir = open_directory(QFile::decodeName(p.parent_path().c_str()), false);
        dir_fd = dir.fd();
        name = p.filename().string();
    }
    // Not blocking: a FIFO placed at the name must not hold the start-up.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | (guarded ? O_NOFOLLOW : 0);
    const int fd = open_retrying(dir_fd, name.c_str(), flags, 0644);
    const auto refuse_no_plain_file = [&] {
        const std::string text = "Not writing to " + path + ", which is no plain file";
        if (guarded) {
            warn_about_user_file(text);
        } else {
            note_about_user_file(text);
        }
    };
    struct stat st {};
    if (fd < 0) {
        // A directory, or a named pipe without a reader, fails the open.
        const int error = errno;
        if (::fstatat(dir_fd, name.c_str(), &st, guarded ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
            if (guarded && S_ISLNK(st.st_mode)) {
                warn_about_user_file("Not writing through the symbolic link " + path);
                fail("Not writing through a symbolic link", path, ELOOP);
            }
            if (!S_ISREG(st.st_mode)) {
                refuse_no_plain_file();
            }
        }
        fail("Cannot open the file", path, error);
    }
    int refusal = 0;
    if (::fstat(fd, &st) != 0) {
        refusal = errno;
    } else if (!S_ISREG(st.st_mode)) {
        // A named pipe with a reader, a device.
        refusal = EINVAL;
        refuse_no_plain_file();
    } else if (guarded && st.st_nlink > 1) {
        // Another name of the same file may lie anywhere on the volume.
        refusal = EMLINK;
        warn_about_user_file("Not writing to " + path + ", which has other names too");
    } else if (::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        refusal = errno;
    }
    if (refusal != 0) {
        ::close(fd);
        fail("Cannot open the file", path, refusal);
    }
    return fd;
}

namespace {

/// Refuses what `st` describes unless it is a plain file.
void refuse_unless_plain(const struct stat& st, const std::string& path) {
    if (S_ISDIR(st.st_mode)) {
        fail("Cannot read the file", path, EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        fail("Not a regular file", path, EINVAL);
    }
}

/// Bytes read at a time beyond the size announced: the buffer grows with the
/// file, never to the bound at once.
constexpr qint64 READ_CHUNK_BYTES = qint64(1) << 20;

} // namespace

QByteArray read_plain_file(const QString& path_text, qint64 max_bytes) {
    const std::string path = platform::native_path(path_text);
    struct stat st {};
    // Looked at before opening too: opening a device may act on it.
    if (::stat(path.c_str(), &st) == 0) {
        refuse_unless_plain(st, path);
    }
    // Not blocking: a named pipe put at the name meanwhile opens at once,
    // without waiting for a writer, and is refused below.
    const int fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        fail("Cannot open the file", path, errno);
    }
    const auto close_fd = qScopeGuard([fd] { ::close(fd); });
    if (::fstat(fd, &st) != 0) {
        fail("Cannot read the file", path, errno);
    }
    refuse_unless_plain(st, path);
    // The size announced is only a hint: the file may grow or shrink while
    // it is read.
    if (st.st_size > max_bytes) {
        fail("Cannot read the file", path, EFBIG);
    }
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(st.st_size) + 1);
    for (;;) {
        const qint64 before = bytes.size();
        // Into the room reserved while there is some: a file of the size
        // announced is read without moving its bytes.
        const qint64 room = bytes.capacity() - before;
        // One byte beyond the bound tells a file too large.
        const qint64 left = max_bytes - before;
        const qint64 want = std::min({room > 0 ? room : READ_CHUNK_BYTES, READ_CHUNK_BYTES,
                                      left < READ_CHUNK_BYTES ? left + 1 : READ_CHUNK_BYTES});
        bytes.resize(static_cast<qsizetype>(before + want));
        ssize_t got = 0;
        do {
            got = ::read(fd, bytes.data() + before, static_cast<size_t>(want));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            fail("Cannot read the file", path, errno);
        }
        bytes.resize(static_cast<qsizetype>(before + got));
        if (bytes.size() > max_bytes) {
            fail("Cannot read the file", path, EFBIG);
        }
        if (got == 0) {
            return bytes;
        }
    }
}

bool refused_as_no_plain_file(const std::system_error& error) {
    return error.code() == std::errc::is_a_directory || error.code() == std::errc::invalid_argument;
}

void remove_user_file(const QString& path_text, const char* what) {
    const std::string path = platform::native_path(path_text);
    const fs::path p(path);
    if (!guarded_part(p)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            fail(std::string("cannot remove the ") + what, path, errno);
        }
        return;
    }
    const OpenDirectory dir = open_directory(QFile::decodeName(p.parent_path().c_str()), false);
    if (::unlinkat(dir.fd(), p.filename().c_str(), 0) != 0 && errno != ENOENT) {
        fail(std::string("cannot remove the ") + what, path, errno);
    }
}

namespace {

struct Warnings {
    std::mutex mutex;
    std::vector<std::string> seen; // each logged (or kept) once
    bool live = false;
};

Warnings& warnings() {
    static auto* w = new Warnings; // never destroyed: logging may run at exit
    return *w;
}

/// Kept per process: far more than the few names the program keeps.
constexpr size_t MAX_WARNINGS = 64;

} // namespace

void note_about_user_file(const std::string& text) {
    Warnings& w = warnings();
    bool live = false;
    {
        std::lock_guard lock(w.mutex);
        if (std::find(w.seen.begin(), w.seen.end(), text) != w.seen.end() ||
            w.seen.size() >= MAX_WARNINGS) {
            return;
        }
        w.seen.push_back(text);
        live = w.live;
    }
    if (live) {
        log().warning("%s", text);
    }
}

void warn_about_user_file(const std::string& what) {
    note_about_user_file(what + ": running as root for user " + sudo_user_name());
}

void log_user_file_warnings() {
    Warnings& w = warnings();
    std::vector<std::string> kept;
    {
        std::lock_guard lock(w.mutex);
        if (!w.live) {
            kept = w.seen;
            w.live = true;
        }
    }
    for (const std::string& text : kept) {
        log().warning("%s", text);
    }
}

void forget_user_file_warnings() {
    Warnings& w = warnings();
    std::lock_guard lock(w.mutex);
    w.seen.clear();
    w.live = false;
}

} // namespace spotwarden::core
