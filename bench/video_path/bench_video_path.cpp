// The client's video path end to end, and two costs the operator feels.
//
// - BM_VideoPath/<w>/<h>/<noise>: the datagrams of one 1080p JPEG frame
//   into the relay's receiver (reassembly, decode), the queued hand-off to
//   the canvas bridge, its relay into a HomeVideoTile of w x h, and the
//   tile's paint into an image: the whole road of a frame, through the real
//   bridge logged in to the test tracking server on 127.0.0.1. Measured
//   against two bare decodes of the same JPEG, interleaved with it in blocks
//   (see common/interleaved.h): TurboJPEG's decode to the size the road
//   decodes to, and Qt's QImage::fromData at full size.
// - BM_QtDecode: bare QImage::fromData of the same JPEG, on its own, for
//   the file sizes.
// - BM_FormerPath/<w>/<h>: for comparison, the former road's own work:
//   Qt's decode and a paint that fills and scales smoothly.
// - BM_MirroredPaint/<w>/<h>/<crop>: the tile's paint of a w x h frame
//   turned by 180 degrees (both flips) into a 954x536 tile, the whole frame
//   (crop 0) or its centre quarter (crop 1), against the draw it stands for
//   (a mirrored copy of the whole frame drawn smoothly into the target) and
//   against the same paint unmirrored, interleaved in blocks.
// - BM_DragStep: one drag step of the canvas bridge until the "tracker_move"
//   bytes are on the socket; p50/p99/max per step.
// - BM_MergeServerState/<n>: merging a "server_state" of n trackers.
//
// The video benchmarks count the CPU time of the whole process: Qt spreads
// a smooth scaled draw over its worker threads, and that work is part of a
// frame's cost too.
//
// Printed at the end, as medians of the interleaved blocks: the road into a
// tile smaller than the frame against the bare TurboJPEG decode to the size
// the road decodes to together with its smooth draw into the tile (goal <=
// 1.15: what the road adds to the work every frame needs), the road into a
// 1920x1080 tile against Qt's bare full-size decode (goal <= 1.05), each
// with the other yardsticks for comparison; the mirrored paint against the
// mirrored copy's draw (goal <= 1.05; a crop mirrors only its own pixels); drag step p99 <= 1 ms;
// 64-tracker merge <= 50 us. At 1920x1080 the tile's paint copies the whole 8 MB frame once, which
// neither bare decode does: against TurboJPEG that copy alone is about 0.08.

#include "canvas_harness.h"
#include "common/camera_jpeg.h"
#include "common/interleaved.h"
#include "common/run_times.h"

#include "client_app/jpeg_decoder.h"
#include "client_app/video_receiver.h"
#include "core/loose.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_canvas_model.h"
#include "ui/qml_shell/video_tile.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

using spotwarden::bench::Interleaved;
using spotwarden::client_app::JpegDecoder;
using spotwarden::client_app::UdpVideoReceiver;
using spotwarden::core::JsonValue;
using spotwarden::testing::CanvasHarness;
using spotwarden::ui::HomeVideoTile;
namespace video_datagram = spotwarden::client_app::video_datagram;

namespace {

constexpr int PAYLOAD_SIZE = 1400; // a typical chunk that fits an Ethernet frame

/// A 1920x1080 picture with gradients, shapes and sensor-like noise of the
/// given amplitude, JPEG quality 85, 4:2:0 (Qt's writer). Noise 4 gives
/// about 200 kB, noise 8 about 290 kB (the range of a camera's 1080p frames
/// at that quality), noise 24 about 550 kB: a grainy worst case where the
/// entropy decoding, which no scaling makes cheaper, dominates. BM_QtDecode
/// shows each size.
const QByteArray& frame_jpeg(int noise = 8) {
    static std::map<int, QByteArray> cache;
    auto found = cache.find(noise);
    if (found != cache.end()) {
        return found->second;
    }
    return cache.emplace(noise, spotwarden::bench::camera_like_jpeg(1920, 1080, noise))
        .first->second;
}

std::vector<QByteArray> datagrams_of(const QByteArray& jpeg, std::uint32_t frame_id) {
    std::vector<QByteArray> out;
    const int total = int((jpeg.size() + PAYLOAD_SIZE - 1) / PAYLOAD_SIZE);
    for (int i = 0; i < total; ++i) {
        out.push_back(video_datagram::make(frame_id, std::uint16_t(i), std::uint16_t(total),
                                           jpeg.mid(qsizetype(i) * PAYLOAD_SIZE, PAYLOAD_SIZE)));
    }
    return out;
}

/// One logged-in canvas bridge for all benchmarks (logging in takes a while).
CanvasHarness& harness() {
    static std::unique_ptr<CanvasHarness> h = [] {
        auto made = std::make_unique<CanvasHarness>();
        if (!made->login()) {
            std::fprintf(stderr, "could not log in to the test tracking server\n");
        }
        return made;
    }();
    return *h;
}

/// Bare decodes of one JPEG, the yardsticks of a road.
class BareDecodes {
public:
    explicit BareDecodes(const QByteArray& jpeg) : _jpeg(jpeg), _tj(tjInitDecompress()) {}
    ~BareDecodes() { tjDestroy(_tj); }
    BareDecodes(const BareDecodes&) = delete;
    BareDecodes& operator=(const BareDecodes&) = delete;

