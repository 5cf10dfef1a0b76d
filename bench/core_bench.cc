// Lists, maps and string searches of the runtime core.
//
//   build/bench/core_bench            (or --benchmark_filter=Map)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qo_runtime.h"

// Times the runtime's list, map and string functions by calling them directly. W turns a C
// string's address into a runtime word without copying, so the string behind it must outlive the
// word. The list and map loops release what each iteration builds, while the replace loop opens
// and closes a request around each result instead. Inputs are made before the timed loop, so only
// the runtime calls and their cleanup are measured.
static qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }

static void BM_ListAppend(benchmark::State &state) {
    for (auto _ : state) {
        qo_value l = qo_list_empty();
        // The returned word replaces l each time, and the last one returned is the one released.
        for (int64_t i = 0; i < state.range(0); i++) l = qo_list_append(l, i);
        benchmark::DoNotOptimize(l);
        qo_release(l);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListAppend)->RangeMultiplier(10)->Range(1000, 1000000);

static std::vector<std::string> make_keys(int64_t n) {
    std::vector<std::string> keys;
    keys.reserve((size_t)n);
    for (int64_t i = 0; i < n; i++) keys.push_back("key-" + std::to_string(i));
    return keys;
}

// Building a map by qo_map_set is quadratic: every set scans the pairs.
static void BM_MapSetDistinct(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    for (auto _ : state) {
        qo_value m = qo_map_new(0);
        for (const auto &k : keys) m = qo_map_set(m, W(k.c_str()), 1);
        benchmark::DoNotOptimize(m);
        qo_release(m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Stops at 10,000 keys because of the quadratic cost: n distinct keys mean n(n-1)/2 pair visits,
// about 50 million here, and ten times the keys would cost a hundred times that.
BENCHMARK(BM_MapSetDistinct)->RangeMultiplier(10)->Range(1000, 10000)->Unit(benchmark::kMillisecond);

// Lookup cost grows with the map: the last key is found after n compares.
static void BM_MapGetLast(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    qo_map *m = (qo_map *)(uintptr_t)qo_map_new(0);
    // filled directly: building a million-pair map through qo_map_set would
    // take the quadratic path above
    m->keys = (char **)realloc(m->keys, keys.size() * sizeof(char *));
    m->values = (uint64_t *)realloc(m->values, keys.size() * sizeof(uint64_t));
    for (size_t i = 0; i < keys.size(); i++) {
        // The map borrows these pointers, so keys must stay alive and unchanged while the map is
        // read.
        m->keys[i] = (char *)keys[i].c_str();
        m->values[i] = i;
    }
    m->count = m->capacity = (int64_t)keys.size();
    qo_value last = W(keys.back().c_str());
    for (auto _ : state) benchmark::DoNotOptimize(qo_map_get((qo_value)(uintptr_t)m, last));
}
BENCHMARK(BM_MapGetLast)->RangeMultiplier(10)->Range(1000, 1000000);

static std::string one_mib_text() {
    std::string s;
    while (s.size() < (1u << 20)) s += "the quick brown fox jumps over the lazy dog; ";
    // The sentence is 45 bytes, so the loop stops at 23,302 copies, 1,048,590 bytes, and this cuts
    // the 14 extra.
    s.resize(1u << 20);
    return s;
}

static void BM_StrReplace1MiB(benchmark::State &state) {
    std::string text = one_mib_text();
    qo_request_start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(str_replace(W(text.c_str()), W("fox"), W("wolverine")));
        qo_request_end();
        qo_request_start();
    }
    qo_request_end();
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_StrReplace1MiB);

static void BM_StrIndexOfAll1MiB(benchmark::State &state) {
    std::string text = one_mib_text();
    for (auto _ : state) {
        // The sentence has four "o"s and the cut copy three, so the text holds 23,301 * 4 + 3 =
        // 93,207 matches.
        qo_value l = str_index_of_all(W(text.c_str()), W("o"));
        benchmark::DoNotOptimize(l);
        qo_release(l);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_StrIndexOfAll1MiB);

BENCHMARK_MAIN();
