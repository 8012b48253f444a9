/*
 * Builds the test pictures and the datagrams that carry them, and sends them over UDP to the
 * loopback address. A JPEG goes through cut(), which has datagram() wrap each piece, and the
 * resulting list can pass through the static helpers in whatever combination a test needs before
 * send() writes it out. The helpers return new data and leave the caller's copy as it was; the
 * socket and port matter only when sending.
 */
#include "support/video_sender.h"

#include "client_app/video_receiver.h"

#include <QBuffer>
#include <QHostAddress>
#include <QPainter>

namespace spotwarden::testing {

QByteArray make_test_jpeg(int width, int height, int seed, int quality) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((seed * 37) % 360, 200, 200));
    QPainter painter(&image);
    for (int i = 0; i < 8; ++i) {
        // Each block takes one of eight columns, and the seed shifts its row: with seed 1, block 0
        // lies in row 1 and block 3 in row 0. Below 8 pixels of width the blocks have no width and
        // only the background remains.
        painter.fillRect((i * width) / 8, ((i + seed) % 4) * height / 4, width / 8, height / 4,
                         QColor::fromHsv((seed * 37 + i * 45) % 360, 255, 255));
    }
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return jpeg;
}

QByteArray with_declared_size(QByteArray jpeg, int width, int height) {
    // Markers: 0xFF, code, then (except SOI/EOI) a 2-byte length. SOFn holds
    // precision (1 byte), height (2), width (2).
    qsizetype i = 2;
    // Starts behind the two SOI bytes; the bound keeps the last byte written, i + 8, inside the
    // file.
    while (i + 9 < jpeg.size()) {
        if (uchar(jpeg[i]) != 0xFF) {
            return jpeg;
        }
        const uchar code = uchar(jpeg[i + 1]);
        const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        if (code >= 0xC0 && code <= 0xC2) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width);
            return jpeg;
        }
        // The length counts its own two bytes but not the marker's, hence the extra 2.
        i += 2 + length;
    }
    return jpeg;
}

VideoSender::VideoSender(quint16 port) : _port(port) {}

Datagrams VideoSender::cut(std::uint32_t frame_id, const QByteArray& jpeg, int payload_size) {
    Datagrams out;
    const int size = std::max(payload_size, 1);
    // Rounds up so that a remainder gets its own datagram: 3000 bytes at 1400 give 4399 / 1400 = 3
    // pieces of 1400, 1400 and 200. An empty JPEG gives none.
    const int total = static_cast<int>((jpeg.size() + size - 1) / size);
    for (int i = 0; i < total; ++i) {
        out << datagram(frame_id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(total),
                        jpeg.mid(qsizetype(i) * size, size));
    }
    return out;
}

QByteArray VideoSender::datagram(std::uint32_t frame_id, std::uint16_t chunk_idx,
                                 std::uint16_t chunks_total, const QByteArray& payload) {
    return client_app::video_datagram::make(frame_id, chunk_idx, chunks_total, payload);
}

Datagrams VideoSender::pick(const Datagrams& datagrams, const QList<int>& order) {
    Datagrams out;
    for (int i : order) {
        out << datagrams.at(i);
    }
    return out;
}

Datagrams VideoSender::interleave(const Datagrams& a, const Datagrams& b) {
    Datagrams out;
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size()) {
            out << a[i];
        }
        if (i < b.size()) {
            out << b[i];
        }
    }
    return out;
}

QByteArray VideoSender::corrupt(QByteArray datagram, int offset) {
    datagram[offset] = static_cast<char>(~datagram[offset]);
    return datagram;
}

QByteArray VideoSender::oversize(QByteArray datagram, int size) {
    // A datagram already at or above the size is returned whole, not cut down.
    if (datagram.size() < size) {
        datagram.append(size - datagram.size(), '\x5a');
    }
    return datagram;
}

bool VideoSender::send(const QByteArray& datagram) {
    return _socket.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), _port) ==
           datagram.size();
}

bool VideoSender::send(const Datagrams& datagrams) {
    bool ok = true;
    for (const QByteArray& d : datagrams) {
        // send(d) stands first so that a failure does not keep the remaining datagrams from being
        // sent.
        ok = send(d) && ok;
    }
    return ok;
}

bool VideoSender::send_frame(std::uint32_t frame_id, const QByteArray& jpeg, int payload_size) {
    return send(cut(frame_id, jpeg, payload_size));
}

} // namespace spotwarden::testing