    /// Qt's reader at full size.
    void qt() const {
        QImage image = QImage::fromData(_jpeg, "JPG");
        benchmark::DoNotOptimize(image);
    }
    /// TurboJPEG into a buffer of the frame scaled by 1/`denom`.
    void turbojpeg(int denom) {
        int width = 0, height = 0, subsamp = 0, colorspace = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(_jpeg.constData());
        const auto size = static_cast<unsigned long>(_jpeg.size());
        tjDecompressHeader3(_tj, data, size, &width, &height, &subsamp, &colorspace);
        const int w = width / denom, h = height / denom;
        _pixels.resize(std::size_t(w) * std::size_t(h) * 4);
        tjDecompress2(_tj, data, size, _pixels.data(), w, w * 4, h, TJPF_BGRX, TJFLAG_ACCURATEDCT);
        benchmark::DoNotOptimize(_pixels.data());
        _decoded = QSize(w, h);
    }
    /// TurboJPEG as above, then the draw every frame needs into `canvas`:
    /// the background, and the picture fitted and smoothly scaled.
    void turbojpeg_drawn(int denom, QImage& canvas) {
        turbojpeg(denom);
        const QImage frame(_pixels.data(), _decoded.width(), _decoded.height(),
                           _decoded.width() * 4, QImage::Format_RGB32);
        const QRectF bounds(canvas.rect());
        QPainter painter(&canvas);
        painter.fillRect(bounds, QColor(HomeVideoTile::BACKGROUND));
        const QSizeF fitted = QSizeF(frame.size()).scaled(bounds.size(), Qt::KeepAspectRatio);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(QPointF((bounds.width() - fitted.width()) / 2,
                                         (bounds.height() - fitted.height()) / 2),
                                 fitted),
                          frame, QRectF(frame.rect()));
    }

private:
    QByteArray _jpeg;
    tjhandle _tj;
    std::vector<unsigned char> _pixels;
    QSize _decoded;
};

std::string key_of(const char* road, const benchmark::State& state) {
    return std::string(road) + "/" + std::to_string(state.range(0)) + "/" +
           std::to_string(state.range(1)) + "/" + std::to_string(state.range(2));
}

void BM_QtDecode(benchmark::State& state) {
    const QByteArray& jpeg = frame_jpeg(int(state.range(0)));
    for (auto _ : state) {
        QImage image = QImage::fromData(jpeg, "JPG");
        benchmark::DoNotOptimize(image);
    }
    state.counters["jpeg_kB"] = double(jpeg.size()) / 1000.0;
}

