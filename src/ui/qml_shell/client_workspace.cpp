/*
 * Builds the client's objects in the constructor, loads the main window in build_engine and picks
 * the page from the state of the connection. Signals of the connection bridge lead to
 * _sync_page_from_connection, which hands a page name to the workspace bridge; its pageChanged
 * then reaches the QML bindings. Until build_engine has loaded a document window() gives null, and
 * the methods that use it allow for that.
 */
#include "ui/qml_shell/client_workspace.h"

#include "core/logger.h"
#include "core/product_identity.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/held_key_filter.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "update/update_manager.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

namespace spotwarden::ui {

namespace {

logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("ui.qml_shell.client_workspace");
    return logger;
}

const QString LOGIN_PAGE = QStringLiteral("login");
const QString CANVAS_PAGE = QStringLiteral("canvas");

} // namespace

// ---------------------------------------------------------------- bridge

ClientWorkspaceBridge::ClientWorkspaceBridge(QObject* parent)
    : QObject(parent), _current_page(LOGIN_PAGE) {}

QString ClientWorkspaceBridge::appName() const {
    return QString::fromUtf8(product_identity::CLIENT_PUBLIC_NAME);
}

QString ClientWorkspaceBridge::windowTitle() const {
    return QString::fromUtf8(product_identity::CLIENT_PUBLIC_NAME);
}

// A text such as "  canvas " is stored as "canvas", and "   " becomes "login". Setting the page
// already shown emits nothing, so callers may repeat a page freely.
void ClientWorkspaceBridge::setCurrentPage(const QString& page) {
    QString value = page.trimmed();
    if (value.isEmpty()) {
        value = LOGIN_PAGE;
    }
    if (value == _current_page) {
        return;
    }
    // Stored before the signal, so that a handler reading currentPage gets the new page.
    _current_page = value;
    Q_EMIT pageChanged();
}

// ---------------------------------------------------------------- workspace

ClientWorkspace::ClientWorkspace(QCoreApplication* app, QObject* parent)
    : ClientWorkspace(app, ClientConnectionBridge::Settings(), parent) {}

ClientWorkspace::ClientWorkspace(QCoreApplication* app,
                                 const ClientConnectionBridge::Settings& connection,
                                 QObject* parent)
    : QObject(parent), _app(app) {
    // Read first: the update manager is constructed from it, and build_engine consults it again
    // for the start-up check.
    _release_config = core::load_release_config();
    _update_manager = new core::UpdateManager(_release_config, QStringLiteral("client"), this);
    WindowHostOptions center_options;
    center_options.parent = this;
    // Asked for at call time, since no engine exists yet while the constructor runs; a window
    // pointer taken here would be null for good.
    center_options.parent_window_getter = [this] { return window(); };
    _update_center = new QmlUpdateCenterHost(_update_manager, center_options);
    _bridge = new ClientWorkspaceBridge(this);
    _connection_bridge = new ClientConnectionBridge(connection, this);
    // Works on the session that the connection bridge created, so that bridge has to be built
    // first.
    _canvas_bridge = new ClientCanvasBridge(_connection_bridge->session(), _connection_bridge);
    // The canvas bridge reads the operator's name from its parent.
    connect(_connection_bridge, &ClientConnectionBridge::authenticatedChanged, this,
            &ClientWorkspace::_sync_page_from_connection);
    // Both signals lead to the same slot, which reads the bridge's state afresh instead of using
    // signal arguments, so the order in which they arrive does not decide the page.
    connect(_connection_bridge, &ClientConnectionBridge::connectedChanged, this,
            &ClientWorkspace::_sync_page_from_connection);
    _held_keys = new HeldKeyFilter(this);
    _held_keys->install();
}

ClientWorkspace::~ClientWorkspace() {
    // The windows go before the objects their bindings refer to: the main
    // window first, then the update centre, then (as children) the update
    // manager and the bridges.
    _engine.reset();
    delete _update_center;
    _update_center = nullptr;
}

QmlAppEngine* ClientWorkspace::build_engine() {
    _engine = std::make_unique<QmlAppEngine>(_app);
    ContextProperties props;
    props.emplace_back(QStringLiteral("clientWorkspaceBridge"), _bridge);
    props.emplace_back(QStringLiteral("clientWorkspaceActions"), this);
    props.emplace_back(QStringLiteral("clientConnectionBridge"), _connection_bridge);
    props.emplace_back(QStringLiteral("clientCanvasBridge"), _canvas_bridge);
    props.emplace_back(QStringLiteral("updateManager"), _update_manager);
    // Set before the document is loaded, because its bindings look these names up while it is
    // being created.
    _engine->set_context_properties(props);
    if (!_engine->load_page(QString::fromLatin1(MAIN_WINDOW_DOCUMENT))) {
        throw std::runtime_error("Failed to load ClientWindow.qml");
    }
    // A connection state reached before this call may have no further signal to come, so the page
    // is worked out once by hand.
    _sync_page_from_connection();
    if (_release_config.automatic_update_checks() && _release_config.updates_configured()) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(_startup_check_delay_ms);
        connect(timer, &QTimer::timeout, this, [this, timer] {
            // The timer is inside its own timeout signal here, so it is deleted later from the
            // event loop; the QPointer that startup_check_timer() returns then turns null by
            // itself.
            timer->deleteLater();
            _update_manager->startupCheck();
        });
        _startup_check_timer = timer;
        timer->start();
    }
    return _engine.get();
}

QWindow* ClientWorkspace::window() const {
    if (!_engine) {
        return nullptr;
    }
    const QList<QObject*> roots = _engine->engine()->rootObjects();
    if (roots.isEmpty()) {
        return nullptr;
    }
    // Null as well when the first root object is not a window.
    return qobject_cast<QWindow*>(roots.first());
}

void ClientWorkspace::raise_and_activate() {
    QWindow* w = window();
    if (w == nullptr) {
        return;
    }
    log().info("Bringing the main window to the front");
    w->show();
    w->raise();
    w->requestActivate();
}

void ClientWorkspace::showUpdateCenter() {
    _update_center->show_center();
}

void ClientWorkspace::shutdown() {
    // The canvas bridge stops first, while the session it works on has not yet been disconnected
    // by the connection bridge.
    _canvas_bridge->shutdown();
    _connection_bridge->shutdown();
}

void ClientWorkspace::_sync_page_from_connection() {
    // Waiting to reconnect counts as canvas, so a lost connection does not throw the operator back
    // to the login page: authenticated false with reconnecting true still gives "canvas", and only
    // both false give "login".
    const bool canvas = _connection_bridge->authenticated() || _connection_bridge->reconnecting();
    _bridge->setCurrentPage(canvas ? CANVAS_PAGE : LOGIN_PAGE);
}

} // namespace spotwarden::ui
