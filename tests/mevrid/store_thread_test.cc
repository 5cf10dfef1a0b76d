// The store under many threads: first use from several threads at once,
// and appends, event nodes, layer changes and queries interleaved. Run
// under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using mv_test::Locked;
using mv_test::PutEdge;
using mv_test::PutNode;
using qo_test::Str;
using qo_test::W;

// Puts the store's locking under load from several threads and checks the totals once they have
// finished. The first test races the creation of the store; the second has the threads append,
// query, add and remove layers, and end requests, over and over. Worker threads record what they
// saw in a vector slot of their own, and the main thread does the expecting after RunTogether.
// Node ids carry the thread's number, so a thread can predict the answers about its own nodes
// whatever the others do.
const int kThreads = 8;

TEST(StoreThreads, FirstUseFromManyThreadsMakesOneStore) {
    // The vectors get their full size up front and a thread writes just its own element, so they
    // need no lock. The reads further down rely on RunTogether returning after the threads are
    // done.
    std::vector<mevrid_graph *> seen(kThreads);
    std::vector<qo_value> layers(kThreads);
    qo_test::RunTogether(kThreads, [&](int t) {
        seen[t] = mevrid_get();
        qo_request_start();
        layers[t] = qo_list_len(mevrid_list_layers());
        qo_request_end();
    });
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(seen[t], seen[0]);
        // A thread that got hold of a half-built store would count fewer than five layers.
        EXPECT_EQ(layers[t], 5);
    }
    Locked l;
    EXPECT_EQ(mevrid_get()->layer_count, 5);
}

TEST(StoreThreads, AppendsEventsAndQueriesInterleave) {
    const int kEach = 150;
    std::vector<int> failures(kThreads, 0);
    qo_test::RunTogether(kThreads, [&](int t) {
        std::string layer = "layer-" + std::to_string(t);
        qo_request_start();
        for (int i = 0; i < kEach; i++) {
            std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
            std::string prev = "t" + std::to_string(t) + "-" + std::to_string(i - 1);
            std::string content = "thread " + std::to_string(t) + " item " + std::to_string(i);
            {
                Locked l;  // the peer network's way of appending
                PutNode({id.c_str(), content.c_str(), (double)(i % 10) / 10.0});
                // Edges run from the newer node to the older, so a thread's nodes form a chain
                // t0-2 -> t0-1 -> t0-0.
                if (i > 0) PutEdge(id.c_str(), prev.c_str());
            }
            if (i % 10 == 0) {
                Locked l;
                mevrid_emit_ise_internal("{\"event\":\"test\"}", "test");
            }
            if (Str(qo_map_get(mevrid_get_node(W(id.c_str())), W("content"))) != content) failures[t]++;
            if (i > 0 && mevrid_edge_between(W(id.c_str()), W(prev.c_str())) != 1) failures[t]++;
            // Two steps out along the chain reach exactly two nodes: from item 5 they are items 4
            // and 3.
            if (i > 1 && qo_list_len(mevrid_neighbors_filtered(W(id.c_str()), 2, W("out"))) != 2) failures[t]++;
            // The newest edge points at prev, so prev has a neighbour even when, as item 0, it has
            // no outgoing edge.
            if (i > 0 && qo_list_len(mevrid_neighbors(W(prev.c_str()))) < 1) failures[t]++;
            if (qo_list_len(mevrid_search(W(content.c_str()), 1)) != 1) failures[t]++;
            qo_value scanned = qo_list_len(mevrid_scan_nodes(5, 0));
            // Other threads change what the scan finds, so only the bounds are fixed: this
            // thread's node is already in, and the limit is 5.
            if (scanned < 1 || scanned > 5) failures[t]++;
            mevrid_node_count();
            mevrid_edge_count();
            if (i % 25 == 0) {
                qo_value id_l = mevrid_add_layer(W(layer.c_str()), t, 1, 0, 1);
                // Ids 0 to 4 belong to the default layers, so a lower id would mean that one of
                // them was handed out again.
                if (id_l < 5) failures[t]++;
                mevrid_list_layers();
                if (mevrid_remove_layer(id_l) != 1) failures[t]++;
            }
            if (i % 20 == 19) {
                // Ending the request every 20 rounds frees this thread's recorded results while
                // other threads are still reading and writing the store.
                qo_request_end();
                qo_request_start();
            }
        }
        qo_request_end();
    });
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
    Locked l;
    mevrid_graph *g = mevrid_get();
    // That is 8 * 150 = 1200 plain nodes and 8 * 15 = 120 events. Edges number 8 * 149, as item 0
    // has no predecessor.
    EXPECT_EQ(g->node_count, kThreads * kEach + kThreads * (kEach / 10));
    EXPECT_EQ(g->edge_count, kThreads * (kEach - 1));
    // Layers are added at i = 0, 25, 50, 75, 100 and 125, which makes 5 + 8 * 6 = 53. The removed
    // ones still count, because removal keeps the record.
    EXPECT_EQ(g->layer_count, 5 + kThreads * (kEach / 25));
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kEach; i += 13) {
            std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
            // After the arrays have grown several times, the index must still give the position
            // that the fixture's scan gives.
            EXPECT_EQ(_mevrid_node_index(g, id.c_str()), mv_test::ScanNode(g, id.c_str()));
        }
}

}  // namespace
