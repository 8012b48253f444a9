// Feeds arbitrary bytes to the video frame decoder: the first two bytes give
// a display size, the rest is the file. Whatever it decodes must have the
// size its header declares (scaled as chosen) and lie within the limits;
// whatever it refuses as too large must be outside them; and a good file
// must still decode afterwards.

#include "client_app/jpeg_decoder.h"

#include <QBuffer>
#include <QImage>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using spotwarden::client_app::JpegDecoder;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Small limits keep each run fast; the rules are the same.
const JpegDecoder::Limits LIMITS{1024, 512 * 512};

QByteArray good_file() {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static JpegDecoder decoder(LIMITS);
    static const QByteArray good = good_file();
    if (size < 2) {
        return 0;
    }
    const QSize display(data[0] * 4, data[1] * 4);
    const QByteArrayView file(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    const JpegDecoder::Result r = decoder.decode(file, display);
    switch (r.status) {
    case JpegDecoder::Status::Ok:
        if (!JpegDecoder::within(r.source_size, LIMITS)) {
            fail("decoded a frame outside the limits");
        }
        if (r.image.isNull() || r.image.size() != r.source_size / r.scale_denom) {
            fail("decoded frame of another size than declared");
        }
        break;
    case JpegDecoder::Status::TooLarge:
        if (JpegDecoder::within(r.source_size, LIMITS) || !r.image.isNull()) {
            fail("refused a frame within the limits");
        }
        break;
    case JpegDecoder::Status::Undecodable:
        if (!r.image.isNull()) {
            fail("undecodable frame with an image");
        }
        break;
    }
    if (decoder.decode(good).status != JpegDecoder::Status::Ok) {
        fail("a good file no longer decodes");
    }
    return 0;
}
