#pragma once
// A stand-in for the tracking server's video stream: cuts JPEG frames into
// "SWV1" datagrams and sends them to a port on 127.0.0.1 (never anywhere
// else). Datagram lists can be reordered, repeated, thinned out, interleaved,
// corrupted and made oversized before they are sent.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QUdpSocket>

#include <cstdint>

namespace spotwarden::testing {

using Datagrams = QList<QByteArray>;

/// A JPEG file of a `width` x `height` picture with a pattern that depends on
/// `seed` (so that different frames decode to different images).
QByteArray make_test_jpeg(int width, int height, int seed = 0, int quality = 80);

/// `jpeg` with the size in its frame header (SOF0, SOF1 or SOF2) replaced by
/// `width` x `height`: a small file that declares a huge picture. Unchanged
/// when no such header is found.
QByteArray with_declared_size(QByteArray jpeg, int width, int height);

class VideoSender {
public:
    /// Sends to 127.0.0.1:`port`.
    explicit VideoSender(quint16 port);

    /// The datagrams of one frame: `jpeg` cut into payloads of at most
    /// `payload_size` bytes, in index order.
    static Datagrams cut(std::uint32_t frame_id, const QByteArray& jpeg, int payload_size);
    /// One datagram with any header values (also invalid ones).
    static QByteArray datagram(std::uint32_t frame_id, std::uint16_t chunk_idx,
                               std::uint16_t chunks_total, const QByteArray& payload);
    /// The datagrams at the positions of `order`: reorders, repeats (an index
    /// given twice) and drops (an index left out) in one step.
    static Datagrams pick(const Datagrams& datagrams, const QList<int>& order);
    /// a[0], b[0], a[1], b[1], ... then the rest of the longer list.
    static Datagrams interleave(const Datagrams& a, const Datagrams& b);
    /// `datagram` with the byte at `offset` inverted.
    static QByteArray corrupt(QByteArray datagram, int offset);
    /// `datagram` padded with filler bytes to `size` bytes.
    static QByteArray oversize(QByteArray datagram, int size);

    /// Sends each datagram in order; false when one could not be sent.
    bool send(const Datagrams& datagrams);
    bool send(const QByteArray& datagram);
    /// Cuts and sends one frame.
    bool send_frame(std::uint32_t frame_id, const QByteArray& jpeg, int payload_size = 1400);

private:
    QUdpSocket _socket;
    quint16 _port;
};

} // namespace spotwarden::testing
