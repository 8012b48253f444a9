#pragma once
// LAN discovery: the client's advert scanner and the server's advert
// broadcaster. Adverts are the JSON objects of ServerAdvert::to_dict, one per
// UDP datagram to the discovery port.

#include "core/platform_socket.h"
#include "remote/protocol.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace spotwarden::remote {

/// Listens for server adverts on the discovery port and keeps the latest
/// advert of each host until it has been silent for longer than the time to
/// live. It has no thread or timer of its own: its owner calls poll(), from
/// one thread at a time.
class LanDiscoveryScanner {
public:
    /// Seconds on a monotonic clock.
    using Clock = std::function<double()>;

    /// Binds a UDP socket (SO_REUSEADDR) to 0.0.0.0:`port` with a 1 ms receive
    /// time-out. `ttl_s` is kept at 1.0 or more. `port` 0 takes an ephemeral
    /// port (see port()); `clock` replaces the monotonic clock (tests). Throws
    /// std::system_error when the socket cannot be set up or bound.
    explicit LanDiscoveryScanner(double ttl_s = 3.0, int port = protocol::DISCOVERY_PORT,
                                 Clock clock = {});
    ~LanDiscoveryScanner();
    LanDiscoveryScanner(const LanDiscoveryScanner&) = delete;
    LanDiscoveryScanner& operator=(const LanDiscoveryScanner&) = delete;

    /// Takes in the waiting adverts (each receive waits at most 1 ms; after a
    /// datagram, reading stops once `timeout_s` has passed since the call),
    /// forgets expired hosts and returns the live adverts sorted by host.
    std::vector<ServerAdvert> poll(double timeout_s = 0.0);

    /// Closes the socket; the cache stays, later polls receive nothing.
    void close();

    double ttl_s() const { return _ttl_s; }
    /// Most hosts kept at once. An advert from a further host makes room by
    /// dropping the host heard from least recently; the first such drop is
    /// logged once (a flood of adverts must not grow the list without end).
    static constexpr std::size_t MAX_ENTRIES = 256;
    /// The bound local port (0 after close()).
    int port() const { return _port; }

private:
    double _ttl_s;
    Clock _clock;
    /// Host (UTF-8, so that map order is code-point order) -> (advert, time).
    std::map<std::string, std::pair<ServerAdvert, double>> _cache;
    core::Socket _sock;
    int _port = 0;
    bool _cap_logged = false;
};

/// Announces a server: sends its advert to the discovery port once per
/// interval from its own background thread.
class LanDiscoveryBroadcaster {
public:
    /// `interval_s` is kept at 0.2 or more; `bind_ip` (trimmed; empty, "::" and
    /// "0.0.0.0" mean unbound) is the source address; `broadcast_addr`
    /// (trimmed; empty or none means "255.255.255.255") the destination, sent
    /// to `port`. Opens nothing.
    explicit LanDiscoveryBroadcaster(ServerAdvert advert, double interval_s = 1.0,
                                     const QString& bind_ip = {},
                                     const std::optional<QString>& broadcast_addr = std::nullopt,
                                     int port = protocol::DISCOVERY_PORT);
    /// Stops sending.
    ~LanDiscoveryBroadcaster();
    LanDiscoveryBroadcaster(const LanDiscoveryBroadcaster&) = delete;
    LanDiscoveryBroadcaster& operator=(const LanDiscoveryBroadcaster&) = delete;

    /// Replaces the advert; the next regular datagram carries it.
    void update_advert(const ServerAdvert& advert);
    /// Opens the socket (SO_BROADCAST, SO_REUSEADDR, bound when asked) and
    /// starts the send thread, whose first datagram goes out at once. Does
    /// nothing while running. Throws std::system_error when the socket cannot
    /// be set up; nothing runs then.
    void start();
    /// Ends sending, closes the socket and waits up to 0.2 s for the thread.
    /// Never fails. A thread that outlives the wait sends nothing more and
    /// touches only its own state.
    void stop();

    bool is_running() const { return _current != nullptr; }
    double interval_s() const { return _interval_s; }
    const QString& bind_ip() const { return _bind_ip; }
    const QString& broadcast_addr() const { return _broadcast_addr; }
    /// The address datagrams go to.
    QString destination() const;
    int port() const { return _port; }
    ServerAdvert advert() const;

private:
    /// Everything one run of the send thread uses; shared with that thread
    /// only, so that a thread left behind by stop() never reaches the
    /// broadcaster or a later run.
    struct Run;
    static void _run(std::shared_ptr<Run> run);

    mutable std::mutex _advert_mutex;
    ServerAdvert _advert;
    double _interval_s;
    QString _bind_ip;
    QString _broadcast_addr;
    int _port;
    std::shared_ptr<Run> _current; // the running send thread's state, or none
    std::thread _thread;
};

} // namespace spotwarden::remote
