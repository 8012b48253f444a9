#include "core/single_instance.h"

#include "core/utf8.h"

#include "core/app_paths.h"
#include "core/logger.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/stat.h>

namespace spotwarden::core {

namespace {

logging::Logger& log() {
    static logging::Logger& l = logging::get_logger("core.single_instance");
    return l;
}

constexpr int kNotifyTimeoutMs = 300;

} // namespace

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
    _lock = std::make_unique<QLockFile>(_lock_path);
    _lock->setStaleLockTime(0);
    _server_name = QStringLiteral("spotwarden.instance.") + _app_id;
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::acquire_or_notify() {
    // Taking the lock reads a lock file found at the name: a named pipe
    // there would hold the start for ever, a device feed it without end.
    // Such a lock file counts as one that cannot be taken.
    struct stat st {};
    if (::stat(QFile::encodeName(_lock_path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        log().warning("Not reading the lock file %s, which is no plain file", _lock_path);
    } else if (_lock->tryLock(0)) {
        _start_server();
        return true;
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
