#include "client_app/session.h"

#include "client_app/emit_gate.h"
#include "core/logger.h"
#include "core/platform_socket.h"
#include "core/worker_thread.h"

#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace spotwarden::client_app {

namespace protocol = remote::protocol;
using core::JsonValue;

namespace {

logging::Logger& logger() {
    static logging::Logger& log = logging::get_logger("client_app.session");
    return log;
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds seconds_to_ms(double s) {
    if (!(s > 0)) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<long long>(std::min(s, 1e6) * 1000.0 + 0.5));
}

QString failure_text(const std::error_code& ec) {
    return ec == std::errc::timed_out ? QStringLiteral("timed out")
                                      : QString::fromStdString(ec.message());
}

/// Opens a TCP connection: the name is resolved (IPv4 and IPv6; a numeric
/// address gives itself), then each address is tried in the resolver's
/// order, each try limited to `timeout_s`. The failure is the resolver's
/// own description, or the last try's error.
std::shared_ptr<core::Socket> tcp_connect(const QString& host, int port, double timeout_s,
                                          const RemoteClientSession::Resolver& resolver,
                                          QString& why) {
    if (port < 0 || port > 65535) {
        why = QStringLiteral("port must be 0-65535.");
        return nullptr;
    }
    const std::string name = host.toStdString();
    const auto p = static_cast<std::uint16_t>(port);
    std::vector<core::SocketAddress> addresses;
    if (auto numeric = core::numeric_address(name, p)) {
        addresses.push_back(*numeric);
    } else {
        std::string error;
        try {
            addresses = resolver(name, p, error);
        } catch (const std::exception& e) {
            addresses.clear();
            error = e.what();
        }
        if (addresses.empty()) {
            why = error.empty() ? QStringLiteral("no address to connect to")
                                : QString::fromStdString(error);
            return nullptr;
        }
    }
    for (const core::SocketAddress& address : addresses) {
        try {
            auto sock =
                std::make_shared<core::Socket>(core::Socket::open(address.family(), SOCK_STREAM));
            const std::error_code ec = sock->connect(address, timeout_s);
            if (!ec) {
                sock->set_option(IPPROTO_TCP, TCP_NODELAY, 1);
                // Reads wait without a time-out; a stalled write fails.
                sock->set_send_timeout(RemoteClientSession::SEND_TIMEOUT_S);
                return sock;
            }
            why = failure_text(ec);
        } catch (const std::system_error& e) {
            why = failure_text(e.code());
        }
    }
    return nullptr;
}

/// A pending buffer this much larger than what it holds is given back.
constexpr qsizetype SQUEEZE_BYTES = 1 << 20;

/// The text of a value the server sent, bounded far beyond any real one.
QString server_text(const JsonValue& value) {
    return protocol::bounded_server_text(core::text_of(value));
}

} // namespace

/// One connection: its socket. Shared by the session and the connection's
/// reader thread; the descriptor is closed only when the last of them lets
/// go, so it is never closed while another thread may still use it.
struct RemoteClientSession::Link {
    Link(std::shared_ptr<core::Socket> socket, quint64 gen)
        : sock(std::move(socket)), generation(gen) {}
    const std::shared_ptr<core::Socket> sock;
    const quint64 generation; ///< the connection attempt that made it
    /// Set by the reader once it reported trackers beyond the cap.
    bool reported_cap = false;
};

/// The session's state, shared with its reader threads so that a reader that
/// outlives the session (or its connection) still has valid state to use.
struct RemoteClientSession::Core {
    mutable std::mutex lock;    ///< guards the members up to `gate`
    std::shared_ptr<Link> link; ///< the current connection
    core::WorkerThread reader_thread;
    bool reader_running = false;
    std::atomic<bool> disconnecting{false};
    bool authenticated = false;
    int server_protocol_version = 0;
    QString server_app_version;
    quint64 generation = 0; ///< connection attempts begun (see generation())
    /// What the receivers were last told by connected_changed and
    /// authenticated_changed (both emitted on the session's thread only).
    bool told_connected = false;
    bool told_authenticated = false;
    Resolver resolver;
    std::function<void(QByteArrayView)> line_hook;

