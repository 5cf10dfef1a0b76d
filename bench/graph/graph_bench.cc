// Lookups by id, edge tests, neighbours and the list queries of the graph
// memory on generated graphs of 1e3, 1e4 and 1e5 nodes with about five
// edges per node. Prints the usual table (time per call), then for each
// operation its time at 1e4 and 1e5 nodes against its time at 1e3 (how it
// grows), and the first-match scan that the id index replaces against the
// index at each size, all from the same run.
//
//   build/bench/graph/graph_bench [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "mevrid/mevrid_internal.h"

namespace {

const int64_t kLargest = 100000;
const int kEdgesPerNode = 5;

qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }

// One graph of kLargest nodes, built once, whose every prefix of n nodes is
// a graph of its own: node i's edges lead to nodes before it, and they are
// appended with it. A size is chosen by setting the counts.
struct Graph {
    std::vector<std::string> ids;
    std::vector<int64_t> edges_upto;  // edges among the first n nodes
};

Graph &TheGraph() {
    static Graph graph = [] {
        Graph gr;
        std::mt19937 rng(1);
        _mevrid_lock();
        mevrid_graph *g = mevrid_get();
        gr.edges_upto.push_back(0);
        for (int64_t i = 0; i < kLargest; i++) {
            char id[37];
            _qo_uuid_format(id);
            gr.ids.push_back(id);
            std::string content = "memory " + std::to_string(i) + " about topic" + std::to_string(i % 100);
            mevrid_node_rec *n = _mevrid_new_node(g);
            n->id = _qo_plain_strdup(id);
            n->content = _qo_plain_strdup(content.c_str());
            n->node_type = _qo_plain_strdup("Memory");
            n->label = _qo_plain_strndup(content.c_str(), std::min<size_t>(60, content.size()));
            n->tier = _qo_plain_strdup("Working");
            n->tags = _qo_plain_strdup(("tag" + std::to_string(i % 7)).c_str());
            n->metadata = _qo_plain_strdup("{}");
            n->salience = (double)(rng() % 1000) / 1000.0;
            n->importance = 0.5;
            n->confidence = 1.0;
            n->layer_id = 1;
            for (int k = 0; k < kEdgesPerNode && i > 0; k++) {
                mevrid_grow_edges();
                mevrid_edge_rec *e = &g->edges[g->edge_count++];
                std::memset(e, 0, sizeof *e);
                e->id = _qo_plain_strdup("e");
                e->from_id = _qo_plain_strdup(id);
                e->to_id = _qo_plain_strdup(gr.ids[rng() % i].c_str());
                e->relation = _qo_plain_strdup("associate");
                e->metadata = _qo_plain_strdup("{}");
                e->weight = 0.5;
                e->confidence = 1.0;
                e->layer_id = 1;
            }
            gr.edges_upto.push_back(g->edge_count);
        }
        _mevrid_unlock();
        return gr;
    }();
    return graph;
}

// Cuts the graph to its first n nodes and lets the index catch up before
// anything is timed. Returns ids of those nodes in a random order.
std::vector<const char *> UseGraph(int64_t n) {
    Graph &gr = TheGraph();
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    g->node_count = n;
    g->edge_count = gr.edges_upto[(size_t)n];
    mevrid_find_node(gr.ids[0].c_str());
    _mevrid_edge_between(g, gr.ids[0].c_str(), gr.ids[0].c_str());
    _mevrid_unlock();
    std::vector<const char *> pick;
    std::mt19937 rng(2);
    for (int i = 0; i < 4096; i++) pick.push_back(gr.ids[rng() % (size_t)n].c_str());
    return pick;
}

void BM_FindNode(benchmark::State &st) {
    auto ids = UseGraph(st.range(0));
    size_t i = 0;
    for (auto _ : st) {
        _mevrid_lock();
        benchmark::DoNotOptimize(mevrid_find_node(ids[i++ & 4095]));
        _mevrid_unlock();
    }
}

// The same 64 ids at every size (nodes of the smallest graph): what a
// lookup costs apart from the caches, which a large graph outgrows.
void BM_FindNodeHot(benchmark::State &st) {
    UseGraph(st.range(0));
    Graph &gr = TheGraph();
    size_t i = 0;
    for (auto _ : st) {
        _mevrid_lock();
        benchmark::DoNotOptimize(mevrid_find_node(gr.ids[(i++ * 13) & 63].c_str()));
        _mevrid_unlock();
    }
}

