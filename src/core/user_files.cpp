#include "core/user_files.h"

#include "core/app_paths.h"
#include "core/logger.h"
#include "core/platform.h"

#include <QFile>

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
    if (!guarded_part(p)) {
        const int fd = open_retrying(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0) {
            fail("Cannot open the file", path, errno);
        }
        return fd;
    }
    const OpenDirectory dir = open_directory(QFile::decodeName(p.parent_path().c_str()), false);
    const std::string name = p.filename().string();
    // Not blocking: a FIFO placed at the name must not hold the start-up.
    const int fd = open_retrying(dir.fd(), name.c_str(),
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            warn_about_user_file("Not writing through the symbolic link " + path);
            fail("Not writing through a symbolic link", path, ELOOP);
        }
        fail("Cannot open the file", path, error);
    }
    struct stat st {};
    int refusal = 0;
    if (::fstat(fd, &st) != 0) {
        refusal = errno;
    } else if (!S_ISREG(st.st_mode)) {
        refusal = EINVAL;
        warn_about_user_file("Not writing to " + path + ", which is no plain file");
    } else if (st.st_nlink > 1) {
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

void warn_about_user_file(const std::string& what) {
    const std::string text = what + ": running as root for user " + sudo_user_name();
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
