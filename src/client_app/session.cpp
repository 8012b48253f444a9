#include "client_app/session.h"

#include "client_app/emit_gate.h"
#include "core/logger.h"
#include "core/platform_socket.h"
#include "core/worker_thread.h"

#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

/// Name resolutions still running in the background (see
/// MAX_PENDING_RESOLUTIONS).
std::atomic<int> pending_resolutions{0};

/// The addresses of `host`, resolved on a thread of its own so that a slow
/// resolver costs the caller at most `budget_s`; a resolution still running
/// then is left to finish by itself (it holds only its own state).
std::vector<core::SocketAddress> resolve_within(const RemoteClientSession::Resolver& resolver,
                                                const std::string& host, std::uint16_t port,
                                                double budget_s, QString& why) {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::vector<core::SocketAddress> addresses;
        std::string error;
    };
    if (pending_resolutions.fetch_add(1) >= RemoteClientSession::MAX_PENDING_RESOLUTIONS) {
        pending_resolutions.fetch_sub(1);
        why = QStringLiteral("name resolution is still busy with earlier attempts");
        return {};
    }
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, resolver, host, port] {
            std::vector<core::SocketAddress> addresses;
            std::string error;
            try {
                addresses = resolver(host, port, error);
            } catch (const std::exception& e) {
                addresses.clear();
                error = e.what();
            } catch (...) {
                addresses.clear();
                error = "name resolution failed";
            }
            {
                std::lock_guard lock(pending->mutex);
                pending->addresses = std::move(addresses);
                pending->error = std::move(error);
                pending->done = true;
            }
            pending->done_cv.notify_all();
            pending_resolutions.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        pending_resolutions.fetch_sub(1);
        why = failure_text(e.code());
        return {};
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->done_cv.wait_for(lock, seconds_to_ms(budget_s), [&] { return pending->done; })) {
        why = QStringLiteral("name resolution timed out");
        return {};
    }
    if (pending->addresses.empty()) {
        why = pending->error.empty() ? QStringLiteral("no address to connect to")
                                     : QString::fromStdString(pending->error);
    }
    return std::move(pending->addresses);
}

