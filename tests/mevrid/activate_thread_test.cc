// Activations, decay, the JSON views and snapshots from eight threads while
// others create and connect nodes (whose embedding requests fail at once:
// nothing listens in this test's private network). Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embed_fixture.h"

namespace {

using namespace mv_test;

// Gives each thread one job, picked by its number, and repeats it for kRounds rounds on a shared
// graph seeded with twenty nodes. The threads only count wrong answers, each in its own slot of a
// vector, and the slots are asserted on after RunTogether returns. What the run did to the graph
// is judged at the end, under the lock, by holding the id lookup and the edge walk against
// ScanNode and ScanTouching.
const int kThreads = 8;
const int kRounds = 40;

class RecallThreads : public GraphEnv {};

void FreeText(qo_value w) { free((void *)qo_test::S(w)); }

TEST_F(RecallThreads, ActivationsWhileNodesAreCreated) {
    for (int i = 0; i < 20; i++) mevrid_node(W(("seed memory " + std::to_string(i)).c_str()), 0, 0);
    std::string snapshot = data_->file("graph.json");
    std::vector<int> failures(kThreads, 0);
    qo_test::RunTogether(kThreads, [&](int t) {
        for (int r = 0; r < kRounds; r++) {
            qo_request_start();
            // The words "memory" and "round" are in each text, and "seed" in those of the second
            // nodes, so the queries of the other threads look for words that are being added
            // meanwhile.
            std::string text = "memory " + std::to_string(t) + " round " + std::to_string(r);
            switch (t) {
            case 0:
            case 1: {
                std::string id = Str(mevrid_node(W(text.c_str()), W("Memory"), 0));
                std::string other = Str(mevrid_node_full(W(("seed " + text).c_str()), W("Entity"), 0, 0, 0, 0,
                                                         W("Episodic"), W("t")));
                mevrid_connect(W(id.c_str()), W(other.c_str()), 0, W("causes"));
                break;
            }
            case 2: {
                qo_value list = mevrid_activate(W("memory"), 2);
                for (qo_value m : qo_test::Items(list)) {
                    if (!qo_map_get(m, W("node"))) failures[t]++;
                    // The node is looked up through m, so m is released after it, and the list
                    // last, once the loop is done with its items.
                    qo_release(qo_map_get(m, W("node")));
                    qo_release(m);
                }
                qo_release(list);
                break;
            }
            case 3: {
                qo_value j = mevrid_activate_json(W("seed"), 3);
                if (Str(j).empty() || Str(j)[0] != '[') failures[t]++;
                FreeText(j);
                break;
            }
            case 4:
                FreeText(mevrid_compile_layered_json(W("round"), 1));
                FreeText(mevrid_wm_top_json(5));
                break;
            case 5:
                if (Str(mevrid_apply_decay_json()).rfind("{\"ok\":true,", 0) != 0) failures[t]++;
                FreeText(mevrid_neighbors_json(W("nobody"), 2, 0));
                FreeText(mevrid_scan_nodes_by_type_json(W("InternalStateEvent"), 3, 0));
                break;
            case 6:
                FreeText(mevrid_search_json(W("memory"), 5));
                FreeText(mevrid_query_range(0, 0));
                mevrid_stats_json();
                mevrid_wm_count();
                mevrid_wm_avg_weight();
                break;
            default:
                if (mevrid_save(W(snapshot.c_str())) != 1) failures[t]++;
                // Loads in rounds 9, 19, 29 and 39, after the save of the same round, so the file
                // exists by then.
                if (r % 10 == 9 && mevrid_load(W(snapshot.c_str())) != 1) failures[t]++;
                break;
            }
            qo_request_end();
        }
    });
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
    Locked l;
    mevrid_graph *g = mevrid_get();
    for (int64_t i = 0; i < g->node_count; i += 7)
        EXPECT_EQ(_mevrid_node_index(g, g->nodes[i].id), ScanNode(g, g->nodes[i].id));
    for (int64_t k = 0; k < g->edge_count; k += 5) {
        mevrid_edge_walk w;
        std::vector<int64_t> walk;
        _mevrid_edges_touching(g, g->edges[k].from_id, &w);
        // A negative position ends the walk. Comparing whole vectors checks the order of the edges
        // too, not just which ones are found.
        for (int64_t e; (e = _mevrid_edge_walk_next(&w)) >= 0;) walk.push_back(e);
        EXPECT_EQ(walk, ScanTouching(g, g->edges[k].from_id));
    }
}

}  // namespace
