#include "core/single_instance.h"

#include "core/app_paths.h"
#include "core/logger.h"
#include "core/platform.h"
#include "core/user_files.h"
#include "core/utf8.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace spotwarden::core {

namespace {

logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("core.single_instance");
    return l;
}

constexpr int kNotifyTimeoutMs = 300;

/// The most of a lock file read: one holds five short lines.
constexpr size_t kLockFileMaxBytes = 4096;

int open_at(int dir_fd, const char* name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(dir_fd, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether the name `name` in `dir_fd` still leads to the file open as `fd`.
bool name_leads_to(int dir_fd, const char* name, int fd) {
    struct stat named {};
    struct stat opened {};
    return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           same_file(named, opened);
}

/// The system's locks on a lock file, as QLockFile takes them: a whole-file
/// lock for this host, a record lock for a network file system. False
/// (errno set) where they are refused.
bool take_system_locks(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &record) == 0;
}

/// What this process records in its lock file, as QLockFile records it.
QByteArray lock_file_contents() {
    const long long pid = platform::process_id();
    QString program = platform::process_file_name(pid);
    if (program.isEmpty()) {
        program = QFileInfo(platform::executable_path()).fileName();
    }
    return QByteArray::number(pid) + '\n' + program.toUtf8() + '\n' +
           QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' +
           QSysInfo::bootUniqueId() + '\n';
}

/// Whether the process a lock file records no longer runs: it ran on this
/// host, and its process is gone, runs another program (its number taken
/// again), or was started before this host last started. A file that
/// records no process, or one on another host, is never taken as stale.
bool recorded_process_gone(const QByteArray& contents) {
    const QList<QByteArray> lines = contents.split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).toLongLong(&ok);
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    const QString program = QString::fromUtf8(lines.value(1));
    const QString host = QString::fromUtf8(lines.value(2));
    if (!host.isEmpty() && host != QSysInfo::machineHostName()) {
        return false;
    }
    const QByteArray machine = lines.value(3);
    const QByteArray boot = lines.value(4);
    if (!machine.isEmpty() && machine == QSysInfo::machineUniqueId() && !boot.isEmpty() &&
        boot != QSysInfo::bootUniqueId()) {
        return true;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return true;
    }
    const QString running = platform::process_file_name(pid);
    return !running.isEmpty() && !program.isEmpty() && running != QFileInfo(program).fileName();
}

} // namespace

/// The lock file of one instance id.
class InstanceLockFile {
public:
    enum class Outcome {
        Locked,      ///< this instance holds it now
        Held,        ///< another instance holds it, or it cannot be taken
        NoPlainFile, ///< something else than a file stands at its name
    };

    explicit InstanceLockFile(const QString& path)
        : _path(path), _dir_path(path.left(path.lastIndexOf(QLatin1Char('/')))),
          _name(QFile::encodeName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1))) {}
    ~InstanceLockFile() { unlock(); }
    InstanceLockFile(const InstanceLockFile&) = delete;
    InstanceLockFile& operator=(const InstanceLockFile&) = delete;

    Outcome try_lock() {
        if (_fd >= 0) {
            return Outcome::Locked;
        }
        OpenDirectory dir;
        try {
            dir = open_directory(_dir_path, true);
        } catch (const std::exception& e) {
            log().debug("Cannot open the folder of the lock file %s: %s", _path, e.what());
            return Outcome::Held;
        }
        // A second try only after a stale lock file was removed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int fd = open_at(dir.fd(), _name.constData(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                if (!_write(dir.fd(), fd)) {
                    return Outcome::Held;
                }
                _fd = fd;
                _dir = std::move(dir);
                return Outcome::Locked;
            }
            if (errno != EEXIST) {
                log().debug("Cannot create the lock file %s: %s", _path, std::strerror(errno));
                return Outcome::Held;
            }
            if (const std::optional<Outcome> kept = _take_over_if_stale(dir.fd())) {
                return *kept;
            }
        }
        return Outcome::Held;
    }

    /// Removes the lock file from the folder it was made in, when the name
    /// there still leads to it, and lets go of it.
    void unlock() {
        if (_fd < 0) {
            return;
        }
        if (name_leads_to(_dir.fd(), _name.constData(), _fd)) {
            if (::unlinkat(_dir.fd(), _name.constData(), 0) != 0 && errno != ENOENT) {
                log().log_with_trace(logging::Level::Debug, std::strerror(errno),
                                     "Failed unlocking single-instance lock");
            }
        } else {
            log().debug("The lock file %s was replaced meanwhile; left in place", _path);
        }
        ::close(_fd);
        _fd = -1;
        _dir = OpenDirectory();
    }

