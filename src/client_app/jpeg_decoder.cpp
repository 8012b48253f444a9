#include "client_app/jpeg_decoder.h"

#include <QtEndian>

#include <turbojpeg.h>

#include <algorithm>

namespace spotwarden::client_app {

namespace {

// QImage::Format_RGB32 is 0xffRRGGBB in the machine's word order.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr int PIXEL_FORMAT = TJPF_BGRX;
#else
constexpr int PIXEL_FORMAT = TJPF_XRGB;
#endif

// The library's defaults are the accurate integer DCT and smooth ("fancy")
// upsampling, as in Qt's reader; ACCURATEDCT only states it. LIMITSCANS
// refuses a progressive file with an absurd number of scans, which would
// otherwise cost seconds of decoding per frame.
constexpr int DECODE_FLAGS = TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS;

tjhandle handle(void* p) {
    return static_cast<tjhandle>(p);
}

} // namespace

JpegDecoder::JpegDecoder() : JpegDecoder(Limits{}) {}

JpegDecoder::JpegDecoder(Limits limits) : _tj(tjInitDecompress()), _limits(limits) {}

JpegDecoder::~JpegDecoder() {
    if (_tj) {
        tjDestroy(handle(_tj));
    }
}

void JpegDecoder::_renew() {
    // After an error the library may leave its decompressor half-way through
    // a file (its header reader does not reset it), and every later file
    // would then fail: a fresh handle costs a few small allocations.
    if (_tj) {
        tjDestroy(handle(_tj));
    }
    _tj = tjInitDecompress();
}

bool JpegDecoder::within(QSize source, const Limits& limits) {
    if (source.width() <= 0 || source.height() <= 0) {
        return false;
    }
    if (source.width() > limits.max_side || source.height() > limits.max_side) {
        return false;
    }
    return std::int64_t(source.width()) * source.height() <= limits.max_pixels;
}

int JpegDecoder::scale_denominator(QSize source, QSize display) {
    if (display.width() <= 0 || display.height() <= 0 || source.width() <= 0 ||
        source.height() <= 0) {
        return 1;
    }
    for (int d : {8, 4, 2}) {
        if (source.width() % d != 0 || source.height() % d != 0) {
            continue;
        }
        // The fitted picture is the frame scaled by min(display / source) on
        // both axes; 1/d is not below that scale when d * display <= source
        // on at least one axis (the axis that limits the fit).
        const std::int64_t sw = source.width(), sh = source.height();
        if (d * std::int64_t(display.width()) <= sw || d * std::int64_t(display.height()) <= sh) {
            return d;
        }
    }
    return 1;
}

QImage JpegDecoder::_take_buffer(QSize size) {
    // A pooled image held by nobody else (the display let it go) is reused.
    // It leaves the pool while it is written, so that writing to it does not
    // make Qt copy it.
    for (auto it = _pool.begin(); it != _pool.end(); ++it) {
        if (it->isDetached() && it->size() == size) {
            QImage image = std::move(*it);
            _pool.erase(it);
            return image;
        }
    }
    QImage fresh(size, QImage::Format_RGB32);
    if (!fresh.isNull()) {
        ++_allocated;
    }
    return fresh;
}

void JpegDecoder::_keep(const QImage& image) {
    if (_pool.size() < POOL_SIZE) {
        _pool.push_back(image);
        return;
    }
    // Replace a free buffer (of another size); while every buffer is still
    // held elsewhere this one stays out of the pool.
    for (QImage& pooled : _pool) {
        if (pooled.isDetached()) {
            pooled = image;
            return;
        }
    }
}

JpegDecoder::Result JpegDecoder::decode(QByteArrayView jpeg, QSize display) {
    Result result;
    if (!_tj) {
        _tj = tjInitDecompress(); // a renewal that failed is tried again
    }
    if (!_tj || jpeg.isEmpty()) {
        return result;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    const auto size = static_cast<unsigned long>(jpeg.size());
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle(_tj), data, size, &width, &height, &subsamp, &colorspace) != 0) {
        _renew();
        return result;
    }
    result.source_size = QSize(width, height);
    if (!within(result.source_size, _limits)) {
        result.status = Status::TooLarge;
        return result;
    }

    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        // No RGB output from the library for these: Qt's reader converts them.
        result.image = QImage::fromData(jpeg, "JPG");
        result.status = result.image.isNull() ? Status::Undecodable : Status::Ok;
        return result;
    }

    const int denom = scale_denominator(result.source_size, display);
    const QSize out(width / denom, height / denom);
    QImage image = _take_buffer(out);
    if (image.isNull()) {
        return result;
    }
    // bits() on an image held only here does not copy.
    const int rc =
        tjDecompress2(handle(_tj), data, size, image.bits(), out.width(), int(image.bytesPerLine()),
                      out.height(), PIXEL_FORMAT, DECODE_FLAGS);
    _keep(image);
    // A warning (damaged data the library recovered from, such as a cut-off
    // file) still gives the picture, as Qt's reader does.
    const bool failed = rc != 0 && tjGetErrorCode(handle(_tj)) != TJERR_WARNING;
    if (rc != 0) {
        _renew();
    }
    if (failed) {
        return result;
    }
    result.status = Status::Ok;
    result.image = std::move(image);
    result.scale_denom = denom;
    return result;
}

} // namespace spotwarden::client_app