    explicit Core(RemoteClientSession* owner) : gate(owner) {}

    /// Every signal goes out through the gate, which the destructor closes.
    EmitGate<RemoteClientSession> gate;

    bool is_current(const std::shared_ptr<Link>& l) const {
        std::lock_guard g(lock);
        return reader_running && link == l;
    }
    /// No connection attempt has begun since the one numbered `g`.
    bool is_latest(quint64 g) const {
        std::lock_guard l(lock);
        return generation == g;
    }
};

namespace {

/// Emits a signal of the connection made by attempt `g` through `fire`,
/// which takes the session and whether the signal was carried over. On the
/// session's own thread it goes out at once; from any other thread (the
/// reader's) it is carried over to the session's thread, in order, and goes
/// out there unless a newer connection attempt has begun meanwhile:
/// receivers get every signal on their own thread, and never a late one of
/// an earlier connection while a newer one is made.
template <typename Core, typename F>
void emit_for(const std::shared_ptr<Core>& core, quint64 g, F fire) {
    core->gate.emit_with([&](RemoteClientSession* s) {
        if (s->thread() == QThread::currentThread()) {
            fire(s, false);
            return;
        }
        // Dropped by Qt with the session should it be destroyed first.
        QMetaObject::invokeMethod(
            s,
            [core, g, s, fire = std::move(fire)] {
                if (core->is_latest(g)) {
                    fire(s, true);
                }
            },
            Qt::QueuedConnection);
    });
}

/// Emits connected_changed(`up`) and notes it as told. One carried over from
/// the reader is left out when it would repeat an end already told (see
/// connect_to_server).
template <typename Core>
void tell_connected(Core& core, RemoteClientSession* s, bool up, bool carried) {
    {
        std::lock_guard l(core.lock);
        if (carried && !up && !core.told_connected) {
            return;
        }
        core.told_connected = up;
    }
    Q_EMIT s->connected_changed(up);
}

/// Emits authenticated_changed(`in`) and notes it as told. One carried over
/// from the reader is left out when it would repeat an end already told, or
/// report the log-in of a connection whose end has been told.
template <typename Core>
void tell_authenticated(Core& core, RemoteClientSession* s, bool in, bool carried) {
    {
        std::lock_guard l(core.lock);
        if (carried && (in ? !core.told_connected : !core.told_authenticated)) {
            return;
        }
        core.told_authenticated = in;
    }
    Q_EMIT s->authenticated_changed(in);
}

} // namespace

RemoteClientSession::RemoteClientSession(QObject* parent)
    : QObject(parent), _core(std::make_shared<Core>(this)) {}

RemoteClientSession::~RemoteClientSession() {
    _core->gate.close();
    _teardown(_core, nullptr);
}

bool RemoteClientSession::is_connected() const {
    std::lock_guard lock(_core->lock);
    return _core->link != nullptr;
}

bool RemoteClientSession::is_authenticated() const {
    std::lock_guard lock(_core->lock);
    return _core->authenticated;
}

int RemoteClientSession::server_protocol_version() const {
    std::lock_guard lock(_core->lock);
    return _core->server_protocol_version;
}

QString RemoteClientSession::server_app_version() const {
    std::lock_guard lock(_core->lock);
    return _core->server_app_version;
}

bool RemoteClientSession::uses_ipv6() const {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(_core->lock);
        link = _core->link;
    }
    return link && link->sock->local_socket_address().family() == AF_INET6;
}

quint64 RemoteClientSession::generation() const {
    std::lock_guard lock(_core->lock);
    return _core->generation;
}

void RemoteClientSession::set_resolver(Resolver resolver) {
    std::lock_guard lock(_core->lock);
    _core->resolver = std::move(resolver);
}

void RemoteClientSession::set_line_hook(std::function<void(QByteArrayView)> hook) {
    std::lock_guard lock(_core->lock);
    _core->line_hook = std::move(hook);
}

