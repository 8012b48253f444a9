#include "client_app/video_receiver.h"

#include "client_app/emit_gate.h"
#include "core/logger.h"
#include "core/platform_socket.h"
#include "core/worker_thread.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace spotwarden::client_app {

namespace {

logging::Logger& logger() {
    static logging::Logger& log = logging::get_logger("client_app.video_receiver");
    return log;
}

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr int RECEIVE_BUFFER_BYTES = 1048576;
constexpr double RECEIVE_TIMEOUT_S = 0.2;
constexpr auto STOP_WAIT = std::chrono::milliseconds(500);

std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) |
           std::uint32_t(u[3]);
}

std::uint16_t be16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

QString os_error_text(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

// ---------------------------------------------------------------------------
// Datagram format

namespace video_datagram {

std::optional<Header> parse(QByteArrayView datagram) {
    if (static_cast<std::size_t>(datagram.size()) < HEADER_SIZE) {
        return std::nullopt;
    }
    const char* p = datagram.data();
    if (std::memcmp(p, MAGIC, sizeof MAGIC) != 0) {
        return std::nullopt;
    }
    Header h;
    h.frame_id = be32(p + 4);
    h.chunk_idx = be16(p + 8);
    h.chunks_total = be16(p + 10);
    if (h.chunks_total == 0 || h.chunk_idx >= h.chunks_total) {
        return std::nullopt;
    }
    if (static_cast<std::size_t>(datagram.size()) == HEADER_SIZE) {
        return std::nullopt;
    }
    return h;
}

QByteArray make(std::uint32_t frame_id, std::uint16_t chunk_idx, std::uint16_t chunks_total,
                QByteArrayView payload) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(HEADER_SIZE) + payload.size());
    out.append(MAGIC, sizeof MAGIC);
    const char header[8] = {
        char(frame_id >> 24), char(frame_id >> 16), char(frame_id >> 8),     char(frame_id),
        char(chunk_idx >> 8), char(chunk_idx),      char(chunks_total >> 8), char(chunks_total),
    };
    out.append(header, sizeof header);
    out.append(payload.data(), payload.size());
    return out;
}

} // namespace video_datagram

// ---------------------------------------------------------------------------
// Table of partial frames

std::optional<QByteArray> PartialFrameTable::store_chunk(std::uint32_t frame_id, std::uint16_t idx,
                                                         std::uint16_t total,
                                                         QByteArrayView payload, double now) {
    auto it = _frames.find(frame_id);
    if (it == _frames.end() || it->second.total != total) {
        if (it != _frames.end()) {
            erase(it);
        }
        // Make room for the new record: the least recently touched go first.
        const std::size_t max_frames = std::max<std::size_t>(_limits.max_frames, 1);
        while (_frames.size() >= max_frames) {
            erase(oldest());
        }
        Record fresh;
        fresh.total = total;
        fresh.ts = now;
        it = _frames.emplace(frame_id, std::move(fresh)).first;
    }
    Record& rec = it->second;
    auto [chunk, inserted] = rec.chunks.try_emplace(idx);
    if (!inserted) {
        const std::size_t old = static_cast<std::size_t>(chunk->second.size()) + CHUNK_OVERHEAD;
        rec.bytes -= old;
        _bytes -= old;
    }
    chunk->second = QByteArray(payload.data(), payload.size());
    const std::size_t added = static_cast<std::size_t>(payload.size()) + CHUNK_OVERHEAD;
    rec.bytes += added;
    _bytes += added;
    rec.ts = now;
    rec.seq = ++_seq;

    if (rec.chunks.size() == rec.total) {
        QByteArray data;
        data.reserve(static_cast<qsizetype>(rec.bytes - rec.chunks.size() * CHUNK_OVERHEAD));
        for (const auto& [index, bytes] : rec.chunks) {
            data.append(bytes);
        }
        erase(it);
        return data;
    }
    enforce_bounds();
    return std::nullopt;
}

