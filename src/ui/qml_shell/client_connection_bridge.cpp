/*
 * Moves the client between idle with periodic discovery, connected, and waiting to retry after a
 * loss. connectToSystem stores the host, password and operator of an attempt, and the retries
 * reuse them. From then on the session's signals drive the flow: _on_connected_changed decides
 * whether an ended connection leads to a retry or back to idle, guided by flags that the other
 * methods set before they call the session. Scanning stops once a connection opens and resumes on
 * the return to idle. After shutdown the timers stay stopped and connection requests are ignored.
 */
#include "ui/qml_shell/client_connection_bridge.h"

#include "core/logger.h"
#include "core/product_identity.h"

#include <QScopeGuard>

#include <exception>

namespace spotwarden::ui {

namespace {

auto& log() {
    // The logger is looked up once, on first use, and the reference is kept for later calls.
    static auto& logger = spotwarden::logging::get_logger("ui.qml_shell.client_connection_bridge");
    return logger;
}

const QString READY = QStringLiteral("Ready.");
const QString DISCONNECTED = QStringLiteral("Disconnected.");
const QString CONNECTED = QStringLiteral("Connected.");
const QString AUTHENTICATING = QStringLiteral("Connected. Authenticating...");
const QString COULD_NOT_RECONNECT = QStringLiteral("Could not reconnect.");
const QString HOST_REQUIRED = QStringLiteral("Enter a host IP or choose a discovered system.");
const QString OPERATOR_REQUIRED = QStringLiteral("Operator name is required.");

/// Codes after which a lost connection is not re-established.
bool is_terminal_code(const QString& code) {
    using remote::protocol::ErrorCode;
    // A match sets _got_auth_error in _on_session_error, which makes the following loss end in
    // idle instead of a retry with the same credentials or protocol.
    return code == QLatin1String(ErrorCode::AUTH_REQUIRED) ||
           code == QLatin1String(ErrorCode::AUTH_FAILED) ||
           code == QLatin1String(ErrorCode::VERSION_MISMATCH) ||
           code == QLatin1String(ErrorCode::PROTOCOL_MISMATCH);
}

/// The text shown for an error: a fixed label for the known codes, else the
/// message as received (the session bounds what a server sends).
QString error_label(const QString& code, const QString& message) {
    using remote::protocol::ErrorCode;
    if (code == QLatin1String(ErrorCode::AUTH_FAILED)) {
        return QStringLiteral("Wrong password.");
    }
    if (code == QLatin1String(ErrorCode::AUTH_REQUIRED)) {
        return QStringLiteral("Authentication required.");
    }
    if (code == QLatin1String(ErrorCode::PROTOCOL_MISMATCH)) {
        return QStringLiteral(
            "Protocol version mismatch \u2014 update the client or the host system.");
    }
    if (code == QLatin1String(ErrorCode::INTERNAL_ERROR)) {
        return QStringLiteral("The host system reported an internal error.");
    }
    // VERSION_MISMATCH also ends here: it is terminal but has no fixed label, so its message is
    // shown as received.
    return message;
}

} // namespace

ClientConnectionBridge::ClientConnectionBridge(QObject* parent)
    : ClientConnectionBridge(Settings{}, parent) {}

ClientConnectionBridge::ClientConnectionBridge(const Settings& settings, QObject* parent)
    : QObject(parent) {
    _session = new client_app::RemoteClientSession(this);
    // Binding the discovery port may fail; the failure leaves the constructor
    // (the session ends with the unfinished bridge).
    _scanner = std::make_unique<remote::LanDiscoveryScanner>(settings.advert_ttl_s,
                                                             settings.discovery_port);

    _status_text = READY;
    // The operator's own attempt and the retries both take this port, through _connect_session.
    _reconnect_port = settings.control_port;

    _scan_timer = new QTimer(this);
    _scan_timer->setInterval(SCAN_INTERVAL_MS);
    connect(_scan_timer, &QTimer::timeout, this, &ClientConnectionBridge::scan_now);
    _scan_timer->start();

    _reconnect_timer = new QTimer(this);
    _reconnect_timer->setInterval(settings.reconnect_delay_ms);
    // One firing makes one attempt, so whoever wants another must start the timer again after
    // counting it.
    _reconnect_timer->setSingleShot(true);
    connect(_reconnect_timer, &QTimer::timeout, this, &ClientConnectionBridge::_attempt_reconnect);

    using client_app::RemoteClientSession;
    connect(_session, &RemoteClientSession::connected_changed, this,
            &ClientConnectionBridge::_on_connected_changed);
    connect(_session, &RemoteClientSession::authenticated_changed, this,
            &ClientConnectionBridge::_on_authenticated_changed);
    connect(_session, &RemoteClientSession::error, this,
            &ClientConnectionBridge::_on_session_error);

    // The first scan waits for the event loop, so the creator can connect to the signals before
    // the first result and need not wait a whole interval for it.
    QTimer::singleShot(0, this, &ClientConnectionBridge::scan_now);
}

ClientConnectionBridge::~ClientConnectionBridge() {
    // The session is a child and outlives this body: keep its last signals
    // (from its own teardown) away from a half-destroyed bridge.
    if (_session) {
        QObject::disconnect(_session, nullptr, this, nullptr);
    }
}

QString ClientConnectionBridge::appName() const {
    return QString::fromUtf8(spotwarden::product_identity::CLIENT_PUBLIC_NAME);
}

bool ClientConnectionBridge::connected() const {
    return _session->is_connected();
}

bool ClientConnectionBridge::authenticated() const {
    return _session->is_authenticated();
}

QStringList ClientConnectionBridge::discoveredSystems() const {
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(_systems.size()));
    for (const auto& advert : _systems) {
        // The three-argument arg() fills the places in one pass, so a system named "Lab %2" keeps
        // its "%2" instead of having the host put into it.
        texts.append(
            QStringLiteral("%1 (%2:%3)")
                .arg(advert.name(), advert.host(), QString::number(advert.control_port())));
    }
    return texts;
}