private:
    /// Locks the new lock file `fd` and writes what it records; on failure
    /// removes it again.
    bool _write(int dir_fd, int fd) {
        if (!take_system_locks(fd)) {
            // A file system without locks: the recorded process stands in.
            log().debug("The lock file %s holds no system lock: %s", _path, std::strerror(errno));
        }
        const QByteArray contents = lock_file_contents();
        qsizetype written = 0;
        while (written < contents.size()) {
            const ssize_t n = ::write(fd, contents.constData() + written,
                                      static_cast<size_t>(contents.size() - written));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                log().debug("Cannot write the lock file %s: %s", _path,
                            std::strerror(n < 0 ? errno : ENOSPC));
                if (name_leads_to(dir_fd, _name.constData(), fd)) {
                    ::unlinkat(dir_fd, _name.constData(), 0);
                }
                ::close(fd);
                return false;
            }
            written += n;
        }
        return true;
    }

    /// Looks at the lock file at the name and removes it when it is stale:
    /// no value when the name is free again, else why the lock is refused.
    std::optional<Outcome> _take_over_if_stale(int dir_fd) {
        // Not blocking: a named pipe opens at once, and is refused below.
        const int fd = open_at(dir_fd, _name.constData(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            // Gone meanwhile: try again. A link at the name: not followed.
            if (errno == ENOENT) {
                return std::nullopt;
            }
            return errno == ELOOP ? Outcome::NoPlainFile : Outcome::Held;
        }
        const auto close_fd = qScopeGuard([fd] { ::close(fd); });
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return Outcome::Held;
        }
        if (!S_ISREG(st.st_mode)) {
            return Outcome::NoPlainFile;
        }
        QByteArray contents(kLockFileMaxBytes, Qt::Uninitialized);
        ssize_t got = 0;
        do {
            got = ::read(fd, contents.data(), contents.size());
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            return Outcome::Held;
        }
        contents.truncate(got);
        if (!recorded_process_gone(contents)) {
            return Outcome::Held;
        }
        // Where the system has file locks, a lock still held (by a process
        // this host cannot see) keeps the file; where it refuses them, the
        // recorded process alone decides.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
            return Outcome::Held;
        }
        if (!name_leads_to(dir_fd, _name.constData(), fd) ||
            (::unlinkat(dir_fd, _name.constData(), 0) != 0 && errno != ENOENT)) {
            return Outcome::Held;
        }
        log().info("Took over the lock file %s, whose process no longer runs", _path);
        return std::nullopt;
    }

    QString _path;
    QString _dir_path;
    QByteArray _name;
    OpenDirectory _dir; ///< the folder the lock file was made in
    int _fd = -1;       ///< the lock file while it is held
};

QString SingleInstanceGuard::decode_utf8_dropping_invalid(const QByteArray& bytes) {
    return QString::fromStdString(
        core::drop_invalid_utf8(std::string_view(bytes.constData(), bytes.size())));
}

SingleInstanceGuard::SingleInstanceGuard(const QString& app_id, QObject* parent) : QObject(parent) {
    _app_id = app_id.trimmed();
    if (_app_id.isEmpty()) {
        _app_id = QStringLiteral("spotwarden");
    }
    _lock_path =
        app_paths::get_instance_lock_dir() + QLatin1Char('/') + _app_id + QStringLiteral(".lock");
    _lock = std::make_unique<InstanceLockFile>(_lock_path);
    _server_name = QStringLiteral("spotwarden.instance.") + _app_id;
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::acquire_or_notify() {
    // A lock file found at the name is read only when it is a plain file: a
    // named pipe there would hold the start for ever, a device feed it
    // without end. Anything else counts as a lock that cannot be taken.
    const InstanceLockFile::Outcome outcome = _lock->try_lock();
    if (outcome == InstanceLockFile::Outcome::Locked) {
        _start_server();
        return true;
    }
    if (outcome == InstanceLockFile::Outcome::NoPlainFile) {
        log().warning("Not reading the lock file %s, which is no plain file", _lock_path);
    }
    log().info("Another instance is already running for %s", _app_id);
    _notify_primary();
    return false;
}

void SingleInstanceGuard::_start_server() {
    // Clears a socket name left by an instance that ended without closing it.
    if (!QLocalServer::removeServer(_server_name)) {
        log().log_with_trace(logging::Level::Debug, "could not remove the socket file",
                             "Failed removing stale local server name");
    }
    auto* server = new QLocalServer(this);
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceGuard::_drain_connections);
    if (!server->listen(_server_name)) {
        log().warning("Could not listen for single-instance activation: %s", server->errorString());
        delete server;
        return;
    }
    _server = server;
}

void SingleInstanceGuard::_notify_primary() {
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(_server_name, QIODevice::WriteOnly);
    if (!socket->waitForConnected(kNotifyTimeoutMs)) {
        log().debug("Single-instance activation notify failed: %s", socket->errorString());
        socket->deleteLater();
        return;
    }
    socket->write("activate\n");
    socket->flush();
    socket->waitForBytesWritten(kNotifyTimeoutMs);
    socket->disconnectFromServer();
    socket->deleteLater();
}

void SingleInstanceGuard::_drain_connections() {
    if (!_server) {
        return;
    }
    while (_server->hasPendingConnections()) {
        QLocalSocket* connection = _server->nextPendingConnection();
        if (connection == nullptr) {
            return;
        }
        connect(connection, &QLocalSocket::readyRead, this,
                [this, connection] { _handle_socket(connection); });
        connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    }
}

void SingleInstanceGuard::_handle_socket(QLocalSocket* socket) {
    // Everything that arrived with this notice; nothing carries over.
    const QString text = decode_utf8_dropping_invalid(socket->readAll()).trimmed();
    if (text.startsWith(QLatin1String("activate"))) {
        Q_EMIT activationRequested();
    }
}

void SingleInstanceGuard::release() {
    if (_server) {
        _server->close();
        _server->deleteLater();
        _server = nullptr;
    }
    _lock->unlock(); // nothing happens when the lock is not held
}

} // namespace spotwarden::core