PartialFrameTable::Frames::iterator PartialFrameTable::oldest() {
    auto found = _frames.begin();
    for (auto i = _frames.begin(); i != _frames.end(); ++i) {
        if (i->second.ts < found->second.ts ||
            (i->second.ts == found->second.ts && i->second.seq < found->second.seq)) {
            found = i;
        }
    }
    return found;
}

void PartialFrameTable::enforce_bounds() {
    // The record just touched is the most recent one, so it goes last.
    while (_bytes > _limits.max_bytes && !_frames.empty()) {
        erase(oldest());
    }
}

void PartialFrameTable::gc_frames(double now) {
    for (auto it = _frames.begin(); it != _frames.end();) {
        const double age = now - it->second.ts;
        auto next = std::next(it);
        if (age > _limits.idle_s) {
            erase(it);
        }
        it = next;
    }
}

void PartialFrameTable::erase(Frames::iterator it) {
    _bytes -= it->second.bytes;
    _frames.erase(it);
}

void PartialFrameTable::clear() {
    _frames.clear();
    _bytes = 0;
}

std::size_t PartialFrameTable::chunk_count(std::uint32_t frame_id) const {
    auto it = _frames.find(frame_id);
    return it == _frames.end() ? 0 : it->second.chunks.size();
}

std::uint16_t PartialFrameTable::total_of(std::uint32_t frame_id) const {
    auto it = _frames.find(frame_id);
    return it == _frames.end() ? 0 : it->second.total;
}

void PartialFrameTable::set_limits(const Limits& limits) {
    _limits = limits;
    enforce_bounds();
}

// ---------------------------------------------------------------------------
// Receiver

struct UdpVideoReceiver::Shared {
    mutable std::mutex lock; ///< guards everything below up to the gate
    bool running = false;
    std::shared_ptr<core::Socket> sock;
    core::WorkerThread thread;
    /// Bumped by every start and stop: a receive thread of an earlier start
    /// never reads the socket or files chunks of a later one. Written under
    /// the lock; a decode under way reads it without, to notice a stop.
    std::atomic<std::uint64_t> generation{0};
    PartialFrameTable frames;
    QSize display_size;
    QImage waiting;             ///< the newest frame not yet taken
    std::uint64_t replaced = 0; ///< frames replaced in `waiting`
    std::uint64_t refused = 0;  ///< frames refused by the decoder's bounds

    /// Guards the decoder alone: a receive thread of an earlier start may
    /// still be decoding when the next one begins.
    std::mutex decode_lock;
    JpegDecoder decoder;

    explicit Shared(UdpVideoReceiver* owner) : gate(owner) {}
    /// Frames go out through the gate, which the destructor closes, so no
    /// emission runs on a destroyed receiver.
    EmitGate<UdpVideoReceiver> gate;
};

UdpVideoReceiver::UdpVideoReceiver(QObject* parent)
    : QObject(parent), _shared(std::make_shared<Shared>(this)) {}

UdpVideoReceiver::~UdpVideoReceiver() {
    _shared->gate.close();
    // Waits for the receive thread as stop() does, so that the socket is
    // closed by the time the receiver is gone: a later receiver bound to the
    // same fixed port (address reuse is on there) must not lose datagrams to
    // it.
    _halt();
}

bool UdpVideoReceiver::is_running() const {
    std::lock_guard lock(_shared->lock);
    return _shared->running;
}

int UdpVideoReceiver::local_port() const {
    std::shared_ptr<core::Socket> sock;
    {
        std::lock_guard lock(_shared->lock);
        sock = _shared->sock;
    }
    if (!sock) {
        return 0;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        logger().log_with_trace(logging::Level::Debug, os_error_text(errno).toStdString(),
                                "Failed to get local port");
        return 0;
    }
    return core::SocketAddress::from(reinterpret_cast<const sockaddr*>(&addr), len).port();
}

