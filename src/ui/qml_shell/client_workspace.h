#pragma once
// The client workspace: owns everything the main window binds to (the
// connection and canvas bridges, the update manager, the update centre and
// the small page/title object), loads "ClientWindow.qml", switches the page
// between "login" and "canvas" as the connection state changes, schedules
// the start-up update check, brings the main window to the front on request
// and shuts the bridges down when the application quits.
//
// Everything here runs on the main thread.

#include "core/release_config.h"
#include "ui/qml_shell/client_connection_bridge.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class QCoreApplication;

class QWindow;

namespace spotwarden::core {
class UpdateManager;
}

namespace spotwarden::ui {

class ClientCanvasBridge;
class HeldKeyFilter;
class QmlAppEngine;
class QmlUpdateCenterHost;

/// Window title and current page, as QML sees them ("clientWorkspaceBridge").
class ClientWorkspaceBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(QString currentPage READ currentPage NOTIFY pageChanged)

public:
    explicit ClientWorkspaceBridge(QObject* parent = nullptr);

    QString appName() const;
    QString windowTitle() const;
    QString currentPage() const { return _current_page; }

public Q_SLOTS:
    /// Trims `page`; an empty or blank text means "login". Stores it and
    /// emits pageChanged only when it differs (case-sensitive) from the page
    /// shown. Any name is accepted.
    void setCurrentPage(const QString& page);

Q_SIGNALS:
    void pageChanged();

private:
    QString _current_page;
};

class ClientWorkspace : public QObject {
    Q_OBJECT

public:
    /// Delay between loading the main window and the start-up update check.
    static constexpr int STARTUP_CHECK_DELAY_MS = 2200;
    static constexpr const char* MAIN_WINDOW_DOCUMENT = "ClientWindow.qml";

    /// Loads the release configuration, then builds the update manager, the
    /// update centre, the workspace bridge, the connection bridge and the
    /// canvas bridge, in this order, and installs the application's judge of
    /// held keys (a key held down presses a button of any window once). Errors of any of them (the
    /// discovery port cannot be bound, the update centre does not load) are thrown on.
    explicit ClientWorkspace(QCoreApplication* app, QObject* parent = nullptr);
    /// The same with the connection bridge's network values given (tests
    /// shorten the reconnection delay); the product uses the defaults.
    ClientWorkspace(QCoreApplication* app, const ClientConnectionBridge::Settings& connection,
                    QObject* parent = nullptr);
    ~ClientWorkspace() override;

    ClientWorkspaceBridge* bridge() const { return _bridge; }
    ClientConnectionBridge* connection_bridge() const { return _connection_bridge; }
    ClientCanvasBridge* canvas_bridge() const { return _canvas_bridge; }
    core::UpdateManager* update_manager() const { return _update_manager; }
    QmlUpdateCenterHost* update_center() const { return _update_center; }
    /// The judge of held keys the workspace installed on the application.
    HeldKeyFilter* held_keys() const { return _held_keys; }
    const core::ReleaseConfig& release_config() const { return _release_config; }

    /// Creates the main engine, exposes the workspace's objects to it, loads
    /// the main window and sets the first page; schedules the start-up update
    /// check when automatic checks are on and an update manifest is
    /// configured. Throws std::runtime_error("Failed to load
    /// ClientWindow.qml") when the document is missing or gives no root
    /// object. The engine stays owned by the workspace.
    QmlAppEngine* build_engine();

    /// Shows, raises and activates the main window; nothing before
    /// build_engine or without a root object.
    void raise_and_activate();
    /// Shuts down the canvas bridge, then the connection bridge.
    void shutdown();
    /// The main window: the main engine's first root object, or null.
    QWindow* window() const;

    /// The delay of the start-up update check (tests shorten it); it applies
    /// to the next build_engine.
    void set_startup_check_delay_ms(int delay_ms) { _startup_check_delay_ms = delay_ms; }
    /// The pending start-up check, or null when none was scheduled or it ran.
    QTimer* startup_check_timer() const { return _startup_check_timer; }

public Q_SLOTS:
    /// Shows, raises and activates the update centre window.
    void showUpdateCenter();

private:
    void _sync_page_from_connection();

    QCoreApplication* _app = nullptr;
    std::unique_ptr<QmlAppEngine> _engine;
    core::ReleaseConfig _release_config;
    core::UpdateManager* _update_manager = nullptr;
    QmlUpdateCenterHost* _update_center = nullptr;
    HeldKeyFilter* _held_keys = nullptr;
    ClientWorkspaceBridge* _bridge = nullptr;
    ClientConnectionBridge* _connection_bridge = nullptr;
    ClientCanvasBridge* _canvas_bridge = nullptr;
    int _startup_check_delay_ms = STARTUP_CHECK_DELAY_MS;
    QPointer<QTimer> _startup_check_timer;
};

} // namespace spotwarden::ui
