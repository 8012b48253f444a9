// The decoder's time bound against the files cameras and encoders really
// write: for every kind (baseline 4:2:0 and 4:4:4, one scan per component,
// restart markers, progressive 4:2:0 and 4:4:4 with the library's script,
// CMYK baseline and progressive, YCCK progressive) at every size from 720p
// up to the largest picture the size bound allows, each file is decoded at
// full size by a fresh decoder (as the first frame into a new receiver) and
// the processor time the decoder counted is set against its budget.
//
// Prints, per file, the worst and the median ratio of counted time to budget
// over the runs. Target: every worst ratio at most 0.5, also while every core
// of the machine is busy. Run it so: load every core (for example one
// `yes > /dev/null` per core), then run the benchmark.
//
// --benchmark_filter works on the names "BM_Bound/<kind>/<width>x<height>".

#include "client_app/jpeg_decoder.h"
#include "support/crafted_jpeg.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using spotwarden::client_app::JpegDecoder;
using spotwarden::testing::JpegColour;
using spotwarden::testing::JpegRecipe;
namespace crafted = spotwarden::testing;

namespace {

constexpr double TARGET = 0.5;
constexpr int RUNS = 3;

struct Kind {
    const char* name;
    JpegRecipe recipe;
};

std::vector<Kind> kinds() {
    const auto recipe = [](JpegColour colour, bool progressive, bool subsampled) {
        // Quality 90 and strong grain: more coefficients to decode than a
        // camera's usual frame.
        JpegRecipe r = crafted::jpeg_recipe(colour, progressive, 90);
        r.subsampled = subsampled;
        r.library_script = progressive;
        return r;
    };
    JpegRecipe separate = recipe(JpegColour::YCbCr, false, true);
    separate.scan_per_component = true;
    JpegRecipe restarts = recipe(JpegColour::YCbCr, false, true);
    restarts.restart_rows = 1;
    return {
        {"baseline 4:2:0", recipe(JpegColour::YCbCr, false, true)},
        {"baseline 4:4:4", recipe(JpegColour::YCbCr, false, false)},
        {"baseline 4:2:0 scan per component", separate},
        {"baseline 4:2:0 restart every row", restarts},
        {"progressive 4:2:0", recipe(JpegColour::YCbCr, true, true)},
        {"progressive 4:4:4", recipe(JpegColour::YCbCr, true, false)},
        {"CMYK baseline", recipe(JpegColour::Cmyk, false, false)},
        {"CMYK progressive", recipe(JpegColour::Cmyk, true, false)},
        {"YCCK progressive", recipe(JpegColour::Ycck, true, false)},
    };
}

const std::vector<QSize>& sizes() {
    static const std::vector<QSize> s = {{1280, 720},  {1920, 1080}, {2560, 1440}, {3840, 2160},
                                         {5120, 3200}, {7680, 4320}, {8192, 4096}};
    return s;
}

struct Figures {
    std::string name;
    std::string outcome;
    double budget_ms = 0;
    double median_ms = 0;
    double worst_ratio = 0;
    double median_ratio = 0;
};

std::vector<Figures>& table() {
    static std::vector<Figures> t;
    return t;
}

void BM_Bound(benchmark::State& state, const std::string& name, JpegRecipe recipe, QSize size) {
    // Made here, not beforehand: the largest files take tens of megabytes.
    const QByteArray jpeg = crafted::encode_noisy_jpeg(size, recipe, 7, 40);
    if (jpeg.isEmpty()) {
        state.SkipWithError("the file could not be made");
        return;
    }
    const JpegDecoder::Limits limits;
    const double budget_ms =
        std::chrono::duration<double, std::milli>(JpegDecoder::time_budget(size, limits)).count();
    std::vector<double> counted_ms;
    std::string outcome = "decoded";
    for (auto _ : state) {
        JpegDecoder decoder; // fresh buffers, as for the first frame of a new receiver
        const JpegDecoder::Result result = decoder.decode(jpeg);
        if (result.status != JpegDecoder::Status::Ok || result.image.size() != size) {
            outcome = "NOT DECODED (status " + std::to_string(int(result.status)) + ")";
        }
        counted_ms.push_back(std::chrono::duration<double, std::milli>(result.decode_time).count());
        benchmark::DoNotOptimize(result);
    }
    std::sort(counted_ms.begin(), counted_ms.end());
    Figures f;
    f.name = name;
    f.outcome = outcome;
    f.budget_ms = budget_ms;
    f.median_ms = counted_ms[counted_ms.size() / 2];
    f.worst_ratio = counted_ms.back() / budget_ms;
    f.median_ratio = f.median_ms / budget_ms;
    table().push_back(f);
    state.counters["ratio"] = f.worst_ratio;
    state.counters["jpeg_MB"] = double(jpeg.size()) / 1e6;
    state.counters["scans"] = crafted::scan_count(jpeg);
}

} // namespace

int main(int argc, char** argv) {
    for (const Kind& k : kinds()) {
        for (const QSize& s : sizes()) {
            const std::string name = std::string(k.name) + "/" + std::to_string(s.width()) + "x" +
                                     std::to_string(s.height());
            benchmark::RegisterBenchmark(("BM_Bound/" + name).c_str(), BM_Bound, name, k.recipe, s)
                ->Iterations(RUNS)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const JpegDecoder::Limits limits;
    std::printf("\nDecode time against the time bound (%lld ms, or %lld ns a pixel when more), "
                "full-size decode, %d runs each:\n",
                static_cast<long long>(limits.max_time.count()),
                static_cast<long long>(limits.time_per_pixel.count()), RUNS);
    double worst = 0;
    for (const Figures& f : table()) {
        worst = std::max(worst, f.worst_ratio);
        std::printf("  %-48s %-9s median %8.1f ms of %8.1f ms  ratio median %.3f worst %.3f%s\n",
                    f.name.c_str(), f.outcome.c_str(), f.median_ms, f.budget_ms, f.median_ratio,
                    f.worst_ratio, f.worst_ratio <= TARGET ? "" : "  ** above target **");
    }
    if (!table().empty()) {
        std::printf("Worst ratio of all: %.3f (target <= %.2f)\n", worst, TARGET);
    }
    return 0;
}
