#pragma once
// JpegDecoder: decodes one JPEG file of the video stream with libjpeg-turbo
// straight into a 32-bit QImage (Format_RGB32, the format the painter draws
// fastest), reusing its pixel buffers from frame to frame.
//
// The pool of pixel buffers keeps the buffers of frames that decoded: a
// decode that fails lets its own buffer go. A kept buffer serves any frame
// that needs as much memory or less, down to a quarter of it
// (`SERVES_DOWN_TO`); the image handed out has the frame's own size, its
// rows one after another at the start of the buffer, as Qt lays out its
// own. Senders taking turns with frames of a few sizes, and a zooming
// sender whose every frame has a new size, thus reuse their buffers as a
// single size does. A buffer that any image still holds (the frame waiting
// for the display, the one shown, a copy kept) is never written. At most
// `POOL_SIZE` buffers that serve one frame size are kept. A buffer is let go
// once `POOL_IDLE_FRAMES` frames have come since the last frame it fits
// (`fits`: a frame that needs at least two thirds of it), whether or not
// it stood in for smaller frames meanwhile: after a burst of 4K frames, a
// 1080p stream (a quarter of a 4K buffer) has its own buffers again a
// second later, not the burst's. Frames of a zooming sender, each a step
// to a size near the last one and not among the last few, do not count
// towards that: a sweep of any length keeps the buffers of its widest
// frames, which come back at the end of it. Buffers that do not serve the
// frame just decoded take at most `POOL_OTHER_SIZES_BYTES`, those fitted
// longest ago going first. The pixels live in memory mapped for each
// buffer, which goes back to the system as soon as the last image over it
// is gone.
//
// The library's working memory for a whole picture (the coefficients that
// a progressive file, or one with a scan per component, gathers: tens of
// megabytes for a large picture) lives in a mapping of its own as well, not
// in the decoding thread's heap, which would keep it. The decoder keeps it,
// up to `KEPT_WORKING_BYTES`, for the next file it serves by the same rule
// (progressive 1080p and 720p frames in turn share one), and lets it go once
// no file that it fits has come for `POOL_IDLE_FRAMES` frames.
// A burst of large frames of changing sizes, progressive or not, thus
// leaves the process holding what it held before once the stream has been
// back to its usual frames for `POOL_IDLE_FRAMES` frames, or has paused as
// long (the receiver counts a pause in the stream with idle_tick()); only
// the library's small row buffers stay in the heap for reuse.
//
// Every file takes the same road with the same bounds, whatever its colour
// space (grey, YCbCr, RGB, CMYK, YCCK) or coding (baseline, progressive).
// The bounds only stop crafted files: every picture Qt's own reader decodes,
// as a camera or an encoder writes it, comes out.
// - The header is read first: a file without a picture, or one that
//   declares a larger picture than Qt's own reader takes (more than
//   `max_pixels`, 128 MiB of 32-bit pixels, Qt's image allocation limit),
//   is refused before anything is allocated or decoded.
// - The scans are counted before decoding: a file with more than
//   `max_scans` is refused.
// - A file that needs the coefficients of its whole picture at once
//   (progressive, or one scan per component) is refused when they would take
//   more than `max_memory` bytes; by default that is what the largest
//   picture within `max_pixels` can take, so only a malformed header meets
//   it.
// - The decode itself is watched through the library's progress hook, which
//   runs for every row of blocks of every scan: it is abandoned once the
//   decoding thread has spent its time budget of processor time on the
//   decoding work, or as soon as the caller's stop check answers true. The
//   output buffer is had, and its pages touched, off that clock.
// - With a display size, a frame much larger than its shown size is decoded
//   with the library's DCT scaling (1/2, 1/4, 1/8), never below the shown
//   size and only where the scaled size keeps the picture's aspect exactly.
// - The pixels equal Qt's own decode of the same file (accurate integer DCT,
//   smooth upsampling: the library's defaults, which Qt's reader also uses).
//   CMYK and YCCK files are decoded to ink values and converted as Qt's
//   reader converts them: the inks are taken as stored inverted, the way
//   Adobe's programs write them, whether or not the file carries Adobe's
//   marker.
//
// Not thread-safe: one decoder per thread, or a lock around it.

#include <QByteArrayView>
#include <QImage>
#include <QSize>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace spotwarden::client_app {

/// The memory of a pixel buffer (defined where the decoder is).
struct PixelBlock;

class JpegDecoder {
public:
    /// The default time budget (see Limits): the floor, and the allowance
    /// for each pixel of the declared picture.
    static constexpr int TIME_FLOOR_MS = 250;
    static constexpr int TIME_PER_PIXEL_NS = 200;

    /// The most pixels a picture may have: Qt's reader allocates at most
    /// 128 MiB for an image, and takes a JPEG picture as 4 bytes a pixel
    /// whatever its colours (7680x4320 fits, 8192x8192 does not).
    static constexpr std::int64_t QT_READER_PIXELS = 128LL * 1024 * 1024 / 4;
    /// The most pixels either way a JPEG file can declare.
    static constexpr std::int64_t JPEG_MAX_SIDE = 65500;

