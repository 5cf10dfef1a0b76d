// The activation and the decay on generated graphs of 1e3, 1e4 and 1e5
// nodes with about five edges per node, and the plain form of the
// activation's rules (the tests' oracle) at 1e3 and 1e4.
//
//   build/bench/graph/graph_activate_bench [--benchmark_repetitions=3]
//
// The query names one topic in a hundred, so that the seeds, and what two
// hops reach, grow with the graph. Printed, all from the same run:
// - the time of one activation with 1, 2 and 3 hops, by text alone and
//   with a query embedding (64 floats per node), and of one decay pass;
// - how each grows: its time at 1e4 against 1e3 and at 1e5 against 1e4
//   (goal for the 2-hop activation: at most 12x from 1e4 to 1e5, where the
//   plain rules grow about 100x);
// - the plain rules against the indexed activation at 1e3 and 1e4, and how
//   the plain rules grow from 1e3 to 1e4;
// - the share of each step of an activation (counters, in percent): text
//   seeds, semantic seeds, spreading, inferred edges, gating with the
//   working memory, the strengthening of edges (Hebbian), the sweep over
//   all nodes, and the results.
// Every benchmark starts from the graph as it was built. Activations are
// measured after a first one, not timed, that brings the reached nodes into
// working memory and lets the index learn where the edges lead; between
// timed runs, off the clock, the records are put back as that first run
// left them (see Saved).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "recall_oracle.h"

namespace {

const int kEdgesPerNode = 5;
const uint32_t kDim = 64;
const int64_t kNow = 1700000000000;
const int64_t kDay = 86400000;
const char *const kQuery = "topic42";

std::vector<float> QueryVector() {
    std::vector<float> q(kDim);
    for (uint32_t i = 0; i < kDim; i++) q[i] = (float)std::sin(1.0 + i);
    return q;
}

// A fresh graph of n nodes, each with five edges to nodes drawn at random
// from the whole graph, so that every size has the same degrees; one node
// in twenty has an embedding near the query's.
void Build(int64_t n) {
    std::mt19937 rng(7);
    std::vector<float> q = QueryVector();
    std::normal_distribution<float> normal;
    static const char *const relations[] = {"associate", "associate", "causes", "enables", "semantic-similar"};
    std::vector<std::string> ids((size_t)n);
    for (std::string &id : ids) {
        char text[37];
        _qo_uuid_format(text);
        id = text;
    }
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    _mevrid_clear(g);
    for (int64_t i = 0; i < n; i++) {
        const char *id = ids[(size_t)i].c_str();
        std::string content = "memory " + std::to_string(i) + " of the generated graph, recalled now and then, " +
                              "about topic" + std::to_string(i % 100);
        mevrid_node_rec *r = _mevrid_new_node(g);
        r->id = _qo_plain_strdup(id);
        r->content = _qo_plain_strdup(content.c_str());
        r->node_type = _qo_plain_strdup(i % 10 ? "Memory" : "Entity");
        r->label = _qo_plain_strndup(content.c_str(), std::min<size_t>(60, content.size()));
        r->tier = _qo_plain_strdup("Semantic");
        r->tags = _qo_plain_strdup(("tag" + std::to_string(i % 7)).c_str());
        r->metadata = _qo_plain_strdup("{}");
        r->salience = 0.3 + (double)(rng() % 700) / 1000.0;
        r->importance = 0.5;
        r->confidence = 1.0;
        r->created_at = kNow - (int64_t)(rng() % 30) * kDay;
        r->last_activated = r->updated_at = r->created_at + (int64_t)(rng() % 3) * kDay;
        r->layer_id = 1;
        r->embedding = (float *)malloc(kDim * sizeof(float));
        r->embedding_dim = kDim;
        bool near = rng() % 20 == 0;
        for (uint32_t k = 0; k < kDim; k++) r->embedding[k] = near ? q[k] + 0.2f * normal(rng) : normal(rng);
        for (int e = 0; e < kEdgesPerNode; e++) {
            mevrid_edge_rec *x = _mevrid_new_edge(g);
            x->id = _qo_plain_strdup("e");
            x->from_id = _qo_plain_strdup(id);
            x->to_id = _qo_plain_strdup(ids[rng() % (size_t)n].c_str());
            x->relation = _qo_plain_strdup(relations[rng() % 5]);
            x->metadata = _qo_plain_strdup("{}");
            x->weight = 0.2 + (double)(rng() % 800) / 1000.0;
            x->confidence = 1.0;
            x->inhibitory = rng() % 50 == 0;
            x->layer_id = 1;
        }
    }
    mevrid_find_node(ids[0].c_str());
    _mevrid_edge_between(g, ids[0].c_str(), ids[0].c_str());
    _mevrid_unlock();
}

// ---- the steps of an activation ------------------------------------------

using Clock = std::chrono::steady_clock;
const char *const kPhases[] = {"text%", "semantic%", "spread%", "inferred%", "gating%", "hebbian%", "sweep%",
                               "results%"};
double g_phase_ns[MEVRID_PHASE_DONE];
int g_phase = -1;
Clock::time_point g_phase_start;

void OnPhase(int phase) {
    Clock::time_point now = Clock::now();
    if (g_phase >= 0) g_phase_ns[g_phase] += std::chrono::duration<double, std::nano>(now - g_phase_start).count();
    g_phase = phase < MEVRID_PHASE_DONE ? phase : -1;
    g_phase_start = now;
}

void ReportPhases(benchmark::State &st) {
    double total = 0;
    for (double ns : g_phase_ns) total += ns;
    for (int p = 0; p < MEVRID_PHASE_DONE && total > 0; p++)
        st.counters[kPhases[p]] = 100.0 * g_phase_ns[p] / total;
}

// One activation.
void RunOnce(int64_t hops, const std::vector<float> &q) {
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    mevrid_recall *r;
    _mevrid_activate_run(g, kQuery, hops, q.data(), (uint32_t)q.size(), kNow, &r);
    free(r);
    _mevrid_unlock();
}

// What an activation changes in the records, kept after the untimed first
// run and put back before each timed one (off the clock), so that every
// timed run is the same activation of the same graph; the edges and the
// event nodes a run appended are taken out again.
struct Saved {
    struct NodeState {
        int64_t count, last, updated;
        double bg, wm;
        int32_t sc;
        std::string tier;
    };
    struct EdgeState {
        double weight;
        int64_t updated, fired;
    };
    std::vector<NodeState> nodes;
    std::vector<EdgeState> edges;
};

Saved Save() {
    Saved s;
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec &n = g->nodes[i];
        s.nodes.push_back({n.activation_count, n.last_activated, n.updated_at, n.background_activation,
                           n.working_memory_weight, n.suppression_count, n.tier});
    }
    for (int64_t k = 0; k < g->edge_count; k++)
        s.edges.push_back({g->edges[k].weight, g->edges[k].updated_at, g->edges[k].last_fired});
    _mevrid_unlock();
    return s;
}

