#pragma once
// UdpVideoReceiver: receives the server's live picture as JPEG frames cut into
// "SWV1" UDP datagrams, reassembles the chunks, drops partial frames that stay
// idle and hands out every complete, decodable frame as a QImage.
//
// Video datagram (integers unsigned, big-endian, no gaps):
//   offset 0  4 bytes  magic "SWV1"
//   offset 4  4 bytes  frame_id      (same in every chunk of one frame)
//   offset 8  2 bytes  chunk_idx     (0 .. chunks_total - 1)
//   offset 10 2 bytes  chunks_total  (at least 1)
//   offset 12 ...      payload       (the chunk's bytes, at least one)
// The chunks of a frame, joined in index order, give one JPEG file.

#include "client_app/jpeg_decoder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

namespace spotwarden::client_app {

namespace video_datagram {

inline constexpr char MAGIC[4] = {'S', 'W', 'V', '1'};
inline constexpr std::size_t HEADER_SIZE = 12;
/// Bytes read per datagram; the rest of a longer datagram is lost.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = 2048;
inline constexpr std::size_t MAX_PAYLOAD_SIZE = MAX_DATAGRAM_SIZE - HEADER_SIZE;

struct Header {
    std::uint32_t frame_id = 0;
    std::uint16_t chunk_idx = 0;
    std::uint16_t chunks_total = 0;
};

/// The header of a datagram that passes the drop rules, tested in this order:
/// shorter than 12 bytes, magic not "SWV1", chunks_total 0, chunk_idx not
/// below chunks_total, no payload. No value: the datagram is dropped.
std::optional<Header> parse(QByteArrayView datagram);

/// One datagram: the header of these values followed by `payload`.
QByteArray make(std::uint32_t frame_id, std::uint16_t chunk_idx, std::uint16_t chunks_total,
                QByteArrayView payload);

} // namespace video_datagram

/// The table of partial frames: files chunks by frame number, joins a frame
/// once all its chunks are there and expires frames that stay idle. Not
/// thread-safe by itself; the receiver guards it with its lock.
///
/// Besides the idle expiry the table is bounded: at most `max_frames` partial
/// frames and `max_bytes` bytes (payloads plus a small per-chunk overhead);
/// past either bound the least recently touched frames are dropped first.
class PartialFrameTable {
public:
    struct Limits {
        std::size_t max_frames = 32;
        std::size_t max_bytes = 64u * 1024u * 1024u;
        double idle_s = 0.5; ///< a frame idle longer than this is dropped
    };
    /// Bytes counted for each stored chunk besides its payload: what the
    /// table's node and the payload's own allocation really take, so that a
    /// flood of one-byte chunks stays within `max_bytes` of memory too.
    static constexpr std::size_t CHUNK_OVERHEAD = 128;

    PartialFrameTable() = default;
    explicit PartialFrameTable(Limits limits) : _limits(limits) {}

    /// Files one chunk at monotonic time `now` (seconds). A record with
    /// another chunk count is replaced; a repeated index replaces the earlier
    /// payload. Returns the joined frame when this chunk completed it (the
    /// record is then removed).
    std::optional<QByteArray> store_chunk(std::uint32_t frame_id, std::uint16_t idx,
                                          std::uint16_t total, QByteArrayView payload, double now);
    /// Drops every record idle for more than `idle_s` at time `now`.
    void gc_frames(double now);
    void clear();

    std::size_t frame_count() const { return _frames.size(); }
    std::size_t byte_count() const { return _bytes; }
    bool contains(std::uint32_t frame_id) const { return _frames.count(frame_id) != 0; }
    /// Number of distinct chunks held for `frame_id` (0 when no record).
    std::size_t chunk_count(std::uint32_t frame_id) const;
    /// Chunk count of the record of `frame_id` (0 when no record).
    std::uint16_t total_of(std::uint32_t frame_id) const;
    const Limits& limits() const { return _limits; }
    void set_limits(const Limits& limits);

private:
    struct Record {
        std::uint16_t total = 0;
        std::map<std::uint16_t, QByteArray> chunks;
        double ts = 0.0;
        std::uint64_t seq = 0; ///< order of the last touch, breaks ties of ts
        std::size_t bytes = 0;
    };
    using Frames = std::unordered_map<std::uint32_t, Record>;
    Frames::iterator oldest();
    void erase(Frames::iterator it);
    void enforce_bounds();

