/*
 * Carries camera requests from the host's thread to a worker thread and the outcomes back, so a
 * slow camera call blocks the worker and not the caller. Each public method of the controller
 * emits a private signal joined to a worker slot by a queued connection; the slot wraps its work
 * in a job for _run, the single place where jobs start. The jobs share _cfg, _backend_kind and
 * _backend, which need no lock because only the worker's thread touches them while it runs. The
 * expected order is configure, connect_backend, then camera operations; close ends the thread for
 * good.
 */
#include "video/ptz/ptz_controller.h"

#include "core/logger.h"
#include "core/loose.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaType>
#include <QThread>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace spotwarden::video {

namespace {

// The static local is set up on first use, which C++ makes safe when the controller's thread and
// the worker's thread arrive together.
logging::Logger& logger() {
    static logging::Logger& log = logging::get_logger("video.ptz_controller");
    return log;
}

// How long close waits for the queued requests to drain before it cuts the worker off. Together
// with CUT_WAIT_MS this bounds the wait in close at 1500 + 500 = 2000 ms.
constexpr int QUIT_WAIT_MS = 1500;
/// How long the worker is given to end once it is cut off.
constexpr int CUT_WAIT_MS = 500;

QString text_of(const QVariant& value) {
    return core::text_of(core::json_from_variant(value));
}

QString what_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

/// The port of the "onvif" map: an integer unchanged, a float truncated
/// toward zero, a text holding a decimal integer; nullopt for anything else.
std::optional<std::int64_t> port_of(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar: {
        const qulonglong v = value.toULongLong();
        // Half of the unsigned range does not fit the signed result: 9223372036854775807 passes,
        // while 9223372036854775808 would turn negative in the cast and is refused instead.
        if (v > static_cast<qulonglong>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return core::int_from_double(value.toDouble());
    case QMetaType::QString:
        return core::to_int(value.toString());
    // A bool, a null or a container is no port, and connect_backend then falls back to its
    // default.
    default:
        return std::nullopt;
    }
}

// Accepts both of Qt's string-keyed containers, so a nested map built as a hash works too. Any
// other type gives an empty map, which the caller reads like a map with no keys.
QVariantMap map_of(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantMap) {
        return value.toMap();
    }
    if (value.typeId() == QMetaType::QVariantHash) {
        const QVariantHash hash = value.toHash();
        QVariantMap out;
        for (auto it = hash.begin(); it != hash.end(); ++it) {
            out.insert(it.key(), it.value());
        }
        return out;
    }
    return {};
}

std::unique_ptr<PtzBackend> make_onvif_backend(const QString& host, std::int64_t port,
                                               const QString& username, const QString& password) {
    return std::make_unique<OnvifBackend>(host, port, username, password);
}

} // namespace

// ------------------------------------------------------------------ controller

PtzController::PtzController(QObject* parent) : PtzController(make_onvif_backend, parent) {}

// The worker gets no parent, because Qt refuses to move an object that has one to another thread;
// the unique_ptr owns it instead. Everything is connected before the thread starts.
PtzController::PtzController(PtzBackendFactory factory, QObject* parent) : QObject(parent) {
    _thread = new QThread(this);
    _thread->setObjectName(QStringLiteral("ptz-worker"));
    _worker = std::make_unique<PtzWorker_>(std::move(factory));
    _worker->moveToThread(_thread);
    PtzWorker_* w = _worker.get();
    // Queued connections keep their own copy of the arguments and run the slot from the worker's
    // event loop, in the order of posting. A direct call of a worker slot from here would run the
    // camera call on the caller's thread.
    connect(this, &PtzController::_configure_req, w, &PtzWorker_::configure, Qt::QueuedConnection);
    connect(this, &PtzController::_connect_req, w, &PtzWorker_::connect_backend,
            Qt::QueuedConnection);
    connect(this, &PtzController::_disconnect_req, w, &PtzWorker_::disconnect_backend,
            Qt::QueuedConnection);
    connect(this, &PtzController::_move_req, w, &PtzWorker_::continuous_move, Qt::QueuedConnection);
    connect(this, &PtzController::_stop_req, w, &PtzWorker_::stop, Qt::QueuedConnection);
    connect(this, &PtzController::_refresh_presets_req, w, &PtzWorker_::refresh_presets,
            Qt::QueuedConnection);
    connect(this, &PtzController::_goto_req, w, &PtzWorker_::goto_preset, Qt::QueuedConnection);
    connect(this, &PtzController::_store_req, w, &PtzWorker_::store_preset, Qt::QueuedConnection);
    // These use the default connection type: the worker emits on its own thread and the controller
    // lives on another, so Qt queues them and the host's slots run on the controller's thread,
    // once its event loop gets to them.
    connect(w, &PtzWorker_::status, this, &PtzController::status_changed);
    connect(w, &PtzWorker_::connected, this, &PtzController::connected_changed);
    connect(w, &PtzWorker_::presets, this, &PtzController::presets_changed);
    _thread->start();
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Closes while the application object still exists, even if the controller is destroyed
        // later. The destructor's own call to close then returns at once.
        connect(app, &QCoreApplication::aboutToQuit, this, &PtzController::close);
    }
}

