#include "client_app/jpeg_decoder.h"

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include <sys/mman.h>

#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace spotwarden::client_app {

namespace {

// QImage::Format_RGB32 is 0xffRRGGBB in the machine's word order; the
// library writes 0xff into the unused byte.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE PIXEL_SPACE = JCS_EXT_BGRX;
#else
constexpr J_COLOR_SPACE PIXEL_SPACE = JCS_EXT_XRGB;
#endif

/// The library's own memory bound sits this far above `max_memory`, which
/// is checked first: it only catches what that check did not foresee.
constexpr std::size_t MEMORY_MARGIN = 16u * 1024u * 1024u;

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// The thread's processor time is read at most this often (by the
/// monotonic clock, which is far cheaper to read): the hook runs for every
/// few rows of output, and a thread cannot spend more processor time than
/// wall-clock time passes.
constexpr std::int64_t CPU_CHECK_INTERVAL_NS = 1000000;

std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

using Status = JpegDecoder::Status;

/// A mapping of the system's memory: one image's pixels, or the library's
/// whole-picture arrays.
struct Mapping {
    void* address = nullptr;
    std::size_t length = 0;
};

void release(Mapping& mapping) {
    if (mapping.address) {
        ::munmap(mapping.address, mapping.length);
    }
    mapping = Mapping{};
}

/// One of the library's whole-picture coefficient arrays (one a component,
/// for a file with more than one scan to gather), held in a memory mapping
/// of its own: the row table, then the rows of blocks.
struct WholePictureArray {
    JBLOCKARRAY rows = nullptr;
    JDIMENSION blocks_per_row = 0;
    JDIMENSION row_count = 0;
    JDIMENSION max_access = 0; ///< the most rows asked for at once
    /// Rows from here on were never written: the mapping's pages there are
    /// still the system's zeroes.
    JDIMENSION first_unwritten = 0;
    bool zeroed = false; ///< unwritten rows read as zeroes (else reading them is an error)
    bool fresh = false;  ///< in pages never written: unwritten rows are zeroes already
};

/// One decode: what it works on and what it found. Plain data only, since
/// the library's error exit jumps across the frames that use it.
struct Job {
    const unsigned char* data = nullptr;
    unsigned long size = 0;
    QSize display;
    const JpegDecoder::Limits* limits = nullptr;
    const JpegDecoder::StopCheck* stop = nullptr;
    unsigned char** (*prepare_rows)(void* self, int width, int height) = nullptr;
    void* self = nullptr;
    std::int64_t started_ns = 0;
    std::int64_t budget_ns = 0;
    std::int64_t next_check_ns = 0; ///< monotonic time of the next processor-time check
    std::int64_t spent_ns = 0;      ///< processor time counted at the last check
    /// The library's own way to realise its arrays (it still realises any
    /// sample arrays).
    void (*library_realize)(j_common_ptr) = nullptr;
    WholePictureArray arrays[MAX_COMPONENTS];
    int array_count = 0;
    /// The working memory kept from earlier decodes (in), and the one
    /// that holds this decode's arrays (out); either may be none.
    Mapping spare;
    Mapping working;
    std::size_t working_needed = 0; ///< the bytes of `working` this decode's arrays take
    bool working_mapped = false;    ///< `working` is a fresh mapping

