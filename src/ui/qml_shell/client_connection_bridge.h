#pragma once
// ClientConnectionBridge: the object behind the login page ("clientConnectionBridge").
//
// It lists the servers that advertise themselves on the LAN, holds the host,
// password and operator-name fields, connects and logs in through the one
// RemoteClientSession of the client (always on the control port), reconnects
// by itself after a lost connection (at most 10 attempts, 2000 ms apart) and
// reports status and error texts. Everything runs on the main thread; the
// session's reader-thread signals arrive here as queued calls.
//
// States: idle (scan timer running), logging in, logged in, waiting to
// reconnect (reconnect timer running). `canConnect`/`canEditFields` are true
// exactly when idle.

#include "client_app/session.h"
#include "remote/discovery.h"
#include "remote/protocol.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

namespace spotwarden::ui {

class ClientConnectionBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString host READ host NOTIFY hostChanged)
    Q_PROPERTY(QString password READ password NOTIFY passwordChanged)
    Q_PROPERTY(QString operatorName READ operatorName NOTIFY operatorNameChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool authenticated READ authenticated NOTIFY authenticatedChanged)
    Q_PROPERTY(QStringList discoveredSystems READ discoveredSystems NOTIFY discoveredSystemsChanged)
    Q_PROPERTY(int selectedSystemIndex READ selectedSystemIndex NOTIFY selectedSystemIndexChanged)
    Q_PROPERTY(bool canEditFields READ canEditFields NOTIFY connectedChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY connectedChanged)
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY reconnectingChanged)

public:
    /// Most automatic reconnection attempts after one lost connection.
    static constexpr int MAX_RECONNECT_ATTEMPTS = 10;
    /// Pause between the end of one attempt (or the loss) and the next attempt.
    static constexpr int RECONNECT_DELAY_MS = 2000;
    /// Period of the discovery poll while idle.
    static constexpr int SCAN_INTERVAL_MS = 1000;
    /// Time budget of one discovery poll, in seconds.
    static constexpr double SCAN_BUDGET_S = 0.01;
    /// Connect time-out of every manual connect and reconnection attempt.
    static constexpr double CONNECT_TIMEOUT_S = 2.0;

    /// Values the bridge uses for the network; the defaults are the product's
    /// and the parent-only constructor uses them. Tests shorten the delays or
    /// move the ports.
    struct Settings {
        int control_port = remote::protocol::CONTROL_PORT;
        int discovery_port = remote::protocol::DISCOVERY_PORT;
        double advert_ttl_s = 3.0;
        int reconnect_delay_ms = RECONNECT_DELAY_MS;
    };

    /// Creates the session, binds the discovery port (a failure leaves the
    /// constructor), starts the discovery timer and schedules a first scan.
    explicit ClientConnectionBridge(QObject* parent = nullptr);
    explicit ClientConnectionBridge(const Settings& settings, QObject* parent = nullptr);
    ~ClientConnectionBridge() override;

    QString appName() const;
    QString host() const { return _host; }
    QString password() const { return _password; }
    QString operatorName() const { return _operator_name; }
    QString statusText() const { return _status_text; }
    QString errorText() const { return _error_text; }
    bool connected() const;
    bool authenticated() const;
    /// The bridge's session (not passed on in ownership); the canvas bridge is
    /// built on it.
    client_app::RemoteClientSession* session() const { return _session; }
    QStringList discoveredSystems() const;
    int selectedSystemIndex() const { return _selected_system_index; }
    bool canEditFields() const;
    bool canConnect() const;
    bool reconnecting() const { return _reconnecting; }

    /// Stops both timers, disconnects the session and closes the scanner. The
    /// session signals raised by that disconnect update the properties but
    /// start neither a reconnection nor a timer, now or later.
    void shutdown();

    /// Diagnostics: the port of every connect, the bound discovery port, the
    /// timers and the attempt counter.
    int controlPort() const { return _reconnect_port; }
    int discoveryPort() const { return _scanner->port(); }
    bool isScanTimerActive() const { return _scan_timer && _scan_timer->isActive(); }
    bool isReconnectTimerActive() const { return _reconnect_timer && _reconnect_timer->isActive(); }
    int reconnectAttempts() const { return _reconnect_attempts; }

public Q_SLOTS:
    void setHost(const QString& value);
    void setPassword(const QString& value);
    void setOperatorName(const QString& value);
    void selectDiscoveredSystem(int index);
    void scan_now();
    void connectToSystem();
    void disconnectFromSystem();

Q_SIGNALS:
    void hostChanged();
    void passwordChanged();
    void operatorNameChanged();
    void statusChanged();
    /// An error came again in the words that the status already reads (a
    /// server saying the same twice): news all the same, which
    /// statusChanged, telling only a change, leaves unsaid.
    void statusRepeated();
    void errorChanged();
    void connectedChanged();
    void authenticatedChanged();
    void discoveredSystemsChanged();
    void selectedSystemIndexChanged();
    void reconnectingChanged();

private:
    void _set_status(const QString& value);
    void _set_error(const QString& value);
    void _set_reconnecting(bool value);
    void _on_connected_changed(bool connected);
    void _on_authenticated_changed(bool authenticated);
    void _on_session_error(const QString& msg, const QString& code);
    void _attempt_reconnect();

    void _set_field(QString& field, const QString& value, void (ClientConnectionBridge::*notify)());
    QString _reconnect_text() const;
    bool _connect_session(const QString& host, const QString& password, const QString& op);

    client_app::RemoteClientSession* _session = nullptr;
    std::unique_ptr<remote::LanDiscoveryScanner> _scanner;
    std::vector<remote::protocol::ServerAdvert> _systems;
    int _selected_system_index = -1;
    QString _host;
    QString _password;
    QString _operator_name;
    QString _status_text;
    QString _error_text;
    bool _user_initiated_disconnect = false;
    bool _got_auth_error = false;
    int _reconnect_attempts = 0;
    QString _reconnect_host;
    int _reconnect_port = remote::protocol::CONTROL_PORT;
    QString _reconnect_password;
    QString _reconnect_operator;
    bool _reconnecting = false;
    QTimer* _scan_timer = nullptr;
    QTimer* _reconnect_timer = nullptr;

    bool _shut_down = false; ///< after shutdown(): nothing restarts
    int _losses_handled = 0; ///< connection ends handled so far
    /// The session's current connection was made and its end not yet handled
    /// (nor set aside by the operator's disconnect or a newer attempt): a
    /// log-in reported after that end belongs to an ended connection.
    bool _connection_open = false;
    /// connectToSystem is in its call to the session and the new connection
    /// is not made yet: an end announced meanwhile is an earlier
    /// connection's, and starts no reconnection, the operator having asked
    /// for a new connection.
    bool _replacing_connection = false;
};

} // namespace spotwarden::ui