int UdpVideoReceiver::start(const QString& host, int port) {
    stop();

    QString bind_host = host.trimmed();
    if (bind_host.isEmpty()) {
        bind_host = QStringLiteral("0.0.0.0");
    }
    const int bind_port = port < 0 ? 0 : port;

    auto fail = [&](const QString& why) {
        // The socket, if one was opened, is closed on the way out.
        Q_EMIT status_changed(QStringLiteral("Video UDP bind failed: ") + why);
        return 0;
    };
    if (bind_port > 65535) {
        return fail(QStringLiteral("port must be 0-65535."));
    }
    auto sock = std::make_shared<core::Socket>();
    int actual_port = 0;
    // An IPv4 or an IPv6 address ("::" for every IPv6 interface): the socket
    // takes its family.
    const auto address =
        core::numeric_address(bind_host.toStdString(), static_cast<std::uint16_t>(bind_port));
    if (!address) {
        return fail(QStringLiteral("not an IPv4 or IPv6 address: ") + bind_host);
    }
    try {
        *sock = core::Socket::open(address->family(), SOCK_DGRAM);
        if (bind_port != 0) {
            // Address reuse only for a port of the caller's choosing: on port 0
            // it would let the system hand out a port that another reusing
            // socket already holds, and the stream would go to that one.
            sock->set_option(SOL_SOCKET, SO_REUSEADDR, 1);
        }
        sock->set_option(SOL_SOCKET, SO_RCVBUF, RECEIVE_BUFFER_BYTES);
        sock->bind(*address);
        sock->set_receive_timeout(RECEIVE_TIMEOUT_S);
        actual_port = sock->local_port();
        if (actual_port == 0) {
            return fail(os_error_text(errno));
        }
    } catch (const std::system_error& e) {
        return fail(QString::fromStdString(e.code().message())); // the platform's text
    }

    {
        std::lock_guard lock(_shared->lock);
        _shared->sock = sock;
        _shared->running = true;
        _shared->frames.clear();
        const std::uint64_t generation = ++_shared->generation;
        // The thread holds the shared state, never the receiver itself. Its
        // first step waits for this lock.
        _shared->thread.start([shared = _shared, generation] { _run(shared, generation); });
    }
    Q_EMIT status_changed(QStringLiteral("Video relay listening on UDP ") +
                          QString::number(actual_port));
    return actual_port;
}

void UdpVideoReceiver::stop() {
    if (_halt()) {
        Q_EMIT status_changed(QStringLiteral("Video relay stopped."));
    }
}

bool UdpVideoReceiver::_halt() {
    bool was_running = false;
    std::uint64_t replaced = 0;
    std::shared_ptr<core::Socket> sock;
    core::WorkerThread thread;
    {
        std::lock_guard lock(_shared->lock);
        was_running = _shared->running;
        _shared->running = false;
        ++_shared->generation;
        sock = std::move(_shared->sock);
        thread = std::move(_shared->thread);
        _shared->frames.clear();
        _shared->waiting = QImage();
        replaced = _shared->replaced;
    }
    if (was_running && replaced > 0) {
        logger().debug("Video frames replaced before they were taken: %d",
                       static_cast<long long>(replaced));
    }
    if (sock) {
        // Wakes the receive call; the descriptor closes with its last holder.
        sock->shutdown();
        sock.reset();
    }
    thread.join_or_detach(STOP_WAIT);
    return was_running;
}

void UdpVideoReceiver::handle_datagram(QByteArrayView datagram) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(_shared->lock);
        generation = _shared->generation;
    }
    _handle(_shared, generation, datagram);
}

void UdpVideoReceiver::set_frame_limits(const PartialFrameTable::Limits& limits) {
    std::lock_guard lock(_shared->lock);
    _shared->frames.set_limits(limits);
}

std::size_t UdpVideoReceiver::partial_frame_count() const {
    std::lock_guard lock(_shared->lock);
    return _shared->frames.frame_count();
}

std::size_t UdpVideoReceiver::partial_frame_bytes() const {
    std::lock_guard lock(_shared->lock);
    return _shared->frames.byte_count();
}

