// The receiver and the decoder's bounds.
//
// - BM_Receiver/<height>: the datagrams of one 720p or 1080p JPEG frame fed
//   through the receiver's drop rules, reassembly, decoding and emission,
//   measured against Qt's bare decode of the same bytes, interleaved with it
//   in blocks (see common/interleaved.h). Prints the receiver's overhead as
//   the median ratio (target: at most 1.10).
// - BM_ReassemblyOnly/<height>: reassembly alone, where the receiver's own
//   cost lies.
// - BM_SizesInTurn: two senders taking turns, a camera's 1080p frame and a
//   720p one, through one decoder (the receiver does not tell senders
//   apart), each frame kept as the display keeps it, measured against the
//   same two frames each through a decoder of its own (each a single-size
//   stream) and against Qt's bare decodes of both, interleaved in blocks.
//   Prints the cost of the sizes in turn as the median ratio to the
//   single-size cost (target: at most 1.25) and the buffers allocated.
// - BM_ProgressiveInTurn: the same with progressive frames (the library's
//   own progressive script), which need the library's whole-picture working
//   memory as well (target: at most 1.25).
// - BM_SizeEveryFrame: a zooming sender, a new size every frame from
//   1920x1080 down to 976x549 and back up, through one decoder, each frame
//   kept as the display keeps it, against Qt's reader on the same frames
//   (kept alike), interleaved in blocks. Prints the median ratio (target: at
//   most 1.25) and the buffers allocated.
// - BM_FrameCost/<n>: what one frame costs the decoder with its real bounds,
//   decoded for a 954x536 tile: a camera's 1080p frame, the worst frames a
//   sender can make at the tile's size (one about as costly as the time
//   bound lets through, which may fall on either side of it from run to
//   run, one with the most scans allowed, ones refused for their scans) and the
//   largest accepted frames (8192x4096, 7680x4320, and the largest
//   progressive one). Prints each frame's outcome and time.

#include "client_app/jpeg_decoder.h"
#include "client_app/video_receiver.h"
#include "common/camera_jpeg.h"
#include "common/interleaved.h"
#include "common/run_times.h"
#include "support/crafted_jpeg.h"
#include "support/held_frames.h"

#include <QGuiApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

using spotwarden::bench::Interleaved;
using spotwarden::client_app::JpegDecoder;
using spotwarden::client_app::UdpVideoReceiver;
using spotwarden::testing::HeldFrames;
using spotwarden::testing::JpegColour;
namespace crafted = spotwarden::testing;
namespace video_datagram = spotwarden::client_app::video_datagram;

