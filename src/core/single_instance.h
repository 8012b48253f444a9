#pragma once
// One running client per user. The first start holds the lock file
// "<id>.lock" in the per-user locks directory and listens on the local socket
// "spotwarden.instance.<id>"; a later start finds the lock taken, sends
// "activate\n" to that socket and ends. The running instance then emits
// activationRequested.
//
// The lock file is written as Qt's QLockFile writes it (process id, program
// name, host name, machine id, boot id, a line each) and locked with the
// system's file locks as QLockFile locks it, so that instances of either
// kind keep each other out. A lock file whose recorded process no longer
// runs on this host is taken over, also where the file system refuses locks.
// The lock file is created in, and removed from, the locks folder as it was
// opened at the start, never through a link put in its place meanwhile.

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace spotwarden::core {

class InstanceLockFile;

class SingleInstanceGuard : public QObject {
    Q_OBJECT

public:
    /// `app_id` is trimmed; blank gives "spotwarden". Takes nothing yet.
    /// Throws std::filesystem::filesystem_error when the locks directory
    /// cannot be created.
    explicit SingleInstanceGuard(const QString& app_id, QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    /// True when this start now holds the lock (and listens, as far as that
    /// succeeded); false when the lock was refused, after asking the running
    /// instance to come to the front (at most 300 ms to connect and 300 ms to
    /// write). A lock file that is no plain file (a named pipe, a device, a
    /// directory, a link) is not read: it refuses the lock, with a warning.
    bool acquire_or_notify();
    /// Closes and discards the server, then releases the lock: the lock file
    /// goes from the folder it was made in; when another file has taken its
    /// name meanwhile, that one stays.
    void release();

    const QString& app_id() const { return _app_id; }
    const QString& server_name() const { return _server_name; }
    QString lock_path() const { return _lock_path; }

    /// UTF-8 decoding that drops invalid sequences (Qt would replace them).
    static QString decode_utf8_dropping_invalid(const QByteArray& bytes);

Q_SIGNALS:
    /// A later start asked this instance to come to the front.
    void activationRequested();

private:
    void _start_server();
    void _notify_primary();
    void _drain_connections();
    void _handle_socket(QLocalSocket* socket);

    QString _app_id;
    QString _lock_path;
    std::unique_ptr<InstanceLockFile> _lock;
    QString _server_name;
    QPointer<QLocalServer> _server;
};

} // namespace spotwarden::core