void BM_VideoPath(benchmark::State& state) {
    const QSize tile_size(int(state.range(0)), int(state.range(1)));
    CanvasHarness& h = harness();
    const auto receivers = h.bridge->findChildren<UdpVideoReceiver*>();
    if (!h.session.is_authenticated() || receivers.size() != 1) {
        state.SkipWithError("no running relay");
        return;
    }
    UdpVideoReceiver* receiver = receivers.first();
    HomeVideoTile tile;
    tile.setSize(QSizeF(tile_size));
    h.bridge->registerVideoSurface(QVariant::fromValue(&tile));
    // Two frames that differ only in their number, sent in turns.
    const QByteArray& jpeg = frame_jpeg(int(state.range(2)));
    const std::vector<QByteArray> datagrams[2] = {datagrams_of(jpeg, 1), datagrams_of(jpeg, 2)};
    QImage canvas(tile_size, QImage::Format_ARGB32_Premultiplied);
    QImage bare_canvas(tile_size, QImage::Format_ARGB32_Premultiplied);
    std::int64_t shown = 0;
    qint64 last_key = 0;
    BareDecodes bare(jpeg);
    const int denom = JpegDecoder::scale_denominator(QSize(1920, 1080), tile_size);
    Interleaved::measure(state, key_of("BM_VideoPath", state),
                         [&] {
                             for (const QByteArray& d : datagrams[shown % 2]) {
                                 receiver->handle_datagram(d);
                             }
                             // The queued hand-off to the bridge, as the event loop delivers it.
                             QCoreApplication::sendPostedEvents(h.bridge, QEvent::MetaCall);
                             QPainter painter(&canvas);
                             tile.paint(&painter);
                             painter.end();
                             if (tile.frame().cacheKey() != last_key) {
                                 last_key = tile.frame().cacheKey();
                                 ++shown;
                             }
                         },
                         {[&] { bare.turbojpeg(denom); }, [&] { bare.qt(); },
                          [&] { bare.turbojpeg_drawn(denom, bare_canvas); }});
    h.bridge->unregisterVideoSurface();
    if (shown != std::int64_t(state.iterations())) {
        state.SkipWithError("not every frame reached the tile");
    }
    state.counters["decoded_w"] = tile.frame().width();
    state.counters["replaced"] = double(receiver->replaced_frame_count());
}

/// The decoder alone into the given display size (0: full size).
void BM_Decoder(benchmark::State& state) {
    const QSize display(int(state.range(0)), int(state.range(1)));
    spotwarden::client_app::JpegDecoder decoder;
    for (auto _ : state) {
        auto result = decoder.decode(frame_jpeg(int(state.range(2))), display);
        benchmark::DoNotOptimize(result);
    }
}

/// The tile's paint alone: a frame of w x h in a 954x536 tile.
void BM_TilePaint(benchmark::State& state) {
    const QSize frame_size(int(state.range(0)), int(state.range(1)));
    QImage frame(frame_size, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    HomeVideoTile tile;
    tile.setSize(QSizeF(954, 536));
    tile.pushFrame(frame);
    QImage canvas(954, 536, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&canvas);
        tile.paint(&painter);
    }
}

/// The former road's own work: Qt's decode, a fill and a smooth scaled draw.
void BM_FormerPath(benchmark::State& state) {
    const QSize tile_size(int(state.range(0)), int(state.range(1)));
    const QByteArray& jpeg = frame_jpeg(int(state.range(2)));
    QImage canvas(tile_size, QImage::Format_ARGB32_Premultiplied);
    BareDecodes bare(jpeg);
    Interleaved::measure(
        state, key_of("BM_FormerPath", state),
        [&] {
            const QImage frame = QImage::fromData(jpeg, "JPG");
            QPainter painter(&canvas);
            painter.fillRect(canvas.rect(), QColor(HomeVideoTile::BACKGROUND));
            const QSizeF fitted =
                QSizeF(frame.size()).scaled(QSizeF(tile_size), Qt::KeepAspectRatio);
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            painter.drawImage(QRectF(QPointF((tile_size.width() - fitted.width()) / 2,
                                             (tile_size.height() - fitted.height()) / 2),
                                     fitted),
                              frame, QRectF(frame.rect()));
            painter.end();
        },
        {[&] { bare.qt(); }});
}

/// The tile's paint turned by 180 degrees against the mirrored copy's draw it
/// stands for, and against the same paint unmirrored.
void BM_MirroredPaint(benchmark::State& state) {
    const QSize frame_size(int(state.range(0)), int(state.range(1)));
    const QSize tile_size(954, 536);
    const QRectF crop = state.range(2) == 0 ? QRectF(0, 0, 1, 1) : QRectF(0.25, 0.25, 0.5, 0.5);
    const QImage frame = QImage::fromData(
        spotwarden::bench::camera_like_jpeg(frame_size.width(), frame_size.height(), 8), "JPG");
    HomeVideoTile tile;
    tile.setSize(QSizeF(tile_size));
    tile.setSourceCrop(crop);
    tile.pushFrame(frame);
    HomeVideoTile plain;
    plain.setSize(QSizeF(tile_size));
    plain.setSourceCrop(crop);
    plain.pushFrame(frame);
    tile.setFlipH(true);
    tile.setFlipV(true);
    const QRectF full =
        HomeVideoTile::fitted_rect(QSizeF(frame_size), QRectF(QPointF(), tile_size));
    const QRectF dst(full.x() + crop.x() * full.width(), full.y() + crop.y() * full.height(),
                     crop.width() * full.width(), crop.height() * full.height());
    const QRectF src(crop.x() * frame_size.width(), crop.y() * frame_size.height(),
                     crop.width() * frame_size.width(), crop.height() * frame_size.height());
    QImage canvas(tile_size, QImage::Format_ARGB32_Premultiplied);
    const auto paint = [&](HomeVideoTile& item) {
        QPainter painter(&canvas);
        item.paint(&painter);
    };
    Interleaved::measure(state, key_of("BM_MirroredPaint", state), [&] { paint(tile); },
                         {[&] {
                              QPainter painter(&canvas);
                              painter.fillRect(canvas.rect(), QColor(HomeVideoTile::BACKGROUND));
                              const QImage mirrored = frame.mirrored(true, true);
                              painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
                              painter.drawImage(dst, mirrored, src);
                          },
                          [&] { paint(plain); }});
}

