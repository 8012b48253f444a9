// The video path: datagrams of one 720p or 1080p JPEG frame fed through the
// receiver's drop rules, reassembly, decoding and emission, against decoding
// the same JPEG bytes alone. Prints the receiver's overhead as a ratio
// (target: at most 1.10).

#include "client_app/video_receiver.h"
#include "common/camera_jpeg.h"
#include "common/run_times.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using spotwarden::client_app::UdpVideoReceiver;
namespace video_datagram = spotwarden::client_app::video_datagram;

namespace {

constexpr int PAYLOAD_SIZE = 1400; // a typical chunk that fits an Ethernet frame

QByteArray camera_like_jpeg(int width, int height) {
    return spotwarden::bench::camera_like_jpeg(width, height, 24);
}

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
        it = cache.emplace(height, camera_like_jpeg(height * 16 / 9, height)).first;
    }
    return it->second;
}

void BM_DecodeOnly(benchmark::State& state) {
    const QByteArray& jpeg = frame(int(state.range(0)));
    for (auto _ : state) {
        QImage image = QImage::fromData(jpeg, "JPG");
        benchmark::DoNotOptimize(image);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * jpeg.size());
}

void BM_Receiver(benchmark::State& state) {
    const QByteArray& jpeg = frame(int(state.range(0)));
    const std::vector<QByteArray> datagrams = cut(jpeg);
    UdpVideoReceiver receiver;
    std::int64_t frames = 0;
    QObject::connect(
        &receiver, &UdpVideoReceiver::frame_available, &receiver,
        [&frames](const QImage& image) { frames += image.isNull() ? 0 : 1; }, Qt::DirectConnection);
    for (auto _ : state) {
        for (const QByteArray& d : datagrams) {
            receiver.handle_datagram(d);
        }
    }
    if (frames != std::int64_t(state.iterations())) {
        state.SkipWithError("not every frame came out");
    }
    state.counters["datagrams"] = double(datagrams.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * jpeg.size());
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

BENCHMARK(BM_ReassemblyOnly)->Arg(720)->Arg(1080)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnly)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Receiver)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    spotwarden::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* size : {"720", "1080"}) {
        const auto decode = reporter.cpu.find(std::string("BM_DecodeOnly/") + size);
        const auto receiver = reporter.cpu.find(std::string("BM_Receiver/") + size);
        if (decode == reporter.cpu.end() || receiver == reporter.cpu.end()) {
            continue;
        }
        const double ratio = receiver->second / decode->second;
        std::printf("%sp: receiver %.3f ms, decode alone %.3f ms, overhead ratio %.3f "
                    "(target <= 1.10)%s\n",
                    size, receiver->second, decode->second, ratio,
                    ratio <= 1.10 ? "" : "  ** above target **");
    }
    return 0;
}