// The first-match scan the index replaces: the peer of BM_FindNode.
void BM_FindNodeByScan(benchmark::State &st) {
    auto ids = UseGraph(st.range(0));
    size_t i = 0;
    for (auto _ : st) {
        _mevrid_lock();
        const mevrid_graph *g = mevrid_get();
        const char *id = ids[i++ & 4095];
        const mevrid_node_rec *found = nullptr;
        for (int64_t k = 0; k < g->node_count && !found; k++)
            if (g->nodes[k].id && std::strcmp(g->nodes[k].id, id) == 0) found = &g->nodes[k];
        benchmark::DoNotOptimize(found);
        _mevrid_unlock();
    }
}

void BM_EdgeBetween(benchmark::State &st) {
    auto ids = UseGraph(st.range(0));
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(mevrid_edge_between(W(ids[i & 4095]), W(ids[(i + 1) & 4095])));
        i++;
    }
}

// A query that builds maps: each iteration runs in a request, so that the
// recorded strings are freed as they are in a handler.
template <typename F>
void RunQuery(benchmark::State &st, F query) {
    auto ids = UseGraph(st.range(0));
    size_t i = 0;
    for (auto _ : st) {
        qo_request_start();
        qo_value list = query(ids[i++ & 4095]);
        for (int64_t k = 0; k < qo_list_len(list); k++) qo_release(qo_list_get(list, k));
        qo_release(list);
        qo_request_end();
    }
}

void BM_GetNode(benchmark::State &st) {
    RunQuery(st, [](const char *id) { return mevrid_get_node(W(id)); });
}
void BM_Neighbors(benchmark::State &st) {
    RunQuery(st, [](const char *id) { return mevrid_neighbors(W(id)); });
}
void BM_NeighborsDepth2(benchmark::State &st) {
    RunQuery(st, [](const char *id) { return mevrid_neighbors_filtered(W(id), 2, W("both")); });
}
void BM_SearchFirst10(benchmark::State &st) {
    RunQuery(st, [](const char *) { return mevrid_search(W("TOPIC42"), 10); });
}
void BM_SearchNoMatch(benchmark::State &st) {
    RunQuery(st, [](const char *) { return mevrid_search(W("absent"), 10); });
}
void BM_ScanTop10(benchmark::State &st) {
    RunQuery(st, [](const char *) { return mevrid_scan_nodes(10, 0); });
}

}  // namespace

int main(int argc, char **argv) {
    struct Op {
        const char *name;
        void (*fn)(benchmark::State &);
        benchmark::TimeUnit unit;
    } ops[] = {
        {"FindNode", BM_FindNode, benchmark::kNanosecond},
        {"FindNodeHot", BM_FindNodeHot, benchmark::kNanosecond},
        {"FindNodeByScan", BM_FindNodeByScan, benchmark::kNanosecond},
        {"EdgeBetween", BM_EdgeBetween, benchmark::kNanosecond},
        {"GetNode", BM_GetNode, benchmark::kNanosecond},
        {"Neighbors", BM_Neighbors, benchmark::kMicrosecond},
        {"NeighborsDepth2", BM_NeighborsDepth2, benchmark::kMicrosecond},
        {"SearchFirst10", BM_SearchFirst10, benchmark::kMicrosecond},
        {"SearchNoMatch", BM_SearchNoMatch, benchmark::kMicrosecond},
        {"ScanTop10", BM_ScanTop10, benchmark::kMicrosecond},
    };
    // One name per operation and size, so that the reporter can set each
    // size against the smallest: the ratio is how the cost grows.
    static std::vector<std::string> names;
    std::vector<qo_bench::RatioReporter::Pair> pairs;
    for (const Op &op : ops)
        for (const char *size : {"1e3", "1e4", "1e5"}) names.push_back(std::string(op.name) + "@" + size);
    size_t i = 0;
    for (const Op &op : ops) {
        for (int64_t n : {1000, 10000, 100000})
            benchmark::RegisterBenchmark(names[i++].c_str(), op.fn)->Arg(n)->Unit(op.unit);
        const char *at1e3 = names[i - 3].c_str();
        pairs.push_back({names[i - 2].c_str(), at1e3, "1e4 nodes against 1e3"});
        pairs.push_back({names[i - 1].c_str(), at1e3, "1e5 nodes against 1e3"});
    }
    for (size_t k = 0; k < 3; k++)
        pairs.push_back({names[6 + k].c_str(), names[k].c_str(), "the scan against the index"});
    return qo_bench::RunWithRatios(argc, argv, qo_bench::RatioReporter::kTimePerCall, pairs);
}
