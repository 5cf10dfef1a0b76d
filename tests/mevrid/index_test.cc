// Lookups by id through the index give exactly what the first-match scan
// gives: with repeated ids, null ids, records appended straight into the
// arrays, and records removed or changed behind the index's back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using mv_test::AddEdge;
using mv_test::AddNode;
using mv_test::Dup;
using mv_test::Locked;
using mv_test::PutEdge;
using mv_test::PutNode;
using mv_test::ScanEdgeBetween;
using mv_test::ScanNode;
using mv_test::ScanTouching;

using Index = qo_test::InArena;

std::vector<int64_t> Touching(mevrid_graph *g, const char *id) {
    std::vector<int64_t> out;
    mevrid_edge_walk w;
    _mevrid_edges_touching(g, id, &w);
    for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;) out.push_back(k);
    return out;
}

// The walk over id with the side it reports for each edge: 0 when the
// edge's from_id is id, else 1.
std::vector<std::pair<int64_t, int>> Sides(mevrid_graph *g, const char *id) {
    std::vector<std::pair<int64_t, int>> out;
    mevrid_edge_walk w;
    _mevrid_edges_touching(g, id, &w);
    int side;
    for (int64_t k; (k = _mevrid_edge_walk_step(&w, &side)) >= 0;) out.push_back({k, side});
    return out;
}

std::vector<std::pair<int64_t, int>> ScanSides(const mevrid_graph *g, const char *id) {
    std::vector<std::pair<int64_t, int>> out;
    for (int64_t k : ScanTouching(g, id)) out.push_back({k, mv_test::Same(g->edges[k].from_id, id) ? 0 : 1});
    return out;
}

// Every edge end leads where a scan of the nodes says, asked twice (the
// second answer comes from what the first remembered).
void ExpectEndsAgree(mevrid_graph *g) {
    for (int round = 0; round < 2; round++)
        for (int64_t k = 0; k < g->edge_count; k++) {
            ASSERT_EQ(_mevrid_edge_end(g, k, 0), ScanNode(g, g->edges[k].from_id)) << "edge " << k;
            ASSERT_EQ(_mevrid_edge_end(g, k, 1), ScanNode(g, g->edges[k].to_id)) << "edge " << k;
        }
}

// Every id of the pool, a null id and an unknown id, through the index and
// through the scans.
void ExpectAgree(mevrid_graph *g, int pool) {
    ExpectEndsAgree(g);
    std::vector<const char *> ids = {nullptr, "unknown", ""};
    for (int i = 0; i < pool; i++) ids.push_back(Dup(("id-" + std::to_string(i)).c_str()));
    for (const char *id : ids) {
        SCOPED_TRACE(id ? id : "(null)");
        ASSERT_EQ(_mevrid_node_index(g, id), ScanNode(g, id));
        ASSERT_EQ(Touching(g, id), ScanTouching(g, id));
        ASSERT_EQ(Sides(g, id), ScanSides(g, id));
        for (const char *to : {ids[3], ids[ids.size() - 1], (const char *)nullptr})
            ASSERT_EQ(_mevrid_edge_between(g, id, to), ScanEdgeBetween(g, id, to));
    }
    for (size_t i = 3; i < ids.size(); i++) free((void *)ids[i]);
}

TEST_F(Index, RepeatedIdsFindTheFirst) {
    AddNode({"a", "first a"});
    AddNode({nullptr, "no id"});
    AddNode({"b", "b"});
    AddNode({"a", "second a"});
    Locked l;
    EXPECT_STREQ(mevrid_find_node("a")->content, "first a");
    EXPECT_STREQ(mevrid_find_node("b")->content, "b");
    EXPECT_EQ(mevrid_find_node(nullptr), nullptr);
    EXPECT_EQ(mevrid_find_node("c"), nullptr);
    EXPECT_EQ(mevrid_find_node(""), nullptr);
}

