// Lists, maps, the state store, JSON objects and string searches of the
// runtime core. Maps are measured side by side with GLib's GHashTable at
// n = 1e3, 1e4, 1e5 and 1e6 (set of n distinct keys into a new table, and
// get of all n keys in a shuffled order): the table shows the time of one
// round of n operations, the lines below it each map figure against
// GHashTable's from the same run (goal: at most 1.5) and how each grows
// with n (the exponent e of time ~ n^e; goal: at most 1.1).
//
//   build/bench/core_bench [--benchmark_filter=Map] [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#ifdef QO_BENCH_GLIB
#include <glib.h>
#endif

#include "core/core_internal.h"
#include "hash_flood.h"
#include "ratio_reporter.h"

namespace {

qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }

void BM_ListAppend(benchmark::State &state) {
    for (auto _ : state) {
        qo_value l = qo_list_empty();
        for (int64_t i = 0; i < state.range(0); i++) l = qo_list_append(l, i);
        benchmark::DoNotOptimize(l);
        qo_release(l);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The keys of size n ("key-0" ...), and for the lookups a copy of each (so
// that every get compares bytes, not addresses) in a shuffled order; the
// same for the runtime and its peer.
struct KeySet {
    std::vector<std::string> keys, queries;
};

const KeySet &Keys(int64_t n) {
    static std::vector<KeySet> *sets = new std::vector<KeySet>(8);
    size_t slot = 0;
    for (int64_t m = n; m > 1; m /= 10) slot++;
    KeySet &s = (*sets)[slot];
    if (s.keys.empty()) {
        for (int64_t i = 0; i < n; i++) s.keys.push_back("key-" + std::to_string(i));
        s.queries = s.keys;
        std::shuffle(s.queries.begin(), s.queries.end(), std::mt19937(7));
    }
    return s;
}

void BM_MapSet(benchmark::State &state) {
    const KeySet &ks = Keys(state.range(0));
    for (auto _ : state) {
        qo_value m = qo_map_new(0);
        for (const std::string &k : ks.keys) m = qo_map_set(m, W(k.c_str()), 1);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        qo_release(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MapGet(benchmark::State &state) {
    const KeySet &ks = Keys(state.range(0));
    qo_value m = qo_map_new(0);
    for (const std::string &k : ks.keys) m = qo_map_set(m, W(k.c_str()), 1);
    for (auto _ : state) {
        qo_value sum = 0;
        for (const std::string &q : ks.queries) sum += qo_map_get(m, W(q.c_str()));
        benchmark::DoNotOptimize(sum);
    }
    qo_release(m);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A map whose arrays the program filled itself: its first lookups scan,
// and then pay for the index that the rest go through.
void BM_MapGetFilledDirectly(benchmark::State &state) {
    const KeySet &ks = Keys(state.range(0));
    qo_map *m = _qo_as_map(qo_map_new(0));
    size_t n = ks.keys.size();
    m->keys = (char **)realloc(m->keys, n * sizeof(char *));
    m->values = (uint64_t *)realloc(m->values, n * sizeof(uint64_t));
    for (size_t i = 0; i < n; i++) {
        m->keys[i] = (char *)ks.keys[i].c_str();
        m->values[i] = 1;
    }
    m->count = m->capacity = (int64_t)n;
    for (auto _ : state) {
        qo_value sum = 0;
        for (const std::string &q : ks.queries) sum += qo_map_get((qo_value)(uintptr_t)m, W(q.c_str()));
        benchmark::DoNotOptimize(sum);
    }
    qo_release((qo_value)(uintptr_t)m);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

#ifdef QO_BENCH_GLIB
void BM_GHashSet(benchmark::State &state) {
    const KeySet &ks = Keys(state.range(0));
    for (auto _ : state) {
        GHashTable *t = g_hash_table_new(g_str_hash, g_str_equal);
        for (const std::string &k : ks.keys) g_hash_table_insert(t, (gpointer)k.c_str(), GINT_TO_POINTER(1));
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        g_hash_table_destroy(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GHashGet(benchmark::State &state) {
    const KeySet &ks = Keys(state.range(0));
    GHashTable *t = g_hash_table_new(g_str_hash, g_str_equal);
    for (const std::string &k : ks.keys) g_hash_table_insert(t, (gpointer)k.c_str(), GINT_TO_POINTER(1));
    for (auto _ : state) {
        intptr_t sum = 0;
        for (const std::string &q : ks.queries) sum += GPOINTER_TO_INT(g_hash_table_lookup(t, q.c_str()));
        benchmark::DoNotOptimize(sum);
    }
    g_hash_table_destroy(t);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
#endif

// The store is the process's one: each size tops it up to n keys (the
// sizes run in rising order) and then reads all n.
void BM_StateGet(benchmark::State &state) {
    const KeySet &ks = Keys(state.range(0));
    for (const std::string &k : ks.keys) state_set(W(k.c_str()), W("v"));
    qo_request_start();
    for (auto _ : state) {
        for (const std::string &q : ks.queries) benchmark::DoNotOptimize(state_get(W(q.c_str())));
        qo_request_end();
        qo_request_start();
    }
    qo_request_end();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// json_parse of one object of 100,000 members whose keys all collide under
// the parser's old fixed hash, and of one with ordinary keys of the same
// length: the same work, whichever the keys.
void ParseObject(benchmark::State &state, const std::vector<std::string> &keys) {
    std::string text = qo_test::ObjectText(keys);
    for (auto _ : state) {
        const char *t = text.c_str();
        jp_state st = {t, t + text.size(), 0};
        jp_allocs made;
        benchmark::DoNotOptimize(_jp_parse_value_tracked(&st, &made));
        state.PauseTiming();
        _jp_allocs_free(&made);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}

void BM_JsonCollidingKeys(benchmark::State &state) {
    static const std::vector<std::string> keys = qo_test::OldHashCollidingKeys(100000);
    ParseObject(state, keys);
}

void BM_JsonOrdinaryKeys(benchmark::State &state) {
    static const std::vector<std::string> keys = qo_test::OrdinaryKeys(100000);
    ParseObject(state, keys);
}

std::string OneMiBText() {
    std::string s;
    while (s.size() < (1u << 20)) s += "the quick brown fox jumps over the lazy dog; ";
    s.resize(1u << 20);
    return s;
}

void BM_StrReplace1MiB(benchmark::State &state) {
    std::string text = OneMiBText();
    qo_request_start();
    for (auto _ : state) {
        benchmark::DoNotOptimize(str_replace(W(text.c_str()), W("fox"), W("wolverine")));
        qo_request_end();
        qo_request_start();
    }
    qo_request_end();
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}

void BM_StrIndexOfAll1MiB(benchmark::State &state) {
    std::string text = OneMiBText();
    for (auto _ : state) {
        qo_value l = str_index_of_all(W(text.c_str()), W("o"));
        benchmark::DoNotOptimize(l);
        qo_release(l);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("ListAppend", BM_ListAppend)->RangeMultiplier(10)->Range(1000, 1000000);

    struct Op {
        const char *name;
        void (*fn)(benchmark::State &);
        int64_t largest;
    } ops[] = {
        {"MapSet", BM_MapSet, 1000000},
        {"MapGet", BM_MapGet, 1000000},
        {"MapGetFilledDirectly", BM_MapGetFilledDirectly, 1000000},
#ifdef QO_BENCH_GLIB
        {"GHashSet", BM_GHashSet, 1000000},
        {"GHashGet", BM_GHashGet, 1000000},
#endif
        {"StateGet", BM_StateGet, 100000},
    };
    // One name per operation and size, for the ratios and the exponents
    // (a deque, so that the names the benchmarks were given stay put).
    static std::deque<std::string> names;
    std::vector<qo_bench::RatioReporter::Pair> pairs;
    std::vector<qo_bench::RatioReporter::Growth> growth;
    auto name = [](const char *op, int64_t n) {
        return std::string(op) + "@1e" + std::to_string((int)std::to_string(n).size() - 1);
    };
    for (const Op &op : ops) {
        for (int64_t n = 1000; n <= op.largest; n *= 10) {
            names.push_back(name(op.name, n));
            benchmark::RegisterBenchmark(names.back().c_str(), op.fn)->Arg(n)->Unit(benchmark::kMicrosecond);
        }
    }
    auto at = [](const std::string &s) {
        for (const std::string &n : names)
            if (n == s) return n.c_str();
        return "";
    };
    for (int64_t n = 1000; n <= 1000000; n *= 10) {
        pairs.push_back({at(name("MapSet", n)), at(name("GHashSet", n)), "map set of n distinct keys (goal <= 1.5)"});
        pairs.push_back({at(name("MapGet", n)), at(name("GHashGet", n)), "map get of n keys (goal <= 1.5)"});
    }
    for (const Op &op : ops)
        growth.push_back({at(name(op.name, 1000)), at(name(op.name, op.largest)), (double)op.largest / 1000,
                          "from 1e3 (goal for the maps <= 1.1)"});

    benchmark::RegisterBenchmark("JsonCollidingKeys", BM_JsonCollidingKeys)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("JsonOrdinaryKeys", BM_JsonOrdinaryKeys)->Unit(benchmark::kMillisecond);
    pairs.push_back({"JsonCollidingKeys", "JsonOrdinaryKeys", "json_parse, 100,000 keys colliding under the old hash"});

    benchmark::RegisterBenchmark("StrReplace1MiB", BM_StrReplace1MiB);
    benchmark::RegisterBenchmark("StrIndexOfAll1MiB", BM_StrIndexOfAll1MiB);
    return qo_bench::RunWithRatios(argc, argv, qo_bench::RatioReporter::kTimePerCall, pairs, growth);
}
