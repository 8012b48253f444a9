/*
 * Answers operating-system questions such as the program's path, user ids, home directories and X
 * key state, and also flushes files and creates directories, with macOS and /proc branches chosen
 * at compile time. The account functions and flush_to_disk first look for a replacement function,
 * held in process-wide state behind one mutex, and ask the system only when none is set. Both
 * home-directory functions share one template that enlarges its buffer on demand. Failed look-ups
 * come back as an empty value, whereas make_dirs throws.
 */
#include "core/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/param.h>
#endif
#if SW_HAVE_XCB
#include <cstdlib>
#include <xcb/xcb.h>
#endif

namespace spotwarden::platform {

namespace {

// One lock covers both the account replacements and the flush replacement. It is created on first
// use, so it is ready even for calls made during static initialisation.
std::mutex& accounts_mutex() {
    static std::mutex m;
    return m;
}

UserAccounts& accounts() {
    static UserAccounts a;
    return a;
}

std::function<bool(int)>& flush_stand_in() {
    static std::function<bool(int)> f;
    return f;
}

} // namespace

QString executable_path() {
    QString raw;
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    // The first call, given size 0, fails but stores the needed size; the second fills a buffer of
    // that length.
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) == 0) {
        raw = QFile::decodeName(buf.data());
    }
#else
    raw = QFile::decodeName(QByteArrayLiteral("/proc/self/exe"));
#endif
    // canonicalFilePath gives the empty text when the target does not exist, for instance once the
    // program file was removed. Qt's own idea of the path is then the second choice, and that
    // needs an application object.
    const QString resolved = QFileInfo(raw).canonicalFilePath();
    if (!resolved.isEmpty()) {
        return resolved;
    }
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationFilePath();
    }
    return {};
}

QString temp_dir() {
    return QDir::tempPath();
}

long long process_id() {
    return static_cast<long long>(::getpid());
}

QString process_file_name(long long pid) {
#ifdef __APPLE__
    char name[2 * MAXCOMLEN + 1] = {};
    if (::proc_name(static_cast<int>(pid), name, sizeof name) <= 0) {
        return {};
    }
    return QFile::decodeName(name);
#else
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so n alone bounds the text. A completely filled buffer
    // may hold a cut path and counts as a failure.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) {
        return {};
    }
    QString path = QFile::decodeName(QByteArray(target, static_cast<qsizetype>(n)));
    // A program replaced on disk while it runs (an update) is still itself.
    if (const QLatin1String deleted(" (deleted)"); path.endsWith(deleted)) {
        path.chop(deleted.size());
    }
    // "/opt/x/app" gives "app"; without a slash lastIndexOf is -1 and the whole text stays.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
#endif
}

std::optional<long long> effective_uid() {
    {
        // The replacement runs with the mutex held, here and in both home-directory functions. It
        // must not call anything that takes this lock again, because std::mutex is not recursive.
        std::lock_guard lock(accounts_mutex());
        if (accounts().effective_uid) {
            return accounts().effective_uid();
        }
    }
    return static_cast<long long>(::geteuid());
}