TEST_F(Index, RecordsAppendedStraightIntoTheArraysAreFound) {
    AddNode({"a", "a"});
    {
        Locked l;
        ASSERT_EQ(mevrid_find_node("late"), nullptr);  // the index now covers "a"
    }
    // The peer network's way (grow, zero, fill, count), with no call that
    // tells the index.
    {
        Locked l;
        PutNode({"late", "appended"});
        PutEdge("a", "late");
    }
    AddNode({"a", "a again, appended"});
    Locked l;
    ASSERT_NE(mevrid_find_node("late"), nullptr);
    EXPECT_STREQ(mevrid_find_node("late")->content, "appended");
    EXPECT_STREQ(mevrid_find_node("a")->content, "a");
    EXPECT_EQ(_mevrid_edge_between(mevrid_get(), "a", "late"), 1);
}

TEST_F(Index, RemovalsAndReplacementsBehindItsBackAreNoticed) {
    for (const char *id : {"a", "b", "c", "d"}) AddNode({id, id});
    AddEdge("a", "b");
    AddEdge("c", "d");
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(_mevrid_node_index(g, "d"), 3);
    ASSERT_EQ(_mevrid_edge_between(g, "c", "d"), 1);

    // Removing the last records: the counts fall below what is covered.
    g->node_count = 3;
    g->edge_count = 1;
    mevrid_edge_rec dropped = g->edges[1];
    EXPECT_EQ(_mevrid_node_index(g, "d"), -1);
    EXPECT_EQ(_mevrid_edge_between(g, "c", "d"), 0);
    EXPECT_EQ(_mevrid_node_index(g, "c"), 2);

    // Replacing the last covered record (the old strings stay alive, so
    // no address is reused): noticed at the next lookup of any id.
    char *old_c = g->nodes[2].id;
    g->nodes[2].id = Dup("z");
    EXPECT_EQ(_mevrid_node_index(g, "z"), 2);
    EXPECT_EQ(_mevrid_node_index(g, "c"), -1);

    // A record that a hit leads to has been replaced.
    char *old_a = g->nodes[0].id;
    g->nodes[0].id = Dup("b");
    EXPECT_EQ(_mevrid_node_index(g, "a"), -1);
    EXPECT_EQ(_mevrid_node_index(g, "b"), 0);

    // An edge whose end changed in place: a walk over the old end notices.
    char *old_to = g->edges[0].to_id;
    g->edges[0].to_id = Dup("q");
    EXPECT_EQ(_mevrid_edge_between(g, "a", "b"), 0);
    EXPECT_EQ(_mevrid_edge_between(g, "a", "q"), 1);

    // An end changed inside a chain, neither the first edge of its id nor
    // the last edge covered: the walk checks every edge it would give.
    PutEdge("x", "b");
    PutEdge("p", "b");
    PutEdge("y", "z");
    ASSERT_EQ(Touching(g, "b"), (std::vector<int64_t>{1, 2}));
    char *old_mid = g->edges[2].to_id;
    g->edges[2].to_id = Dup("r");
    EXPECT_EQ(Touching(g, "b"), (std::vector<int64_t>{1}));
    EXPECT_EQ(Touching(g, "r"), (std::vector<int64_t>{2}));
    free(old_c);
    free(old_a);
    free(old_to);
    free(old_mid);
    for (char *s : {dropped.id, dropped.from_id, dropped.to_id, dropped.relation, dropped.metadata}) free(s);
}

TEST_F(Index, ALastEdgeReplacedBehindItsBackIsNoticed) {
    AddEdge("a", "b");
    AddEdge("c", "d");
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(Touching(g, "c"), (std::vector<int64_t>{1}));
    // Drop the last edge and append another in its slot; the old strings
    // stay alive, so no address is reused.
    mevrid_edge_rec old = g->edges[1];
    g->edge_count = 1;
    PutEdge("x", "y");
    EXPECT_EQ(Touching(g, "x"), (std::vector<int64_t>{1}));
    EXPECT_EQ(Touching(g, "c"), (std::vector<int64_t>{}));
    for (char *s : {old.id, old.from_id, old.to_id, old.relation, old.metadata}) free(s);
}