bool RemoteClientSession::connect_to_server(const QString& host, int port, double timeout_s,
                                            const QString& password, const QString& operator_name) {
    const QString target = host.trimmed();
    if (target.isEmpty()) {
        Q_EMIT error(QStringLiteral("Server host is required."), QString());
        return false;
    }
    if (is_connected()) {
        return true;
    }
    // An ended connection whose end is still on its way from its reader is
    // announced first, here and in order: the new attempt drops what that
    // reader sent, and a receiver must not go on believing itself connected
    // or logged in, whatever becomes of the attempt.
    _announce_end(_core, this);
    if (is_connected()) {
        return true; // a receiver of that end has connected meanwhile
    }
    // A new attempt: whatever an earlier connection's reader still has on
    // its way to this thread is dropped from here on.
    quint64 g = 0;
    Resolver resolver;
    {
        std::lock_guard lock(_core->lock);
        g = ++_core->generation;
        resolver = _core->resolver ? _core->resolver : Resolver(core::resolve);
    }
    QString why;
    auto sock = tcp_connect(target, port, timeout_s, resolver, why);
    if (!sock) {
        Q_EMIT error(QStringLiteral("Connect failed: ") + why, QString());
        return false;
    }

    auto link = std::make_shared<Link>(std::move(sock), g);
    {
        std::lock_guard lock(_core->lock);
        _core->link = link;
        _core->reader_running = true;
        _core->authenticated = false;
        // The reader holds the shared state and its own connection, never the
        // session itself. Its first pass waits for this lock.
        _core->reader_thread.start([core = _core, link] { _reader_main(core, link); });
    }
    tell_connected(*_core, this, true, false);

    // A failed send reports itself and ends the connection; the next send
    // then finds none and is dropped. What the reader finds meanwhile (the
    // server's refusal, the end of the stream) reaches the receivers after
    // this call, as this connection's own.
    _send(_core, protocol::make_hello_message("client", password, operator_name));
    _send(_core, protocol::make_list_trackers_message());
    return true;
}

void RemoteClientSession::disconnect() {
    _teardown(_core, nullptr);
}

void RemoteClientSession::_announce_end(const std::shared_ptr<Core>& core,
                                        RemoteClientSession* session) {
    bool was_connected = false;
    bool was_authenticated = false;
    {
        std::lock_guard lock(core->lock);
        if (core->link) {
            return; // not ended
        }
        was_connected = core->told_connected;
        was_authenticated = core->told_authenticated;
    }
    if (was_authenticated) {
        tell_authenticated(*core, session, false, false);
    }
    if (was_connected) {
        tell_connected(*core, session, false, false);
    }
}

void RemoteClientSession::select_tracker(const QString& tracker_name) {
    _send(_core, protocol::make_select_tracker_message(tracker_name));
}

void RemoteClientSession::send_tracker_move(double nx, double ny) {
    _send(_core, protocol::make_tracker_move_message(nx, ny));
}

void RemoteClientSession::send_tracker_rise(int delta_dmx) {
    _send(_core, protocol::make_tracker_rise_message(delta_dmx));
}

void RemoteClientSession::set_video_subscribe(int udp_port, bool enabled, const QString& zone_id) {
    _send(_core, protocol::make_video_subscribe_message(udp_port, enabled, zone_id));
}

void RemoteClientSession::_teardown(const std::shared_ptr<Core>& core,
                                    const std::shared_ptr<Link>& only) {
    bool was_connected = false;
    bool was_authenticated = false;
    std::shared_ptr<Link> link;
    core::WorkerThread reader;
    quint64 g = 0;
    {
        std::lock_guard lock(core->lock);
        if (core->disconnecting) {
            return;
        }
        if (only && core->link != only) {
            return; // that connection has already ended; a later one is not ours
        }
        core->disconnecting = true;
        was_connected = core->link != nullptr || core->reader_running;
        was_authenticated = core->authenticated;
        link = std::move(core->link);
        reader = std::move(core->reader_thread);
        core->reader_running = false;
        core->authenticated = false;
        g = link ? link->generation : core->generation;
    }
    if (link) {
        // Wakes the reader. The descriptor closes with its last holder: at
        // once when the reader has ended, else when it lets go.
        link->sock->shutdown(SHUT_RDWR);
        link.reset();
    }
    // The reader itself, or one that outlives the wait, is left behind.
    reader.join_or_detach(seconds_to_ms(READER_WAIT_S));
    {
        std::lock_guard lock(core->lock);
        core->disconnecting = false;
    }
    if (was_authenticated) {
        emit_for(core, g, [core](RemoteClientSession* s, bool carried) {
            tell_authenticated(*core, s, false, carried);
        });
    }
    if (was_connected) {
        emit_for(core, g, [core](RemoteClientSession* s, bool carried) {
            tell_connected(*core, s, false, carried);
        });
    }
}