bool ClientConnectionBridge::canEditFields() const {
    // Between two retries the session is not connected, yet the fields stay locked because
    // _reconnecting is still set.
    return !_session->is_connected() && !_reconnecting;
}

bool ClientConnectionBridge::canConnect() const {
    return canEditFields();
}

// ---- fields -------------------------------------------------------------------

void ClientConnectionBridge::_set_field(QString& field, const QString& value,
                                        void (ClientConnectionBridge::*notify)()) {
    // A missing (null) text equals the empty text, so neither counts as a
    // change of the other.
    if (field == value) {
        return;
    }
    // Stored before the signal, so a handler that reads the property gets the new value, and one
    // that writes the same value back stops at the comparison above.
    field = value;
    (this->*notify)();
}

void ClientConnectionBridge::setHost(const QString& value) {
    _set_field(_host, value, &ClientConnectionBridge::hostChanged);
}

void ClientConnectionBridge::setPassword(const QString& value) {
    _set_field(_password, value, &ClientConnectionBridge::passwordChanged);
}

void ClientConnectionBridge::setOperatorName(const QString& value) {
    _set_field(_operator_name, value, &ClientConnectionBridge::operatorNameChanged);
}

void ClientConnectionBridge::_set_status(const QString& value) {
    _set_field(_status_text, value, &ClientConnectionBridge::statusChanged);
}

void ClientConnectionBridge::_set_error(const QString& value) {
    _set_field(_error_text, value, &ClientConnectionBridge::errorChanged);
}

void ClientConnectionBridge::_set_reconnecting(bool value) {
    // Callers may clear the state without checking it first; signals go out on a real change only.
    if (_reconnecting == value) {
        return;
    }
    _reconnecting = value;
    Q_EMIT reconnectingChanged();
    Q_EMIT connectedChanged(); // canEditFields and canConnect depend on it
}

void ClientConnectionBridge::selectDiscoveredSystem(int index) {
    int idx = index;
    if (idx < 0 || idx >= static_cast<int>(_systems.size())) {
        // With three systems, index 3 or -5 becomes -1: the selection is cleared and the host text
        // stays as it is.
        idx = -1;
    }
    if (idx != _selected_system_index) {
        _selected_system_index = idx;
        Q_EMIT selectedSystemIndexChanged();
    }
    if (idx >= 0) {
        // Runs even when the index did not change, so choosing the same entry again restores its
        // host after the text was edited by hand.
        setHost(_systems[static_cast<std::size_t>(idx)].host());
    }
}

QString ClientConnectionBridge::_reconnect_text() const {
    // Shows the count as it stands, so callers raise _reconnect_attempts first: the first loss
    // reads 1, not 0.
    return QStringLiteral("Reconnecting\u2026 (%1/%2)")
        .arg(_reconnect_attempts)
        .arg(MAX_RECONNECT_ATTEMPTS);
}

// ---- discovery ----------------------------------------------------------------

void ClientConnectionBridge::scan_now() {
    if (_session->is_connected() || _shut_down) {
        return; // also the first scan when shutdown came before it
    }
    std::vector<remote::protocol::ServerAdvert> polled;
    try {
        polled = _scanner->poll(SCAN_BUDGET_S);
    } catch (const std::exception& e) {
        log().log_with_trace(logging::Level::Debug, e.what(), "Discovery scan failed");
        // A failed scan counts as an empty one: the steps below still run, so the systems listed
        // before disappear and the selection is dropped.
        polled.clear();
    }
    // The selection follows the host text, not the old index, since an entry may have moved in the
    // new list. A host typed by hand is selected too once a system with that host is found; the
    // first match wins.
    const QString wanted = _host.trimmed();
    _systems = std::move(polled);
    Q_EMIT discoveredSystemsChanged();
    _selected_system_index = -1;
    for (std::size_t i = 0; i < _systems.size(); ++i) {
        if (_systems[i].host() == wanted) {
            _selected_system_index = static_cast<int>(i);
            break;
        }
    }
    // Emitted even for an unchanged number, because it now refers to a new list.
    Q_EMIT selectedSystemIndexChanged();
}