/// Opens a TCP connection within `timeout_s` in all: the name is resolved
/// (IPv4 and IPv6) and each address is tried in the resolver's order with
/// what is left of the time. The failure is the last attempt's error, or the
/// time-out when the time ran out first.
std::shared_ptr<core::Socket> tcp_connect(const QString& host, int port, double timeout_s,
                                          const RemoteClientSession::Resolver& resolver,
                                          QString& why) {
    if (port < 0 || port > 65535) {
        why = QStringLiteral("port must be 0-65535.");
        return nullptr;
    }
    const auto deadline = Clock::now() + seconds_to_ms(timeout_s);
    auto remaining_s = [&] {
        return std::chrono::duration<double>(deadline - Clock::now()).count();
    };
    const std::string name = host.toStdString();
    const auto p = static_cast<std::uint16_t>(port);
    std::vector<core::SocketAddress> addresses;
    if (auto numeric = core::numeric_address(name, p)) {
        addresses.push_back(*numeric);
    } else {
        addresses = resolve_within(resolver, name, p, remaining_s(), why);
        if (addresses.empty()) {
            return nullptr;
        }
    }
    for (const core::SocketAddress& address : addresses) {
        const double left = remaining_s();
        if (left <= 0) {
            why = QStringLiteral("timed out");
            break;
        }
        try {
            auto sock =
                std::make_shared<core::Socket>(core::Socket::open(address.family(), SOCK_STREAM));
            const std::error_code ec = sock->connect(address, left);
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

/// The text of a value the server sent, kept no longer than any use of it
/// needs (what the window shows is shorter still).
QString server_text(const JsonValue& value) {
    return core::display_text(core::text_of(value),
                              static_cast<qsizetype>(protocol::MAX_STATE_TEXT_BYTES));
}

} // namespace

/// One connection: its socket and the reader's line buffer. Shared by the
/// session and the connection's reader thread; the descriptor is closed only
/// when the last of them lets go, so it is never closed while another thread
/// may still use it.
struct RemoteClientSession::Link {
    Link(std::shared_ptr<core::Socket> socket, quint64 gen, double login_timeout)
        : sock(std::move(socket)), generation(gen), login_timeout_s(login_timeout) {}
    const std::shared_ptr<core::Socket> sock;
    const quint64 generation; ///< carried by every signal of this connection
    const double login_timeout_s;
    /// Set by the reader once it reported trackers beyond the cap.
    bool reported_cap = false;
};

/// The session's state, shared with its reader threads so that a reader that
/// outlives the session (or its connection) still has valid state to use.
struct RemoteClientSession::Core {
    mutable std::mutex lock;    ///< guards the members up to `gate`
    std::shared_ptr<Link> link; ///< the current connection (socket and stream)
    core::WorkerThread reader_thread;
    bool reader_running = false;
    std::atomic<bool> disconnecting{false};
    bool authenticated = false;
    int server_protocol_version = 0;
    QString server_app_version;
    quint64 generation = 0; ///< of the latest connect attempt (see generation())
    Resolver resolver;
    double login_timeout_s = LOGIN_TIMEOUT_S;
    std::function<void(QByteArrayView)> line_hook;

    explicit Core(RemoteClientSession* owner) : gate(owner) {}

    /// Ends generation `g` when it is still the latest: queued signals of it
    /// are then dropped by their receivers.
    void end_generation(quint64 g) {
        std::lock_guard l(lock);
        if (generation == g) {
            ++generation;
        }
    }
    /// The calling thread is the session's own: signals emitted here reach
    /// the session's receivers at once, not queued.
    bool on_home_thread() {
        bool home = false;
        gate.emit_with(
            [&home](RemoteClientSession* s) { home = s->thread() == QThread::currentThread(); });
        return home;
    }

    /// Every signal goes out through the gate, which the destructor closes.
    EmitGate<RemoteClientSession> gate;
    template <typename F>
    void emit_signal(F&& f) {
        gate.emit_with(std::forward<F>(f));
    }
    bool is_current(const std::shared_ptr<Link>& l) const {
        std::lock_guard g(lock);
        return reader_running && link == l;
    }
};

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

void RemoteClientSession::set_login_timeout(double seconds) {
    std::lock_guard lock(_core->lock);
    _core->login_timeout_s = seconds;
}

void RemoteClientSession::set_line_hook(std::function<void(QByteArrayView)> hook) {
    std::lock_guard lock(_core->lock);
    _core->line_hook = std::move(hook);
}

bool RemoteClientSession::connect_to_server(const QString& host, int port, double timeout_s,
                                            const QString& password, const QString& operator_name) {
    const QString target = host.trimmed();
    if (target.isEmpty()) {
        // No attempt: reported under the current generation.
        Q_EMIT error(QStringLiteral("Server host is required."), QString(), generation());
        return false;
    }
    if (is_connected()) {
        return true;
    }
    quint64 g = 0;
    Resolver resolver;
    double login_timeout_s = LOGIN_TIMEOUT_S;
    {
        std::lock_guard lock(_core->lock);
        g = ++_core->generation;
        resolver = _core->resolver ? _core->resolver : Resolver(core::resolve);
        login_timeout_s = _core->login_timeout_s;
    }
    QString why;
    auto sock = tcp_connect(target, port, timeout_s, resolver, why);
    if (!sock) {
        Q_EMIT error(QStringLiteral("Connect failed: ") + why, QString(), g);
        _core->end_generation(g);
        return false;
    }

    auto link = std::make_shared<Link>(std::move(sock), g, login_timeout_s);
    {
        std::lock_guard lock(_core->lock);
        _core->link = link;
        _core->reader_running = true;
        _core->authenticated = false;
        // The reader holds the shared state and its own connection, never the
        // session itself. Its first pass waits for this lock.
        _core->reader_thread.start([core = _core, link] { _reader_main(core, link); });
    }
    Q_EMIT connected_changed(true, g);

    const bool sent =
        _send(_core, protocol::make_hello_message("client", password, operator_name)) &&
        _send(_core, protocol::make_list_trackers_message());

    bool up = false;
    {
        std::lock_guard lock(_core->lock);
        up = _core->link == link;
    }
    if (up) {
        return true;
    }
    // The connection ended during the call (a failed send has reported its
    // reason already; an end the reader found has not): a false result is
    // always explained before the call returns, and what the reader queued
    // for this connection is dropped by the receivers.
    if (sent) {
        Q_EMIT error(QStringLiteral("Connect failed: the connection ended during the log-in"),
                     QString(), g);
    }
    _core->end_generation(g);
    return false;
}

void RemoteClientSession::disconnect() {
    _teardown(_core, nullptr);
    // A disconnect asked for on the session's own thread ends the current
    // generation whether or not a connection was still up: the end of one
    // that the reader found and queued is then dropped as well, since the
    // caller has moved on.
    if (_core->on_home_thread()) {
        quint64 g = 0;
        {
            std::lock_guard lock(_core->lock);
            g = _core->generation;
        }
        _core->end_generation(g);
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
        core->emit_signal(
            [g](RemoteClientSession* s) { Q_EMIT s->authenticated_changed(false, g); });
    }
    if (was_connected) {
        core->emit_signal([g](RemoteClientSession* s) { Q_EMIT s->connected_changed(false, g); });
        // Ended here, on the session's own thread: its receivers have seen
        // the end, and whatever the reader still queued is dropped. An end
        // on the reader's thread is queued itself, after all the rest.
        if (core->on_home_thread()) {
            core->end_generation(g);
        }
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
    const quint64 g = link->generation;
    core->emit_signal([&](RemoteClientSession* s) {
        Q_EMIT s->error(QStringLiteral("Send failed: ") + failure, QString(), g);
    });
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
        const quint64 g = link->generation;
        core->emit_signal([&](RemoteClientSession* s) {
            Q_EMIT s->error(QStringLiteral("Read failed: ") + why, QString(), g);
        });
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
    // The log-in must be acknowledged within this time.
    const auto login_deadline = Clock::now() + seconds_to_ms(link->login_timeout_s);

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
    auto logged_in = [&] {
        std::lock_guard lock(core->lock);
        return core->authenticated;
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
        if (!logged_in()) {
            // Until the log-in is acknowledged, a read waits only until the
            // log-in deadline.
            const double left =
                std::chrono::duration<double>(login_deadline - Clock::now()).count();
            if (left <= 0 || link->sock->wait_readable(left) == 0) {
                if (!logged_in()) {
                    const QString text =
                        QStringLiteral("Log-in timed out: the server did not answer within %1 s.")
                            .arg(link->login_timeout_s);
                    logger().warning("%s", text);
                    if (!core->disconnecting && core->is_current(link)) {
                        core->emit_signal([&](RemoteClientSession* s) {
                            Q_EMIT s->error(text, QString(), link->generation);
                        });
                    }
                    _teardown(core, link);
                    return;
                }
                continue;
            }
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

void RemoteClientSession::_handle_message(const std::shared_ptr<Core>& core,
                                          const std::shared_ptr<Link>& link, const JsonValue& msg) {
    auto field = [&msg](const char* key) -> JsonValue {
        auto it = msg.find(key);
        return it == msg.end() ? JsonValue() : *it;
    };
    const QString kind = core::text_of(field("type")).trimmed().toLower();
    auto report_cap = [&link](std::size_t left_out) {
        if (left_out > 0 && !link->reported_cap) {
            link->reported_cap = true;
            logger().warning("Server lists %d more trackers than the %d kept; they are left out",
                             left_out, protocol::MAX_STATE_TRACKERS);
        }
    };

    if (kind == QLatin1String(protocol::MessageType::HELLO)) {
        const JsonValue raw_version = field("protocol_version");
        int version = 0;
        if (core::truth_value(raw_version)) {
            const auto v = core::to_int(raw_version);
            if (!v || *v < std::numeric_limits<int>::min() ||
                *v > std::numeric_limits<int>::max()) {
                throw std::invalid_argument(
                    "invalid protocol_version " +
                    core::log_text(core::printable_form(raw_version)).toStdString());
            }
            version = static_cast<int>(*v);
        }
        const QString app_version = server_text(field("app_version"));
        {
            std::lock_guard lock(core->lock);
            core->server_protocol_version = version;
            core->server_app_version = app_version;
        }
        logger().log_limited(logging::Level::Info, "server hello",
                             "Server HELLO received, protocol_version=%d app_version=%s", version,
                             app_version.isEmpty() ? QStringLiteral("?")
                                                   : core::log_text(app_version));
        if (!app_version.isEmpty() &&
            !protocol::app_versions_compatible(app_version, protocol::APP_VERSION)) {
            const QString text =
                protocol::version_mismatch_message(protocol::APP_VERSION, app_version);
            core->emit_signal([&](RemoteClientSession* s) {
                Q_EMIT s->error(text, QString::fromLatin1(protocol::ErrorCode::VERSION_MISMATCH),
                                link->generation);
            });
            _teardown(core, link);
        }
    } else if (kind == QLatin1String(protocol::MessageType::TRACKER_LIST)) {
        QStringList names;
        std::size_t left_out = 0;
        const auto trackers = msg.find("trackers");
        if (trackers != msg.end() && trackers->is_array()) {
            for (const JsonValue& entry : *trackers) {
                const QString name = core::text_of(entry).trimmed();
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
        report_cap(left_out);
        core->emit_signal(
            [&](RemoteClientSession* s) { Q_EMIT s->trackers_received(names, link->generation); });
    } else if (kind == QLatin1String(protocol::MessageType::SERVER_STATE)) {
        // Only a bounded part of the message is handed on: what the canvas
        // reads of it stays cheap to convert, to queue and to merge.
        std::size_t left_out = 0;
        const QVariantMap state =
            core::variant_from_json(protocol::bounded_server_state(msg, &left_out)).toMap();
        report_cap(left_out);
        core->emit_signal([&](RemoteClientSession* s) {
            Q_EMIT s->server_state_received(state, link->generation);
        });
    } else if (kind == QLatin1String(protocol::MessageType::ACK)) {
        if (core::text_of(field("message")).trimmed().toLower() !=
            QLatin1String(protocol::MessageType::HELLO)) {
            return;
        }
        bool newly = false;
        {
            std::lock_guard lock(core->lock);
            if (core->link == link && !core->authenticated) {
                core->authenticated = true;
                newly = true;
            }
        }
        if (newly) {
            core->emit_signal([&](RemoteClientSession* s) {
                Q_EMIT s->authenticated_changed(true, link->generation);
            });
        }
    } else if (kind == QLatin1String(protocol::MessageType::ERROR)) {
        const QString message = msg.contains("message") ? server_text(field("message"))
                                                        : QStringLiteral("Remote host error");
        const QString code = server_text(field("code"));
        core->emit_signal(
            [&](RemoteClientSession* s) { Q_EMIT s->error(message, code, link->generation); });
    }
}

} // namespace spotwarden::client_app
