#pragma once
// A scriptable stand-in for the tracking server, for client-side tests. It
// listens on 127.0.0.1 (an ephemeral port, or the control port), runs its own
// thread (so a client that blocks the test's thread while connecting is still
// served), records every line it receives in order, and sends what the test
// scripts: replies to given message types, greeting lines on connect, and
// immediate lines, malformed or partial lines, a close or a reset. It can
// advertise itself through the discovery broadcaster, to 127.0.0.1 only.
//
// Every command runs on the server thread and returns when it has been
// carried out; commands that act on "the connection" use the latest accepted
// one. Later additions (a video sender, a demo server) build on the hooks:
// add_listener, peer_address, last_message.

#include "core/platform_socket.h"
#include "remote/discovery.h"
#include "remote/protocol.h"
#include "support/port_wait.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace spotwarden::testing {

using remote::protocol::JsonValue;

class TrackingServerPeer {
public:
    struct Options {
        /// 0 takes an ephemeral port; remote::protocol::CONTROL_PORT the fixed
        /// port (tests using it take the CTest lock "control_port").
        std::uint16_t port = 0;
        /// Address to listen on (IPv4 or IPv6); tests keep 127.0.0.1 or ::1, a
        /// demonstration peer may take the address of a LAN interface.
        QString address = QStringLiteral("127.0.0.1");
        /// SO_RCVBUF of accepted connections (0: the system's default); small
        /// values let a test fill the client's send path with set_reading(false).
        int receive_buffer_bytes = 0;
        /// How long to wait for a port (not 0) that another socket holds,
        /// such as a TIME-WAIT of another program's connection from it.
        std::chrono::milliseconds port_wait = FIXED_PORT_WAIT;
    };

    /// One line as received: the bytes up to and including its line feed (a
    /// last line cut off by the end of the stream has none).
    struct ReceivedLine {
        int connection = 0; ///< 1 for the first accepted connection, then 2, ...
        QByteArray bytes;
    };

    /// Produces the lines to send in answer to a received message.
    using Reply = std::function<QList<QByteArray>(const JsonValue& message)>;
    /// Called on the server thread for every received line; `message` is its
    /// decoded object, if it holds one.
    using Listener =
        std::function<void(const ReceivedLine& line, const std::optional<JsonValue>& message)>;

    /// Starts listening at once; a fixed port held by another socket is waited
    /// for up to Options::port_wait (see port_wait.h). Throws std::system_error
    /// when the port cannot be bound.
    TrackingServerPeer();
    explicit TrackingServerPeer(Options options);
    ~TrackingServerPeer();
    TrackingServerPeer(const TrackingServerPeer&) = delete;
    TrackingServerPeer& operator=(const TrackingServerPeer&) = delete;

    std::uint16_t port() const;
    /// Stops the thread and closes every socket (the destructor does it too).
    void stop();

    // ---------------------------------------------------------- lines

    static QByteArray line(const JsonValue& message); ///< encode_line
    static QByteArray ack_line(const QString& message = QStringLiteral("hello"));
    static QByteArray hello_line(const QString& app_version = QStringLiteral("1.0.0"),
                                 int protocol_version = remote::protocol::PROTOCOL_VERSION,
                                 const QString& role = QStringLiteral("server"));
    static QByteArray error_line(const QString& message, const QString& code);
    static QByteArray tracker_list_line(const QStringList& trackers);
    /// A "server_state" line built with make_server_state_message.
    static QByteArray server_state_line(const QStringList& trackers,
                                        const JsonValue& positions = JsonValue::object(),
                                        const JsonValue& colors = JsonValue::object(),
                                        const JsonValue& rises = JsonValue::object(),
                                        const JsonValue& locks = JsonValue::object(),
                                        bool remote_enabled = true);
    /// A line that is not JSON.
    static QByteArray malformed_line();

    // ---------------------------------------------------------- script