void UdpVideoReceiver::set_display_size(QSize size) {
    std::lock_guard lock(_shared->lock);
    _shared->display_size = size.isValid() ? size : QSize();
}

QSize UdpVideoReceiver::display_size() const {
    std::lock_guard lock(_shared->lock);
    return _shared->display_size;
}

QImage UdpVideoReceiver::take_frame() {
    std::lock_guard lock(_shared->lock);
    return std::exchange(_shared->waiting, QImage());
}

std::uint64_t UdpVideoReceiver::replaced_frame_count() const {
    std::lock_guard lock(_shared->lock);
    return _shared->replaced;
}

void UdpVideoReceiver::set_decode_limits(const JpegDecoder::Limits& limits) {
    std::lock_guard decoding(_shared->decode_lock);
    _shared->decoder.set_limits(limits);
}

JpegDecoder::Limits UdpVideoReceiver::decode_limits() const {
    std::lock_guard decoding(_shared->decode_lock);
    return _shared->decoder.limits();
}

std::uint64_t UdpVideoReceiver::refused_frame_count() const {
    std::lock_guard lock(_shared->lock);
    return _shared->refused;
}

void UdpVideoReceiver::_run(std::shared_ptr<Shared> shared, std::uint64_t generation) {
    char buf[video_datagram::MAX_DATAGRAM_SIZE];
    for (;;) {
        std::shared_ptr<core::Socket> sock;
        {
            std::lock_guard lock(shared->lock);
            if (!shared->running || shared->generation != generation) {
                return;
            }
            sock = shared->sock;
        }
        if (!sock) {
            return;
        }
        const core::IoResult r = sock->receive(buf, sizeof buf);
        sock.reset();
        if (!r.ok()) {
            if (r.timed_out()) {
                _gc_frames(shared);
                // A pause in the stream: what the decoder keeps for frames
                // that no longer come goes back after a while, as it does
                // while frames come. Never waits for a decode under way.
                if (std::unique_lock decoding(shared->decode_lock, std::try_to_lock); decoding) {
                    shared->decoder.idle_tick();
                }
                continue;
            }
            return; // the socket was shut down or failed: reception ends silently
        }
        try {
            _handle(shared, generation, QByteArrayView(buf, qsizetype(r.bytes)));
        } catch (const std::exception& e) {
            logger().log_limited_with_trace(logging::Level::Debug, "receive error", e.what(),
                                            "Unexpected error in video recv loop");
        } catch (...) {
            logger().log_limited(logging::Level::Debug, "receive error",
                                 "Unexpected error in video recv loop");
        }
    }
}

void UdpVideoReceiver::_handle(const std::shared_ptr<Shared>& shared, std::uint64_t generation,
                               QByteArrayView datagram) {
    const auto header = video_datagram::parse(datagram);
    if (!header) {
        return;
    }
    _store_chunk(shared, generation, *header, datagram.sliced(video_datagram::HEADER_SIZE));
}

void UdpVideoReceiver::_store_chunk(const std::shared_ptr<Shared>& shared, std::uint64_t generation,
                                    const video_datagram::Header& header, QByteArrayView payload) {
    const double now = monotonic_now();
    std::optional<QByteArray> data;
    {
        std::lock_guard lock(shared->lock);
        if (shared->generation != generation) {
            return; // left over from a reception that has been stopped
        }
        data = shared->frames.store_chunk(header.frame_id, header.chunk_idx, header.chunks_total,
                                          payload, now);
        if (!data) {
            // Nothing to decode: the expiry runs at once, on the same reading
            // of the clock (no time has passed that matters).
            shared->frames.gc_frames(now);
            return;
        }
    }
    _decode_frame(shared, generation, *data);
    _gc_frames(shared);
}