PtzController::~PtzController() {
    close();
    if (_thread->isRunning()) {
        // A back-end call that ignores the cut still runs: the thread and its
        // worker outlive the controller and go once the thread has ended.
        QThread* thread = _thread;
        PtzWorker_* worker = _worker.release();
        // As a child, the thread object would be deleted along with the controller, and destroying
        // a QThread that is still running aborts the program.
        thread->setParent(nullptr);
        // The thread object is the context, and it lives on the thread that made the controller,
        // not on the one it manages. The lambda is therefore queued there and deletes the worker
        // only after the worker's thread has finished.
        connect(thread, &QThread::finished, thread, [thread, worker] {
            delete worker;
            thread->deleteLater();
        });
        return;
    }
    // The thread has ended, so the worker can be deleted from this thread. The thread object
    // itself goes as a child of the controller.
    _worker.reset();
}

void PtzController::configure(const QVariantMap& cfg) {
    Q_EMIT _configure_req(QVariantMap(cfg), QPrivateSignal());
}

void PtzController::connect_backend() {
    Q_EMIT _connect_req(QPrivateSignal());
}

void PtzController::disconnect_backend() {
    Q_EMIT _disconnect_req(QPrivateSignal());
}

void PtzController::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    Q_EMIT _move_req(pan_speed, tilt_speed, zoom_speed, QPrivateSignal());
}

void PtzController::stop() {
    Q_EMIT _stop_req(QPrivateSignal());
}

void PtzController::refresh_presets() {
    Q_EMIT _refresh_presets_req(QPrivateSignal());
}

void PtzController::goto_preset(const QString& preset_token) {
    Q_EMIT _goto_req(preset_token.isNull() ? QString(QLatin1String("")) : preset_token,
                     QPrivateSignal());
}

void PtzController::store_preset(const QString& name, const QString& preset_token, bool overwrite) {
    Q_EMIT _store_req(name.isNull() ? QString(QLatin1String("")) : name,
                      preset_token.isNull() ? QString(QLatin1String("")) : preset_token, overwrite,
                      QPrivateSignal());
}

// Blocks the calling thread, so it must not be called from the worker's thread, which would be
// waiting for itself. The flag is set before anything else, so a second call does nothing.
void PtzController::close() {
    if (_closed) {
        return;
    }
    _closed = true;
    Q_EMIT _disconnect_req(QPrivateSignal());
    // Every request posted before, a last Stop included, and the disconnect
    // above run before the loop ends.
    QMetaObject::invokeMethod(_worker.get(), &PtzWorker_::_quit_thread, Qt::QueuedConnection);
    if (_thread->wait(QDeadlineTimer(QUIT_WAIT_MS))) {
        return;
    }
    // Out of time: the worker is cut off, as if its thread had ended here.
    // Nothing it does from now on reaches the host; the camera call under
    // way is abandoned and the requests not yet started never run. The
    // thread is never killed: it ends its loop at the next check.
    logger().warning("PTZ worker still busy %d ms after close; cutting it off", QUIT_WAIT_MS);
    // Cuts only the worker's signals to the controller. This comes before the interruption, so
    // that whatever the abandoned call reports on its way out is not forwarded.
    disconnect(_worker.get(), nullptr, this, nullptr);
    // Only sets a flag. _run reads it before each job, so a job already started has to return
    // first.
    _thread->requestInterruption();
    if (!_thread->wait(QDeadlineTimer(CUT_WAIT_MS))) {
        logger().warning("PTZ worker did not end within %d ms more; leaving it to end on its own",
                         CUT_WAIT_MS);
    }
}

// ------------------------------------------------------------------ worker

PtzWorker_::PtzWorker_(PtzBackendFactory factory) : _factory(std::move(factory)) {}

PtzWorker_::~PtzWorker_() = default;

