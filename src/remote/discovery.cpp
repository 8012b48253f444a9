/*
 * Finds servers on the local network through UDP adverts, one half listening and the other
 * sending. The scanner works only inside poll(): it decodes datagrams into a cache keyed by host,
 * stamps each entry with the clock, then returns those still within their time to live. The
 * broadcaster's start() hands a new Run, with socket and advert, to a thread that resolves, sends
 * and sleeps until stop() wakes it. Owner and thread meet only in that Run, under its mutex, so
 * the thread can be left behind when it is slow to end.
 */
#include "remote/discovery.h"

#include "core/logger.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace spotwarden::remote {

namespace {

logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("remote.discovery");
    return logger;
}

constexpr std::size_t kMaxDatagram = 2048;

// Ages are measured on the steady clock, so setting the system time neither expires hosts nor
// keeps them alive.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// ---------------------------------------------------------------- scanner

LanDiscoveryScanner::LanDiscoveryScanner(double ttl_s, int port, Clock clock)
    : _ttl_s(std::max(1.0, ttl_s)), _clock(clock ? std::move(clock) : Clock(monotonic_seconds)) {
    // Checked before the cast to 16 bits below, which would turn 65536 into 0 and so bind an
    // ephemeral port.
    if (port < 0 || port > 65535) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "discovery port out of range");
    }
    _sock = core::Socket::udp();
    _sock.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
    _sock.bind("0.0.0.0", static_cast<std::uint16_t>(port));
    _sock.set_receive_timeout(0.001);
    _port = _sock.local_port();
}

LanDiscoveryScanner::~LanDiscoveryScanner() = default;

std::vector<ServerAdvert> LanDiscoveryScanner::poll(double timeout_s) {
    const double deadline = _clock() + std::max(0.0, timeout_s);
    char buffer[kMaxDatagram];
    while (true) {
        const core::IoResult r = _sock.receive(buffer, sizeof buffer);
        if (!r.ok()) {
            break; // time-out, or the socket is closed
        }
        // A datagram that does not decode to an advert is ignored, but still reaches the deadline
        // check below.
        if (const auto data =
                protocol::decode_json(QByteArrayView(buffer, static_cast<qsizetype>(r.bytes)))) {
            if (auto advert = ServerAdvert::from_dict(*data)) {
                std::string host = advert->host().toStdString();
                // Only a host not yet cached needs room; a known one overwrites its entry and
                // refreshes its time. Expired hosts still count here, as they are removed only
                // after the reading loop.
                if (_cache.size() >= MAX_ENTRIES && _cache.find(host) == _cache.end()) {
                    // Room for the newcomer: the host heard from least
                    // recently goes.
                    auto oldest = _cache.begin();
                    for (auto it = _cache.begin(); it != _cache.end(); ++it) {
                        if (it->second.second < oldest->second.second) {
                            oldest = it;
                        }
                    }
                    _cache.erase(oldest);
                    if (!_cap_logged) {
                        _cap_logged = true;
                        log().warning("More than %d servers advertise themselves; keeping the "
                                      "%d heard from most recently",
                                      int(MAX_ENTRIES), int(MAX_ENTRIES));
                    }
                }
                _cache.insert_or_assign(std::move(host),
                                        std::make_pair(std::move(*advert), _clock()));
            }
        }
        // Keeps a steady stream of datagrams from holding the caller. With `timeout_s` 0 the
        // monotonic clock has reached the deadline by the first check, so one call reads a single
        // datagram.
        if (_clock() >= deadline) {
            break;
        }
    }
    const double now = _clock();
    std::vector<ServerAdvert> alive;
    for (auto it = _cache.begin(); it != _cache.end();) {
        // The limit is inclusive: with a time to live of 3.0, a host heard at 10.0 is listed at
        // 13.0 and gone at 13.1.
        if (now - it->second.second <= _ttl_s) {
            alive.push_back(it->second.first);
            ++it;
        } else {
            it = _cache.erase(it);
        }
    }
    return alive; // the map keeps hosts in order
}

void LanDiscoveryScanner::close() {
    const std::error_code ec = _sock.close();
    _port = 0;
    if (ec) {
        log().log_with_trace(logging::Level::Debug, ec.message(), "Failed to close scanner socket");
    }
}

// ---------------------------------------------------------------- broadcaster

struct LanDiscoveryBroadcaster::Run {
    Run(ServerAdvert a, core::Socket s, std::string dest, int p, double interval)
        : advert(std::move(a)), sock(std::move(s)), destination(std::move(dest)), port(p),
          interval_s(interval) {}

    std::mutex mutex; ///< guards everything below but the constants
    std::condition_variable wake;
    bool stopped = false;
    bool finished = false;
    ServerAdvert advert;
    core::Socket sock;

    const std::string destination;
    const int port;
    const double interval_s;
};

LanDiscoveryBroadcaster::LanDiscoveryBroadcaster(ServerAdvert advert, double interval_s,
                                                 const QString& bind_ip,
                                                 const std::optional<QString>& broadcast_addr,
                                                 int port)
    : _advert(std::move(advert)), _interval_s(std::max(0.2, interval_s)),
      _bind_ip(bind_ip.trimmed()), _broadcast_addr(broadcast_addr.value_or(QString()).trimmed()),
      _port(port) {}

