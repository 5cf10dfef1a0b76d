// The console table of Google Benchmark, then each runtime figure beside
// its peer's from the same run, as a ratio: the machines are shared and
// noisy, so only figures taken side by side are compared.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qo_bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // What a figure is: bytes per second (MB/s, more is better) or the
    // time of one call (ns, less is better).
    enum Figure { kThroughput, kTimePerCall };
    struct Pair {
        const char *runtime, *peer, *note;
    };
    // One operation measured at two sizes, n_ratio apart: printed as the
    // exponent e of time ~ n^e between them (1 for linear work).
    struct Growth {
        const char *small, *large;
        double n_ratio;
        const char *note;
    };

    RatioReporter(Figure figure, std::vector<Pair> pairs)
        // Colour only on a terminal, so that saved figures read cleanly.
        : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular), figure_(figure), pairs_(std::move(pairs)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        // The best repetition (or the median, when only aggregates are
        // reported): the best run is the least disturbed one.
        for (const Run &r : runs) {
            bool usable = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
            if (!usable || r.error_occurred || r.iterations == 0) continue;
            double v;
            if (figure_ == kThroughput) {
                auto it = r.counters.find("bytes_per_second");
                if (it == r.counters.end()) continue;
                v = it->second.value / 1e6;
            } else {
                v = r.GetAdjustedCPUTime() * NsPer(r.time_unit);
            }
            auto it = best_.find(r.run_name.function_name);
            if (it == best_.end())
                best_[r.run_name.function_name] = v;
            else
                it->second = figure_ == kThroughput ? std::max(it->second, v) : std::min(it->second, v);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const char *unit = figure_ == kThroughput ? "MB/s" : "ns";
        std::printf("\n");
        for (const Pair &p : pairs_) {
            if (!best_.count(p.runtime) || !best_.count(p.peer)) continue;
            double a = best_[p.runtime], b = best_[p.peer];
            std::printf("%-34s %9.1f %-4s  %-34s %9.1f %-4s  ratio %.2f  %s\n", p.runtime, a, unit, p.peer, b, unit,
                        a / b, p.note);
        }
        if (!growth_.empty()) std::printf("\n");
        for (const Growth &g : growth_) {
            if (!best_.count(g.small) || !best_.count(g.large)) continue;
            std::printf("%-34s -> %-34s  exponent %.2f  %s\n", g.small, g.large,
                        std::log(best_[g.large] / best_[g.small]) / std::log(g.n_ratio), g.note);
        }
    }

    void SetGrowth(std::vector<Growth> growth) { growth_ = std::move(growth); }

private:
    static double NsPer(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }

    Figure figure_;
    std::vector<Pair> pairs_;
    std::vector<Growth> growth_;
    std::map<std::string, double> best_;
};

// Runs the registered benchmarks with the reporter; the body of main.
inline int RunWithRatios(int argc, char **argv, RatioReporter::Figure figure,
                         std::vector<RatioReporter::Pair> pairs, std::vector<RatioReporter::Growth> growth = {}) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(figure, std::move(pairs));
    reporter.SetGrowth(std::move(growth));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace qo_bench