void Restore(const Saved &s) {
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    for (size_t i = 0; i < s.nodes.size(); i++) {
        mevrid_node_rec &n = g->nodes[i];
        const Saved::NodeState &v = s.nodes[i];
        n.activation_count = v.count;
        n.last_activated = v.last;
        n.updated_at = v.updated;
        n.background_activation = v.bg;
        n.working_memory_weight = v.wm;
        n.suppression_count = v.sc;
        if (v.tier != n.tier) {
            free(n.tier);
            n.tier = _qo_plain_strdup(v.tier.c_str());
        }
    }
    int64_t nodes = (int64_t)s.nodes.size(), edges = (int64_t)s.edges.size();
    for (int64_t k = 0; k < edges; k++) {
        g->edges[k].weight = s.edges[(size_t)k].weight;
        g->edges[k].updated_at = s.edges[(size_t)k].updated;
        g->edges[k].last_fired = s.edges[(size_t)k].fired;
    }
    if (g->node_count > nodes || g->edge_count > edges) {
        while (g->node_count > nodes) _mevrid_node_release(&g->nodes[--g->node_count]);
        while (g->edge_count > edges) _mevrid_edge_release(&g->edges[--g->edge_count]);
        // The index learns the graph again before the clock runs, as it
        // knows a graph in use.
        _mevrid_index_reset();
        mevrid_find_node(g->nodes[0].id);
        for (int64_t k = 0; k < g->edge_count; k++) {
            _mevrid_edge_end(g, k, 0);
            _mevrid_edge_end(g, k, 1);
        }
    }
    _mevrid_unlock();
}

// The graph of the size asked for, as it was built: every benchmark starts
// from the same records whatever ran before it on that graph, since the
// counts, weights, working memory and suppression that activations leave
// change what the next one does (how many nodes enter working memory and
// record an event, for one).
int64_t g_built = -1;
Saved g_as_built;

void Use(int64_t n) {
    if (g_built == n) {
        Restore(g_as_built);
        return;
    }
    Build(n);
    g_built = n;
    g_as_built = Save();
}

