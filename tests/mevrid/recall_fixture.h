// Activations and decays at a fixed instant, each checked against the
// plain form of its rules on a copy of the graph, so that every test of a
// hand-built graph is an oracle comparison too.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "recall_oracle.h"

namespace mv_test {

using mv_oracle::OResult;

const int64_t kNow = 1700000000000;
const int64_t kHour = 3600000;

class Recall : public qo_test::InArena {
protected:
    // The activation at `now` through the runtime and through the plain
    // form on a copy; both must leave the same graph and give the same
    // results, which are returned.
    std::vector<OResult> Run(const char *query, int64_t hops, const std::vector<float> &qvec = {},
                             int64_t now = kNow) {
        Locked l;
        mevrid_graph *g = mevrid_get();
        mv_oracle::OGraph copy = mv_oracle::Copy(g);
        int64_t first_event = g->node_count, first_inferred = g->edge_count;
        std::vector<OResult> want = mv_oracle::Activate(copy, query, hops, qvec, now);
        mevrid_recall *r;
        int64_t n = _mevrid_activate_run(g, query, hops, qvec.data(), (uint32_t)qvec.size(), now, &r);
        std::vector<OResult> got;
        for (int64_t k = 0; k < n; k++) got.push_back({r[k].node, r[k].score, r[k].result, r[k].certainty, r[k].hops});
        mv_oracle::ExpectSameResults(r, n, want);
        free(r);
        mv_oracle::ExpectSame(g, copy, first_event, first_inferred);
        return got;
    }

    static mevrid_node_rec &NodeAt(int64_t i) { return mevrid_get()->nodes[i]; }
    static mevrid_edge_rec &EdgeAt(int64_t k) { return mevrid_get()->edges[k]; }

    static int64_t Add(const mv_oracle::ONode &n) {
        Locked l;
        return mv_oracle::Put(n);
    }
    static int64_t Add(const mv_oracle::OEdge &e) {
        Locked l;
        return mv_oracle::Put(e);
    }
};

// The result for node i, or null.
inline const OResult *ResultOf(const std::vector<OResult> &r, int64_t i) {
    for (const OResult &x : r)
        if (x.node == i) return &x;
    return nullptr;
}

}  // namespace mv_test