/// Per-step times of the last BM_DragStep run, in microseconds.
std::vector<double> g_drag_steps;

void BM_DragStep(benchmark::State& state) {
    CanvasHarness& h = harness();
    const JsonValue s = {{"type", "server_state"},
                         {"trackers", {"A", "B"}},
                         {"tracker_positions", {{"A", {0.5, 0.5}}, {"B", {0.2, 0.2}}}}};
    if (!h.deliver(s)) {
        state.SkipWithError("no server state");
        return;
    }
    h.bridge->selectTrackerIndex(0);
    h.bridge->startTrackerDrag(QStringLiteral("A"));
    std::vector<double> steps;
    steps.reserve(std::size_t(state.max_iterations));
    double x = 0.1;
    for (auto _ : state) {
        x = x > 0.9 ? 0.1 : x + 0.0001;
        const auto t0 = std::chrono::steady_clock::now();
        // Clamps, updates the record, builds, encodes and writes the message.
        h.bridge->updateTrackerDrag(QStringLiteral("A"), x, 1.0 - x);
        const auto t1 = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        steps.push_back(seconds * 1e6);
    }
    h.bridge->endTrackerDrag();
    std::sort(steps.begin(), steps.end());
    const auto at = [&](double q) { return steps[std::size_t(q * double(steps.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = steps.back();
    g_drag_steps = std::move(steps);
    // Every step went out as one "tracker_move".
    if (!h.sync() || h.sent("tracker_move").size() < qsizetype(state.iterations())) {
        state.SkipWithError("not every drag step reached the server");
    }
}

void BM_MergeServerState(benchmark::State& state) {
    const int n = int(state.range(0));
    CanvasHarness& h = harness();
    JsonValue names = JsonValue::array();
    JsonValue positions = JsonValue::object(), colors = JsonValue::object(),
              rises = JsonValue::object(), locks = JsonValue::object();
    for (int i = 0; i < n; ++i) {
        const std::string name = "Tracker " + std::to_string(i);
        names.push_back(name);
        positions[name] = {0.001 * (i % 1000), 0.5};
        colors[name] = {i % 256, 100, 200};
        rises[name] = 600 + i % 50;
        if (i % 8 == 0) {
            locks[name] = "Alice";
        }
    }
    const JsonValue msg = {{"type", "server_state"},   {"remote_enabled", true},
                           {"trackers", names},        {"tracker_positions", positions},
                           {"tracker_colors", colors}, {"tracker_rises", rises},
                           {"tracker_locks", locks}};
    const QVariantMap map = spotwarden::core::variant_from_json(msg).toMap();
    for (auto _ : state) {
        // As the session hands it on (on this thread the call is direct).
        Q_EMIT h.session.server_state_received(map);
    }
    // Handed on directly, the state is merged whole.
    if (h.bridge->trackerOptions().size() != n) {
        state.SkipWithError("the state was not merged");
    }
    state.counters["trackers"] = n;
}

// The last argument is the picture's noise (see frame_jpeg).
BENCHMARK(BM_QtDecode)
    ->Arg(4)
    ->Arg(8)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_VideoPath)
    ->Args({954, 536, 4})
    ->Args({1920, 1080, 4})
    ->Args({954, 536, 8})
    ->Args({1920, 1080, 8})
    ->Args({954, 536, 24})
    ->Args({1920, 1080, 24})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_FormerPath)
    ->Args({954, 536, 8})
    ->Args({1920, 1080, 8})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Decoder)
    ->Args({0, 0, 8})
    ->Args({954, 536, 8})
    ->Args({240, 135, 8})
    ->Args({0, 0, 24})
    ->Args({954, 536, 24})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_TilePaint)
    ->Args({960, 540})
    ->Args({954, 536})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
