#include "client_app/session.h"

#include "client_app/emit_gate.h"
#include "core/logger.h"
#include "core/platform_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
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

/// Opens a TCP connection, trying each resolved address for at most
/// `timeout_s`; the error of the last attempt is the failure.
std::shared_ptr<core::Socket> tcp_connect(const QString& host, int port, double timeout_s,
                                          QString& why) {
    if (port < 0 || port > 65535) {
        why = QStringLiteral("port must be 0-65535.");
        return nullptr;
    }
    std::error_code ec;
    const auto addresses =
        core::resolve_ipv4(host.toStdString(), static_cast<std::uint16_t>(port), ec);
    if (addresses.empty()) {
        why = ec ? failure_text(ec) : QStringLiteral("no address to connect to");
        return nullptr;
    }
    for (const sockaddr_in& address : addresses) {
        try {
            auto sock = std::make_shared<core::Socket>(core::Socket::tcp());
            ec = sock->connect(address, timeout_s);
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
    explicit Link(std::shared_ptr<core::Socket> socket) : sock(std::move(socket)) {}
    const std::shared_ptr<core::Socket> sock;
    /// Set by the reader once it reported trackers beyond the cap.
    bool reported_cap = false;
};

/// The session's state, shared with its reader threads so that a reader that
/// outlives the session (or its connection) still has valid state to use.
struct RemoteClientSession::Core {
    mutable std::mutex lock;    ///< guards the members up to `gate`
    std::shared_ptr<Link> link; ///< the current connection (socket and stream)
    std::thread reader_thread;
    std::shared_future<void> reader_done;
    bool reader_running = false;
    std::atomic<bool> disconnecting{false};
    bool authenticated = false;
    int server_protocol_version = 0;
    QString server_app_version;

    explicit Core(RemoteClientSession* owner) : gate(owner) {}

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
    QString why;
    auto sock = tcp_connect(target, port, timeout_s, why);
    if (!sock) {
        Q_EMIT error(QStringLiteral("Connect failed: ") + why, QString());
        return false;
    }

    auto link = std::make_shared<Link>(std::move(sock));
    {
        std::lock_guard lock(_core->lock);
        _core->link = link;
        _core->reader_running = true;
        _core->authenticated = false;
        auto done = std::make_shared<std::promise<void>>();
        _core->reader_done = done->get_future().share();
        // The reader holds the shared state and its own connection, never the
        // session itself. Its first pass waits for this lock.
        _core->reader_thread = std::thread([core = _core, link, done] {
            try {
                _reader_loop(core, link);
            } catch (const std::exception& e) {
                logger().log_with_trace(logging::Level::Error, e.what(),
                                        "Unhandled error in session reader");
            } catch (...) {
                logger().error("Unhandled error in session reader");
            }
            done->set_value_at_thread_exit();
        });
    }
    Q_EMIT connected_changed(true);

    _send(_core, protocol::make_hello_message("client", password, operator_name));
    _send(_core, protocol::make_list_trackers_message());

    // A send that failed has torn the connection down again: that is no
    // success, whatever was reported on the way.
    std::lock_guard lock(_core->lock);
    return _core->link == link;
}

void RemoteClientSession::disconnect() {
    _teardown(_core, nullptr);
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
    std::thread reader;
    std::shared_future<void> reader_done;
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
        reader_done = std::move(core->reader_done);
        core->reader_running = false;
        core->authenticated = false;
    }
    if (link) {
        // Wakes the reader. The descriptor closes with its last holder: at
        // once when the reader has ended, else when it lets go.
        link->sock->shutdown(SHUT_RDWR);
        link.reset();
    }
    if (reader.joinable()) {
        if (reader.get_id() != std::this_thread::get_id() && reader_done.valid() &&
            reader_done.wait_for(seconds_to_ms(READER_WAIT_S)) == std::future_status::ready) {
            reader.join();
        } else {
            reader.detach(); // the reader itself, or one that outlived the wait
        }
    }
    {
        std::lock_guard lock(core->lock);
        core->disconnecting = false;
    }
    if (was_authenticated) {
        core->emit_signal([](RemoteClientSession* s) { Q_EMIT s->authenticated_changed(false); });
    }
    if (was_connected) {
        core->emit_signal([](RemoteClientSession* s) { Q_EMIT s->connected_changed(false); });
    }
}

void RemoteClientSession::_send(const std::shared_ptr<Core>& core, const JsonValue& message) {
    const QByteArray line = protocol::encode_line(message);
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(core->lock);
        link = core->link;
    }
    if (!link) {
        return;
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
        return;
    }
    logger().log_with_trace(logging::Level::Debug, failure.toStdString(), "_send failed: %s",
                            failure);
    core->emit_signal([&](RemoteClientSession* s) {
        Q_EMIT s->error(QStringLiteral("Send failed: ") + failure, QString());
    });
    _teardown(core, link);
}

void RemoteClientSession::_reader_loop(const std::shared_ptr<Core>& core,
                                       const std::shared_ptr<Link>& link) {
    QByteArray pending;    // received bytes not yet handled
    qsizetype scanned = 0; // bytes of `pending` known to hold no line feed
    bool at_end = false;
    char buf[65536];

    auto handle_line = [&](QByteArrayView line) {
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
    auto read_failed = [&](const QString& why) {
        logger().log_with_trace(logging::Level::Debug, why.toStdString(),
                                "_reader_loop readline raised: %s", why);
        // No error while a teardown is under way or once this connection has
        // been torn down: the failure is then the teardown's own doing.
        if (!core->disconnecting && core->is_current(link)) {
            core->emit_signal([&](RemoteClientSession* s) {
                Q_EMIT s->error(QStringLiteral("Read failed: ") + why, QString());
            });
        }
        _teardown(core, link);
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
                read_failed(QStringLiteral("line longer than %1 bytes").arg(MAX_LINE_BYTES));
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
            read_failed(QStringLiteral("line longer than %1 bytes").arg(MAX_LINE_BYTES));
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
            read_failed(QString::fromStdString(r.message()));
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
                throw std::invalid_argument("invalid protocol_version " +
                                            core::log_text(core::repr(raw_version)).toStdString());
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
                Q_EMIT s->error(text, QString::fromLatin1(protocol::ErrorCode::VERSION_MISMATCH));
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
        core->emit_signal([&](RemoteClientSession* s) { Q_EMIT s->trackers_received(names); });
    } else if (kind == QLatin1String(protocol::MessageType::SERVER_STATE)) {
        // Only a bounded part of the message is handed on: what the canvas
        // reads of it stays cheap to convert, to queue and to merge.
        std::size_t left_out = 0;
        const QVariantMap state =
            core::variant_from_json(protocol::bounded_server_state(msg, &left_out)).toMap();
        report_cap(left_out);
        core->emit_signal([&](RemoteClientSession* s) { Q_EMIT s->server_state_received(state); });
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
            core->emit_signal(
                [](RemoteClientSession* s) { Q_EMIT s->authenticated_changed(true); });
        }
    } else if (kind == QLatin1String(protocol::MessageType::ERROR)) {
        const QString message = msg.contains("message") ? server_text(field("message"))
                                                        : QStringLiteral("Remote host error");
        const QString code = server_text(field("code"));
        core->emit_signal([&](RemoteClientSession* s) { Q_EMIT s->error(message, code); });
    }
}

} // namespace spotwarden::client_app