    Limits _limits;
    Frames _frames;
    std::size_t _bytes = 0;
    std::uint64_t _seq = 0;
};

class UdpVideoReceiver : public QObject {
    Q_OBJECT

public:
    explicit UdpVideoReceiver(QObject* parent = nullptr);
    /// Stops reception without a status text (waiting at most 0.5 s, as
    /// stop() does); a receive thread still running afterwards finishes on
    /// its own and never touches this object.
    ~UdpVideoReceiver() override;

    bool is_running() const;
    /// The port the socket is bound to; 0 without a socket.
    int local_port() const;
    /// Stops first, then binds a UDP socket on `host`, a numeric IPv4 or IPv6
    /// address ("0.0.0.0" when blank; "::" for every IPv6 interface), and
    /// `port` (0, also for a negative value: a port the system picks) and
    /// starts the receive thread. Returns the bound port, or 0
    /// with the status "Video UDP bind failed: ..." when binding failed.
    int start(const QString& host = QStringLiteral("0.0.0.0"), int port = 0);
    /// Ends reception; waits at most 0.5 s for the receive thread. A frame
    /// being decoded meanwhile is abandoned within milliseconds, so the
    /// thread ends within that wait. Emits "Video relay stopped." when the
    /// receiver was running.
    void stop();

    /// Feeds one datagram through the drop rules, reassembly, decoding and
    /// emission, exactly as the receive thread does with what it receives.
    /// Lets callers drive the video path without a socket (benchmarks).
    void handle_datagram(QByteArrayView datagram);

    /// Bounds of the table of partial frames (32 frames, 64 MiB by default).
    void set_frame_limits(const PartialFrameTable::Limits& limits);
    std::size_t partial_frame_count() const;
    std::size_t partial_frame_bytes() const;

    /// The size, in device pixels, of the area the picture is shown fitted
    /// into. A frame at least twice as large as its fitted picture is decoded
    /// smaller (1/2, 1/4 or 1/8, never below the fitted picture, the aspect
    /// kept exactly). Empty (the default): frames are decoded at full size.
    void set_display_size(QSize size);
    QSize display_size() const;

    /// The newest decoded frame that nobody has taken yet, or a null image.
    /// At most one frame waits: a newer one replaces it (and is counted), so
    /// a consumer that falls behind never makes frames pile up.
    QImage take_frame();
    /// Frames replaced while waiting, never taken.
    std::uint64_t replaced_frame_count() const;
    /// Bounds of each frame's decode (size, scans, memory, time).
    void set_decode_limits(const JpegDecoder::Limits& limits);
    JpegDecoder::Limits decode_limits() const;
    /// Frames refused by the decoder's bounds: what their header declares
    /// or what their decode would cost (see JpegDecoder). Frames that do not
    /// decode or hold no picture are not counted.
    std::uint64_t refused_frame_count() const;
    /// The log line for a frame refused by the decoder's bounds: "Video
    /// frame refused: " and the reason; empty for a frame that was decoded,
    /// does not decode at all, holds no picture, or whose decode was stopped.
    /// Each kind of refusal (size, scans, memory, time) is rate-limited on
    /// its own in the log.
    static QString refusal_text(const JpegDecoder::Result& result,
                                const JpegDecoder::Limits& limits);

Q_SIGNALS:
    /// One complete frame, decoded and not null. Emitted on the receive thread.
    void frame_available(const QImage& image);
    /// A frame now waits for take_frame() where none waited before. Emitted
    /// on the receive thread; a consumer connected queued takes the newest
    /// frame when its event loop gets to it.
    void frame_waiting();
    /// "Video relay listening on UDP <port>", "Video UDP bind failed: <why>"
    /// or "Video relay stopped.", emitted only by start and stop, on the
    /// thread calling them. Frames are dropped or refused without a status.
    void status_changed(const QString& text);

private:
    struct Shared;

    /// stop() without the status text; true when the receiver was running.
    bool _halt();
    static void _run(std::shared_ptr<Shared> shared, std::uint64_t generation);
    static void _handle(const std::shared_ptr<Shared>& shared, std::uint64_t generation,
                        QByteArrayView datagram);
    static void _store_chunk(const std::shared_ptr<Shared>& shared, std::uint64_t generation,
                             const video_datagram::Header& header, QByteArrayView payload);
    static void _gc_frames(const std::shared_ptr<Shared>& shared);
    /// Decodes a joined frame and hands it out (slot and signals).
    static void _decode_frame(const std::shared_ptr<Shared>& shared, std::uint64_t generation,
                              const QByteArray& jpeg);

    std::shared_ptr<Shared> _shared;
};

} // namespace spotwarden::client_app