    Status status = Status::Undecodable;
    QSize source;
    int denom = 1;
    int scans = 0;
    std::size_t memory = 0;
};

struct ErrorExit {
    jpeg_error_mgr pub; // first: the library sees only this part
    std::jmp_buf jump;
    Job* job = nullptr;
};

struct Watch {
    jpeg_progress_mgr pub; // first: the library sees only this part
    Job* job = nullptr;
};

[[noreturn]] void abandon(j_common_ptr cinfo, Status why) {
    auto* exit = reinterpret_cast<ErrorExit*>(cinfo->err);
    exit->job->status = why;
    std::longjmp(exit->jump, 1);
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
    // The status stays Undecodable.
    std::longjmp(reinterpret_cast<ErrorExit*>(cinfo->err)->jump, 1);
}

// Warnings are damage the library recovered from (such as a cut-off file):
// the picture is still given, as Qt's reader gives it. Nothing is printed.
void on_message(j_common_ptr, int) {}

void on_progress(j_common_ptr cinfo) {
    Job& job = *reinterpret_cast<Watch*>(cinfo->progress)->job;
    const int scan = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
    if (scan > job.limits->max_scans) {
        job.scans = scan;
        abandon(cinfo, Status::TooManyScans);
    }
    if (*job.stop && (*job.stop)()) {
        abandon(cinfo, Status::Stopped);
    }
    const std::int64_t now = monotonic_ns();
    if (now >= job.next_check_ns) {
        job.next_check_ns = now + CPU_CHECK_INTERVAL_NS;
        job.spent_ns = thread_cpu_ns() - job.started_ns;
        if (job.spent_ns > job.budget_ns) {
            abandon(cinfo, Status::TooSlow);
        }
    }
}

// The library's whole-picture coefficient arrays, which a progressive file
// (or one scan per component) needs, take tens of megabytes for a large
// picture. From the library's heap they would stay with the decoding thread
// after the decode: the heap's allocator keeps the freed top of a thread's
// heap below a threshold that grows with the blocks it has seen, and no trim
// gives it back. They live in one mapping instead, which the decoder keeps
// for the next decode that needs as much or somewhat less (fresh pages
// cost far more to have than the arrays cost to clear), so that pictures
// of a few sizes in turn share it, and gives back to the system when it is
// not used for a while (see JpegDecoder::decode()). In a fresh mapping the
// arrays are not cleared: its pages read as zeroes already.

Job& job_of(j_common_ptr cinfo) {
    return *reinterpret_cast<ErrorExit*>(cinfo->err)->job;
}

jvirt_barray_ptr request_whole_picture_array(j_common_ptr cinfo, int pool_id, boolean zeroed,
                                             JDIMENSION blocks_per_row, JDIMENSION row_count,
                                             JDIMENSION max_access) {
    Job& job = job_of(cinfo);
    if (pool_id != JPOOL_IMAGE) {
        ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool_id);
    }
    if (job.array_count == MAX_COMPONENTS) {
        ERREXIT(cinfo, JERR_VIRTUAL_BUG);
    }
    WholePictureArray& array = job.arrays[job.array_count++];
    array = WholePictureArray{};
    array.blocks_per_row = blocks_per_row;
    array.row_count = row_count;
    array.max_access = max_access;
    array.zeroed = zeroed != FALSE;
    return reinterpret_cast<jvirt_barray_ptr>(&array);
}

void realize_whole_picture_arrays(j_common_ptr cinfo) {
    Job& job = job_of(cinfo);
    job.library_realize(cinfo);
    if (job.array_count == 0) {
        return;
    }
    // Each array's row table, then its blocks, aligned as the heap's
    // allocator would align them.
    const auto table_bytes = [](const WholePictureArray& array) {
        return (std::size_t(array.row_count) * sizeof(JBLOCKROW) + 63) / 64 * 64;
    };
    const auto row_bytes = [](const WholePictureArray& array) {
        return std::size_t(array.blocks_per_row) * sizeof(JBLOCK);
    };
    std::size_t total = 0;
    for (int i = 0; i < job.array_count; ++i) {
        total += table_bytes(job.arrays[i]) + row_bytes(job.arrays[i]) * job.arrays[i].row_count;
    }
    if (total > job.limits->max_memory + MEMORY_MARGIN) {
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    }
    job.working_needed = total;
    // The kept mapping serves when it is large enough and not too large
    // (see JpegDecoder::serves()): a larger one goes back to the system.
    const bool reuse = JpegDecoder::serves(job.spare.length, total);
    if (reuse) {
        job.working = std::exchange(job.spare, Mapping{});
    } else {
        release(job.spare);
        void* address =
            ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (address == MAP_FAILED) {
            ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
        }
        job.working = Mapping{address, total};
        job.working_mapped = true;
    }
    auto* next = static_cast<unsigned char*>(job.working.address);
    for (int i = 0; i < job.array_count; ++i) {
        WholePictureArray& array = job.arrays[i];
        array.fresh = !reuse;
        array.rows = reinterpret_cast<JBLOCKARRAY>(next);
        next += table_bytes(array);
        for (JDIMENSION row = 0; row < array.row_count; ++row) {
            array.rows[row] = reinterpret_cast<JBLOCKROW>(next);
            next += row_bytes(array);
        }
    }
}