// Runs jobs strictly one at a time, first in, first out. If a move is waiting on the camera and
// its local event loop delivers a stop and then a refresh, both nested calls only queue their job
// and return; the outer loop runs stop, then refresh, once the move is done. Without this, a
// nested disconnect could destroy the back-end while a call on it is still on the stack.
void PtzWorker_::_run(std::function<void()> job) {
    if (_running) {
        // A camera call is waiting in its local event loop, which delivered
        // this request: it runs after the current one.
        _pending.push_back(std::move(job));
        return;
    }
    _running = true;
    _pending.push_back(std::move(job));
    QThread* thread = QThread::currentThread();
    while (!_pending.empty()) {
        if (thread->isInterruptionRequested()) {
            // Cut off by close: what has not started never runs.
            _pending.clear();
            // The dropped jobs may include the one from _quit_thread, so the event loop has to be
            // told to end here as well.
            thread->quit();
            break;
        }
        std::function<void()> next = std::move(_pending.front());
        // The job is taken off the queue before it runs, since a nested request may append to the
        // queue in the meantime.
        _pending.pop_front();
        // An exception must not leave the loop: _running would stay true, and every later request
        // would be queued and never started.
        try {
            next();
        } catch (const std::exception& e) {
            logger().error("PTZ request failed: %s", e.what());
        } catch (...) {
            logger().error("PTZ request failed with an unknown error");
        }
    }
    _running = false;
}

void PtzWorker_::_emit_status(const QString& msg) {
    Q_EMIT status(msg.isNull() ? QString(QLatin1String("")) : msg);
}

// Must run inside a job. A failing disconnect is only logged, so the back-end is dropped and the
// host told in either case. The signals also go out when there was no back-end, which resets the
// host's view. Callers that send a status of their own pass false for notify.
void PtzWorker_::_disconnect_backend(bool notify) {
    if (_backend) {
        try {
            _backend->disconnect();
        } catch (const std::exception& e) {
            logger().log_with_trace(logging::Level::Debug, e.what(), "backend.disconnect failed");
        } catch (...) {
            logger().log_with_trace(logging::Level::Debug, "unknown error",
                                    "backend.disconnect failed");
        }
    }
    _backend.reset();
    Q_EMIT connected(false);
    Q_EMIT presets(QVariantList());
    if (notify) {
        _emit_status(QStringLiteral("PTZ disconnected."));
    }
}

void PtzWorker_::configure(const QVariantMap& cfg) {
    _run([this, cfg] {
        _cfg = cfg;
        QString kind = QStringLiteral("none");
        if (const auto it = _cfg.constFind(QStringLiteral("backend")); it != _cfg.constEnd()) {
            kind = text_of(*it).trimmed().toLower();
        }
        // Anything but "onvif" counts as "none"; case and outer spaces do not matter, so " ONVIF "
        // is accepted.
        _backend_kind = kind == QLatin1String("onvif") ? kind : QStringLiteral("none");
        if (_backend_kind == QLatin1String("none")) {
            _disconnect_backend(false);
            _emit_status(QStringLiteral("PTZ disabled."));
            return;
        }
        // A live connection was made with the old settings, so it is dropped. The new ones take
        // effect at the next connect_backend.
        if (_backend) {
            _disconnect_backend(false);
        }
        _emit_status(QStringLiteral("ONVIF configured. Click Connect."));
    });
}

void PtzWorker_::connect_backend() {
    _run([this] {
        // Reconnecting starts from a clean state: the old back-end goes first, even if the new
        // settings then turn out to be unusable.
        _disconnect_backend(false);
        if (_backend_kind == QLatin1String("none")) {
            _emit_status(QStringLiteral("PTZ disabled."));
            return;
        }
        const QVariantMap onvif = map_of(_cfg.value(QStringLiteral("onvif")));
        const QString host = text_of(onvif.value(QStringLiteral("host"))).trimmed();
        if (host.isEmpty()) {
            _emit_status(QStringLiteral("ONVIF host/IP is required."));
            return;
        }
        // Used when the key is absent and also when its value cannot be converted; the second case
        // leaves a debug entry.
        std::int64_t port = 80;
        if (const auto it = onvif.constFind(QStringLiteral("port")); it != onvif.constEnd()) {
            if (const std::optional<std::int64_t> p = port_of(*it)) {
                port = *p;
            } else {
                logger().log_with_trace(logging::Level::Debug,
                                        QStringLiteral("cannot convert %1 to a port number")
                                            .arg(core::printable_form(core::json_from_variant(*it)))
                                            .toStdString(),
                                        "invalid ONVIF port value, defaulting to 80");
            }
        }
        const QString username = text_of(onvif.value(QStringLiteral("username")));
        const QString password = text_of(onvif.value(QStringLiteral("password")));
        // Held locally until connect has succeeded, so a non-null _backend means a connection was
        // made. On failure the object is destroyed on leaving the job, and later operations find
        // no back-end.
        std::unique_ptr<PtzBackend> backend;
        try {
            backend = _factory(host, port, username, password);
            backend->connect();
        } catch (const PtzBackendError& e) {
            Q_EMIT connected(false);
            _emit_status(what_of(e));
            return;
        } catch (const std::exception& e) {
            Q_EMIT connected(false);
            _emit_status(QStringLiteral("PTZ connect failed: ") + what_of(e));
            return;
        } catch (...) {
            Q_EMIT connected(false);
            _emit_status(QStringLiteral("PTZ connect failed: "));
            return;
        }
        _backend = std::move(backend);
        Q_EMIT connected(true);
        _emit_status(
            QStringLiteral("Connected to ONVIF camera %1:%2.").arg(host, QString::number(port)));
        // Called directly and not through refresh_presets, whose job would queue behind requests
        // already waiting. The list thus follows the connection within the same job.
        _load_presets();
    });
}