LanDiscoveryBroadcaster::~LanDiscoveryBroadcaster() {
    stop();
}

QString LanDiscoveryBroadcaster::destination() const {
    return _broadcast_addr.isEmpty() ? QStringLiteral("255.255.255.255") : _broadcast_addr;
}

ServerAdvert LanDiscoveryBroadcaster::advert() const {
    std::lock_guard lock(_advert_mutex);
    return _advert;
}

void LanDiscoveryBroadcaster::update_advert(const ServerAdvert& advert) {
    {
        std::lock_guard lock(_advert_mutex);
        _advert = advert;
    }
    // A running thread reads its Run's copy, not _advert, so both are set. The two locks are taken
    // one after the other, never nested.
    if (_current) {
        std::lock_guard lock(_current->mutex);
        _current->advert = advert;
    }
}

void LanDiscoveryBroadcaster::start() {
    if (_current) {
        return;
    }
    core::Socket sock = core::Socket::udp();
    sock.set_option(SOL_SOCKET, SO_BROADCAST, 1);
    sock.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
    if (!_bind_ip.isEmpty() && _bind_ip != QLatin1String("::") &&
        _bind_ip != QLatin1String("0.0.0.0")) {
        try {
            // Port 0 lets the system pick the source port. A failed bind is only logged, and the
            // run goes on with the unbound socket.
            sock.bind(_bind_ip.toStdString(), 0);
        } catch (const std::system_error& e) {
            log().log_with_trace(logging::Level::Debug, e.what(),
                                 "Discovery broadcaster could not bind %s", _bind_ip);
        }
    }
    auto run = std::make_shared<Run>(advert(), std::move(sock), destination().toStdString(), _port,
                                     _interval_s);
    _thread = std::thread(&LanDiscoveryBroadcaster::_run, run); // may throw; nothing runs then
    _current = std::move(run);
}

void LanDiscoveryBroadcaster::stop() {
    if (!_current) {
        return;
    }
    // Taken out first, so the object counts as stopped even if the thread is left behind, and a
    // later start() builds a separate Run.
    const std::shared_ptr<Run> run = std::move(_current);
    _current.reset();
    bool finished = false;
    {
        std::unique_lock lock(run->mutex);
        run->stopped = true;
        // Closed under the mutex, which the thread holds while sending, so the socket never goes
        // away in the middle of a send.
        if (const std::error_code ec = run->sock.close()) {
            log().log_with_trace(logging::Level::Debug, ec.message(),
                                 "Failed to close broadcaster socket");
        }
        run->wake.notify_all();
        // The wait releases the mutex, which the thread needs to see `stopped` and report
        // `finished`. The time limit matters while the thread is inside resolve_ipv4, which this
        // notification does not interrupt.
        finished =
            run->wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return run->finished; });
    }
    if (finished) {
        _thread.join();
    } else {
        _thread.detach(); // it owns its state and sends nothing more
    }
}

void LanDiscoveryBroadcaster::_run(std::shared_ptr<Run> run) {
    try {
        std::unique_lock lock(run->mutex);
        while (!run->stopped) {
            // Copied under the lock, so that encoding and name resolution run without it and
            // cannot hold up stop() or update_advert().
            const ServerAdvert advert = run->advert;
            lock.unlock();
            const QByteArray payload = protocol::encode_json(advert.to_dict());
            std::error_code ec;
            const auto targets =
                core::resolve_ipv4(run->destination, static_cast<std::uint16_t>(run->port), ec);
            lock.lock();
            // stop() may have run while the mutex was free, and has then closed the socket.
            if (run->stopped) {
                break;
            }
            if (run->sock.is_open()) {
                if (!ec && targets.empty()) {
                    ec = std::make_error_code(std::errc::host_unreachable);
                }
                if (!ec) {
                    const core::IoResult r = run->sock.send_to(
                        payload.constData(), static_cast<std::size_t>(payload.size()),
                        targets.front());
                    if (!r.ok()) {
                        ec = r.error_code();
                    }
                }
                if (ec) {
                    log().log_with_trace(logging::Level::Debug,
                                         ec.message() + " (" + run->destination + ")",
                                         "Failed to send discovery broadcast");
                }
            }
            // Sleeps between datagrams with the mutex released. stop() ends the wait early;
            // update_advert() does not notify, so a new advert waits for the next round.
            run->wake.wait_for(lock, std::chrono::duration<double>(run->interval_s),
                               [&] { return run->stopped; });
        }
        run->finished = true;
        run->wake.notify_all();
    } catch (const std::exception& e) {
        log().log_with_trace(logging::Level::Error, e.what(), "Discovery broadcaster failed");
        // The unique_lock belongs to the try block and was released by unwinding, so taking the
        // mutex here cannot deadlock.
        std::lock_guard lock(run->mutex);
        run->finished = true;
        run->wake.notify_all();
    }
}

} // namespace spotwarden::remote