// Even a change in place that nobody reports never makes the index read
// what it saw before: it compares the pointers first. Under
// AddressSanitizer a read of the freed strings would end the test. What the
// lookups answer before the reset is not asserted: the allocator may hand
// the freed address out again for the new id, which no pointer comparison
// can tell from the old one; that is why such changes must be reported.
TEST_F(Index, AnUnreportedChangeNeverReadsFreedStrings) {
    for (const char *id : {"a", "b", "c"}) AddNode({id, id});
    AddEdge("a", "b");
    AddEdge("b", "c");
    AddEdge("c", "a");
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(_mevrid_node_index(g, "a"), 0);
    ASSERT_EQ(Touching(g, "a"), (std::vector<int64_t>{0, 2}));
    free(g->nodes[0].id);
    g->nodes[0].id = Dup("first-node-renamed");
    free(g->edges[0].from_id);
    g->edges[0].from_id = Dup("first-edge-renamed");
    for (const char *id : {"a", "b", "first-node-renamed", "first-edge-renamed"}) {
        _mevrid_node_index(g, id);
        Touching(g, id);
    }
    _mevrid_index_reset();
    EXPECT_EQ(_mevrid_node_index(g, "a"), -1);
    EXPECT_EQ(Touching(g, "a"), (std::vector<int64_t>{2}));
    EXPECT_EQ(_mevrid_node_index(g, "first-node-renamed"), 0);
    EXPECT_EQ(Touching(g, "first-edge-renamed"), (std::vector<int64_t>{0}));
}

TEST_F(Index, ResetAfterAChangeInPlace) {
    for (const char *id : {"a", "b", "c"}) AddNode({id, id});
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(_mevrid_node_index(g, "c"), 2);
    // An id changed in the middle, with no lookup landing on it: only the
    // changer can say so.
    free(g->nodes[1].id);
    g->nodes[1].id = Dup("c");
    _mevrid_index_reset();
    EXPECT_EQ(_mevrid_node_index(g, "c"), 1);
    EXPECT_EQ(_mevrid_node_index(g, "b"), -1);
}

TEST_F(Index, AgreesWithTheScanOnGeneratedGraphs) {
    std::mt19937 rng(20240613);
    const int kPool = 40;
    std::vector<char *> graveyard;
    Locked l;
    mevrid_graph *g = mevrid_get();
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        mv_test::GenGraph(rng, 1 + (int)(rng() % 120), kPool);
        ExpectAgree(g, kPool);
        // What happens to the arrays next, as their users do it.
        switch (rng() % 5) {
        case 0: {  // more records straight into the arrays
            mv_test::GenGraph(rng, 1 + (int)(rng() % 20), kPool);
            break;
        }
        case 1: {  // a removal from the middle, shifting the rest down, told
            if (g->node_count > 1) {
                int64_t at = (int64_t)(rng() % (unsigned)g->node_count);
                mevrid_node_rec gone = g->nodes[at];
                std::memmove(&g->nodes[at], &g->nodes[at + 1], (size_t)(g->node_count - at - 1) * sizeof gone);
                g->node_count--;
                std::memset(&g->nodes[g->node_count], 0, sizeof gone);
                for (char *s : {gone.id, gone.content, gone.node_type, gone.label, gone.tier, gone.tags, gone.metadata})
                    free(s);
                _mevrid_index_reset();
            }
            break;
        }
        case 2: {  // records dropped from the end, untold
            int64_t nodes = g->node_count - g->node_count / 3, edges = g->edge_count - g->edge_count / 3;
            for (int64_t i = nodes; i < g->node_count; i++) {
                mevrid_node_rec &n = g->nodes[i];
                graveyard.insert(graveyard.end(), {n.id, n.content, n.node_type, n.label, n.tier, n.tags, n.metadata});
                std::memset(&n, 0, sizeof n);
            }
            for (int64_t k = edges; k < g->edge_count; k++) {
                mevrid_edge_rec &e = g->edges[k];
                graveyard.insert(graveyard.end(), {e.id, e.from_id, e.to_id, e.relation, e.metadata});
                std::memset(&e, 0, sizeof e);
            }
            g->node_count = nodes;
            g->edge_count = edges;
            break;
        }
        case 3: {  // an id and an edge end changed in place, told
            if (g->node_count > 0 && g->edge_count > 0) {
                mevrid_node_rec &n = g->nodes[rng() % (unsigned)g->node_count];
                free(n.id);
                n.id = Dup(mv_test::PoolId(rng, kPool));
                mevrid_edge_rec &e = g->edges[rng() % (unsigned)g->edge_count];
                free(e.from_id);
                e.from_id = Dup(mv_test::PoolId(rng, kPool));
                _mevrid_index_reset();
            }
            break;
        }
        default:
            break;
        }
        ExpectAgree(g, kPool);
        if (rng() % 4 == 0) mv_test::ClearGraph();
    }
    // Strings of records dropped untold are freed only now, so that no
    // address the index has seen is handed out again under it.
    for (char *s : graveyard) free(s);
}