bool RemoteClientSession::_send(const std::shared_ptr<Core>& core, const JsonValue& message) {
    const QByteArray line = protocol::encode_line(message);
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(core->lock);
        link = core->link;
    }
    if (!link) {
        return true; // dropped without a trace: nothing is connected
    }
    // One write per message, bounded in time (the socket's send time-out):
    // a server that stops reading must not freeze the caller, the user
    // interface, for ever. A write that made progress may go on until the
    // message's own deadline.
    const auto deadline = Clock::now() + seconds_to_ms(SEND_TIMEOUT_S);
    const char* p = line.constData();
    std::size_t left = static_cast<std::size_t>(line.size());
    QString failure;
    bool shortened = false;
    while (left > 0) {
        const core::IoResult r = link->sock->send(p, left);
        p += r.bytes;
        left -= r.bytes;
        if (!r.ok()) {
            failure =
                r.timed_out() ? QStringLiteral("timed out") : QString::fromStdString(r.message());
            break;
        }
        if (left > 0) {
            const double rest = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (rest <= 0) {
                failure = QStringLiteral("timed out");
                break;
            }
            try {
                link->sock->set_send_timeout(rest);
                shortened = true;
            } catch (const std::system_error& e) {
                failure = failure_text(e.code());
                break;
            }
        }
    }
    if (shortened) {
        try {
            link->sock->set_send_timeout(SEND_TIMEOUT_S);
        } catch (const std::system_error&) {
            // the next write simply keeps the shorter limit
        }
    }
    if (failure.isEmpty()) {
        return true;
    }
    logger().log_with_trace(logging::Level::Debug, failure.toStdString(), "_send failed: %s",
                            failure);
    // A connection that the reader has torn down meanwhile (the server's
    // refusal, the end of the stream) fails the write by that teardown: it
    // is reported by the reader, not as a failed send.
    if (core->disconnecting || !core->is_current(link)) {
        return false;
    }
    const QString text = QStringLiteral("Send failed: ") + failure;
    emit_for(core, link->generation,
             [text](RemoteClientSession* s, bool) { Q_EMIT s->error(text, QString()); });
    _teardown(core, link);
    return false;
}

void RemoteClientSession::_read_failed(const std::shared_ptr<Core>& core,
                                       const std::shared_ptr<Link>& link, const QString& why) {
    logger().log_with_trace(logging::Level::Debug, why.toStdString(),
                            "_reader_loop readline raised: %s", why);
    // No error while a teardown is under way or once this connection has
    // been torn down: the failure is then the teardown's own doing.
    if (!core->disconnecting && core->is_current(link)) {
        const QString text = QStringLiteral("Read failed: ") + why;
        emit_for(core, link->generation,
                 [text](RemoteClientSession* s, bool) { Q_EMIT s->error(text, QString()); });
    }
    _teardown(core, link);
}

void RemoteClientSession::_reader_main(const std::shared_ptr<Core>& core,
                                       const std::shared_ptr<Link>& link) {
    // A failure that escapes the loop (a failed allocation, say) ends the
    // connection as a read failure does: the session never stays
    // "connected" without a reader.
    QString why;
    try {
        _reader_loop(core, link);
        return;
    } catch (const std::exception& e) {
        why = QString::fromUtf8(e.what());
    } catch (...) {
        why = QStringLiteral("unknown error");
    }
    try {
        logger().error("Unhandled error in session reader: %s", why);
        _read_failed(core, link, why);
    } catch (...) {
        // Nothing may leave the thread; the connection is ended as far as
        // that went.
    }
}

