#pragma once
// RemoteClientSession: the client end of the control protocol. One TCP
// connection to one tracking server at a time, opened by a blocking call on
// the caller's thread and read by a reader thread of its own (one per
// connection). Logs in with "hello", asks for the tracker list, sends the
// operator's tracker commands and turns what the server sends into signals.

#include "core/loose.h"
#include "remote/protocol.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstddef>
#include <memory>

namespace spotwarden::client_app {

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

    explicit RemoteClientSession(QObject* parent = nullptr);
    /// Tears a remaining connection down without signals. A reader thread
    /// still running afterwards holds its own state and never touches the
    /// destroyed session.
    ~RemoteClientSession() override;

    bool is_connected() const;
    bool is_authenticated() const;

    /// Connects (blocking: each resolved address is tried for `timeout_s`),
    /// starts the reader, emits connected_changed(true), then sends "hello"
    /// and "list_trackers". True when the connection stands at the end of the
    /// call; false after a failure reported through `error`. Already
    /// connected: true at once, nothing emitted or sent.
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

Q_SIGNALS:
    void connected_changed(bool connected);
    void authenticated_changed(bool authenticated);
    void trackers_received(const QStringList& names);
    void server_state_received(const QVariantMap& state);
    void error(const QString& message, const QString& code);

public:
    struct Core;
    struct Link;

private:
    static void _send(const std::shared_ptr<Core>& core, const core::JsonValue& message);
    static void _reader_loop(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& link);
    static void _handle_message(const std::shared_ptr<Core>& core,
                                const std::shared_ptr<Link>& link, const core::JsonValue& msg);
    /// The teardown. With `only` set, only that connection is torn down, and
    /// only while it is the current one.
    static void _teardown(const std::shared_ptr<Core>& core, const std::shared_ptr<Link>& only);

    std::shared_ptr<Core> _core;
};

} // namespace spotwarden::client_app
