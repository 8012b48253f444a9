#pragma once
// JpegDecoder: decodes one JPEG file of the video stream with libjpeg-turbo's
// TurboJPEG API straight into a 32-bit QImage (Format_RGB32, the format the
// painter draws fastest), reusing its pixel buffers from frame to frame.
//
// - The header is read first: a frame that declares more pixels than the
//   limits allow is refused before anything is allocated or decoded.
// - With a display size, a frame much larger than its shown size is decoded
//   with the library's DCT scaling (1/2, 1/4, 1/8), never below the shown
//   size and only where the scaled size keeps the picture's aspect exactly.
// - The pixels equal Qt's own decode of the same file (accurate integer DCT,
//   smooth upsampling: the library's defaults, which Qt's reader also uses).
// - Colour spaces the library cannot turn into RGB (CMYK, YCCK) are left to
//   Qt's reader, after the same size check.
//
// Not thread-safe: one decoder per thread, or a lock around it.

#include <QByteArrayView>
#include <QImage>
#include <QSize>

#include <cstdint>
#include <vector>

namespace spotwarden::client_app {

class JpegDecoder {
public:
    struct Limits {
        int max_side = 8192;                       ///< pixels on either side
        std::int64_t max_pixels = 4096LL * 4096LL; ///< width x height
    };

    enum class Status {
        Ok,          ///< `image` holds the decoded frame
        Undecodable, ///< not a JPEG, or damaged beyond what the library recovers
        TooLarge,    ///< the header declares more pixels than the limits allow
    };

    struct Result {
        Status status = Status::Undecodable;
        QImage image;        ///< the frame; null unless `status` is Ok
        QSize source_size;   ///< the size the header declares (when it was read)
        int scale_denom = 1; ///< 1, 2, 4 or 8: the frame was decoded at 1/scale_denom
    };

    JpegDecoder();
    explicit JpegDecoder(Limits limits);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    /// Decodes `jpeg`. `display` is the size, in device pixels, of the area
    /// the picture is fitted into; empty: decode at full size.
    Result decode(QByteArrayView jpeg, QSize display = QSize());

    /// The denominator (1, 2, 4 or 8) for a frame of `source` shown fitted
    /// into `display`: the largest one whose scaled frame is still at least as
    /// large as the fitted picture in both directions and divides both sides
    /// exactly (so that the aspect stays the same). An empty `display` gives 1.
    static int scale_denominator(QSize source, QSize display);

    /// True when `source` is within `limits`.
    static bool within(QSize source, const Limits& limits);

    const Limits& limits() const { return _limits; }
    /// Pixel buffers allocated so far (a reused buffer is not counted again).
    std::uint64_t buffers_allocated() const { return _allocated; }

    /// Buffers kept for reuse: enough for the frame being decoded, one
    /// waiting for the display and the one shown.
    static constexpr std::size_t POOL_SIZE = 4;

private:
    /// A fresh library handle, after an error.
    void _renew();
    QImage _take_buffer(QSize size);
    void _keep(const QImage& image);

    void* _tj = nullptr; ///< the TurboJPEG handle
    Limits _limits;
    std::vector<QImage> _pool;
    std::uint64_t _allocated = 0;
};

} // namespace spotwarden::client_app