void RemoteClientSession::_reader_loop(const std::shared_ptr<Core>& core,
                                       const std::shared_ptr<Link>& link) {
    QByteArray pending;    // received bytes not yet handled
    qsizetype scanned = 0; // bytes of `pending` known to hold no line feed
    bool at_end = false;
    char buf[65536];
    std::function<void(QByteArrayView)> line_hook;
    {
        std::lock_guard lock(core->lock);
        line_hook = core->line_hook;
    }
    auto handle_line = [&](QByteArrayView line) {
        if (line_hook) {
            line_hook(line);
        }
        const auto msg = protocol::decode_line(line);
        if (!msg || !msg->is_object()) {
            return;
        }
        try {
            _handle_message(core, link, *msg);
        } catch (const std::exception& e) {
            // A server can repeat a bad message at will: limited, and cut.
            logger().log_limited_with_trace(logging::Level::Error, "message raised", e.what(),
                                            "_handle_message raised: %s", e.what());
        }
    };
    for (;;) {
        // Goes on only while this connection is the session's current one: a
        // reader never reads, or acts on, a later connection.
        if (!core->is_current(link)) {
            return;
        }
        const qsizetype newline = pending.indexOf('\n', scanned);
        if (newline >= 0) {
            if (static_cast<std::size_t>(newline) > MAX_LINE_BYTES) {
                _read_failed(core, link,
                             QStringLiteral("line longer than %1 bytes").arg(MAX_LINE_BYTES));
                return;
            }
            const QByteArray line = pending.left(newline + 1);
            pending.remove(0, newline + 1);
            if (pending.capacity() > SQUEEZE_BYTES && pending.size() < pending.capacity() / 4) {
                pending.squeeze(); // a long line does not keep its room for the connection's life
            }
            scanned = 0;
            handle_line(line);
            continue;
        }
        scanned = pending.size();
        if (static_cast<std::size_t>(pending.size()) > MAX_LINE_BYTES) {
            _read_failed(core, link,
                         QStringLiteral("line longer than %1 bytes").arg(MAX_LINE_BYTES));
            return;
        }
        if (at_end) {
            logger().debug("_reader_loop: EOF from server (readline returned empty)");
            _teardown(core, link);
            return;
        }
        const core::IoResult r = link->sock->receive(buf, sizeof buf);
        if (!r.ok()) {
            if (r.timed_out()) {
                continue;
            }
            _read_failed(core, link, QString::fromStdString(r.message()));
            return;
        }
        if (r.bytes == 0) {
            // A last line without a line feed is still handled.
            at_end = true;
            if (!pending.isEmpty()) {
                const QByteArray line = std::exchange(pending, QByteArray());
                scanned = 0;
                handle_line(line);
            }
            continue;
        }
        pending.append(buf, qsizetype(r.bytes));
    }
}

namespace {

/// The value of `key` in `msg`, null when absent.
JsonValue field(const JsonValue& msg, const char* key) {
    auto it = msg.find(key);
    return it == msg.end() ? JsonValue() : *it;
}

} // namespace

void RemoteClientSession::_handle_message(const std::shared_ptr<Core>& core,
                                          const std::shared_ptr<Link>& link, const JsonValue& msg) {
    using Handler =
        void (*)(const std::shared_ptr<Core>&, const std::shared_ptr<Link>&, const JsonValue&);
    static const std::pair<const char*, Handler> handlers[] = {
        {protocol::MessageType::HELLO, &RemoteClientSession::_handle_hello},
        {protocol::MessageType::TRACKER_LIST, &RemoteClientSession::_handle_tracker_list},
        {protocol::MessageType::SERVER_STATE, &RemoteClientSession::_handle_server_state},
        {protocol::MessageType::ACK, &RemoteClientSession::_handle_ack},
        {protocol::MessageType::ERROR, &RemoteClientSession::_handle_error},
    };
    const QString kind = core::text_of(field(msg, "type")).trimmed().toLower();
    for (const auto& [type, handle] : handlers) {
        if (kind == QLatin1String(type)) {
            handle(core, link, msg);
            return;
        }
    }
    // Any other type is ignored.
}

namespace {

/// Logs once per connection that a list went beyond the trackers kept.
void report_cap(bool& reported, std::size_t left_out) {
    if (left_out > 0 && !reported) {
        reported = true;
        logger().warning("Server lists %d more trackers than the %d kept; they are left out",
                         left_out, protocol::MAX_STATE_TRACKERS);
    }
}

} // namespace