// ---- connect and disconnect ---------------------------------------------------

bool ClientConnectionBridge::_connect_session(const QString& host, const QString& password,
                                              const QString& op) {
    return _session->connect_to_server(host, _reconnect_port, CONNECT_TIMEOUT_S, password, op);
}

void ClientConnectionBridge::connectToSystem() {
    if (_shut_down) {
        log().debug("connectToSystem ignored after shutdown");
        return;
    }
    const QString host = _host.trimmed();
    const QString op = _operator_name.trimmed();
    if (host.isEmpty()) {
        _set_error(HOST_REQUIRED);
        return;
    }
    if (op.isEmpty()) {
        _set_error(OPERATOR_REQUIRED);
        return;
    }
    _set_error(QString());

    // The retries work from these copies, so later edits of the fields do not reach them. A host
    // that is not empty is also what permits _on_connected_changed to retry. The password is kept
    // untrimmed, as spaces may belong to it.
    _reconnect_host = host;
    _reconnect_password = _password;
    _reconnect_operator = op;

    // The pending retry and the flags of the last connection are cleared before the session is
    // called, because its signals may arrive during the call and are judged by these values.
    _reconnect_timer->stop();
    _user_initiated_disconnect = false;
    _got_auth_error = false;
    _reconnect_attempts = 0;
    _set_reconnecting(false);

    if (!_session->is_connected()) {
        _connection_open = false; // a new attempt: the last connection is over
    }
    bool ok = false;
    {
        _replacing_connection = true;
        // The guard also clears the flag when the call throws. If the new connection opens during
        // the call, _on_connected_changed clears it sooner, so a loss of that connection is not
        // mistaken for the end of the old one.
        const auto done = qScopeGuard([this] { _replacing_connection = false; });
        ok = _connect_session(host, _password, op);
    }
    if (ok) {
        _set_status(AUTHENTICATING);
    } else if (!_session->is_connected() && !_scan_timer->isActive()) {
        _scan_timer->start(); // idle again: polling was stopped for the connection
                              // set aside or the reconnection just cancelled
    }
    Q_EMIT connectedChanged();
}

void ClientConnectionBridge::disconnectFromSystem() {
    // This flag and the cleared host each keep _on_connected_changed from retrying, even if the
    // end of the connection is delivered after this method has returned.
    _user_initiated_disconnect = true;
    _reconnect_timer->stop();
    _reconnect_attempts = 0;
    _reconnect_host.clear();
    _set_reconnecting(false);

    // Whether the connection handler returns the bridge to idle during the
    // call is told by the call itself, not by a look at the session before
    // it: the reader may have ended the connection just then, its end still
    // on the way here.
    const int losses = _losses_handled;
    _session->disconnect();
    _connection_open = false;
    // If the count was 4 before the call and is 5 now, the handler ran during it and has set the
    // timer and status. After shutdown the scan timer must not be started either.
    if (_losses_handled != losses || _shut_down) {
        return; // the connection handler has already returned the bridge to idle
    }

    // Reached, for example, when the operator cancels between two retries: no connection ended, so
    // no handler ran, and scanning has been off since the lost connection opened.
    _scan_timer->start();
    _set_status(DISCONNECTED);
    _set_error(QString());
    Q_EMIT connectedChanged();
    Q_EMIT authenticatedChanged();
}

void ClientConnectionBridge::shutdown() {
    // Set before the session is disconnected, so that the handlers take their shutdown branches
    // and start no timer.
    _shut_down = true;
    _scan_timer->stop();
    _reconnect_timer->stop();
    // Read before the calls below change both values; a bridge that was idle keeps its last status
    // text.
    const bool was_busy = _reconnecting || _session->is_connected();
    try {
        _session->disconnect();
    } catch (const std::exception& e) {
        log().log_with_trace(logging::Level::Debug, e.what(),
                             "RemoteClientSession disconnect failed");
    }
    // Caught apart from the session's failure, so the scanner is closed even if disconnecting
    // threw. scan_now does not poll it afterwards, as it checks _shut_down first.
    try {
        _scanner->close();
    } catch (const std::exception& e) {
        log().log_with_trace(logging::Level::Debug, e.what(), "LanDiscoveryScanner close failed");
    }
    _reconnect_attempts = 0;
    _set_reconnecting(false);
    if (was_busy) {
        _set_status(DISCONNECTED);
    }
}