/// The rows `first` to `first + count` of an array, with the library's own
/// rules: a writer goes on from where writing ended without skipping rows,
/// a reader may read ahead of it, and unwritten rows read as zeroes only in
/// an array asked for that way.
JBLOCKARRAY access_whole_picture_array(j_common_ptr cinfo, jvirt_barray_ptr handle,
                                       JDIMENSION first, JDIMENSION count, boolean writable) {
    auto& array = *reinterpret_cast<WholePictureArray*>(handle);
    const JDIMENSION end = first + count;
    if (end > array.row_count || count > array.max_access || !array.rows) {
        ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    }
    if (end > array.first_unwritten) {
        if (writable && first > array.first_unwritten) {
            ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS); // rows skipped
        }
        if (!writable && !array.zeroed) {
            ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS); // rows never written
        }
        if (array.zeroed && !array.fresh) {
            // Memory of an earlier decode: the rows about to be used are
            // cleared first, as the library clears its own.
            const std::size_t row_bytes = std::size_t(array.blocks_per_row) * sizeof(JBLOCK);
            for (JDIMENSION row = std::max(first, array.first_unwritten); row < end; ++row) {
                std::memset(array.rows[row], 0, row_bytes);
            }
        }
        if (writable) {
            array.first_unwritten = end;
        }
    }
    return array.rows + first;
}

/// The library's whole-picture arrays of `cinfo` in mappings of their own.
void map_whole_picture_arrays(j_decompress_ptr cinfo, Job& job) {
    job.library_realize = cinfo->mem->realize_virt_arrays;
    cinfo->mem->request_virt_barray = request_whole_picture_array;
    cinfo->mem->realize_virt_arrays = realize_whole_picture_arrays;
    cinfo->mem->access_virt_barray = access_whole_picture_array;
}

/// Bytes of the coefficient arrays the library keeps for the whole picture
/// when the file has more than one scan to gather; 0 for a file decoded
/// row by row (one interleaved scan).
std::size_t whole_picture_bytes(const jpeg_decompress_struct& c) {
    if (!c.progressive_mode && c.comps_in_scan >= c.num_components) {
        return 0;
    }
    std::size_t total = 0;
    for (int ci = 0; ci < c.num_components; ++ci) {
        const jpeg_component_info& comp = c.comp_info[ci];
        const auto round_up = [](std::size_t n, int m) {
            const auto mm = static_cast<std::size_t>(std::max(m, 1));
            return (n + mm - 1) / mm * mm;
        };
        total += round_up(comp.width_in_blocks, comp.h_samp_factor) *
                 round_up(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK);
    }
    return total;
}

/// Ink values (cyan, magenta, yellow, black) to RGB32 in place, as Qt's
/// reader converts them: the inks are taken as stored inverted, as Adobe's
/// programs store them, so that red = cyan x black / 255. Qt's reader does
/// so whether or not the file carries Adobe's marker, and so does this.
void inks_to_rgb(unsigned char** rows, int count, int width) {
    for (int y = 0; y < count; ++y) {
        unsigned char* in = rows[y];
        auto* out = reinterpret_cast<QRgb*>(rows[y]);
        for (int x = 0; x < width; ++x, in += 4) {
            const int c = in[0], m = in[1], yl = in[2], k = in[3];
            out[x] = qRgb(k * c / 255, k * m / 255, k * yl / 255);
        }
    }
}