void RemoteClientSession::_handle_hello(const std::shared_ptr<Core>& core,
                                        const std::shared_ptr<Link>& link, const JsonValue& msg) {
    const JsonValue raw_version = field(msg, "protocol_version");
    int version = 0;
    if (core::truth_value(raw_version)) {
        const auto v = core::to_int(raw_version);
        if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
            throw std::invalid_argument(
                "invalid protocol_version " +
                core::log_text(core::printable_form(raw_version)).toStdString());
        }
        version = static_cast<int>(*v);
    }
    const QString app_version = server_text(field(msg, "app_version"));
    {
        std::lock_guard lock(core->lock);
        core->server_protocol_version = version;
        core->server_app_version = app_version;
    }
    logger().log_limited(logging::Level::Info, "server hello",
                         "Server HELLO received, protocol_version=%d app_version=%s", version,
                         app_version.isEmpty() ? QStringLiteral("?") : core::log_text(app_version));
    if (app_version.isEmpty() ||
        protocol::app_versions_compatible(app_version, protocol::APP_VERSION)) {
        return;
    }
    const QString text = protocol::version_mismatch_message(protocol::APP_VERSION, app_version);
    emit_for(core, link->generation, [text](RemoteClientSession* s, bool) {
        Q_EMIT s->error(text, QString::fromLatin1(protocol::ErrorCode::VERSION_MISMATCH));
    });
    _teardown(core, link);
}

void RemoteClientSession::_handle_tracker_list(const std::shared_ptr<Core>& core,
                                               const std::shared_ptr<Link>& link,
                                               const JsonValue& msg) {
    QStringList names;
    std::size_t left_out = 0;
    const auto trackers = msg.find("trackers");
    if (trackers != msg.end() && trackers->is_array()) {
        for (const JsonValue& entry : *trackers) {
            const QString name = protocol::tracker_entry_name(entry);
            if (name.isEmpty()) {
                continue;
            }
            if (static_cast<std::size_t>(names.size()) < protocol::MAX_STATE_TRACKERS) {
                names << name;
            } else {
                ++left_out;
            }
        }
    }
    report_cap(link->reported_cap, left_out);
    emit_for(core, link->generation,
             [names](RemoteClientSession* s, bool) { Q_EMIT s->trackers_received(names); });
}

void RemoteClientSession::_handle_server_state(const std::shared_ptr<Core>& core,
                                               const std::shared_ptr<Link>& link,
                                               const JsonValue& msg) {
    // Only a bounded part of the message is handed on: what the canvas reads
    // of it stays cheap to convert, to queue and to merge.
    std::size_t left_out = 0;
    const QVariantMap state =
        core::variant_from_json(protocol::bounded_server_state(msg, &left_out)).toMap();
    report_cap(link->reported_cap, left_out);
    emit_for(core, link->generation,
             [state](RemoteClientSession* s, bool) { Q_EMIT s->server_state_received(state); });
}

void RemoteClientSession::_handle_ack(const std::shared_ptr<Core>& core,
                                      const std::shared_ptr<Link>& link, const JsonValue& msg) {
    if (core::text_of(field(msg, "message")).trimmed().toLower() !=
        QLatin1String(protocol::MessageType::HELLO)) {
        return; // any other ack is ignored
    }
    {
        std::lock_guard lock(core->lock);
        if (core->link != link || core->authenticated) {
            return;
        }
        core->authenticated = true;
    }
    emit_for(core, link->generation, [core](RemoteClientSession* s, bool carried) {
        tell_authenticated(*core, s, true, carried);
    });
}

void RemoteClientSession::_handle_error(const std::shared_ptr<Core>& core,
                                        const std::shared_ptr<Link>& link, const JsonValue& msg) {
    const QString message = msg.contains("message") ? server_text(field(msg, "message"))
                                                    : QStringLiteral("Remote host error");
    const QString code = server_text(field(msg, "code"));
    emit_for(core, link->generation,
             [message, code](RemoteClientSession* s, bool) { Q_EMIT s->error(message, code); });
}

} // namespace spotwarden::client_app