namespace {

constexpr int PAYLOAD_SIZE = 1400; // a typical chunk that fits an Ethernet frame
const QSize TILE(954, 536);

std::vector<QByteArray> cut(const QByteArray& jpeg) {
    std::vector<QByteArray> out;
    const int total = int((jpeg.size() + PAYLOAD_SIZE - 1) / PAYLOAD_SIZE);
    for (int i = 0; i < total; ++i) {
        out.push_back(video_datagram::make(7, std::uint16_t(i), std::uint16_t(total),
                                           jpeg.mid(qsizetype(i) * PAYLOAD_SIZE, PAYLOAD_SIZE)));
    }
    return out;
}

const QByteArray& frame(int height) {
    static std::map<int, QByteArray> cache;
    auto it = cache.find(height);
    if (it == cache.end()) {
        it = cache.emplace(height, spotwarden::bench::camera_like_jpeg(height * 16 / 9, height, 24))
                 .first;
    }
    return it->second;
}

void BM_Receiver(benchmark::State& state) {
    const QByteArray& jpeg = frame(int(state.range(0)));
    const std::vector<QByteArray> datagrams = cut(jpeg);
    UdpVideoReceiver receiver;
    std::int64_t frames = 0, steps = 0;
    QObject::connect(
        &receiver, &UdpVideoReceiver::frame_available, &receiver,
        [&frames](const QImage& image) { frames += image.isNull() ? 0 : 1; }, Qt::DirectConnection);
    Interleaved::measure(state, "BM_Receiver/" + std::to_string(state.range(0)),
                         [&] {
                             ++steps;
                             for (const QByteArray& d : datagrams) {
                                 receiver.handle_datagram(d);
                             }
                         },
                         {[&] {
                             QImage image = QImage::fromData(jpeg, "JPG");
                             benchmark::DoNotOptimize(image);
                         }});
    if (frames != steps) {
        state.SkipWithError("not every frame came out");
    }
    state.counters["datagrams"] = double(datagrams.size());
}

/// Reassembly alone (drop rules, filing, joining), without decoding: where
/// the receiver's own cost lies.
void BM_ReassemblyOnly(benchmark::State& state) {
    const std::vector<QByteArray> datagrams = cut(frame(int(state.range(0))));
    spotwarden::client_app::PartialFrameTable table;
    double now = 0.0;
    for (auto _ : state) {
        for (const QByteArray& d : datagrams) {
            const auto h = video_datagram::parse(d);
            auto joined =
                table.store_chunk(h->frame_id, h->chunk_idx, h->chunks_total,
                                  QByteArrayView(d).sliced(video_datagram::HEADER_SIZE), now);
            benchmark::DoNotOptimize(joined);
            table.gc_frames(now);
        }
        now += 0.001;
    }
}

/// Frames and buffers allocated by the decoder of a road, by its key.
struct Allocations {
    std::uint64_t frames = 0;
    std::uint64_t buffers = 0;
};
std::map<std::string, Allocations> g_allocations;

const QSize LARGE(1920, 1080), SMALL(1280, 720);

/// Two senders taking turns with a 1080p frame (`large`) and a 720p one
/// (`small`) through one decoder, each frame kept as the display keeps it,
/// against the same two frames each through a decoder of its own (each a
/// single-size stream) and against Qt's bare decodes of both.
void frames_in_turn(benchmark::State& state, const std::string& key, const QByteArray& large,
                    const QByteArray& small) {
    JpegDecoder decoder;
    HeldFrames display;
    JpegDecoder large_decoder, small_decoder;
    HeldFrames large_display, small_display;
    std::uint64_t frames = 0;
    Interleaved::measure(state, key,
                         [&] {
                             display.put(decoder.decode(large).image);
                             display.put(decoder.decode(small).image);
                             frames += 2;
                         },
                         {[&] {
                              large_display.put(large_decoder.decode(large).image);
                              small_display.put(small_decoder.decode(small).image);
                          },
                          [&] {
                              QImage a = QImage::fromData(large, "JPG");
                              QImage b = QImage::fromData(small, "JPG");
                              benchmark::DoNotOptimize(a);
                              benchmark::DoNotOptimize(b);
                          }});
    if (display.waiting.size() != SMALL || display.shown.size() != LARGE) {
        state.SkipWithError("a frame did not come out");
    }
    state.counters["buffers"] = double(decoder.buffers_allocated());
    g_allocations[key] = {frames, decoder.buffers_allocated()};
}

void BM_SizesInTurn(benchmark::State& state) {
    static const QByteArray large = spotwarden::bench::camera_like_jpeg(1920, 1080, 8);
    static const QByteArray small = spotwarden::bench::camera_like_jpeg(1280, 720, 8);
    frames_in_turn(state, "BM_SizesInTurn", large, small);
}

/// A camera's picture as a progressive JPEG, written with the library's
/// own progressive script as encoders write it.
QByteArray progressive_camera_jpeg(QSize size) {
    crafted::JpegRecipe recipe = crafted::jpeg_recipe(JpegColour::YCbCr, true);
    recipe.library_script = true;
    return crafted::encode_jpeg(
        spotwarden::bench::camera_like_picture(size.width(), size.height(), 8), recipe);
}

void BM_ProgressiveInTurn(benchmark::State& state) {
    static const QByteArray large = progressive_camera_jpeg(LARGE);
    static const QByteArray small = progressive_camera_jpeg(SMALL);
    frames_in_turn(state, "BM_ProgressiveInTurn", large, small);
}

/// A zooming sender: a new size every frame, from 1920x1080 down to 976x549
/// in steps of 16x9 pixels, and back up.
const std::vector<QByteArray>& zoom_frames() {
    static const std::vector<QByteArray> frames = [] {
        std::vector<QByteArray> down;
        for (int k = 0; 1920 - 16 * k >= 976; ++k) {
            down.push_back(spotwarden::bench::camera_like_jpeg(1920 - 16 * k, 1080 - 9 * k, 8, k));
        }
        std::vector<QByteArray> sweep = down;
        sweep.insert(sweep.end(), down.rbegin() + 1, down.rend() - 1);
        return sweep;
    }();
    return frames;
}

void BM_SizeEveryFrame(benchmark::State& state) {
    const std::vector<QByteArray>& frames = zoom_frames();
    JpegDecoder decoder;
    HeldFrames display, qt_display;
    // Road and yardstick go through the same frames, block by block.
    std::size_t next = 0, qt_next = 0;
    std::uint64_t decoded = 0, count = 0;
    Interleaved::measure(
        state, "BM_SizeEveryFrame",
        [&] {
            const auto result = decoder.decode(frames[next++ % frames.size()]);
            decoded += result.image.isNull() ? 0 : 1;
            ++count;
            display.put(result.image);
        },
        {[&] { qt_display.put(QImage::fromData(frames[qt_next++ % frames.size()], "JPG")); }});
    if (decoded != count) {
        state.SkipWithError("a frame did not come out");
    }
    state.counters["buffers"] = double(decoder.buffers_allocated());
    g_allocations["BM_SizeEveryFrame"] = {count, decoder.buffers_allocated()};
}

struct CostlyFrame {
    std::string what;
    QByteArray jpeg;
};

/// The detailed 1080p CMYK progressive frame with `scans` scans.
QByteArray detailed_cmyk(int scans) {
    static const QByteArray base = crafted::encode_noisy_jpeg(
        QSize(1920, 1080), crafted::jpeg_recipe(JpegColour::Cmyk, true, 90), 1, 12);
    return crafted::with_scan_count(base, scans);
}

/// The most scans the detailed 1080p CMYK frame can have and still be
/// decoded within the bound, found by halving.
int most_accepted_scans() {
    JpegDecoder decoder;
    int ok = 5, refused = JpegDecoder::Limits{}.max_scans + 1;
    if (decoder.decode(detailed_cmyk(refused - 1), TILE).status == JpegDecoder::Status::Ok) {
        return refused - 1;
    }
    while (refused - ok > 1) {
        const int mid = (ok + refused) / 2;
        // Twice, so that one slow run does not decide.
        const bool accepted =
            decoder.decode(detailed_cmyk(mid), TILE).status == JpegDecoder::Status::Ok ||
            decoder.decode(detailed_cmyk(mid), TILE).status == JpegDecoder::Status::Ok;
        (accepted ? ok : refused) = mid;
    }
    return ok;
}

const std::vector<CostlyFrame>& costly_frames() {
    static const std::vector<CostlyFrame> frames = [] {
        using crafted::encode_flat_jpeg;
        using crafted::jpeg_recipe;
        using crafted::with_scan_count;
        const QSize hd(1920, 1080);
        // A tenth below the boundary, so that the frame stays accepted
        // from run to run.
        const int worst = most_accepted_scans() * 9 / 10;
        std::vector<CostlyFrame> f;
        f.push_back({"camera 1080p frame", spotwarden::bench::camera_like_jpeg(1920, 1080, 8)});
        f.push_back({"1080p detailed CMYK progressive, " + std::to_string(worst) +
                         " scans (about the most the time bound lets through)",
                     detailed_cmyk(worst)});
        f.push_back(
            {"1080p detailed CMYK progressive, 100 scans (the most the scan limit lets through)",
             detailed_cmyk(100)});
        f.push_back(
            {"1080p grey progressive, 490 scans",
             with_scan_count(encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Grey, true)), 490)});
        f.push_back(
            {"1080p CMYK progressive, 3000 scans",
             with_scan_count(encode_flat_jpeg(hd, jpeg_recipe(JpegColour::Cmyk, true)), 3000)});
        f.push_back(
            {"8192x4096 camera-like frame", spotwarden::bench::camera_like_jpeg(8192, 4096, 8)});
        f.push_back({"8192x4096 CMYK frame",
                     crafted::encode_noisy_jpeg(QSize(8192, 4096),
                                                jpeg_recipe(JpegColour::Cmyk, false), 1, 8)});
        f.push_back(
            {"7680x4320 camera-like frame", spotwarden::bench::camera_like_jpeg(7680, 4320, 8)});
        // 64 MiB of coefficients, 100 scans over them.
        f.push_back(
            {"8192x4096 grey progressive, 100 scans",
             with_scan_count(
                 encode_flat_jpeg(QSize(8192, 4096), jpeg_recipe(JpegColour::Grey, true)), 100)});
        return f;
    }();
    return frames;
}

