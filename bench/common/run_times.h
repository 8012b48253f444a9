#pragma once
// A console reporter that also keeps each run's time per iteration, for the
// ratios a benchmark program prints at its end.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace spotwarden::bench {

class RunTimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Single runs, or the mean when the runs are repeated.
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
            if ((single || mean) && !r.error_occurred) {
                const std::string key = r.run_name.function_name +
                                        (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
                cpu[key] = r.GetAdjustedCPUTime();
                real[key] = r.GetAdjustedRealTime();
            }
        }
    }

    /// By "function/args" (function alone without arguments), in the
    /// benchmark's unit: CPU time (the process's, where the benchmark asks
    /// for it) and real time per iteration.
    std::map<std::string, double> cpu, real;
};

} // namespace spotwarden::bench
