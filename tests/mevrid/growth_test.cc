// Growth under load: records are appended (event nodes, records written
// straight into the arrays) while the test and the queries refer to earlier
// records only by index or id. Under AddressSanitizer any use of an address
// taken before the arrays moved would show.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using mv_test::Locked;
using mv_test::PutEdge;
using mv_test::PutNode;
using qo_test::Str;
using qo_test::W;

TEST(Growth, AppendsWhileEarlierRecordsAreHeldByIdOrIndex) {
    std::mt19937 rng(3);
    std::vector<std::string> ids;  // ids[i] names node i of those put here
    std::vector<int64_t> index;    // its index in the node array
    int events = 0;
    qo_request_start();
    for (int step = 0; step < 4000; step++) {
        switch (rng() % 4) {
        case 0: {
            Locked l;
            mevrid_emit_ise_internal("{\"event\":\"grow\"}", "grow");
            events++;
            break;
        }
        case 1: {
            std::string id = "g" + std::to_string(ids.size());
            Locked l;
            index.push_back(PutNode({id.c_str(), id.c_str(), (double)(rng() % 100) / 100.0}));
            if (!ids.empty()) PutEdge(id.c_str(), ids[rng() % ids.size()].c_str());
            ids.push_back(id);
            break;
        }
        default: {
            if (ids.empty()) break;
            size_t pick = rng() % ids.size();
            const std::string &id = ids[pick];
            qo_value map = mevrid_get_node(W(id.c_str()));
            ASSERT_EQ(Str(qo_map_get(map, W("content"))), id);
            qo_list_len(mevrid_neighbors(W(id.c_str())));
            qo_list_len(mevrid_neighbors_filtered(W(id.c_str()), 3, 0));
            Locked l;
            mevrid_graph *g = mevrid_get();
            ASSERT_EQ(_mevrid_node_index(g, id.c_str()), index[pick]);
            // An index stays good across appends; an address would not.
            ASSERT_STREQ(g->nodes[index[pick]].id, id.c_str());
            break;
        }
        }
        if (step % 200 == 199) {
            qo_request_end();
            qo_request_start();
        }
    }
    qo_request_end();
    Locked l;
    mevrid_graph *g = mevrid_get();
    EXPECT_EQ(g->node_count, (int64_t)ids.size() + events);
    EXPECT_GE(g->node_cap, g->node_count);
    for (size_t i = 0; i < ids.size(); i++) ASSERT_EQ(_mevrid_node_index(g, ids[i].c_str()), index[i]);
}

}  // namespace