    /// Answers every received message of `type` with `lines`, in order.
    void reply_to(const QString& type, const QList<QByteArray>& lines);
    void reply_to(const QString& type, Reply reply);
    /// Answers nothing to `type` any more (no type: to nothing at all).
    void clear_replies(const QString& type = {});
    /// Lines sent on every newly accepted connection before anything is read.
    void greet_with(const QList<QByteArray>& lines);
    /// Log-in that succeeds: "hello" gets ack "hello", "list_trackers" a
    /// tracker list.
    void accept_logins(const QStringList& trackers = {QStringLiteral("Spot 1"),
                                                      QStringLiteral("Spot 2")});
    void add_listener(Listener listener);

    // ---------------------------------------------------------- actions

    /// Sends raw bytes on the connection; false when there is none or the
    /// write failed.
    bool send_raw(const QByteArray& bytes);
    bool send_line(const JsonValue& message) { return send_raw(line(message)); }
    bool send_ack(const QString& message = QStringLiteral("hello")) {
        return send_raw(ack_line(message));
    }
    bool send_hello(const QString& app_version = QStringLiteral("1.0.0")) {
        return send_raw(hello_line(app_version));
    }
    bool send_error(const QString& message, const QString& code) {
        return send_raw(error_line(message, code));
    }
    bool send_tracker_list(const QStringList& trackers) {
        return send_raw(tracker_list_line(trackers));
    }
    bool send_server_state(const JsonValue& message) { return send_line(message); }
    bool send_malformed() { return send_raw(malformed_line()); }
    /// Bytes without a line end: a partial last line.
    bool send_partial(const QByteArray& bytes) { return send_raw(bytes); }

    /// Shuts the connection down in both directions and closes it.
    void close_connection();
    /// Sends raw bytes on the connection numbered `connection` (see
    /// ReceivedLine); false when it is closed or the write failed. May be
    /// called from a listener.
    bool send_to(int connection, const QByteArray& bytes);
    /// The numbers of the connections open on the server's side.
    QList<int> open_connections() const;

    /// Closes the connection with a reset (SO_LINGER 0).
    void reset_connection();
    /// Stops (false) or resumes (true) reading from the connections; while
    /// stopped, what the client sends stays in the socket buffers.
    void set_reading(bool reading);
    /// Stops accepting: new connection attempts wait in the backlog.
    void set_accepting(bool accepting);

    // ---------------------------------------------------------- observation

    std::vector<ReceivedLine> received() const;
    /// The raw lines received on every connection (or on one), in order.
    QList<QByteArray> received_lines(int connection = 0) const;
    /// The decoded objects of the received lines (lines that hold none are
    /// left out).
    std::vector<JsonValue> received_messages(int connection = 0) const;
    /// The "type" texts of the received messages, in order.
    QStringList received_types(int connection = 0) const;
    /// The latest received message of that type.
    std::optional<JsonValue> last_message(const QString& type) const;
    void clear_received();

    int connection_count() const;
    /// True while the latest connection is open on the server's side.
    bool is_connected() const;
    /// True once the client closed the latest connection (end of stream).
    bool peer_closed() const;
    /// The client's address on the latest connection.
    std::optional<sockaddr_in> peer_address() const;
    /// The client's address on the connection numbered `connection`.
    std::optional<sockaddr_in> peer_address(int connection) const;

    // Bounded waits that keep the calling thread's event loop running, so that
    // queued signals reach their receivers meanwhile.
    bool wait_for_connections(int count, int timeout_ms = 3000) const;
    bool wait_for_lines(int count, int timeout_ms = 3000) const;
    bool wait_for_type(const QString& type, int timeout_ms = 3000) const;
    bool wait_for_peer_close(int timeout_ms = 3000) const;

    // ---------------------------------------------------------- discovery

    /// Advertises `advert` (by default: host 127.0.0.1, this server's port)
    /// through the discovery broadcaster, to 127.0.0.1:`discovery_port`.
    void advertise(std::optional<remote::ServerAdvert> advert = std::nullopt,
                   int discovery_port = remote::protocol::DISCOVERY_PORT, double interval_s = 1.0);
    void stop_advertising();

private:
    struct State;
    std::shared_ptr<State> _state;
    std::unique_ptr<remote::LanDiscoveryBroadcaster> _broadcaster;
};

} // namespace spotwarden::testing
