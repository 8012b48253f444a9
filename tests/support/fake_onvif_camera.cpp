// The simulated camera's facade: settings, scripts and records, shared with
// its server (fake_onvif_server.h) on the server's own thread.

#include "fake_onvif_camera.h"

#include "fake_onvif_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

namespace spotwarden::testing {

// =====================================================================
// Script factories and record helpers
// =====================================================================

FakeOnvifCamera::Script FakeOnvifCamera::Script::slow(int delay_ms) {
    // Sets just the delay and leaves the kind at its default.
    Script s;
    s.delay_ms = delay_ms;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::never() {
    Script s;
    s.kind = Kind::Never;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::fault(const QString& reason, const QString& code,
                                                       const QString& subcode) {
    Script s;
    s.kind = Kind::Fault;
    s.reason = reason;
    s.code = code;
    s.subcode = subcode;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::http_status(int status) {
    Script s;
    s.kind = Kind::HttpStatus;
    s.status = status;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::malformed() {
    Script s;
    s.kind = Kind::Malformed;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::oversized(qint64 bytes) {
    Script s;
    s.kind = Kind::Oversized;
    s.size = bytes;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::chunked(qint64 bytes) {
    Script s;
    s.kind = Kind::Chunked;
    s.size = bytes;
    return s;
}

// Builds on chunked() with -1 in place of a real size; the given size line is what sets this
// script apart.
FakeOnvifCamera::Script FakeOnvifCamera::Script::huge_chunk(const QByteArray& size_line) {
    Script s = chunked(-1);
    s.chunk_size_line = size_line;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::reset() {
    Script s;
    s.kind = Kind::Reset;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::empty(int status) {
    Script s;
    s.kind = Kind::Empty;
    s.status = status;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::close_unanswered() {
    Script s;
    s.kind = Kind::CloseUnanswered;
    return s;
}

FakeOnvifCamera::Script FakeOnvifCamera::Script::entity_bomb() {
    Script s;
    s.kind = Kind::EntityBomb;
    return s;
}

// The first entry wins when a key occurs twice. An absent key and an empty value both give an
// empty string; has() tells them apart.
QString FakeOnvifCamera::Request::value(const QString& key) const {
    for (const auto& v : values) {
        if (v.first == key) {
            return v.second;
        }
    }
    return {};
}

bool FakeOnvifCamera::Request::has(const QString& key) const {
    for (const auto& v : values) {
        if (v.first == key) {
            return true;
        }
    }
    return false;
}

QString FakeOnvifCamera::Request::namespace_of(const QString& path) const {
    for (const auto& [p, ns] : namespaces) {
        if (p == path) {
            return ns;
        }
    }
    return {};
}

// Keeps the order of the request's values and repeats a key that occurs more than once.
QStringList FakeOnvifCamera::Request::keys() const {
    QStringList out;
    for (const auto& v : values) {
        out.append(v.first);
    }
    return out;
}

// Gives one line for logs and test failures, such as `GotoPreset ProfileToken=p1 PresetToken=3
// [auth accepted]`. A request without an operation starts with `(no SOAP)`.
QString FakeOnvifCamera::describe(const Request& request) {
    QString out = request.operation.isEmpty() ? QStringLiteral("(no SOAP)") : request.operation;
    for (const auto& v : request.values) {
        out += QLatin1Char(' ') + v.first + QLatin1Char('=') + v.second;
    }
    out += QStringLiteral(" [auth ") + QLatin1String(auth_name(request.auth)) + QLatin1Char(']');
    return out;
}

const char* FakeOnvifCamera::auth_name(Auth auth) {
    // There is no default branch, so a compiler can warn when an enumerator is added without a
    // name here; the `?` below is for values outside the enumeration.
    switch (auth) {
    case Auth::NotRequired:
        return "not required";
    case Auth::Accepted:
        return "accepted";
    case Auth::Missing:
        return "missing";
    case Auth::Malformed:
        return "malformed";
    case Auth::PlainText:
        return "plain text";
    case Auth::WrongUser:
        return "wrong user";
    case Auth::WrongDigest:
        return "wrong digest";
    case Auth::Stale:
        return "stale";
    case Auth::Replayed:
        return "replayed";
    case Auth::HttpRejected:
        return "HTTP rejected";
    }
    return "?";
}

// =====================================================================
// The facade
// =====================================================================

namespace {
/// The thread that runs one camera's server.
class CameraThread : public QThread {
public:
    using QThread::QThread;
};

QThread* server_thread(QObject* server) {
    return server->thread();
}

template <typename F>
void run_on(QObject* server, F&& f) {
    if (QThread::currentThread() == server->thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(server, std::forward<F>(f), Qt::BlockingQueuedConnection);
    }
}
} // namespace

FakeOnvifCamera::FakeOnvifCamera(QObject* parent) : FakeOnvifCamera(Loopback::V4, parent) {}

// Brings the server up in a fixed order: address family, move to the new thread, thread start,
// request callback, then start(). The last step blocks, so start() has returned before the
// constructor does.
FakeOnvifCamera::FakeOnvifCamera(Loopback loopback, QObject* parent)
    : QObject(parent), _server(std::make_unique<FakeOnvifCameraServer>()) {
    // Needs no lock, as the server's thread does not exist yet.
    _server->ipv6 = loopback == Loopback::V6;
    auto* thread = new CameraThread;
    thread->setObjectName(QStringLiteral("fake ONVIF camera"));
    _server->moveToThread(thread);
    thread->start();
    // The callback outlives this call and may run while the facade is going away, so it holds a
    // guarded pointer instead of `this`.
    QPointer<FakeOnvifCamera> self(this);
    {
        QMutexLocker lock(&_server->mutex);
        // Installed before start(), so that the first request already finds it. It posts to the
        // facade's thread instead of emitting directly; request_received therefore arrives there,
        // and not before that thread's event loop runs. The inner check covers the time the call
        // spends in the queue.
        _server->on_request = [self](const QString& operation) {
            if (self) {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, operation] {
                        if (self) {
                            Q_EMIT self->request_received(operation);
                        }
                    },
                    Qt::QueuedConnection);
            }
        };
    }
    run_on(_server.get(), [this] { _server->start(); });
}

// Takes things down in the reverse direction: callback, server, thread. The server object itself
// is freed last, when the `_server` member is destroyed after this body.
FakeOnvifCamera::~FakeOnvifCamera() {
    {
        QMutexLocker lock(&_server->mutex);
        // Cleared first, so that requests handled during the shutdown no longer notify a
        // half-destroyed facade.
        _server->on_request = nullptr;
    }
    // Must be read now: once the server has been moved to no thread, its thread() is null and the
    // pointer would be lost.
    QThread* thread = server_thread(_server.get());
    run_on(_server.get(), [this] {
        _server->shutdown();
        // Qt lets an object be moved away only from the thread it lives in, so this runs there.
        // With no thread left, the server can then be deleted from the destructor's thread.
        _server->moveToThread(nullptr);
    });
    thread->quit();
    // The thread must have finished before the delete, as Qt aborts the program when a running
    // QThread is destroyed.
    thread->wait();
    delete thread;
}

quint16 FakeOnvifCamera::port() const {
    QMutexLocker lock(&_server->mutex);
    return _server->port;
}

QString FakeOnvifCamera::url(const QString& path) const {
    bool v6 = false;
    {
        // The inner scope gives the mutex back before port() locks it again; a non-recursive mutex
        // held across that call would deadlock.
        QMutexLocker lock(&_server->mutex);
        v6 = _server->ipv6;
    }
    return QStringLiteral("http://%1:%2%3")
        .arg(v6 ? QStringLiteral("[::1]") : QStringLiteral("127.0.0.1"))
        .arg(port())
        .arg(path);
}

void FakeOnvifCamera::script(const QString& operation, const Script& script) {
    QMutexLocker lock(&_server->mutex);
    _server->scripts.insert(operation, script);
}

// These scripts are kept in a table of their own, so one operation can have an entry here and
// another from script().
void FakeOnvifCamera::script_before_auth(const QString& operation, const Script& script) {
    QMutexLocker lock(&_server->mutex);
    _server->scripts_before_auth.insert(operation, script);
}

// An empty operation clears both tables; a name removes that operation's entry from both.
void FakeOnvifCamera::clear_script(const QString& operation) {
    QMutexLocker lock(&_server->mutex);
    if (operation.isEmpty()) {
        _server->scripts.clear();
        _server->scripts_before_auth.clear();
    } else {
        _server->scripts.remove(operation);
        _server->scripts_before_auth.remove(operation);
    }
}

// Both values change under one lock, so a reader that holds the mutex does not see a new name with
// an old password.
void FakeOnvifCamera::set_credentials(const QString& username, const QString& password) {
    QMutexLocker lock(&_server->mutex);
    _server->username = username;
    _server->password = password;
}

void FakeOnvifCamera::set_require_auth(bool required) {
    QMutexLocker lock(&_server->mutex);
    _server->require_auth = required;
}

void FakeOnvifCamera::set_unauthenticated_operations(const QStringList& operations) {
    QMutexLocker lock(&_server->mutex);
    _server->unauthenticated = operations;
}

void FakeOnvifCamera::set_auth_failure_status(int status) {
    QMutexLocker lock(&_server->mutex);
    _server->auth_failure_status = status;
}

// A positive value puts the camera's clock ahead of the computer's. With an offset of 60 and a
// created window of 30, a token stamped with the computer's own time is judged Stale.
void FakeOnvifCamera::set_clock_offset(qint64 seconds) {
    QMutexLocker lock(&_server->mutex);
    _server->clock_offset = seconds;
}

qint64 FakeOnvifCamera::clock_offset() const {
    QMutexLocker lock(&_server->mutex);
    return _server->clock_offset;
}

void FakeOnvifCamera::set_created_window_seconds(int seconds) {
    QMutexLocker lock(&_server->mutex);
    _server->created_window = seconds;
}

void FakeOnvifCamera::set_reject_replayed_nonces(bool reject) {
    QMutexLocker lock(&_server->mutex);
    _server->reject_replayed = reject;
}

void FakeOnvifCamera::set_http_digest(bool on) {
    QMutexLocker lock(&_server->mutex);
    _server->http_digest = on;
}

void FakeOnvifCamera::set_profiles(const QList<Profile>& profiles) {
    QMutexLocker lock(&_server->mutex);
    _server->profiles = profiles;
}

QList<FakeOnvifCamera::Profile> FakeOnvifCamera::profiles() const {
    QMutexLocker lock(&_server->mutex);
    return _server->profiles;
}

// Touches this one profile's presets and leaves those of other profiles alone.
void FakeOnvifCamera::set_presets(const QString& profile_token, const QList<Preset>& presets) {
    QMutexLocker lock(&_server->mutex);
    _server->presets.insert(profile_token, presets);
}

// A profile without an entry gives an empty list, the same as one whose presets were set to none.
QList<FakeOnvifCamera::Preset> FakeOnvifCamera::presets(const QString& profile_token) const {
    QMutexLocker lock(&_server->mutex);
    return _server->presets.value(profile_token);
}

void FakeOnvifCamera::set_set_preset_answer(SetPresetAnswer answer, const QString& text) {
    QMutexLocker lock(&_server->mutex);
    _server->set_preset_answer = answer;
    _server->set_preset_text = text;
}

void FakeOnvifCamera::set_advertise_ptz(bool advertise) {
    QMutexLocker lock(&_server->mutex);
    _server->advertise_ptz = advertise;
}

void FakeOnvifCamera::set_service_host(const QString& host) {
    QMutexLocker lock(&_server->mutex);
    _server->service_host = host;
}

quint16 FakeOnvifCamera::open_service_port() {
    // Opened on the server's own thread and before the lock below, so that thread is not kept
    // waiting for a mutex held here. The call blocks, so the port is read after the opening has
    // been tried.
    run_on(_server.get(), [this] { _server->start_service_port(); });
    QMutexLocker lock(&_server->mutex);
    return _server->service_port;
}

void FakeOnvifCamera::set_reported_service_port(quint16 port) {
    QMutexLocker lock(&_server->mutex);
    _server->reported_service_port = port;
}

void FakeOnvifCamera::set_reported_service_base(const QString& base) {
    QMutexLocker lock(&_server->mutex);
    _server->reported_service_base = base;
}

void FakeOnvifCamera::set_close_late_requests_ms(int ms) {
    QMutexLocker lock(&_server->mutex);
    _server->close_late_ms = ms;
}

int FakeOnvifCamera::late_request_close_count() const {
    QMutexLocker lock(&_server->mutex);
    return _server->late_closes;
}

void FakeOnvifCamera::set_idle_close_ms(int ms) {
    QMutexLocker lock(&_server->mutex);
    _server->idle_close_ms = ms;
}

// Asks the server to close its idle connections and waits until the closes have been counted. With
// 2 counted before and 3 now closing, it waits for 5. The result is how many were asked to close,
// even when the timeout ran out first; compare idle_close_count() to know whether they all did. A
// timeout of -1 waits without limit.
int FakeOnvifCamera::close_idle_connections(int timeout_ms) {
    // Read before the closing starts; read afterwards, it could already include some of these
    // closes and the loop would wait for too many.
    const int before = idle_close_count();
    int closing = 0;
    run_on(_server.get(), [this, &closing] { closing = _server->close_all_idle(); });
    const QDeadlineTimer deadline(timeout_ms);
    while (idle_close_count() < before + closing && !deadline.hasExpired()) {
        // Sleeps without processing events, so queued signals for this thread stay pending until
        // the call returns.
        QThread::msleep(1);
    }
    return closing;
}

int FakeOnvifCamera::idle_close_count() const {
    QMutexLocker lock(&_server->mutex);
    return _server->idle_closes;
}

void FakeOnvifCamera::set_fold_headers(bool fold) {
    QMutexLocker lock(&_server->mutex);
    _server->fold_headers = fold;
}

bool FakeOnvifCamera::moving() const {
    QMutexLocker lock(&_server->mutex);
    return _server->moving;
}

QString FakeOnvifCamera::last_goto_preset() const {
    QMutexLocker lock(&_server->mutex);
    return _server->last_goto;
}

// Returns a copy made under the lock, so the caller can go through it while the server records
// more requests.
QList<FakeOnvifCamera::Request> FakeOnvifCamera::requests() const {
    QMutexLocker lock(&_server->mutex);
    return _server->requests;
}

QList<FakeOnvifCamera::Request> FakeOnvifCamera::requests(const QString& operation) const {
    QMutexLocker lock(&_server->mutex);
    QList<Request> out;
    for (const auto& r : _server->requests) {
        if (r.operation == operation) {
            out.append(r);
        }
    }
    return out;
}

// One entry per recorded request, in order and with repeats, so an index here matches requests()
// as long as nothing was recorded or cleared in between. A request without SOAP gives an empty
// string.
QStringList FakeOnvifCamera::operations() const {
    QMutexLocker lock(&_server->mutex);
    QStringList out;
    for (const auto& r : _server->requests) {
        out.append(r.operation);
    }
    return out;
}

int FakeOnvifCamera::request_count() const {
    QMutexLocker lock(&_server->mutex);
    return static_cast<int>(_server->requests.size());
}

// Also restarts the count that wait_for_requests() compares with.
void FakeOnvifCamera::clear_requests() {
    QMutexLocker lock(&_server->mutex);
    _server->requests.clear();
}

int FakeOnvifCamera::connection_count() const {
    QMutexLocker lock(&_server->mutex);
    return _server->connection_count;
}

int FakeOnvifCamera::open_connection_count() const {
    QMutexLocker lock(&_server->mutex);
    return _server->open_connections;
}

void FakeOnvifCamera::close_held_connections() {
    // Runs on the server's thread, which the connections belong to, and returns after close_busy()
    // has.
    run_on(_server.get(), [this] { _server->close_busy(); });
}

// `count` is the total since the last clear_requests(), not a number of further requests: with 3
// recorded, waiting for 2 returns at once. To wait for one more, pass the present count plus one.
// The count is checked before the deadline, so a timeout of 0 still succeeds when enough have
// arrived.
bool FakeOnvifCamera::wait_for_requests(int count, int timeout_ms) const {
    QDeadlineTimer deadline(timeout_ms);
    while (request_count() < count) {
        if (deadline.hasExpired()) {
            return false;
        }
        // Keeps this thread's event loop turning, so that a client living on it can send its
        // requests and queued request_received signals are delivered. Slots may therefore run
        // inside this wait.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

} // namespace spotwarden::testing
