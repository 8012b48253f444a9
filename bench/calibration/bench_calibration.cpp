// The calibration mesh: triangulation of N calibration points (the design
// has no spatial index, so the work grows with N²) and the mapping of one
// picture point through a mesh (a linear search over the triangles, then the
// hull edges). Prints the growth of the triangulation time from 100 to 400
// points as a ratio (quadratic: about 16) and the time of one mapping.

#include "core/calibration_math.h"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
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

double seconds_for(int n, int repeats) {
    const auto pts = points(n);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) {
        auto tris = core::_bowyer_watson(pts);
        benchmark::DoNotOptimize(tris);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           repeats;
}

} // namespace

BENCHMARK(BM_BowyerWatson)->RangeMultiplier(2)->Range(25, 400)->Complexity(benchmark::oNSquared);
BENCHMARK(BM_ApplyTransform)->Arg(25)->Arg(100)->Arg(400);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double t100 = seconds_for(100, 20);
    const double t400 = seconds_for(400, 5);
    std::printf("Triangulation 400 vs 100 points: ratio %.1f (quadratic: about 16)\n", t400 / t100);
    return 0;
}