QString UdpVideoReceiver::refusal_text(const JpegDecoder::Result& result,
                                       const JpegDecoder::Limits& limits) {
    switch (result.status) {
    case JpegDecoder::Status::TooLarge:
        return QStringLiteral("Video frame refused: the picture is %1x%2 pixels, more than %3 "
                              "in all.")
            .arg(result.source_size.width())
            .arg(result.source_size.height())
            .arg(limits.max_pixels);
    case JpegDecoder::Status::TooManyScans:
        return QStringLiteral("Video frame refused: the picture comes in more than %1 scans.")
            .arg(limits.max_scans);
    case JpegDecoder::Status::TooMuchMemory:
        return QStringLiteral("Video frame refused: decoding it would take %1 MB of memory, more "
                              "than %2 MB.")
            .arg((result.memory_needed + (1u << 20) - 1) >> 20)
            .arg(limits.max_memory >> 20);
    case JpegDecoder::Status::TooSlow:
        return QStringLiteral("Video frame refused: decoding it took more than %1 ms.")
            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(
                     JpegDecoder::time_budget(result.source_size, limits))
                     .count());
    case JpegDecoder::Status::Ok:
    case JpegDecoder::Status::Undecodable:
    case JpegDecoder::Status::NoPicture:
    case JpegDecoder::Status::Stopped:
        break;
    }
    return {};
}

namespace {

/// The rate-limited log kind of each refusal, so that a stream of one kind
/// never hides another.
const char* refusal_kind(JpegDecoder::Status status) {
    switch (status) {
    case JpegDecoder::Status::TooLarge:
        return "frame refused: size";
    case JpegDecoder::Status::TooManyScans:
        return "frame refused: scans";
    case JpegDecoder::Status::TooMuchMemory:
        return "frame refused: memory";
    case JpegDecoder::Status::TooSlow:
        return "frame refused: time";
    default:
        return "frame refused";
    }
}

} // namespace

void UdpVideoReceiver::_decode_frame(const std::shared_ptr<Shared>& shared,
                                     std::uint64_t generation, const QByteArray& jpeg) {
    QSize display;
    {
        std::lock_guard lock(shared->lock);
        display = shared->display_size;
    }
    // A stop (or a new start) ends the decode under way: nothing of this
    // reception is wanted any more.
    const JpegDecoder::StopCheck stopped = [&shared, generation] {
        return shared->generation.load(std::memory_order_relaxed) != generation;
    };
    JpegDecoder::Result result;
    QString refusal;
    {
        std::lock_guard decoding(shared->decode_lock);
        result = shared->decoder.decode(jpeg, display, stopped);
        refusal = refusal_text(result, shared->decoder.limits());
    }
    if (!refusal.isEmpty()) {
        // Refused by one of the decoder's bounds: one log line, limited per
        // kind of refusal; no status (the status texts belong to start and
        // stop).
        {
            std::lock_guard lock(shared->lock);
            ++shared->refused;
        }
        logger().log_limited(logging::Level::Debug, refusal_kind(result.status), "%s", refusal);
        return;
    }
    if (result.status != JpegDecoder::Status::Ok) {
        // Not a JPEG, damaged beyond repair, no picture, or reception
        // stopped: dropped without log or status.
        return;
    }
    const QImage& image = result.image;
    bool was_empty = false;
    QImage replaced;
    {
        std::lock_guard lock(shared->lock);
        if (shared->generation != generation) {
            return; // reception was stopped while this frame was decoded
        }
        was_empty = shared->waiting.isNull();
        if (!was_empty) {
            ++shared->replaced;
        }
        replaced = std::exchange(shared->waiting, image);
    }
    shared->gate.emit_with([&image, was_empty](UdpVideoReceiver* r) {
        Q_EMIT r->frame_available(image);
        if (was_empty) {
            Q_EMIT r->frame_waiting();
        }
    });
}

void UdpVideoReceiver::_gc_frames(const std::shared_ptr<Shared>& shared) {
    const double now = monotonic_now();
    std::lock_guard lock(shared->lock);
    shared->frames.gc_frames(now);
}

} // namespace spotwarden::client_app
