// The indexed activation against the plain form of its rules on many
// random graphs: repeated, missing and dangling ids, inhibitory edges,
// every relation, weights above 1 and NaN, every layer kind (structural,
// transparent, removed, unknown), hostile times and counts, embeddings of
// the query's size and of another, and runs of activations on one graph so
// that suppression counts, working memory, inferred edges and tiers carry
// over from one to the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recall_fixture.h"

namespace {

using namespace mv_test;

class RandomGraphs : public Recall {
protected:
    void SetUp() override {
        Recall::SetUp();
        // Layers 5 (structural) and 6 (transparent) besides the five
        // defaults, and layer 4 removed: nodes name all of them and 9,
        // which no layer has.
        ASSERT_EQ(mevrid_add_layer(W("keel"), 5, 0, 0, 1), 5);
        ASSERT_EQ(mevrid_add_layer(W("glass"), 6, 1, 1, 1), 6);
        ASSERT_EQ(mevrid_remove_layer(4), 1);
    }

    // Graphs of up to max_nodes nodes and about edges_per_node edges per
    // node, a run of activations on each.
    // ballast: that many more edges among 50 nodes that no query reaches,
    // so that the edge array is large against what an activation reaches
    // (the passes that walk the reached nodes' edges instead of all edges).
    void Compare(uint32_t first_seed, int graphs, int max_nodes, int edges_per_node, int runs, bool hot = false,
                 int ballast = 0) {
        static const std::vector<const char *> queries = {"alpha", "ALPHA", "bug",  "feel", "story", "code",
                                                          "x",     "",      "#1",   "beta", "\"q\\", "zzz",
                                                          "a story about code", "wm_promotion"};
        static const std::vector<int64_t> hops = {1, 2, 2, 3, 0, -3, 6, 40};
        for (uint32_t seed = first_seed; seed < first_seed + (uint32_t)graphs; seed++) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            mv_oracle::Gen gen(seed, kNow);
            gen.hot = hot;
            std::vector<float> qvec;
            if (gen.Chance(60)) qvec = gen.Vec({}, 4);
            int n = 1 + (int)(gen.rng()() % (unsigned)max_nodes);
            int pool = std::max(2, n - n / 5);
            {
                Locked l;
                ClearGraph();
                for (int i = 0; i < n; i++) mv_oracle::Put(gen.Node(pool, qvec));
                int m = (int)(gen.rng()() % (unsigned)(edges_per_node * n + 1));
                for (int k = 0; k < m; k++) mv_oracle::Put(gen.Edge(pool));
                for (int b = 0; ballast && b < 50; b++)
                    mv_oracle::Put(mv_oracle::Plain(("ballast" + std::to_string(b)).c_str(), "ballast", kNow));
                for (int k = 0; k < ballast; k++) {
                    std::string from = "ballast" + std::to_string(gen.rng()() % 50);
                    std::string to = "ballast" + std::to_string(gen.rng()() % 50);
                    mv_oracle::OEdge e = mv_oracle::Link(from.c_str(), to.c_str(), gen.Unit());
                    e.inhibitory = gen.Chance(20);
                    mv_oracle::Put(e);
                }
            }
            for (int r = 0; r < runs; r++) {
                const char *q = gen.Pick(queries);
                int64_t h = gen.Pick(hops);
                SCOPED_TRACE(std::string("run ") + std::to_string(r) + " query \"" + q + "\" hops " +
                             std::to_string(h));
                Run(q, h, gen.Chance(80) ? qvec : std::vector<float>{}, kNow + r * 7 * kHour);
                if (HasFailure()) return;
            }
        }
    }
};

TEST_F(RandomGraphs, SmallGraphs) { Compare(1, 400, 12, 3, 3); }

TEST_F(RandomGraphs, MediumGraphs) { Compare(1000, 150, 60, 4, 4); }

TEST_F(RandomGraphs, LongRunsOnOneGraph) { Compare(2000, 20, 40, 3, 25); }

TEST_F(RandomGraphs, LargerGraphsWithManyCandidates) { Compare(3000, 6, 400, 4, 3); }

// Gaining cycles that fill the queue (with hops up to 40), and more than
// thirty semantic candidates.
TEST_F(RandomGraphs, GainingGraphsFillTheQueue) { Compare(5000, 40, 120, 3, 3, true); }

// Few reached nodes against many edges: the edges of reached nodes are
// walked one node at a time.
TEST_F(RandomGraphs, ManyEdgesFewReached) { Compare(6000, 80, 30, 3, 3, false, 2000); }

// Dense graphs among few ids: long two-step chains, parallel edges, and
// pending edges that run into the limit of 32.
TEST_F(RandomGraphs, DenseGraphs) { Compare(4000, 60, 25, 12, 3); }

}  // namespace
