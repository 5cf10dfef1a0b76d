// What a producer costs the thread that calls it, in ns per emit_log and
// per span (trace_span_start, trace_span_end and freeing the handle), on 1
// and 8 threads.
//
//   build/bench/telemetry/telemetry_off_bench   OTLP_ENDPOINT unset
//   build/bench/telemetry/telemetry_on_bench    posting to a loopback stand-in
//
// The off binary measures a plain call of a function that does nothing
// beside the producers and prints each producer's time over it; the on
// binary prints the total rate on 8 threads over the rate on 1. Records
// arrive far faster than one post per 2 seconds carries, so the rings stay
// full and every push also drops the oldest record: the costliest case.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qo_runtime.h"
#if QO_BENCH_TELEMETRY_ON
#include "http_standin.h"
#endif

namespace {

qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }

void BM_EmitLog(benchmark::State &state) {
    const char *attrs = R"([{"key":"route","value":{"stringValue":"/users"}}])";
    for (auto _ : state) benchmark::DoNotOptimize(emit_log(W("INFO"), W("request served"), W(attrs)));
    state.SetItemsProcessed(state.iterations());
}

void BM_Span(benchmark::State &state) {
    for (auto _ : state) {
        qo_value h = trace_span_start(W("GET /users"));
        benchmark::DoNotOptimize(trace_span_end(h));
        free((void *)(uintptr_t)h);
    }
    state.SetItemsProcessed(state.iterations());
}

#if !QO_BENCH_TELEMETRY_ON
// The floor: a call that cannot be inlined or optimised away.
__attribute__((noinline)) qo_value Nothing(qo_value a, qo_value b, qo_value c) {
    asm volatile("" : : "r"(a), "r"(b), "r"(c) : "memory");
    return 0;
}

void BM_Call(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(Nothing(W("INFO"), W("request served"), 0));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Call)->Threads(1)->Threads(8)->UseRealTime();
#endif
BENCHMARK(BM_EmitLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Span)->Threads(1)->Threads(8)->UseRealTime();

// Keeps the total rate of every run (the median with repetitions) for the
// ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end() || r.error_occurred) continue;
            if (r.aggregate_name == "median")
                median_[r.run_name.str()] = it->second;
            else if (r.aggregate_name.empty())
                rate_[r.run_name.str()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Items per second of a run, 0 when it did not run.
    double Rate(const std::string &name, int threads) const {
        std::string key = name + "/real_time/threads:" + std::to_string(threads);
        auto m = median_.find(key);
        if (m != median_.end()) return m->second;
        auto r = rate_.find(key);
        return r != rate_.end() ? r->second : 0;
    }

private:
    std::map<std::string, double> rate_, median_;
};

void PrintRatios(const RatioReporter &rep) {
    const char *producers[] = {"BM_EmitLog", "BM_Span"};
#if QO_BENCH_TELEMETRY_ON
    printf("\ntelemetry on: %-10s %12s %12s %14s\n", "producer", "ns (1 thr)", "ns (8 thr)", "rate 8 / 1");
    for (const char *p : producers) {
        double one = rep.Rate(p, 1), eight = rep.Rate(p, 8);
        if (one <= 0 || eight <= 0) continue;
        printf("              %-10s %12.1f %12.1f %14.2f\n", p + 3, 1e9 / one, 8e9 / eight, eight / one);
    }
#else
    double call = rep.Rate("BM_Call", 1);
    printf("\ntelemetry off: %-10s %12s %12s %14s\n", "producer", "ns (1 thr)", "ns (8 thr)", "time / call");
    if (call > 0) printf("               %-10s %12.1f %12s %14s\n", "Call", 1e9 / call, "", "1.00");
    for (const char *p : producers) {
        double one = rep.Rate(p, 1), eight = rep.Rate(p, 8);
        if (one <= 0 || call <= 0) continue;
        printf("               %-10s %12.1f %12.1f %14.2f\n", p + 3, 1e9 / one, eight > 0 ? 8e9 / eight : 0.0,
               call / one);
    }
#endif
}

}  // namespace

int main(int argc, char **argv) {
#if QO_BENCH_TELEMETRY_ON
    qo_test::HttpStandin collector;
    setenv("OTLP_ENDPOINT", collector.base_url().c_str(), 1);
#else
    unsetenv("OTLP_ENDPOINT");
#endif
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