    /// Bytes of whole-picture coefficients a picture of at most `pixels`
    /// pixels, and at most `JPEG_MAX_SIDE` either way, can need: four
    /// components at full size, each side rounded up to whole sampling units
    /// (at most four blocks), so w/8 + 4 blocks at most. The blocks,
    /// (w/8 + 4)(h/8 + 4) = wh/64 + (w + h)/2 + 16, are most when one side
    /// is as long as it can be.
    static constexpr std::size_t whole_picture_bytes_at_most(std::int64_t pixels) {
        const std::int64_t short_side = (pixels + JPEG_MAX_SIDE - 1) / JPEG_MAX_SIDE;
        const std::int64_t blocks = pixels / 64 + 1 + (JPEG_MAX_SIDE + short_side) / 2 + 1 + 16;
        return std::size_t(4 * blocks * 64 * 2);
    }

    struct Limits {
        /// Pixels of the picture as the header declares it.
        std::int64_t max_pixels = QT_READER_PIXELS;
        /// Cameras and GStreamer's encoders write baseline files: one scan,
        /// or one per component (at most four) when not interleaved. The
        /// progressive scripts of libjpeg(-turbo) write at most 18 scans (6
        /// grey, 10 colour, 18 CMYK), and the optimised scripts of other
        /// encoders stay within the same range. A hundred leaves room for any
        /// real encoder; only a crafted file writes more.
        int max_scans = 100;
        /// Coefficients of the whole picture, for a file that needs them all
        /// at once: what a progressive picture of four full-size components
        /// (CMYK 4:4:4) of `max_pixels` can take, about 272 MiB.
        std::size_t max_memory = whole_picture_bytes_at_most(QT_READER_PIXELS);
        /// Processor time the decoding work of one file may take: at least
        /// `max_time`, and `time_per_pixel` for each pixel of the picture
        /// as the header declares it. The costliest real files (progressive
        /// CMYK and YCCK at full size, with fine grain) take up to about 60
        /// ns a pixel on a machine with every core busy, baseline 4:2:0 ones
        /// under 10: the allowance is three times the worst (see the
        /// decode-bounds benchmark). A crafted file is stopped after 250 ms
        /// up to 1080p, 1.7 s at 4K and 6.7 s at the largest size.
        std::chrono::milliseconds max_time{TIME_FLOOR_MS};
        std::chrono::nanoseconds time_per_pixel{TIME_PER_PIXEL_NS};
    };

    enum class Status {
        Ok,            ///< `image` holds the decoded frame
        Undecodable,   ///< not a JPEG, or damaged beyond what the library recovers
        NoPicture,     ///< a JPEG without a picture (start and end markers, tables only)
        TooLarge,      ///< the header declares more pixels than `max_pixels`
        TooManyScans,  ///< more scans than `max_scans`
        TooMuchMemory, ///< the whole-picture coefficients would exceed `max_memory`
        TooSlow,       ///< abandoned after `max_time`
        Stopped,       ///< abandoned because the stop check answered true
    };

    struct Result {
        Status status = Status::Undecodable;
        QImage image;                  ///< the frame; null unless `status` is Ok
        QSize source_size;             ///< the size the header declares (when it was read)
        int scale_denom = 1;           ///< 1, 2, 4 or 8: the frame was decoded at 1/scale_denom
        int scans = 0;                 ///< scans counted (when they were counted)
        std::size_t memory_needed = 0; ///< whole-picture coefficient bytes (0: none needed)
        /// Processor time counted against the time budget: the decoding
        /// work, without getting and touching the output buffer.
        std::chrono::nanoseconds decode_time{0};
    };

    /// Answers true when the decode under way is to be abandoned. Called
    /// from the decoding thread, often: it must be cheap.
    using StopCheck = std::function<bool()>;

    JpegDecoder();
    explicit JpegDecoder(Limits limits);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    /// Decodes `jpeg`. `display` is the size, in device pixels, of the area
    /// the picture is fitted into; empty: decode at full size.
    Result decode(QByteArrayView jpeg, QSize display = QSize(), const StopCheck& stop = {});

    /// The denominator (1, 2, 4 or 8) for a frame of `source` shown fitted
    /// into `display`: the largest one whose scaled frame is still at least as
    /// large as the fitted picture in both directions and divides both sides
    /// exactly (so that the aspect stays the same). An empty `display` gives 1.
    static int scale_denominator(QSize source, QSize display);

    /// The processor time a frame of `source` may take (see Limits).
    static std::chrono::nanoseconds time_budget(QSize source, const Limits& limits);

    /// True when `source` is a picture within `limits`.
    static bool within(QSize source, const Limits& limits);

    /// The scans (start-of-scan markers) in `jpeg`, found the way the
    /// library's reader finds markers; counting ends once `stop_above` is
    /// passed.
    static int count_scans(QByteArrayView jpeg, int stop_above);