/// Where the pixels begin in their mapping: 16 bytes in, where the heap's
/// allocator places a large block's data. Pixels at the very start of a page
/// make the paint's copy of a frame measurably slower (its loads meet its
/// earlier stores at the same offsets within a page).
constexpr std::size_t PIXELS_OFFSET = 16;

} // namespace

/// A memory mapping for the pixels of one frame after another, of any size
/// up to `bytes`: shared by the images over it, and given back to the
/// system the moment the last of them goes. Pixels from the heap may stay
/// with the process after they are freed (the allocator keeps freed blocks
/// below its thresholds, which grow with the blocks it has seen), so a burst
/// of large frames would leave its mark on the process for good.
struct PixelBlock {
    Mapping mapping;
    std::size_t bytes = 0;      ///< the pixels it holds at the most
    std::atomic<int> images{0}; ///< images over it, each holding it
};

namespace {

void let_go_of_block(void* info) {
    auto* block = static_cast<PixelBlock*>(info);
    if (block->images.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        release(block->mapping);
        delete block;
    }
}

/// An RGB32 image of `size` (rows one after another, as Qt lays out its
/// own) over the start of `block`, which it holds until its last copy
/// goes. Null when Qt cannot make the image; the block goes then if
/// nothing else holds it.
QImage image_over(PixelBlock* block, QSize size) {
    block->images.fetch_add(1, std::memory_order_relaxed);
    QImage image;
    try {
        image = QImage(static_cast<uchar*>(block->mapping.address) + PIXELS_OFFSET, size.width(),
                       size.height(), qsizetype(size.width()) * 4, QImage::Format_RGB32,
                       let_go_of_block, block);
    } catch (const std::bad_alloc&) {
        image = QImage();
    }
    if (image.isNull()) {
        let_go_of_block(block); // Qt did not take it
    }
    return image;
}

/// A block for `bytes` of pixels. The pages are had and touched at once:
/// the system hands out a fresh buffer's pages on first touch, at a cost
/// that grows on a busy machine, and that is better paid before the library
/// writes the rows. Null when the memory cannot be had.
PixelBlock* new_block(std::size_t bytes) {
    const std::size_t length = PIXELS_OFFSET + bytes;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (address == MAP_FAILED) {
        return nullptr;
    }
#ifndef MAP_POPULATE
    std::memset(address, 0, length);
#endif
    auto* block = new (std::nothrow) PixelBlock;
    if (!block) {
        ::munmap(address, length);
        return nullptr;
    }
    block->mapping = Mapping{address, length};
    block->bytes = bytes;
    return block;
}

std::size_t frame_bytes(QSize size) {
    return std::size_t(size.width()) * std::size_t(size.height()) * 4;
}

/// Runs the library over one file. No C++ object with a destructor lives in
/// this frame or in the frames the library jumps across.
void run_library(Job& job) {
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    ErrorExit exit;
    Watch watch;
    cinfo.err = jpeg_std_error(&exit.pub);
    exit.pub.error_exit = on_error;
    exit.pub.emit_message = on_message;
    exit.job = &job;
    watch.pub.progress_monitor = on_progress;
    watch.job = &job;
    if (setjmp(exit.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    map_whole_picture_arrays(&cinfo, job);
    cinfo.mem->max_memory_to_use = static_cast<long>(job.limits->max_memory + MEMORY_MARGIN);
    jpeg_mem_src(&cinfo, job.data, job.size);
    if (jpeg_read_header(&cinfo, FALSE) != JPEG_HEADER_OK) {
        job.status = Status::NoPicture; // the file ended before a picture began
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    job.source = QSize(int(cinfo.image_width), int(cinfo.image_height));
    if (!JpegDecoder::within(job.source, *job.limits)) {
        job.status = Status::TooLarge;
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    job.scans = JpegDecoder::count_scans(
        QByteArrayView(reinterpret_cast<const char*>(job.data), qsizetype(job.size)),
        job.limits->max_scans);
    if (job.scans > job.limits->max_scans) {
        job.status = Status::TooManyScans;
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    job.budget_ns = JpegDecoder::time_budget(job.source, *job.limits).count();
    job.memory = whole_picture_bytes(cinfo);
    if (job.memory > job.limits->max_memory) {
        job.status = Status::TooMuchMemory;
        jpeg_destroy_decompress(&cinfo);
        return;
    }

    const bool inks = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = inks ? JCS_CMYK : PIXEL_SPACE;
    job.denom = JpegDecoder::scale_denominator(job.source, job.display);
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(job.denom);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.progress = &watch.pub;
    jpeg_start_decompress(&cinfo);
    const int width = int(cinfo.output_width), height = int(cinfo.output_height);
    unsigned char** rows = nullptr;
    if (width == job.source.width() / job.denom && height == job.source.height() / job.denom &&
        cinfo.output_components == 4) {
        // Getting the buffer and touching its fresh pages is not decoding
        // work: it is kept off the clock.
        const std::int64_t before = thread_cpu_ns();
        rows = job.prepare_rows(job.self, width, height);
        job.started_ns += thread_cpu_ns() - before;
    }
    if (!rows) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, rows + first, cinfo.output_height - first);
        if (inks) {
            inks_to_rgb(rows + first, int(cinfo.output_scanline - first), width);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    job.status = Status::Ok;
    job.spent_ns = thread_cpu_ns() - job.started_ns;
}

} // namespace

JpegDecoder::JpegDecoder() : JpegDecoder(Limits{}) {}

JpegDecoder::JpegDecoder(Limits limits) : _limits(limits) {}

JpegDecoder::~JpegDecoder() {
    Mapping working{_working.address, _working.length};
    release(working);
}

bool JpegDecoder::within(QSize source, const Limits& limits) {
    return source.width() > 0 && source.height() > 0 &&
           std::int64_t(source.width()) * source.height() <= limits.max_pixels;
}

std::chrono::nanoseconds JpegDecoder::time_budget(QSize source, const Limits& limits) {
    const std::int64_t pixels =
        std::int64_t(std::max(source.width(), 0)) * std::int64_t(std::max(source.height(), 0));
    return std::max<std::chrono::nanoseconds>(limits.max_time, limits.time_per_pixel * pixels);
}

int JpegDecoder::count_scans(QByteArrayView jpeg, int stop_above) {
    const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
    const qsizetype n = jpeg.size();
    int scans = 0;
    qsizetype i = 0;
    while (i + 1 < n) {
        if (p[i] != 0xFF) {
            // Entropy-coded data, or bytes the reader skips between markers.
            const void* next = std::memchr(p + i, 0xFF, std::size_t(n - i));
            if (!next) {
                break;
            }
            i = static_cast<const unsigned char*>(next) - p;
            continue;
        }
        const unsigned char code = p[i + 1];
        if (code == 0xFF) {
            ++i; // a fill byte before a marker
            continue;
        }
        if (code == 0xD9) {
            break; // end of image
        }
        if (code == 0x00 || code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) {
            i += 2; // a stuffed zero in scan data, or a marker without a length
            continue;
        }
        if (i + 3 >= n) {
            break;
        }
        if (code == 0xDA && ++scans > stop_above) {
            break;
        }
        // The segment by its length; a scan's data follows its header and is
        // passed over above.
        i += 2 + ((qsizetype(p[i + 2]) << 8) | p[i + 3]);
    }
    return scans;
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

bool JpegDecoder::_idle(std::uint64_t last_fit, std::uint64_t steps_at) const {
    // Every zoom step since came after the last fit, and is one of the
    // frames since.
    const std::uint64_t frames = _frames - last_fit, steps = _zoom_steps - steps_at;
    return frames > steps && frames - steps > POOL_IDLE_FRAMES;
}

void JpegDecoder::_let_go_of_idle_buffers() {
    // A size that is no longer sent (a sender gone, the tile resized, the
    // end of a burst) has its buffers let go a short while later, and so
    // has one that only stands in for frames far smaller. One that the
    // display still holds goes back to the system when it lets go.
    std::erase_if(_pool,
                  [this](const Pooled& pooled) { return _idle(pooled.last_fit, pooled.steps_at); });
    // So does the library's working memory once no file it fits came.
    if (_working.address && _idle(_working_used, _working_steps_at)) {
        Mapping working{_working.address, _working.length};
        release(working);
        _working = {};
    }
}

JpegDecoder::Pooled JpegDecoder::_take_buffer(QSize size) {
    // A pooled buffer that serves the frame and is held by nobody else (the
    // display let it go) is reused: the smallest, and of those the one used
    // last, so that buffers of the sizes in use serve their own frames and
    // those beyond what the stream needs stay idle and are let go. It leaves
    // the pool while it is written, so that writing to it does not make Qt
    // copy it.
    const std::size_t needed = frame_bytes(size);
    auto best = _pool.rend();
    for (auto it = _pool.rbegin(); it != _pool.rend(); ++it) {
        if (serves(it->block->bytes, needed) &&
            (best == _pool.rend() || it->block->bytes < best->block->bytes) &&
            it->image.isDetached()) {
            best = it;
        }
    }
    Pooled taken;
    if (best != _pool.rend()) {
        // The display's last reads of the pixels come before it let go of
        // them, and so before they are written here.
        std::atomic_thread_fence(std::memory_order_acquire);
        taken = std::move(*best);
        _pool.erase(std::next(best).base());
        if (taken.image.size() != size) {
            // The same memory, as an image of the frame's size; the earlier
            // image lets go of it as it goes.
            taken.image = image_over(taken.block, size);
        }
    } else if (PixelBlock* block = new_block(needed)) {
        taken = {image_over(block, size), block, _frames, _zoom_steps};
        _allocated += taken.image.isNull() ? 0 : 1;
    }
    return taken.image.isNull() ? Pooled{} : taken;
}

void JpegDecoder::_keep(Pooled buffer) {
    // The frame keeps the buffers it fits, the one it took among them; one
    // that only stood in for it (a 4K buffer for a 1080p frame) is not kept
    // by that, so that the stream's own size takes its place once it goes.
    const std::size_t needed = frame_bytes(buffer.image.size());
    const auto fitted = [this, needed](Pooled& pooled) {
        if (fits(pooled.block->bytes, needed)) {
            pooled.last_fit = _frames;
            pooled.steps_at = _zoom_steps;
        }
    };
    fitted(buffer);
    std::for_each(_pool.begin(), _pool.end(), fitted);
    // While `POOL_SIZE` buffers that serve the frame are in the pool (all
    // of them held elsewhere) this one stays out.
    const auto serving = std::count_if(_pool.begin(), _pool.end(), [needed](const Pooled& p) {
        return serves(p.block->bytes, needed);
    });
    if (std::size_t(serving) < POOL_SIZE) {
        _pool.push_back(std::move(buffer));
    }
    // Buffers that do not serve the frame take at most
    // `POOL_OTHER_SIZES_BYTES`: those fitted longest ago go first. A burst of
    // large frames of changing sizes thus keeps at most that much beside the
    // frame just decoded.
    std::size_t others = 0;
    for (const Pooled& pooled : _pool) {
        if (!serves(pooled.block->bytes, needed)) {
            others += pooled.block->bytes;
        }
    }
    while (others > POOL_OTHER_SIZES_BYTES) {
        auto oldest = _pool.end();
        for (auto it = _pool.begin(); it != _pool.end(); ++it) {
            if (!serves(it->block->bytes, needed) &&
                (oldest == _pool.end() || it->last_fit < oldest->last_fit)) {
                oldest = it;
            }
        }
        others -= oldest->block->bytes;
        _pool.erase(oldest);
    }
}

std::size_t JpegDecoder::pooled_bytes() const {
    std::size_t bytes = 0;
    for (const Pooled& pooled : _pool) {
        bytes += pooled.block->bytes;
    }
    return bytes;
}

unsigned char** JpegDecoder::_prepare_rows(void* self, int width, int height) {
    auto* decoder = static_cast<JpegDecoder*>(self);
    try {
        decoder->_target = decoder->_take_buffer(QSize(width, height));
        QImage& target = decoder->_target.image;
        if (target.isNull()) {
            return nullptr;
        }
        // bits() on an image held only here does not copy.
        unsigned char* bits = target.bits();
        const auto stride = static_cast<std::size_t>(target.bytesPerLine());
        // The row table serves every size in the pool, and follows the
        // sizes down as well as up.
        std::size_t tallest = std::size_t(height);
        for (const Pooled& pooled : decoder->_pool) {
            tallest = std::max(tallest, std::size_t(pooled.image.height()));
        }
        if (decoder->_rows.capacity() > 2 * tallest) {
            decoder->_rows = {};
        }
        decoder->_rows.resize(std::size_t(height));
        for (std::size_t y = 0; y < decoder->_rows.size(); ++y) {
            decoder->_rows[y] = bits + y * stride;
        }
        return decoder->_rows.data();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void JpegDecoder::_count_zoom_step(QSize size) {
    // A zooming sender moves through sizes near each other, each new; a
    // stream that settled, or senders taking turns, come back to theirs.
    const std::size_t bytes = frame_bytes(size);
    if (!_recent.empty() && std::find(_recent.begin(), _recent.end(), size) == _recent.end()) {
        const std::size_t last = frame_bytes(_recent.back());
        if (fits(last, bytes) || fits(bytes, last)) {
            ++_zoom_steps;
        }
    }
    if (_recent.size() == ZOOM_STEP_AFTER) {
        _recent.erase(_recent.begin());
    }
    _recent.push_back(size);
}

void JpegDecoder::idle_tick() {
    ++_frames;
    _let_go_of_idle_buffers();
}

JpegDecoder::Result JpegDecoder::decode(QByteArrayView jpeg, QSize display, const StopCheck& stop) {
    Result result;
    ++_frames;
    _let_go_of_idle_buffers();
    if (jpeg.isEmpty()) {
        return result;
    }
    Job job;
    job.data = reinterpret_cast<const unsigned char*>(jpeg.data());
    job.size = static_cast<unsigned long>(jpeg.size());
    job.display = display;
    job.limits = &_limits;
    job.stop = &stop;
    job.prepare_rows = &JpegDecoder::_prepare_rows;
    job.self = this;
    job.spare = Mapping{_working.address, _working.length};
    _working = {};
    job.started_ns = thread_cpu_ns();
    run_library(job);
    if (job.status == Status::Ok && !_target.image.isNull()) {
        _count_zoom_step(_target.image.size());
    }
    // The working memory is kept for the next decode (whether this one
    // decoded or not), unless it is larger than a stream's frames need. Only
    // a file it fits keeps it from being let go.
    Mapping kept = job.working.address ? job.working : job.spare;
    if (kept.length > KEPT_WORKING_BYTES) {
        release(kept);
    }
    if (job.working.address && fits(job.working.length, job.working_needed)) {
        _working_used = _frames;
        _working_steps_at = _zoom_steps;
    }
    if (job.working_mapped) {
        ++_working_mapped;
    }
    _working = {kept.address, kept.length};

    result.status = job.status;
    result.source_size = job.source;
    result.scans = job.scans;
    result.memory_needed = job.memory;
    result.decode_time = std::chrono::nanoseconds(job.spent_ns);
    // A failed decode's buffer is let go: a file that fails half-way gives
    // no frame, and its size need not be the stream's.
    Pooled target = std::exchange(_target, Pooled{});
    if (job.status != Status::Ok) {
        return result;
    }
    if (target.image.isNull()) {
        result.status = Status::Undecodable;
        return result;
    }
    _keep(target);
    result.image = std::move(target.image);
    result.scale_denom = job.denom;
    return result;
}

} // namespace spotwarden::client_app
