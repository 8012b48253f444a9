#pragma once
// A tracking server to try the client with: built on the scriptable test
// server (control connections on its own thread), the server-state builder
// and the discovery broadcaster. It advertises itself, checks the password
// given to it, serves a few trackers that wander on their own until an
// operator takes one, obeys "select_tracker", "tracker_move" and
// "tracker_rise", holds one lock per connection, reports "server_state"
// periodically and streams a painted, moving JPEG picture to every
// subscribed UDP port on the client's address. It is a test and
// demonstration peer, not part of the product.

#include "support/tracking_server_peer.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace spotwarden::testing {

class DemoTrackingServer : public QObject {
    Q_OBJECT

public:
    /// Colour of the tally light in the picture's top right corner (x 94..99 %,
    /// y 2..9 % of the frame); nothing else is drawn there.
    static inline const QColor TALLY_COLOR{250, 110, 20};

    struct Options {
        /// Password every "hello" must carry; empty accepts any log-in.
        QString password;
        /// Control port; 0 takes an ephemeral one.
        std::uint16_t port = remote::protocol::CONTROL_PORT;
        /// How long to wait for the port while another socket holds it
        /// (TrackingServerPeer::Options::port_wait).
        std::chrono::milliseconds port_wait = FIXED_PORT_WAIT;
        /// Address the server listens on and advertises.
        QString address = QStringLiteral("127.0.0.1");
        /// Name in the advert.
        QString name = QString::fromUtf8(remote::protocol::DEFAULT_REMOTE_INSTANCE_NAME);
        /// Adverts go to this UDP port (0: no adverts). From 127.0.0.1 they go
        /// to 127.0.0.1; from any other address to the broadcast address.
        int discovery_port = remote::protocol::DISCOVERY_PORT;
        double advert_interval_s = 1.0;
        /// Period of "server_state" and of the trackers' own motion.
        int state_interval_ms = 100;
        /// Period of video frames.
        int frame_interval_ms = 66;
        QSize frame_size{960, 540};
        /// JPEG files sent in turn as the live picture instead of the
        /// painted one (a camera's recorded frames, say); read once at
        /// construction.
        QStringList frame_files;
        QStringList trackers{QStringLiteral("Spot 1"), QStringLiteral("Spot 2"),
                             QStringLiteral("Spot 3")};
        /// Trackers that no operator holds wander on their own.
        bool wander = true;
        /// Keep every received line for observers (tests); otherwise what
        /// clients sent is forgotten at every state step, so a long run
        /// does not grow.
        bool keep_received = false;
    };

    struct Tracker {
        QString name;
        double nx = 0.5;
        double ny = 0.5;
        QColor color;
        std::int64_t rise = 0;
        int lock_connection = 0; ///< 0: free; -1: held from elsewhere (hold())
        QString lock_owner;
    };

    /// Listens at once; throws std::system_error when the port cannot be
    /// bound, std::runtime_error when a frame file cannot be read. Adverts,
    /// state reports and video start with start().
    explicit DemoTrackingServer(Options options, QObject* parent = nullptr);
    ~DemoTrackingServer() override;

    void start();
    /// Stops adverts, timers and the control server; closes every connection.
    void stop();

    std::uint16_t port() const { return _peer->port(); }
    /// The control server underneath, for observing what clients sent.
    TrackingServerPeer& peer() { return *_peer; }

    std::vector<Tracker> trackers() const;
    /// Replaces the trackers by `names`, in that order: a tracker that keeps
    /// its name keeps its state, a new one starts free; locks on trackers
    /// that go are dropped. Clients see the change with the next state step.
    void set_trackers(const QStringList& names);
    /// Locks the tracker `name` for `owner`, an operator who holds it from
    /// elsewhere: no connection can select it. An empty `owner` frees it.
    void hold(const QString& name, const QString& owner);
    /// Carries out one command line, as the test server program reads them
    /// from its standard input to change the trackers mid-session:
    ///   "trackers <name>,<name>,..."  set_trackers() with these names
    ///   "hold <tracker>=<owner>"      hold() a tracker served now; an empty
    ///                                 owner frees it
    /// Returns what was done, or why the line is no command (`ok` false).
    QString run_command(const QString& line, bool* ok = nullptr);
    /// The picture that the next video frame shows (also used by tests).
    QImage render_frame(std::uint32_t frame_id) const;
    /// Runs one state step (motion, state report to every logged-in
    /// connection, clean-up after closed connections) at once.
    void step();
    /// Sends one video frame to every subscribed client at once, as the
    /// frame timer does; nothing when no client is subscribed.
    void send_frame();
    /// How many frames have gone out (to one client or more).
    std::uint32_t frames_sent() const { return _frame_id; }

Q_SIGNALS:
    /// A client logged in (operator name as it gave it).
    void operator_logged_in(int connection, const QString& operator_name);

private:
    struct Client {
        bool authenticated = false;
        QString operator_name;
        QString selected;
        int udp_port = 0;
        bool video = false;
        std::optional<sockaddr_in> address;
    };

    void _on_message(int connection, const JsonValue& message);
    QByteArray _state_line_locked() const;
    void _release_locks_locked(int connection);
    Tracker* _tracker_locked(const QString& name);
    Tracker _new_tracker_locked(const QString& name, int index, int count) const;

    Options _options;
    std::unique_ptr<TrackingServerPeer> _peer;
    std::unique_ptr<remote::LanDiscoveryBroadcaster> _broadcaster;
    QTimer _state_timer;
    QTimer _frame_timer;
    QUdpSocket _video_socket;
    std::uint32_t _frame_id = 0;
    std::vector<QByteArray> _recorded_frames; ///< from Options::frame_files
    double _phase = 0.0;

    mutable std::mutex _mutex; // guards what the control thread also touches
    std::vector<Tracker> _trackers;
    std::map<int, Client> _clients;
};

} // namespace spotwarden::testing
