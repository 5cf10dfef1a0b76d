// 10,000 GETs against the loopback stand-in: through http_get, and through
// libcurl called directly with the same options and a fresh handle per
// request, as http_get makes one. The difference is the runtime's overhead.
//
//   build/bench/http_client/http_client_bench
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include "http_standin.h"
#include "qo_runtime.h"

namespace {

constexpr int kRequests = 10000;

// Starts the server on first use and hands the same one to both benchmarks. It is deliberately
// held by pointer and not deleted, so no destructor runs at exit. The route is registered before
// any caller can get a URL.
qo_test::HttpStandin &Server() {
    static qo_test::HttpStandin *srv = [] {
        auto *s = new qo_test::HttpStandin();
        s->on("/item", qo_test::HttpReply::Json("{\"id\":42,\"name\":\"widget\",\"tags\":[\"a\",\"b\"]}"));
        return s;
    }();
    return *srv;
}

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than size * n would make libcurl abort the transfer.
size_t Collect(char *p, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(p, size * n);
    return size * n;
}

void BM_RuntimeHttpGet(benchmark::State &state) {
    std::string url = Server().url("/item");
    for (auto _ : state) {
        qo_value r = http_get((qo_value)(uintptr_t)url.c_str());
        benchmark::DoNotOptimize(r);
        // The caller owns the returned text, and freeing it is part of the timed round.
        free((void *)(uintptr_t)r);
    }
    // kIsRate divides by the elapsed time: 10,000 requests in 2 seconds show as 5000.
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
// Wall time, because much of a request is spent waiting for the server, which CPU time would miss.
BENCHMARK(BM_RuntimeHttpGet)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LibcurlDirect(benchmark::State &state) {
    std::string url = Server().url("/item");
    char errbuf[CURL_ERROR_SIZE];
    for (auto _ : state) {
        std::string body;
        CURL *h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "qo-runtime/1.0");
        curl_easy_perform(h);
        // Closes the handle's connection too, so the next round connects anew.
        curl_easy_cleanup(h);
        benchmark::DoNotOptimize(body);
    }
    state.counters["requests/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibcurlDirect)->Iterations(kRequests)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