namespace {

/// One entry of the user database, by name or by id: its home directory.
template <typename LookUp>
std::optional<QString> home_from_user_database(LookUp look_up) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; the size is only a first guess in either
    // case.
    if (size <= 0) {
        size = 16384;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    passwd entry{};
    passwd* result = nullptr;
    int rc = 0;
    // From 16384 bytes, six doublings reach 1048576, where the loop stops; if even that is too
    // small, ERANGE stays in rc and the result is no value.
    while ((rc = look_up(&entry, buf, &result)) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    // An unknown user is not an error to these calls: rc is 0 and result stays null.
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into buf, so the text has to be converted before buf goes out of scope.
    return QFile::decodeName(result->pw_dir);
}

} // namespace

std::optional<QString> user_home_directory(const QString& user_name) {
    {
        std::lock_guard lock(accounts_mutex());
        if (accounts().home_directory) {
            return accounts().home_directory(user_name);
        }
    }
    const QByteArray name = user_name.toLocal8Bit();
    return home_from_user_database([&](passwd* entry, std::vector<char>& buf, passwd** result) {
        return ::getpwnam_r(name.constData(), entry, buf.data(), buf.size(), result);
    });
}

std::optional<QString> uid_home_directory(long long uid) {
    {
        std::lock_guard lock(accounts_mutex());
        if (accounts().uid_home_directory) {
            return accounts().uid_home_directory(uid);
        }
    }
    // Checked before the cast: with a 32-bit uid_t, 4294967296 would wrap to 0 and yield root's
    // home directory.
    if (uid < 0 || static_cast<unsigned long long>(uid) > std::numeric_limits<uid_t>::max()) {
        return std::nullopt;
    }
    return home_from_user_database([&](passwd* entry, std::vector<char>& buf, passwd** result) {
        return ::getpwuid_r(static_cast<uid_t>(uid), entry, buf.data(), buf.size(), result);
    });
}

void set_user_accounts(UserAccounts a) {
    std::lock_guard lock(accounts_mutex());
    accounts() = std::move(a);
}

void reset_user_accounts() {
    set_user_accounts({});
}

bool flush_to_disk(int fd) {
    {
        std::function<bool(int)> stand_in;
        {
            std::lock_guard lock(accounts_mutex());
            // Copied under the lock but called after its release, so a replacement may itself call
            // set_flush_to_disk, and a slow flush does not hold up the account functions.
            stand_in = flush_stand_in();
        }
        if (stand_in) {
            return stand_in(fd);
        }
    }
    return flush_to_disk_now(fd);
}

void set_flush_to_disk(std::function<bool(int fd)> flush) {
    std::lock_guard lock(accounts_mutex());
    flush_stand_in() = std::move(flush);
}

bool flush_to_disk_now(int fd) {
#ifdef __APPLE__
    // fsync there only hands the data to the drive, whose cache may still
    // lose it; a file system that cannot do more refuses, and fsync serves.
    if (::fcntl(fd, F_FULLFSYNC) == 0) {
        return true;
    }
#endif
    int rc = 0;
    do {
        // Only an interrupted call is repeated; after any other failure errno is left for the
        // caller.
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

std::optional<bool> x11_key_down(void* xcb_connection, unsigned keycode) {
#if SW_HAVE_XCB
    // X key codes are 8..255; the key map holds one bit per code.
    if (xcb_connection == nullptr || keycode < 8 || keycode > 255) {
        return std::nullopt;
    }
    auto* connection = static_cast<xcb_connection_t*>(xcb_connection);
    xcb_query_keymap_reply_t* reply =
        xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    // Key code 38 is bit 6 of byte 4 (38 / 8 = 4, 38 % 8 = 6). The reply belongs to the caller, so
    // the bit is read before the reply is freed.
    const bool down = ((reply->keys[keycode / 8] >> (keycode % 8)) & 1U) != 0;
    std::free(reply);
    return down;
#else
    (void)xcb_connection;
    (void)keycode;
    return std::nullopt;
#endif
}

QString join_path(const QString& dir, const QString& name) {
    if (dir.isEmpty()) {
        return name;
    }
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

std::string native_path(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

void make_dirs(const QString& path) {
    namespace fs = std::filesystem;
    const fs::path p(native_path(path));
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) {
        // Another party may have created it meanwhile: that is fine.
        std::error_code ignored;
        if (fs::is_directory(p, ignored)) {
            return;
        }
        throw fs::filesystem_error("cannot create directory", p, ec);
    }
    // Success is confirmed by looking at the path itself, so a plain file there ends in an
    // exception even if create_directories reported no error.
    if (!fs::is_directory(p, ec)) {
        throw fs::filesystem_error("cannot create directory", p,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

} // namespace spotwarden::platform