// ---- session signals ----------------------------------------------------------

void ClientConnectionBridge::_on_session_error(const QString& msg, const QString& code) {
    const QString text = msg;
    if (is_terminal_code(code)) {
        // Remembered until the connection's end arrives, since that signal carries no reason of
        // its own.
        _got_auth_error = true;
    }
    const QString display = error_label(code, text);
    // Once logged in, an error appears in the status only and leaves the error text alone.
    if (!_session->is_authenticated()) {
        _set_error(display);
    }
    if (display == _status_text) {
        // Setting an equal status emits nothing, so a second identical error would go unnoticed
        // without this signal.
        Q_EMIT statusRepeated();
        return;
    }
    _set_status(display);
}

void ClientConnectionBridge::_on_authenticated_changed(bool authenticated) {
    Q_EMIT authenticatedChanged();
    if (!authenticated || _shut_down) {
        return;
    }
    if (!_connection_open) {
        // The server acknowledged a connection that has ended since (the
        // operator disconnected first): "Connected." would be untrue.
        log().debug("Ignoring the log-in of an ended connection");
        return;
    }
    _set_error(QString());
    _set_status(CONNECTED);
    _got_auth_error = false;
    // Only a completed log-in restores the full number of retries for the next loss.
    _reconnect_attempts = 0;
    _set_reconnecting(false);
}

void ClientConnectionBridge::_on_connected_changed(bool connected) {
    _connection_open = connected;
    if (connected) {
        _replacing_connection = false; // what ends from now on is this connection
        Q_EMIT connectedChanged();
        if (_shut_down) {
            return;
        }
        _scan_timer->stop();
        _reconnect_timer->stop();
        // The attempt count is deliberately left alone here: if retry 2 connects but drops before
        // the log-in, the next loss counts as 3. Resetting it would let a server that accepts and
        // drops connections be retried without end.
        _set_reconnecting(false);
        return;
    }

    // Lets disconnectFromSystem tell, by comparing the count before and after its call, whether a
    // loss was handled meanwhile.
    ++_losses_handled;
    Q_EMIT connectedChanged();
    if (_shut_down) {
        _reconnect_attempts = 0;
        _set_reconnecting(false);
        _set_status(DISCONNECTED);
        return;
    }
    if (_replacing_connection) {
        // The end of an earlier connection, announced as the operator's new
        // attempt begins: that attempt decides what follows, not a reconnection.
        _user_initiated_disconnect = false;
        _reconnect_attempts = 0;
        _set_reconnecting(false);
        // Scanning stays stopped here; connectToSystem starts it again if the new attempt fails.
        return;
    }
    // Tested before the retry condition, which would otherwise hold for a refused log-in too. The
    // flag is used up here so that it cannot affect a later connection, and the error text is left
    // in place to show the reason.
    if (_got_auth_error) {
        _reconnect_timer->stop();
        _got_auth_error = false;
        _user_initiated_disconnect = false;
        _reconnect_attempts = 0;
        _set_reconnecting(false);
        _scan_timer->start();
        _set_status(DISCONNECTED);
        return;
    }
    if (!_user_initiated_disconnect && !_reconnect_host.isEmpty() &&
        _reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
        // Counted when the retry is scheduled, not when it runs. With a limit of 3, say, the loss
        // schedules attempt 1, its failure attempt 2, then 3; when that fails, _attempt_reconnect
        // gives up.
        ++_reconnect_attempts;
        _set_reconnecting(true);
        _set_status(_reconnect_text());
        _reconnect_timer->start();
        return;
    }
    // Left for an end the operator asked for, a missing host or used-up retries.
    _user_initiated_disconnect = false;
    _reconnect_attempts = 0;
    _set_reconnecting(false);
    _scan_timer->start();
    _set_status(DISCONNECTED);
}

void ClientConnectionBridge::_attempt_reconnect() {
    if (_shut_down) {
        return;
    }
    _connection_open = false; // a new attempt: the last connection is over
    const bool ok = _connect_session(_reconnect_host, _reconnect_password, _reconnect_operator);
    if (ok) {
        // An open connection is not yet a log-in, so the retry text stays until
        // _on_authenticated_changed replaces it.
        _set_status(_reconnect_text());
        return;
    }
    if (_reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
        ++_reconnect_attempts;
        _set_reconnecting(true);
        _set_status(_reconnect_text());
        _reconnect_timer->start();
        return;
    }
    _reconnect_attempts = 0;
    _set_reconnecting(false);
    // Scanning resumes only now, as it stayed off throughout the retries.
    _scan_timer->start();
    _set_status(COULD_NOT_RECONNECT);
}

} // namespace spotwarden::ui
