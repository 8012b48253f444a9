#pragma once
// PtzController drives a pan-tilt-zoom camera without ever waiting on it: each
// operation posts one request to a worker object on a thread of its own,
// which carries the requests out one after the other through its PTZ
// back-end and reports a status text for the operator, the connection state
// and the camera's presets. The controller forwards these as its signals, on
// the thread that made it.

#include "video/ptz/ptz_backends.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QThread;

namespace spotwarden::video {

/// Makes the back-end from host, port, user name and password. Called on the
/// worker's thread.
using PtzBackendFactory = std::function<std::unique_ptr<PtzBackend>(
    const QString& host, std::int64_t port, const QString& username, const QString& password)>;

class PtzWorker_;

class PtzController : public QObject {
    Q_OBJECT

public:
    explicit PtzController(QObject* parent = nullptr);
    /// The same, with another back-end than OnvifBackend (for tests).
    explicit PtzController(PtzBackendFactory factory, QObject* parent = nullptr);
    /// Closes the controller when that has not been done. A thread still
    /// running then (a back-end call that ignores the cut) is left to end on
    /// its own and goes, with the worker, once it has.
    ~PtzController() override;

    /// The configuration: "backend" ("onvif" or "none") and "onvif" (a map
    /// with "host", "port", "username", "password"). Copied.
    void configure(const QVariantMap& cfg);
    void connect_backend();
    void disconnect_backend();
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed);
    void stop();
    void refresh_presets();
    void goto_preset(const QString& preset_token);
    void store_preset(const QString& name, const QString& preset_token = QString(),
                      bool overwrite = false);
    /// Disconnects and stops the worker's thread after every request posted
    /// before, waiting up to 1.5 s for it. A worker still busy then is cut
    /// off: nothing more reaches the host, the camera call under way is
    /// abandoned, the requests not yet started never run, and close waits up
    /// to 0.5 s more for the thread to end by itself (it is never killed).
    /// Nothing reopens a closed controller; later operations are never
    /// carried out.
    void close();

Q_SIGNALS:
    void status_changed(const QString& status);
    void connected_changed(bool connected);
    void presets_changed(const QVariantList& presets);

    void _configure_req(const QVariantMap& cfg, QPrivateSignal);
    void _connect_req(QPrivateSignal);
    void _disconnect_req(QPrivateSignal);
    void _move_req(double pan_speed, double tilt_speed, double zoom_speed, QPrivateSignal);
    void _stop_req(QPrivateSignal);
    void _refresh_presets_req(QPrivateSignal);
    void _goto_req(const QString& preset_token, QPrivateSignal);
    void _store_req(const QString& name, const QString& preset_token, bool overwrite,
                    QPrivateSignal);

private:
    bool _closed = false;
    QThread* _thread = nullptr;
    std::unique_ptr<PtzWorker_> _worker;
};

/// The controller's worker: lives on the controller's thread and owns the
/// back-end. Its slots run one request at a time: a request that arrives
/// while a camera call waits (the call's local event loop delivers it) is
/// carried out after the current one, in order.
class PtzWorker_ : public QObject {
    Q_OBJECT

public:
    explicit PtzWorker_(PtzBackendFactory factory);
    ~PtzWorker_() override;

public Q_SLOTS:
    void configure(const QVariantMap& cfg);
    void connect_backend();
    void disconnect_backend();
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed);
    void stop();
    void refresh_presets();
    void goto_preset(const QString& preset_token);
    void store_preset(const QString& name, const QString& preset_token, bool overwrite);
    /// Ends the thread's event loop, after every request posted before it.
    void _quit_thread();

Q_SIGNALS:
    void status(const QString& status);
    void connected(bool connected);
    void presets(const QVariantList& presets);

private:
    void _emit_status(const QString& msg);
    void _disconnect_backend(bool notify = true);
    void _load_presets();
    void _run(std::function<void()> job);

    QVariantMap _cfg;
    QString _backend_kind = QStringLiteral("none");
    std::unique_ptr<PtzBackend> _backend;
    PtzBackendFactory _factory;
    bool _running = false;
    std::deque<std::function<void()>> _pending;
};

} // namespace spotwarden::video
