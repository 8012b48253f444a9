#pragma once
// A road measured against its yardsticks in the same benchmark, in
// alternating blocks: a few frames of the road (timed by the benchmark),
// then as many of each yardstick (with the benchmark's timing paused). Each
// block gives one sample of every time and of every ratio, and the figures
// printed are the medians over all blocks of all repetitions: a machine whose
// speed drifts during the run changes road and yardstick alike, and one
// slow block moves no median.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace spotwarden::bench {

/// CPU seconds of the whole process so far (every thread).
inline double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    const auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

class Interleaved {
public:
    using Step = std::function<void()>;

    /// Medians, in milliseconds per frame, and the median ratio of the
    /// road's time to each yardstick's.
    struct Figures {
        double road_ms = 0;
        std::vector<double> yardstick_ms;
        std::vector<double> ratio;
        std::size_t blocks = 0;
    };

    /// Runs `road` once per iteration of `state` and, after every block of
    /// iterations, each of `yardsticks` as often; keeps the block samples
    /// under `key`. Sets the counter "ratio" (to the first yardstick).
    static void measure(benchmark::State& state, const std::string& key, const Step& road,
                        const std::vector<Step>& yardsticks) {
        constexpr int BLOCK = 4;
        std::vector<Sample>& samples = store()[key];
        Sample current;
        int in_block = 0;
        // After the loop the benchmark's timing has ended: nothing to pause.
        const auto close_block = [&](bool pause) {
            if (pause) {
                state.PauseTiming();
            }
            current.yardstick_s.assign(yardsticks.size(), 0.0);
            for (std::size_t y = 0; y < yardsticks.size(); ++y) {
                const double c0 = process_cpu_seconds();
                for (int i = 0; i < in_block; ++i) {
                    yardsticks[y]();
                }
                current.yardstick_s[y] = (process_cpu_seconds() - c0) / in_block;
            }
            current.road_s /= in_block;
            samples.push_back(current);
            current = Sample{};
            in_block = 0;
            if (pause) {
                state.ResumeTiming();
            }
        };
        for (auto _ : state) {
            const double c0 = process_cpu_seconds();
            road();
            current.road_s += process_cpu_seconds() - c0;
            if (++in_block == BLOCK) {
                close_block(true);
            }
        }
        if (in_block > 0) {
            close_block(false);
        }
        if (const auto f = figures(key); f.blocks > 0 && !f.ratio.empty()) {
            state.counters["ratio"] = f.ratio.front();
        }
    }

    /// The figures kept under `key` (no blocks: nothing was measured).
    static Figures figures(const std::string& key) {
        Figures f;
        const auto found = store().find(key);
        if (found == store().end() || found->second.empty()) {
            return f;
        }
        const std::vector<Sample>& samples = found->second;
        f.blocks = samples.size();
        std::vector<double> road;
        for (const Sample& s : samples) {
            road.push_back(s.road_s * 1e3);
        }
        f.road_ms = median(road);
        const std::size_t n = samples.front().yardstick_s.size();
        for (std::size_t y = 0; y < n; ++y) {
            std::vector<double> times, ratios;
            for (const Sample& s : samples) {
                times.push_back(s.yardstick_s[y] * 1e3);
                if (s.yardstick_s[y] > 0) {
                    ratios.push_back(s.road_s / s.yardstick_s[y]);
                }
            }
            f.yardstick_ms.push_back(median(times));
            f.ratio.push_back(median(ratios));
        }
        return f;
    }

private:
    struct Sample {
        double road_s = 0;
        std::vector<double> yardstick_s;
    };
    static std::map<std::string, std::vector<Sample>>& store() {
        static std::map<std::string, std::vector<Sample>> samples;
        return samples;
    }
};

} // namespace spotwarden::bench
