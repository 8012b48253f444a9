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
    /// Time the server has to acknowledge the log-in ("ack" of "hello")
    /// before the session reports an error and ends the connection.
    static constexpr double LOGIN_TIMEOUT_S = 10.0;
    /// Name resolutions that may still be running in the background (each
    /// one given up at the connect deadline keeps its thread until the system
    /// resolver returns); a connect beyond that fails at once.
    static constexpr int MAX_PENDING_RESOLUTIONS = 4;

    /// Resolves a host to its TCP addresses in the order to try them; empty
    /// with `error` set on failure. Runs on a thread of its own, may block.
    using Resolver = std::function<std::vector<core::SocketAddress>(
        const std::string& host, std::uint16_t port, std::string& error)>;

    explicit RemoteClientSession(QObject* parent = nullptr);
    /// Tears a remaining connection down without signals. A reader thread
    /// still running afterwards holds its own state and never touches the
    /// destroyed session.
    ~RemoteClientSession() override;

    bool is_connected() const;
    bool is_authenticated() const;

    /// Connects (blocking: name resolution and the tries of the resolved
    /// IPv4 and IPv6 addresses, in the resolver's order, share `timeout_s`),
    /// starts the reader, emits connected_changed(true), then sends "hello"
    /// and "list_trackers". True when the connection stands at the end of the
    /// call; false after a failure that has been reported through `error`
    /// before the call returns. Already connected: true at once, nothing
    /// emitted or sent.
    bool connect_to_server(const QString& host, int port = remote::protocol::CONTROL_PORT,
                           double timeout_s = 2.0, const QString& password = {},
                           const QString& operator_name = {});
    /// Ends the connection: authenticated_changed(false) (when logged in),
    /// then connected_changed(false) (when connected), on the calling thread.
    /// Waits at most 0.4 s for the reader. Safe at any time, from any thread.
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

    /// The generation of the connection that signals belong to. Every
    /// connect attempt starts a new one; disconnect() called on the
    /// session's own thread, a teardown there after a failed send and a
    /// connect that reports false end it, after their own signals. Every
    /// signal carries the generation of its connection: a receiver drops a
    /// queued signal whose generation differs from generation() at delivery,
    /// since it belongs to a connection that has ended meanwhile.
    quint64 generation() const;

Q_SIGNALS:
    // The last argument of each: the generation of the connection the
    // signal belongs to (see generation()).
    void connected_changed(bool connected, quint64 generation);
    void authenticated_changed(bool authenticated, quint64 generation);
    void trackers_received(const QStringList& names, quint64 generation);
    void server_state_received(const QVariantMap& state, quint64 generation);
    void error(const QString& message, const QString& code, quint64 generation);

private:
    struct Core;
    struct Link;

    // Seams for tests, reached through testing::SessionTestAccess.
    friend class testing::SessionTestAccess;
    /// Replaces the system resolver (an empty function restores it).
    void set_resolver(Resolver resolver);
    /// Replaces LOGIN_TIMEOUT_S for the following connections.
    void set_login_timeout(double seconds);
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
    static void _handle_message(const std::shared_ptr<Core>& core,
                                const std::shared_ptr<Link>& link, const core::JsonValue& msg);
    /// The teardown. With `only` set, only that connection is torn down, and
    /// only while it is the current one.
    static void _teardown(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& only);

    std::shared_ptr<Core> _core;
};

} // namespace spotwarden::client_app