void Activation(benchmark::State &st, bool with_vector) {
    Use(st.range(0));
    int64_t hops = st.range(1);
    std::vector<float> q = with_vector ? QueryVector() : std::vector<float>{};
    RunOnce(hops, q);
    Saved saved = Save();
    std::fill(std::begin(g_phase_ns), std::end(g_phase_ns), 0.0);
    _mevrid_phase_hook = OnPhase;
    for (auto _ : st) {
        RunOnce(hops, q);
        st.PauseTiming();
        Restore(saved);
        st.ResumeTiming();
    }
    _mevrid_phase_hook = nullptr;
    ReportPhases(st);
}

void BM_Activate(benchmark::State &st) { Activation(st, false); }
void BM_ActivateEmbedded(benchmark::State &st) { Activation(st, true); }

// The plain rules on a copy of the same graph.
void BM_Oracle(benchmark::State &st) {
    Use(st.range(0));
    RunOnce(st.range(1), {});
    _mevrid_lock();
    mv_oracle::OGraph base = mv_oracle::Copy(mevrid_get());
    _mevrid_unlock();
    for (auto _ : st) {
        st.PauseTiming();
        mv_oracle::OGraph g = base;
        st.ResumeTiming();
        benchmark::DoNotOptimize(mv_oracle::Activate(g, kQuery, st.range(1), {}, kNow));
    }
}

// One decay pass; the graph is built afresh for the next benchmark.
void BM_Decay(benchmark::State &st) {
    Use(st.range(0));
    for (auto _ : st) {
        _mevrid_lock();
        int64_t updated, pruned;
        _mevrid_decay_run(mevrid_get(), kNow + kDay, "", &updated, &pruned);
        _mevrid_unlock();
    }
    g_built = -1;
}

}  // namespace

int main(int argc, char **argv) {
    struct Op {
        const char *name;
        void (*fn)(benchmark::State &);
        int64_t hops;
        benchmark::TimeUnit unit;
    } ops[] = {
        {"Activate1", BM_Activate, 1, benchmark::kMicrosecond},
        {"Activate2", BM_Activate, 2, benchmark::kMicrosecond},
        {"Activate3", BM_Activate, 3, benchmark::kMicrosecond},
        {"Activate2Embedded", BM_ActivateEmbedded, 2, benchmark::kMicrosecond},
        {"Decay", BM_Decay, 0, benchmark::kMicrosecond},
    };
    static std::vector<std::string> names;
    for (const char *size : {"1e3", "1e4", "1e5"})
        for (const Op &op : ops) names.push_back(std::string(op.name) + "@" + size);
    names.push_back("Oracle2@1e3");
    names.push_back("Oracle2@1e4");
    const size_t nops = sizeof ops / sizeof ops[0];
    // Size by size, so that each graph is built once (the decay, last,
    // leaves it to be built again).
    size_t i = 0;
    for (int64_t n : {1000, 10000, 100000}) {
        for (const Op &op : ops) {
            auto *b = benchmark::RegisterBenchmark(names[i++].c_str(), op.fn)->Args({n, op.hops})->Unit(op.unit);
            if (n == 100000) b->Iterations(op.fn == BM_Decay ? 20 : 10);
        }
        if (n == 1000)
            benchmark::RegisterBenchmark(names[names.size() - 2].c_str(), BM_Oracle)
                ->Args({1000, 2})
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5);
        if (n == 10000)
            benchmark::RegisterBenchmark(names.back().c_str(), BM_Oracle)
                ->Args({10000, 2})
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
    }
    std::vector<qo_bench::RatioReporter::Pair> pairs;
    for (size_t k = 0; k < nops; k++) {
        bool goal = ops[k].fn == BM_Activate && ops[k].hops == 2;
        pairs.push_back({names[nops + k].c_str(), names[k].c_str(), "1e4 nodes against 1e3"});
        pairs.push_back({names[2 * nops + k].c_str(), names[nops + k].c_str(),
                         goal ? "1e5 nodes against 1e4 (goal: at most 12)" : "1e5 nodes against 1e4"});
    }
    const char *oracle3 = names[names.size() - 2].c_str(), *oracle4 = names.back().c_str();
    pairs.push_back({oracle3, names[1].c_str(), "the plain rules against the indexed form at 1e3"});
    pairs.push_back({oracle4, names[nops + 1].c_str(), "the plain rules against the indexed form at 1e4"});
    pairs.push_back({oracle4, oracle3, "the plain rules, 1e4 nodes against 1e3"});
    return qo_bench::RunWithRatios(argc, argv, qo_bench::RatioReporter::kTimePerCall, pairs);
}