std::map<std::string, JpegDecoder::Result> g_outcomes;

void BM_FrameCost(benchmark::State& state) {
    const CostlyFrame& f = costly_frames().at(std::size_t(state.range(0)));
    JpegDecoder decoder;
    JpegDecoder::Result result;
    for (auto _ : state) {
        result = decoder.decode(f.jpeg, TILE);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(f.what);
    state.counters["decoded"] = result.status == JpegDecoder::Status::Ok ? 1 : 0;
    state.counters["jpeg_kB"] = double(f.jpeg.size()) / 1000.0;
    g_outcomes[f.what] = result;
}

BENCHMARK(BM_ReassemblyOnly)->Arg(720)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receiver)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SizesInTurn)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ProgressiveInTurn)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SizeEveryFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FrameCost)
    ->DenseRange(0, 8)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->MeasureProcessCPUTime();

const char* outcome(JpegDecoder::Status status) {
    switch (status) {
    case JpegDecoder::Status::Ok:
        return "decoded";
    case JpegDecoder::Status::TooManyScans:
        return "refused: too many scans";
    case JpegDecoder::Status::TooSlow:
        return "refused: time bound";
    case JpegDecoder::Status::TooMuchMemory:
        return "refused: memory bound";
    case JpegDecoder::Status::TooLarge:
        return "refused: too large";
    default:
        return "not decoded";
    }
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    spotwarden::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* size : {"720", "1080"}) {
        const auto f = Interleaved::figures(std::string("BM_Receiver/") + size);
        if (f.blocks == 0) {
            continue;
        }
        std::printf("%sp: receiver %.3f ms, Qt's bare decode %.3f ms, overhead ratio %.3f "
                    "(target <= 1.10; medians of %zu interleaved blocks)%s\n",
                    size, f.road_ms, f.yardstick_ms[0], f.ratio[0], f.blocks,
                    f.ratio[0] <= 1.10 ? "" : "  ** above target **");
    }
    for (const auto& [key, what] :
         {std::pair<std::string, const char*>{"BM_SizesInTurn", "1080p and 720p frames"},
          {"BM_ProgressiveInTurn", "progressive 1080p and 720p frames"}}) {
        const auto f = Interleaved::figures(key);
        if (f.blocks == 0) {
            continue;
        }
        const Allocations& a = g_allocations[key];
        std::printf("%s in turn: %.3f ms a pair, each size alone %.3f ms, ratio %.3f (target <= "
                    "1.25)%s; Qt's bare decodes %.3f ms; %llu buffers for %llu frames (medians of "
                    "%zu interleaved blocks)\n",
                    what, f.road_ms, f.yardstick_ms[0], f.ratio[0],
                    f.ratio[0] <= 1.25 ? "" : "  ** above target **", f.yardstick_ms[1],
                    static_cast<unsigned long long>(a.buffers),
                    static_cast<unsigned long long>(a.frames), f.blocks);
    }
    if (const auto f = Interleaved::figures("BM_SizeEveryFrame"); f.blocks > 0) {
        const Allocations& a = g_allocations["BM_SizeEveryFrame"];
        std::printf("a new size every frame (1920x1080 down to 976x549 and back, %zu frames): "
                    "%.3f ms a frame, Qt's reader %.3f ms, ratio %.3f (target <= 1.25)%s; %llu "
                    "buffers for %llu frames (medians of %zu interleaved blocks)\n",
                    zoom_frames().size(), f.road_ms, f.yardstick_ms[0], f.ratio[0],
                    f.ratio[0] <= 1.25 ? "" : "  ** above target **",
                    static_cast<unsigned long long>(a.buffers),
                    static_cast<unsigned long long>(a.frames), f.blocks);
    }
    const JpegDecoder::Limits limits;
    std::printf("decode for a %dx%d tile, bounds: %d scans, %zu MiB, %lld ms (%lld ns a pixel "
                "when more):\n",
                TILE.width(), TILE.height(), limits.max_scans, limits.max_memory >> 20,
                static_cast<long long>(limits.max_time.count()),
                static_cast<long long>(limits.time_per_pixel.count()));
    for (std::size_t i = 0; i < costly_frames().size(); ++i) {
        const CostlyFrame& f = costly_frames()[i];
        const auto t = reporter.cpu.find("BM_FrameCost/" + std::to_string(i));
        const auto o = g_outcomes.find(f.what);
        if (t == reporter.cpu.end() || o == g_outcomes.end()) {
            continue;
        }
        std::printf("  %s: %s, %.1f ms per frame\n", f.what.c_str(), outcome(o->second.status),
                    t->second);
    }
    return 0;
}