    const Limits& limits() const { return _limits; }
    void set_limits(const Limits& limits) { _limits = limits; }
    /// A pause in the stream (the receiver heard nothing for a while):
    /// counts as a frame towards letting go of the buffers and working
    /// memory not used lately, so that what a burst left goes back also
    /// when no frame follows it.
    void idle_tick();

    /// Pixel buffers allocated so far (a reused buffer is not counted again).
    std::uint64_t buffers_allocated() const { return _allocated; }
    /// Bytes of the pixel buffers kept for reuse.
    std::size_t pooled_bytes() const;
    /// Mappings made so far for the library's whole-picture working memory
    /// (kept memory that serves a file is not counted again).
    std::uint64_t working_memory_mapped() const { return _working_mapped; }

    /// True when a kept pixel buffer or working memory of `kept` bytes
    /// serves a frame that needs `needed`: it is large enough, and at most
    /// `SERVES_DOWN_TO` times as large.
    static constexpr bool serves(std::size_t kept, std::size_t needed) {
        return kept >= needed && kept <= needed * SERVES_DOWN_TO;
    }
    /// True when kept memory of `kept` bytes fits a frame that needs
    /// `needed`: it serves it, and the frame needs at least two thirds of
    /// it. Only such a frame keeps the memory from being let go.
    static constexpr bool fits(std::size_t kept, std::size_t needed) {
        return kept >= needed && 2 * kept <= 3 * needed;
    }

    /// Buffers kept for reuse that serve one frame size: enough for the
    /// frame being decoded, one waiting for the display and the one shown.
    static constexpr std::size_t POOL_SIZE = 4;
    /// A kept buffer, or the kept working memory, serves a frame that needs
    /// as much or less, down to a quarter of it: a frame of half the width
    /// and half the height, such as a zooming sender's frames from 1080p
    /// down to 960x540, or the frame decoded at 1/2. Kept memory never
    /// holds more than four times what the frames it serves need.
    static constexpr std::size_t SERVES_DOWN_TO = 4;
    /// A pooled buffer is let go once more than this many frames (calls of
    /// decode() or idle_tick(), zoom steps left out) have come since the
    /// last frame it fits: a second at 30 frames a second, while senders
    /// taking turns each come back within a few frames.
    static constexpr std::uint64_t POOL_IDLE_FRAMES = 32;
    /// A decoded frame is a zoom step when its size is none of the last
    /// this many frames' and the last frame's buffer would fit it, or it
    /// the last frame's.
    static constexpr std::size_t ZOOM_STEP_AFTER = 4;
    /// The most bytes of pooled buffers that do not serve the frame just
    /// decoded: four 1080p buffers and four 720p ones fit in it, a 4K
    /// buffer is let go by the next frame it does not serve, and a burst of
    /// large frames keeps no more than this beside its current frame.
    static constexpr std::size_t POOL_OTHER_SIZES_BYTES = std::size_t(64) << 20;
    /// The library's working memory for a whole picture is kept for the
    /// next file up to this size (a progressive 4K frame's), and let go
    /// like a pooled buffer once no file has needed it for
    /// `POOL_IDLE_FRAMES` frames.
    static constexpr std::size_t KEPT_WORKING_BYTES = std::size_t(64) << 20;

private:
    /// A pixel buffer: the image of the frame it last took, over memory
    /// that serves frames of other sizes as well.
    struct Pooled {
        QImage image;
        PixelBlock* block = nullptr; ///< the memory, which `image` holds
        std::uint64_t last_fit = 0;  ///< `_frames` when a frame it fits last came
        std::uint64_t steps_at = 0;  ///< `_zoom_steps` then
    };

    /// The rows of a buffer of `size` for the library to write; null when
    /// no buffer could be had. The buffer waits in `_target`.
    static unsigned char** _prepare_rows(void* self, int width, int height);
    void _let_go_of_idle_buffers();
    bool _idle(std::uint64_t last_fit, std::uint64_t steps_at) const;
    Pooled _take_buffer(QSize size);
    void _keep(Pooled buffer);
    void _count_zoom_step(QSize size);

    Limits _limits;
    Pooled _target;
    std::vector<unsigned char*> _rows;
    std::vector<Pooled> _pool;
    std::uint64_t _frames = 0;     ///< calls of decode() and idle_tick(): the pool's clock
    std::uint64_t _zoom_steps = 0; ///< frames of those that were zoom steps
    std::vector<QSize> _recent;    ///< the sizes of the last frames decoded, the latest last
    /// Memory mapped for the library's whole-picture arrays, kept between
    /// decodes.
    struct Working {
        void* address = nullptr;
        std::size_t length = 0;
    };
    Working _working;
    std::uint64_t _working_used = 0;     ///< `_frames` when a file it fits last came
    std::uint64_t _working_steps_at = 0; ///< `_zoom_steps` then
    std::uint64_t _working_mapped = 0;
    std::uint64_t _allocated = 0;
};

} // namespace spotwarden::client_app
