// The calibration mesh: triangulation of N calibration points (the design
// has no spatial index, so the work grows with N²) and the mapping of one
// picture point through a mesh (a linear search over the triangles, then the
// hull edges). Prints the growth of the triangulation time from 100 to 400
// points as a ratio (quadratic: about 16) and the time of one mapping.
// Reading calibration data and merging fixture definitions must stay linear
// in the number of fixture ids, point entries and definitions: their ratios
// from 20 000 to 80 000 are printed too (linear: about 4). Each ratio is the
// median over rounds in which the two sizes are timed in turn, so that a
// machine whose speed drifts changes both alike.

#include "common/interleaved.h"
#include "core/calibration_math.h"
#include "core/fixture_catalog.h"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace core = spotwarden::core;
using core::CalibPoint;

namespace {

/// Calibration-like points: a jittered grid over the picture.
std::vector<CalibPoint> points(int n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    std::vector<CalibPoint> out;
    int side = 1;
    while (side * side < n) {
        ++side;
    }
    for (int i = 0; i < n; ++i) {
        const double x = (i % side + 0.5) / side + jitter(rng);
        const double y = (i / side + 0.5) / side + jitter(rng);
        out.push_back({x, y});
    }
    return out;
}

void BM_BowyerWatson(benchmark::State& state) {
    const auto pts = points(int(state.range(0)));
    for (auto _ : state) {
        auto tris = core::_bowyer_watson(pts);
        benchmark::DoNotOptimize(tris);
    }
    state.SetComplexityN(state.range(0));
}

void BM_ApplyTransform(benchmark::State& state) {
    const auto pts = points(int(state.range(0)));
    const auto tr = core::_delaunay_fit(pts, pts);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> where(-0.2, 1.2); // inside and outside
    std::vector<CalibPoint> probes(1024);
    for (auto& p : probes) {
        p = {where(rng), where(rng)};
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& p = probes[i++ % probes.size()];
        auto r = core::apply_transform(tr, p[0], p[1]);
        benchmark::DoNotOptimize(r);
    }
}

/// Calibration data with `n` completed fixture ids (each listed twice) or,
/// with `one_fixture`, one incomplete fixture of `n` point entries.
core::JsonValue calib_data(int n, bool one_fixture) {
    core::JsonValue data = {{"mesh_points", {{0, 0}, {1, 0}, {0, 1}}}};
    core::JsonValue fixtures = core::JsonValue::object();
    core::JsonValue completed = core::JsonValue::array();
    if (one_fixture) {
        core::JsonValue& entry = fixtures["F"];
        for (int i = 0; i < n; ++i) {
            entry[std::to_string(i)] = {i, i};
        }
    } else {
        for (int i = 0; i < 2 * n; ++i) {
            completed.push_back("F" + std::to_string(i % n));
        }
    }
    data["calib_data"] = std::move(fixtures);
    data["completed_fixtures"] = std::move(completed);
    return data;
}

/// `n` fixture definitions, every id twice.
core::JsonValue definitions(int n) {
    core::JsonValue defs = core::JsonValue::array();
    for (int i = 0; i < 2 * n; ++i) {
        defs.push_back({{"fixture_type_id", "T" + std::to_string(i % n)}, {"model", "M"}});
    }
    return defs;
}

template <typename Run>
double seconds_of(Run run, int repeats) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) {
        run();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           repeats;
}

/// The median, over `rounds`, of the time of `large` over that of `small`,
/// the two timed in turn in every round.
template <typename Small, typename Large>
double interleaved_ratio(Small small, int small_repeats, Large large, int large_repeats,
                         int rounds) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const double t_small = seconds_of(small, small_repeats);
        const double t_large = seconds_of(large, large_repeats);
        ratios.push_back(t_large / t_small);
    }
    return spotwarden::bench::median(ratios);
}

/// Time at 80 000 over time at 20 000.
template <typename Make, typename Use>
double growth(Make make, Use use) {
    const auto small = make(20000);
    const auto large = make(80000);
    return interleaved_ratio([&] { use(small); }, 2, [&] { use(large); }, 2, 5);
}

/// Triangulation time at 400 points over that at 100.
double triangulation_growth() {
    const auto triangulate = [](const std::vector<CalibPoint>& pts) {
        auto tris = core::_bowyer_watson(pts);
        benchmark::DoNotOptimize(tris);
    };
    const auto p100 = points(100);
    const auto p400 = points(400);
    return interleaved_ratio([&] { triangulate(p100); }, 20, [&] { triangulate(p400); }, 5, 7);
}

} // namespace

BENCHMARK(BM_BowyerWatson)->RangeMultiplier(2)->Range(25, 400)->Complexity(benchmark::oNSquared);
BENCHMARK(BM_ApplyTransform)->Arg(25)->Arg(100)->Arg(400);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("Triangulation 400 vs 100 points: ratio %.1f (quadratic: about 16)\n",
                triangulation_growth());
    const auto read = [](const core::JsonValue& data) {
        auto out = core::compute_transforms_from_calib_data(data);
        benchmark::DoNotOptimize(out);
    };
    std::printf("Completed fixture ids 80000 vs 20000: ratio %.1f (linear: about 4)\n",
                growth([](int n) { return calib_data(n, false); }, read));
    std::printf("Point entries of one fixture 80000 vs 20000: ratio %.1f (linear: about 4)\n",
                growth([](int n) { return calib_data(n, true); }, read));
    std::printf("Fixture definitions merged 80000 vs 20000: ratio %.1f (linear: about 4)\n",
                growth(definitions, [](const core::JsonValue& defs) {
                    core::set_session_fixtures(defs);
                    core::clear_session_fixtures();
                }));
    return 0;
}
