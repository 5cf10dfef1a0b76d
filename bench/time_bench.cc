// The time library beside the C library it stands on: ISO-8601 text,
// calendar formatting in one zone and in alternating zones (each switch
// rewrites TZ and reloads the zone's rules), local-time resolution and
// rhythm evaluation. The ratios to the C library come last.
//
//   build/bench/time_bench            (or --benchmark_filter=Format
//                                          --benchmark_repetitions=5)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "qo_runtime.h"
#include "ratio_reporter.h"

// Pairs runtime time functions with the C library calls that do similar work, then times rhythm
// evaluation alone. W passes a string's address as a runtime word without copying. In the
// formatting benchmarks, calendar values are made before the first request opens and reused across
// requests, while the formatted texts are made inside requests that are renewed at intervals.
static qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }

// Nanoseconds since the Unix epoch, about 1.72e18, which fits a signed 64-bit integer (limit about
// 9.22e18).
static const int64_t kT = 1719835200LL * 1000000000LL;  // 2024-07-01T12:00:00Z

static void BM_IsoText_Runtime(benchmark::State &state) {
    qo_request_start();
    int64_t i = 0;
    for (auto _ : state) {
        // Each step adds 1,000,000 ns, one millisecond, so no two calls format the same instant.
        benchmark::DoNotOptimize(instant_to_iso8601(kT + i++ * 1000000));
        // True once in 4096 iterations, when the low 12 bits of i are zero. This limits how many
        // results one request gathers while spreading the cost of renewing it thinly.
        if ((i & 4095) == 0) {
            qo_request_end();
            qo_request_start();
        }
    }
    qo_request_end();
}
BENCHMARK(BM_IsoText_Runtime);

static void BM_IsoText_Libc(benchmark::State &state) {
    int64_t i = 0;
    char buf[64];
    for (auto _ : state) {
        // Steps by whole seconds, since time_t has no fraction; the milliseconds are printed as a
        // constant 000.
        time_t s = (time_t)(kT / 1000000000LL + i++);
        struct tm tm;
        gmtime_r(&s, &tm);
        snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_IsoText_Libc);

static void BM_Format_OneZone_Runtime(benchmark::State &state) {
    qo_value ct = in_calendar(kT, earth_calendar(zone(W("Europe/Paris"))));
    qo_request_start();
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cal_format(ct, W("yyyy-MM-dd HH:mm:ss z")));
        if ((++i & 4095) == 0) {
            qo_request_end();
            qo_request_start();
        }
    }
    qo_request_end();
}
BENCHMARK(BM_Format_OneZone_Runtime);

// localtime_r + strftime of the runtime's "yyyy-MM-dd HH:mm:ss z".
static void LibcText(time_t s, char buf[64]) {
    struct tm tm;
    localtime_r(&s, &tm);
    strftime(buf, 64, "%Y-%m-%d %H:%M:%S %Z", &tm);
}

// The peer: what a C program that lives in one zone does, TZ set once.
static void BM_Format_OneZone_Libc(benchmark::State &state) {
    char buf[64];
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    for (auto _ : state) {
        LibcText((time_t)(kT / 1000000000LL), buf);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Format_OneZone_Libc);

// The same with TZ written and tzset called before every conversion, as a
// program that cannot know which zone was set last would do.
static void BM_Format_OneZone_LibcSwitching(benchmark::State &state) {
    char buf[64];
    for (auto _ : state) {
        setenv("TZ", "Europe/Paris", 1);
        tzset();
        LibcText((time_t)(kT / 1000000000LL), buf);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Format_OneZone_LibcSwitching);

static void BM_Format_AlternatingZones_Runtime(benchmark::State &state) {
    qo_value a = in_calendar(kT, earth_calendar(zone(W("Europe/Paris"))));
    qo_value b = in_calendar(kT, earth_calendar(zone(W("Asia/Tokyo"))));
    qo_request_start();
    int64_t i = 0;
    for (auto _ : state) {
        // Even i takes Tokyo and odd i Paris, so consecutive calls never share a zone; the C
        // library version below alternates in the same order.
        benchmark::DoNotOptimize(cal_format((i & 1) ? a : b, W("HH:mm z")));
        if ((++i & 4095) == 0) {
            qo_request_end();
            qo_request_start();
        }
    }
    qo_request_end();
}
BENCHMARK(BM_Format_AlternatingZones_Runtime);

static void BM_Format_AlternatingZones_Libc(benchmark::State &state) {
    char buf[64];
    time_t s = (time_t)(kT / 1000000000LL);
    int64_t i = 0;
    for (auto _ : state) {
        setenv("TZ", (i++ & 1) ? "Europe/Paris" : "Asia/Tokyo", 1);
        tzset();
        struct tm tm;
        localtime_r(&s, &tm);
        strftime(buf, sizeof buf, "%H:%M %Z", &tm);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Format_AlternatingZones_Libc);

// Each result becomes the next starting point, so the calls walk forward through the rhythm
// instead of repeating one answer.
static void BM_RhythmCycleStart(benchmark::State &state) {
    qo_value r = rhythm_cycle_start(), cal = cycle_calendar(10);
    int64_t t = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(t = rhythm_next_after(r, t, cal));
}
BENCHMARK(BM_RhythmCycleStart);

// Also feeds each result back. Starting in July 2024, about 17 weekly steps pass the autumn clock
// change in Paris, so a longer run covers both UTC offsets.
static void BM_RhythmWeeklyParis(benchmark::State &state) {
    qo_value r = rhythm_weekly_at(1, 9, 30), cal = earth_calendar(zone(W("Europe/Paris")));
    int64_t t = kT;
    for (auto _ : state)
        benchmark::DoNotOptimize(t = rhythm_next_after(r, t, cal));
}
BENCHMARK(BM_RhythmWeeklyParis);

// An and/or tree of n leaves (every node computed once per call).
static void BM_RhythmTree(benchmark::State &state) {
    qo_value r = rhythm_duration(5);
    // Each round wraps the whole tree so far as the left operand, so depth grows with n. For n =
    // 2: i = 0 gives or(duration 5, cycle start), and i = 1 gives and(that, duration 3).
    for (int64_t i = 0; i < state.range(0); i++)
        r = (i & 1) ? rhythm_and(r, rhythm_duration(i + 2)) : rhythm_or(r, rhythm_cycle_start());
    qo_value cal = cycle_calendar(1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(rhythm_next_after(r, 12345, cal));
    // Counting leaves as items makes the rates for 1, 16 and 1024 comparable: a steady rate means
    // the cost grows linearly with the tree.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RhythmTree)->Arg(1)->Arg(16)->Arg(1024);

extern char **environ;

int main(int argc, char **argv) {
    // Each conversion reads TZ back with getenv, which walks the whole
    // environment: the one-zone figure depends on its size.
    int vars = 0;
    while (environ[vars]) vars++;
    std::printf("environment: %d variables\n\n", vars);
    return qo_bench::RunWithRatios(argc, argv, qo_bench::RatioReporter::kTimePerCall,
                                   {{"BM_IsoText_Runtime", "BM_IsoText_Libc", ""},
                                    {"BM_Format_OneZone_Runtime", "BM_Format_OneZone_Libc", "goal: at most 1.20"},
                                    {"BM_Format_OneZone_Runtime", "BM_Format_OneZone_LibcSwitching", ""},
                                    {"BM_Format_AlternatingZones_Runtime", "BM_Format_AlternatingZones_Libc", ""}});
}
