// Reading one fixture file by its number of definitions. A user library may
// hold thousands of definitions in one file; the read must stay linear in
// them. Prints the time per definition at 10 000 and at 100 000 definitions
// and their ratio (linear: about 1), the median over rounds in which the two
// files are read in turn, so that a machine whose speed drifts changes both
// alike.

#include "common/interleaved.h"
#include "core/fixture_catalog.h"
#include "core/json_text.h"
#include "core/logger.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace core = spotwarden::core;
using core::JsonValue;

namespace {

/// A definition shaped like the shipped ones: label texts, ranges and a
/// list of channels.
JsonValue definition(int i) {
    JsonValue channels = JsonValue::array();
    const char* const functions[] = {"pan", "tilt", "dimmer", "shutter"};
    for (int c = 0; c < 4; ++c) {
        channels.push_back({{"offset", c * 2},
                            {"function", functions[c]},
                            {"resolution", c < 2 ? "16bit" : "8bit"},
                            {"fine_offset", c * 2 + 1}});
    }
    return {{"fixture_type_id", "user_type_" + std::to_string(i)},
            {"manufacturer", "Maker " + std::to_string(i % 97)},
            {"model", "Model " + std::to_string(i)},
            {"pan_range_deg", 540},
            {"tilt_range_deg", 270.5},
            {"channels", std::move(channels)}};
}

/// Writes a file of `n` definitions into `dir`, laid out as the catalogue
/// writes its own files; returns its path.
QString write_library(const QTemporaryDir& dir, int n) {
    JsonValue defs = JsonValue::array();
    for (int i = 0; i < n; ++i) {
        defs.push_back(definition(i));
    }
    core::JsonTextOptions options;
    options.indent = 2;
    const std::string text = core::json_text(JsonValue{{"fixtures", std::move(defs)}}, options);
    const QString path = dir.filePath(QStringLiteral("library_%1.json").arg(n));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        std::fprintf(stderr, "Cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    return path;
}

/// The thread's processor seconds for one read of `path`, the release of
/// the definitions read included.
double read_seconds(const QString& path, std::size_t expected) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    std::size_t count = 0;
    {
        const JsonValue defs = core::_read_fixture_file(path);
        count = defs.size();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    if (count != expected) {
        std::fprintf(stderr, "%s gave %zu definitions, not %zu\n", qPrintable(path), count,
                     expected);
        std::exit(1);
    }
    return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
}

void BM_ReadFixtureFile(benchmark::State& state) {
    const QTemporaryDir dir;
    const int n = int(state.range(0));
    const QString path = write_library(dir, n);
    for (auto _ : state) {
        JsonValue defs = core::_read_fixture_file(path);
        benchmark::DoNotOptimize(defs);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * QFile(path).size());
}

} // namespace

BENCHMARK(BM_ReadFixtureFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int SMALL = 10000;
    constexpr int LARGE = 100000;
    const QTemporaryDir dir;
    const QString small = write_library(dir, SMALL);
    const QString large = write_library(dir, LARGE);
    std::vector<double> small_us, large_us, ratios;
    for (int round = 0; round < 5; ++round) {
        double s = 0;
        for (int i = 0; i < 10; ++i) {
            s += read_seconds(small, SMALL);
        }
        s /= 10 * SMALL;
        const double l = read_seconds(large, LARGE) / LARGE;
        small_us.push_back(s * 1e6);
        large_us.push_back(l * 1e6);
        ratios.push_back(l / s);
    }
    std::printf("Fixture file read: %.2f us per definition at %d, %.2f us at %d (%.1f MB): "
                "ratio %.2f (linear: about 1)\n",
                spotwarden::bench::median(small_us), SMALL, spotwarden::bench::median(large_us),
                LARGE, double(QFile(large).size()) / 1e6, spotwarden::bench::median(ratios));
    return 0;
}