TEST_F(Index, EdgeEndsFollowNodesThatComeAndGo) {
    AddNode({"a", "a"});
    AddEdge("a", "later");
    AddEdge("later", "a");
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(_mevrid_edge_end(g, 0, 1), -1);
    ASSERT_EQ(_mevrid_edge_end(g, 1, 0), -1);
    PutNode({"later", "appended straight into the array"});
    EXPECT_EQ(_mevrid_edge_end(g, 0, 1), 1);
    EXPECT_EQ(_mevrid_edge_end(g, 1, 0), 1);
    PutNode({"later", "a second one changes nothing"});
    EXPECT_EQ(_mevrid_edge_end(g, 0, 1), 1);
    // The first "later" goes, told: the second is the first now.
    mevrid_node_rec gone = g->nodes[1];
    g->nodes[1] = g->nodes[2];
    std::memset(&g->nodes[2], 0, sizeof gone);
    g->node_count = 2;
    for (char *s : {gone.id, gone.content, gone.node_type, gone.label, gone.tier, gone.tags, gone.metadata}) free(s);
    _mevrid_index_reset();
    EXPECT_EQ(_mevrid_edge_end(g, 0, 1), 1);
    EXPECT_STREQ(g->nodes[1].content, "a second one changes nothing");
    EXPECT_EQ(_mevrid_edge_end(g, 0, 0), 0);
    // A self-loop comes once, as an edge from the id.
    PutEdge("a", "a");
    EXPECT_EQ(Sides(g, "a"), (std::vector<std::pair<int64_t, int>>{{0, 0}, {1, 1}, {2, 0}}));
    mevrid_edge_rec nulls{};
    *_mevrid_new_edge(g) = nulls;
    EXPECT_EQ(_mevrid_edge_end(g, 3, 0), -1);
}

TEST_F(Index, ManyDistinctIdsGrowTheTables) {
    Locked l;
    for (int i = 0; i < 5000; i++) {
        std::string id = "n" + std::to_string(i), next = "n" + std::to_string(i + 1);
        PutNode({id.c_str(), id.c_str()});
        PutEdge(id.c_str(), next.c_str());
        if (i % 997 == 0) {
            ASSERT_EQ(_mevrid_node_index(mevrid_get(), id.c_str()), i);
        }
    }
    mevrid_graph *g = mevrid_get();
    for (int i = 0; i < 5000; i += 7) {
        std::string id = "n" + std::to_string(i), next = "n" + std::to_string(i + 1);
        ASSERT_EQ(_mevrid_node_index(g, id.c_str()), i);
        ASSERT_EQ(_mevrid_edge_between(g, id.c_str(), next.c_str()), 1);
        ASSERT_EQ(_mevrid_edge_between(g, next.c_str(), id.c_str()), 0);
        ASSERT_EQ(Touching(g, next.c_str()), (std::vector<int64_t>{i, i + 1}));
    }
}

}  // namespace
