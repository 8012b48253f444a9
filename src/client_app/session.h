#pragma once
// RemoteClientSession: the client end of the control protocol. One TCP
// connection to one tracking server at a time, opened by a blocking call on
// the caller's thread and read by a reader thread of its own (one per
// connection). Logs in with "hello", asks for the tracker list, sends the
// operator's tracker commands and turns what the server sends into signals.

#include "core/loose.h"
#include "core/platform_socket.h"
#include "remote/protocol.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace spotwarden::client_app {

namespace testing {
class SessionTestAccess;
} // namespace testing

class RemoteClientSession : public QObject {
    Q_OBJECT

public:
    /// Longest line accepted from the server (line feed excluded); a longer
    /// one is a read failure and ends the connection.
    static constexpr std::size_t MAX_LINE_BYTES = 16u * 1024u * 1024u;
    /// Time a send may take before it counts as failed.
    static constexpr double SEND_TIMEOUT_S = 2.0;
    /// Time a disconnect waits for the reader thread.
    static constexpr double READER_WAIT_S = 0.4;

    /// Resolves a host to its TCP addresses in the order to try them; empty
    /// with `error` set on failure. Runs on the connecting thread, may block.
    using Resolver = std::function<std::vector<core::SocketAddress>(
        const std::string& host, std::uint16_t port, std::string& error)>;

    explicit RemoteClientSession(QObject* parent = nullptr);
    /// Tears a remaining connection down without signals. A reader thread
    /// still running afterwards holds its own state and never touches the
    /// destroyed session.
    ~RemoteClientSession() override;

    bool is_connected() const;
    bool is_authenticated() const;

    /// Connects (blocking: the name is resolved, then each resolved IPv4 or
    /// IPv6 address is tried in the resolver's order, each try limited to
    /// `timeout_s`), starts the reader, emits connected_changed(true), then
    /// sends "hello" and "list_trackers" and returns true, also when one of
    /// those sends failed (its failure and the end of the connection have
    /// then been reported before the call returns). False only when no
    /// connection was made, after `error` has reported why. Already
    /// connected: true at once, nothing emitted or sent. Otherwise an
    /// earlier connection whose end has not reached the receivers yet is
    /// announced first, on the calling thread: authenticated_changed(false)
    /// when they were told of its log-in, then connected_changed(false).
    bool connect_to_server(const QString& host, int port = remote::protocol::CONTROL_PORT,
                           double timeout_s = 2.0, const QString& password = {},
                           const QString& operator_name = {});
    /// Ends the connection: authenticated_changed(false) (when logged in),
    /// then connected_changed(false) (when connected), at once when called on
    /// the session's own thread (else carried over to it). Waits at most
    /// 0.4 s for the reader. Safe at any time, from any thread.
    void disconnect();

    void select_tracker(const QString& tracker_name);
    void send_tracker_move(double nx, double ny);
    void send_tracker_rise(int delta_dmx);
    void set_video_subscribe(int udp_port, bool enabled = true, const QString& zone_id = {});

    /// The protocol version and application version of the server's last
    /// "hello" (kept across connections).
    int server_protocol_version() const;
    QString server_app_version() const;

    /// The current connection runs over IPv6 (the video stream is then
    /// received on an IPv6 socket: the server sends to the address the
    /// client subscribed from).
    bool uses_ipv6() const;

    /// The number of connection attempts begun so far. What the reader
    /// thread reports reaches the receivers through this object's own
    /// thread, and only while no newer attempt has begun since its
    /// connection was made: a late signal of an ended connection never
    /// reaches a newer one (its end has been announced before the newer
    /// attempt began, and is not repeated). A receiver that keeps state per connection can
    /// tell with it whether a newer attempt has begun since it saw one.
    quint64 generation() const;

Q_SIGNALS:
    void connected_changed(bool connected);
    void authenticated_changed(bool authenticated);
    void trackers_received(const QStringList& names);
    void server_state_received(const QVariantMap& state);
    void error(const QString& message, const QString& code);

private:
    struct Core;
    struct Link;

    // Seams for tests, reached through testing::SessionTestAccess.
    friend class testing::SessionTestAccess;
    /// Replaces the system resolver (an empty function restores it).
    void set_resolver(Resolver resolver);
    /// Called on the reader thread with every received line before it is
    /// decoded; what it throws ends the connection as a read failure.
    void set_line_hook(std::function<void(QByteArrayView line)> hook);

    /// Writes one message; false when the write failed (reported through
    /// `error`, and the connection torn down).
    static bool _send(const std::shared_ptr<Core>& core, const core::JsonValue& message);
    /// The reader thread's body: the loop, and the teardown of a failure
    /// that escapes it.
    static void _reader_main(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& link);
    static void _reader_loop(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& link);
    /// Reports a read failure of `link` (unless a teardown is under way) and
    /// tears it down.
    static void _read_failed(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& link,
                             const QString& why);
    /// Dispatches one received message to the handler of its type.
    static void _handle_message(const std::shared_ptr<Core>& core,
                                const std::shared_ptr<Link>& link, const core::JsonValue& msg);
    static void _handle_hello(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& link,
                              const core::JsonValue& msg);
    static void _handle_tracker_list(const std::shared_ptr<Core>& core,
                                     const std::shared_ptr<Link>& link, const core::JsonValue& msg);
    static void _handle_server_state(const std::shared_ptr<Core>& core,
                                     const std::shared_ptr<Link>& link, const core::JsonValue& msg);
    static void _handle_ack(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& link,
                            const core::JsonValue& msg);
    static void _handle_error(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& link,
                              const core::JsonValue& msg);
    /// Tells the receivers of an ended connection whose end they have not
    /// been told yet: authenticated_changed(false) when they were told of the
    /// log-in, then connected_changed(false). On the session's thread.
    static void _announce_end(const std::shared_ptr<Core>& core, RemoteClientSession* session);
    /// The teardown. With `only` set, only that connection is torn down, and
    /// only while it is the current one.
    static void _teardown(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& only);

    std::shared_ptr<Core> _core;
};

} // namespace spotwarden::client_app