// The last argument is the crop: 0 the whole frame, 1 its centre quarter.
BENCHMARK(BM_MirroredPaint)
    ->Args({960, 540, 0})
    ->Args({960, 540, 1})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_DragStep)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergeServerState)->Arg(64)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    spotwarden::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto find = [&](const std::string& key) {
        const auto it = reporter.cpu.find(key);
        return it == reporter.cpu.end() ? -1.0 : it->second;
    };
    // The road at a tile's size against TurboJPEG's bare decode to that
    // size, and into a 1920x1080 tile against Qt's bare full-size decode.
    const auto verdict = [](double ratio, double goal) {
        return ratio <= goal ? "" : "  ** above goal **";
    };
    for (const int noise : {4, 8, 24}) {
        for (const QSize tile : {QSize(954, 536), QSize(1920, 1080)}) {
            const std::string key = "BM_VideoPath/" + std::to_string(tile.width()) + "/" +
                                    std::to_string(tile.height()) + "/" + std::to_string(noise);
            const auto f = Interleaved::figures(key);
            if (f.blocks == 0) {
                continue;
            }
            const int denom = JpegDecoder::scale_denominator(QSize(1920, 1080), tile);
            const double drawn_goal = denom > 1 ? 1.15 : 0;
            const double qt_goal = denom > 1 ? 0 : 1.05;
            const auto against = [&](const std::string& what, std::size_t y, double goal) {
                std::printf("    against %s %.3f ms: ratio %.3f", what.c_str(), f.yardstick_ms[y],
                            f.ratio[y]);
                if (goal > 0) {
                    std::printf(" (goal <= %.2f)%s", goal, verdict(f.ratio[y], goal));
                }
                std::printf("\n");
            };
            const std::string tj = "TurboJPEG's bare decode to " + std::to_string(1920 / denom) +
                                   "x" + std::to_string(1080 / denom);
            std::printf("video path, %dx%d tile, frame noise %d: %.3f ms\n", tile.width(),
                        tile.height(), noise, f.road_ms);
            if (denom > 1) {
                against(tj + " and its smooth draw into the tile", 2, drawn_goal);
            }
            against(tj, 0, 0);
            against("Qt's bare full-size decode", 1, qt_goal);
            std::printf("    (medians of %zu interleaved blocks)\n", f.blocks);
        }
    }
    for (const char* tile : {"954/536", "1920/1080"}) {
        const auto f = Interleaved::figures(std::string("BM_FormerPath/") + tile + "/8");
        if (f.blocks > 0) {
            std::printf("former road, %s tile: %.3f ms, ratio %.3f to Qt's bare decode\n", tile,
                        f.road_ms, f.ratio[0]);
        }
    }
    for (const char* args : {"960/540/0", "960/540/1", "1920/1080/0"}) {
        const auto f = Interleaved::figures(std::string("BM_MirroredPaint/") + args);
        if (f.blocks == 0) {
            continue;
        }
        std::printf("mirrored paint into a 954x536 tile, frame/crop %s: %.3f ms\n"
                    "    against the mirrored copy's draw %.3f ms: ratio %.3f (goal <= 1.05)%s\n"
                    "    against the unmirrored paint %.3f ms: ratio %.3f\n"
                    "    (medians of %zu interleaved blocks)\n",
                    args, f.road_ms, f.yardstick_ms[0], f.ratio[0], verdict(f.ratio[0], 1.05),
                    f.yardstick_ms[1], f.ratio[1], f.blocks);
    }
    if (!g_drag_steps.empty()) {
        const auto at = [](double q) {
            return g_drag_steps[std::size_t(q * double(g_drag_steps.size() - 1))];
        };
        std::printf("drag step to the socket: p50 %.1f us, p99 %.1f us, max %.1f us "
                    "(goal p99 <= 1000 us)%s\n",
                    at(0.5), at(0.99), g_drag_steps.back(),
                    at(0.99) <= 1000 ? "" : "  ** above goal **");
    }
    for (int n : {64, 1000, 10000}) {
        const double t = find("BM_MergeServerState/" + std::to_string(n));
        if (t < 0) {
            continue;
        }
        // Times are in the benchmark's unit (microseconds).
        std::printf("merge of %d trackers: %.1f us, %.3f us per tracker%s\n", n, t, t / n,
                    n == 64 ? (t <= 50 ? " (goal <= 50 us)" : " (goal <= 50 us)  ** above goal **")
                            : "");
    }
    return 0;
}
