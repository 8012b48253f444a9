// Feeds arbitrary bytes to the video frame decoder: the first two bytes give
// a display size, the third how many progress checks pass before a stop is
// asked for (0: never), the rest is the file. Whatever it decodes must have
// the size its header declares (scaled as chosen) and lie within the limits;
// every refusal must be true to its reason; and a good file must still
// decode afterwards. The seeds (scripts/fuzz.sh writes them) cover grey,
// YCbCr, CMYK and YCCK files, baseline and progressive.

#include "client_app/jpeg_decoder.h"

#include <QBuffer>
#include <QImage>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using spotwarden::client_app::JpegDecoder;
using Status = JpegDecoder::Status;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Small limits keep each run fast; the rules are the same.
JpegDecoder::Limits limits() {
    JpegDecoder::Limits l;
    l.max_pixels = 1024 * 1024;
    l.max_scans = 40;
    l.max_memory = 4u * 1024u * 1024u;
    l.max_time = 100ms;
    l.time_per_pixel = 0ns;
    return l;
}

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
    static const JpegDecoder::Limits LIMITS = limits();
    static JpegDecoder decoder(LIMITS);
    static const QByteArray good = good_file();
    if (size < 3) {
        return 0;
    }
    const QSize display(data[0] * 4, data[1] * 4);
    const int stop_after = data[2];
    int checks = 0;
    const JpegDecoder::StopCheck stop = [&] { return stop_after > 0 && ++checks >= stop_after; };
    const QByteArrayView file(reinterpret_cast<const char*>(data + 3), qsizetype(size - 3));
    const JpegDecoder::Result r = decoder.decode(file, display, stop);
    if (r.status != Status::Ok && !r.image.isNull()) {
        fail("a frame not decoded came with an image");
    }
    switch (r.status) {
    case Status::Ok:
        if (!JpegDecoder::within(r.source_size, LIMITS)) {
            fail("decoded a frame outside the limits");
        }
        if (r.image.isNull() || r.image.size() != r.source_size / r.scale_denom) {
            fail("decoded frame of another size than declared");
        }
        if (r.scans > LIMITS.max_scans || r.memory_needed > LIMITS.max_memory) {
            fail("decoded a frame beyond its scan or memory bound");
        }
        break;
    case Status::TooLarge:
        if (JpegDecoder::within(r.source_size, LIMITS)) {
            fail("refused a frame within the limits");
        }
        break;
    case Status::TooManyScans:
        if (r.scans <= LIMITS.max_scans) {
            fail("refused a frame within the scan limit");
        }
        break;
    case Status::TooMuchMemory:
        if (r.memory_needed <= LIMITS.max_memory) {
            fail("refused a frame within the memory limit");
        }
        break;
    case Status::Stopped:
        if (stop_after == 0) {
            fail("stopped without being asked to");
        }
        break;
    case Status::Undecodable:
    case Status::NoPicture:
    case Status::TooSlow:
        break;
    }
    if (decoder.decode(good).status != Status::Ok) {
        fail("a good file no longer decodes");
    }
    return 0;
}