void PtzWorker_::disconnect_backend() {
    _run([this] { _disconnect_backend(true); });
}

void PtzWorker_::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    _run([this, pan_speed, tilt_speed, zoom_speed] {
        if (!_backend) {
            return;
        }
        try {
            _backend->continuous_move(pan_speed, tilt_speed, zoom_speed);
        } catch (const std::exception& e) {
            _emit_status(what_of(e));
        }
    });
}

void PtzWorker_::stop() {
    _run([this] {
        if (!_backend) {
            return;
        }
        try {
            _backend->stop();
        } catch (const std::exception& e) {
            _emit_status(what_of(e));
        }
    });
}

// Must run inside a job. With no back-end the host gets an empty list; when the camera call fails
// it gets only a status, and no presets signal, so a list sent earlier is not replaced.
void PtzWorker_::_load_presets() {
    if (!_backend) {
        Q_EMIT presets(QVariantList());
        return;
    }
    QVariantList list;
    try {
        const QList<PtzPreset> records = _backend->get_presets();
        for (const PtzPreset& p : records) {
            list.append(
                QVariantMap{{QStringLiteral("token"), p.token}, {QStringLiteral("name"), p.name}});
        }
    } catch (const std::exception& e) {
        _emit_status(what_of(e));
        return;
    }
    const qsizetype count = list.size();
    Q_EMIT presets(list);
    _emit_status(QStringLiteral("Loaded %1 camera preset(s).").arg(count));
}

void PtzWorker_::refresh_presets() {
    _run([this] { _load_presets(); });
}

void PtzWorker_::goto_preset(const QString& preset_token) {
    _run([this, preset_token] {
        if (!_backend) {
            return;
        }
        const QString token = preset_token.trimmed();
        if (token.isEmpty()) {
            _emit_status(QStringLiteral("Select a preset first."));
            return;
        }
        try {
            _backend->goto_preset(token);
        } catch (const std::exception& e) {
            _emit_status(what_of(e));
            return;
        }
        _emit_status(QStringLiteral("Recalled preset %1.").arg(token));
    });
}

void PtzWorker_::store_preset(const QString& name, const QString& preset_token, bool overwrite) {
    _run([this, name, preset_token, overwrite] {
        if (!_backend) {
            return;
        }
        const QString clean_name = name.trimmed();
        if (clean_name.isEmpty()) {
            _emit_status(QStringLiteral("Preset name is required."));
            return;
        }
        // The token counts only when overwriting. With overwrite set, " 3 " is passed on as "3"; a
        // blank token, or overwrite unset, passes nullopt.
        const QString token = overwrite ? preset_token.trimmed() : QString();
        QString stored;
        try {
            stored = _backend->set_preset(clean_name,
                                          token.isEmpty() ? std::nullopt : std::optional(token));
        } catch (const std::exception& e) {
            _emit_status(what_of(e));
            return;
        }
        _emit_status(QStringLiteral("Stored preset '%1' (%2).")
                         .arg(clean_name, stored.isEmpty() ? QStringLiteral("ok") : stored));
        // Reads the list back from the camera so the host sees the stored preset. Its own status
        // follows the "Stored preset" text.
        _load_presets();
    });
}

void PtzWorker_::_quit_thread() {
    // Goes through _run because quit ends every event loop of the thread: called at once, it would
    // also break the local loop of a camera call still waiting.
    _run([] { QThread::currentThread()->quit(); });
}

} // namespace spotwarden::video
