// Reading a handler's response envelope, small and with an 8 MiB body,
// against the one parse of the same text that the reader cannot do without
// (the parse decides what an envelope is). Each round times both, so the
// ratio read_per_parse (time of a read over time of a parse) comes from the
// same run.
//
//   build/bench/http_envelope_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "http/http_internal.h"

namespace {

std::string Envelope(size_t body_bytes) {
    std::string body;
    while (body.size() < body_bytes) body += "line of text with a \\\"quote\\\" and a tab\\t, ";
    body.resize(body_bytes);
    while (!body.empty() && body.back() == '\\') body.pop_back();
    return "{\"qo_http_response\":1,\"status\":201,\"headers\":{\"Content-Type\":\"text/plain\",\"X-Id\":\"42\"},"
           "\"body\":\"" + body + "\"}";
}

void BM_ReadVsParse(benchmark::State &state) {
    const std::string text = Envelope((size_t)state.range(0));
    const char *t = text.c_str();
    using clock = std::chrono::steady_clock;
    clock::duration read{}, parse{};
    for (auto _ : state) {
        clock::time_point t0 = clock::now();
        http_envelope env;
        if (!_http_envelope_read(t, &env)) state.SkipWithError("no envelope");
        benchmark::DoNotOptimize(env.body);
        _http_envelope_free(&env);
        clock::time_point t1 = clock::now();
        jp_state st = {t, t + text.size(), 0};
        jp_allocs made;
        benchmark::DoNotOptimize(_jp_parse_value_tracked(&st, &made));
        _jp_allocs_free(&made);
        parse += clock::now() - t1;
        read += t1 - t0;
    }
    double bytes = (double)text.size() * (double)state.iterations();
    state.counters["read_MBps"] = bytes / std::chrono::duration<double>(read).count() / 1e6;
    state.counters["parse_MBps"] = bytes / std::chrono::duration<double>(parse).count() / 1e6;
    state.counters["read_per_parse"] = (double)read.count() / (double)parse.count();
}
BENCHMARK(BM_ReadVsParse)->Arg(40)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
