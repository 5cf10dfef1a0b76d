// The list queries: text search, the salience scan, direct neighbours and
// the breadth-first walk, on small graphs that show each rule and against
// the plain scans on generated graphs.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using mv_test::AddEdge;
using mv_test::AddNode;
using mv_test::Contents;
using mv_test::ContentsOf;
using mv_test::Locked;
using qo_test::W;
using Texts = std::vector<std::string>;

using Queries = qo_test::InArena;

// ---- text search ---------------------------------------------------------

TEST_F(Queries, SearchMatchesContentLabelOrTagsInAnyCase) {
    // Node 4 is in layer 0, which is transparent, so it is hidden; layer 77 does not exist and
    // hides nothing. Node 6 matches in two fields but is listed once, and node 7 has the letters
    // but not side by side. Results come in node order.
    AddNode({"1", "the quick brown fox"});
    AddNode({"2", "nothing", 0.5, 1, "Fox Label"});
    AddNode({"3", "nothing", 0.5, 1, "", "alpha,FOXES"});
    AddNode({"4", "fox in a hidden layer", 0.5, 0});
    AddNode({"5", "fox in a layer that does not exist", 0.5, 77});
    AddNode({"6", "fox and a fox label", 0.5, 1, "fox"});
    AddNode({"7", "f-o-x"});
    EXPECT_EQ(Contents(mevrid_search(W("FOX"), 0)),
              (Texts{"the quick brown fox", "nothing", "nothing", "fox in a layer that does not exist",
                     "fox and a fox label"}));
    EXPECT_EQ(Contents(mevrid_search(W("fox"), 2)), (Texts{"the quick brown fox", "nothing"}));
    EXPECT_EQ(Contents(mevrid_search(W("ALPHA"), -1)), (Texts{"nothing"}));
    // An empty query finds nothing, although an empty string is part of every text.
    EXPECT_EQ(qo_list_len(mevrid_search(W(""), 10)), 0);
    EXPECT_EQ(qo_list_len(mevrid_search(0, 10)), 0);
    EXPECT_EQ(qo_list_len(mevrid_search(W("wolf"), 10)), 0);
}

TEST_F(Queries, SearchCapsAtAHundredWithoutALimit) {
    // All 150 nodes share one id and are still listed one by one. The cap of 100 stands in for a
    // missing limit; a limit of 120 may go past it.
    for (int i = 0; i < 150; i++) AddNode({"n", "match"});
    EXPECT_EQ(qo_list_len(mevrid_search(W("match"), 0)), 100);
    EXPECT_EQ(qo_list_len(mevrid_search(W("match"), -3)), 100);
    EXPECT_EQ(qo_list_len(mevrid_search(W("match"), 120)), 120);
}

TEST(IstrContains, FoldsAsciiLettersOnly) {
    // Upper and lower case ASCII letters differ by 0x20, but so do [ and {, and the second bytes
    // of the two UTF-8 letters here. Folding by that bit alone would match them wrongly. The row
    // with aab needs the search to start again inside a partial match.
    struct Row {
        const char *hay, *needle;
        int want;
    } rows[] = {
        {"Hello World", "WORLD", 1}, {"Hello", "hello!", 0}, {"abc", "", 0},   {"", "a", 0},
        {nullptr, "a", 0},           {"abc", nullptr, 0},     {"ab\xc3\x89", "\xc3\xa9", 0},
        {"[x]", "{X}", 0},           {"aab", "ab", 1},        {"ab", "b", 1},  {"ABC", "abc", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.hay ? r.hay : "(null)") + " / " + (r.needle ? r.needle : "(null)"));
        EXPECT_EQ(istr_contains(r.hay, r.needle), r.want);
    }
}

// ---- the salience scan ---------------------------------------------------

TEST_F(Queries, ScanOrdersBySalienceKeepingTiesInOrder) {
    AddNode({"a", "0.2", 0.2});
    AddNode({"b", "0.9 first", 0.9});
    // The hidden node has the highest salience, so it would head the list if the layer check were
    // missed.
    AddNode({"h", "hidden", 0.99, 0});
    AddNode({"c", "0.5", 0.5});
    AddNode({"d", "0.9 second", 0.9});
    // A limit of 0 or below sets no limit on these four nodes, and a negative offset counts as 0.
    // In the rows with INT64_MAX, adding limit and offset would overflow unless they are clamped
    // first.
    struct Row {
        qo_value limit, offset;
        Texts want;
    } rows[] = {
        {2, 0, {"0.9 first", "0.9 second"}},
        {2, 2, {"0.5", "0.2"}},
        {2, -5, {"0.9 first", "0.9 second"}},
        {0, 0, {"0.9 first", "0.9 second", "0.5", "0.2"}},
        {-1, 3, {"0.2"}},
        {10, 4, {}},
        {10, 40, {}},
        {INT64_MAX, 1, {"0.9 second", "0.5", "0.2"}},
        {1, INT64_MAX, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("limit " + std::to_string(r.limit) + " offset " + std::to_string(r.offset));
        EXPECT_EQ(Contents(mevrid_scan_nodes(r.limit, r.offset)), r.want);
    }
}

TEST_F(Queries, ScanLetsNothingPassANanSalience) {
    // Every comparison with NaN is false, so no later node moves past it: 0.8 passes 0.1 and
    // stops, then 0.6 passes 0.1 and stops behind 0.8. Such keys have no consistent order for
    // std::sort, so a plain > cannot be handed to it.
    AddNode({"a", "0.3", 0.3});
    AddNode({"b", "nan", std::nan("")});
    AddNode({"c", "0.1", 0.1});
    AddNode({"d", "0.8", 0.8});
    AddNode({"e", "0.6", 0.6});
    // 0.8 and 0.6 sort among themselves behind the NaN; 0.3 stays before it.
    EXPECT_EQ(Contents(mevrid_scan_nodes(0, 0)), (Texts{"0.3", "nan", "0.8", "0.6", "0.1"}));
}

TEST_F(Queries, ScanOfAnEmptyGraphIsEmpty) {
    EXPECT_EQ(qo_list_len(mevrid_scan_nodes(10, 0)), 0);
}

// ---- neighbours ----------------------------------------------------------

TEST_F(Queries, NeighborsGiveOneEntryPerEdge) {
    // For A the edges give B, C, B again and, from the self-loop, A once. The ghost has no node
    // and the null end names none, so both are left out. The list follows edge order, with
    // repeats.
    AddNode({"A", "A"});
    AddNode({"B", "B"});
    AddNode({"C", "C"});
    AddEdge("A", "B");
    AddEdge("C", "A");
    AddEdge("A", "B", "causes");
    AddEdge("A", "A");
    AddEdge("A", "ghost");
    AddEdge("A", nullptr);
    AddEdge("B", "C");
    EXPECT_EQ(Contents(mevrid_neighbors(W("A"))), (Texts{"B", "C", "B", "A"}));
    EXPECT_EQ(Contents(mevrid_neighbors(W("C"))), (Texts{"A", "B"}));
    // The start needs no node of its own: the edge that names the ghost is enough to find A.
    EXPECT_EQ(Contents(mevrid_neighbors(W("ghost"))), (Texts{"A"}));
    EXPECT_EQ(qo_list_len(mevrid_neighbors(0)), 0);
    EXPECT_EQ(qo_list_len(mevrid_neighbors(W("nobody"))), 0);
}

TEST_F(Queries, WalkFollowsTheDirectionToTheDepth) {
    AddNode({"A", "A"});
    AddNode({"B", "B"});
    AddNode({"C", "C"});
    AddNode({"D", "D"});
    AddEdge("A", "B");
    AddEdge("B", "C");
    AddEdge("C", "A");  // a cycle back to the start
    AddEdge("D", "C");
    // Results are listed in node order, not in the order of the visit: from C inwards B and D are
    // reached first and A at depth 2, yet A is listed first. The start is left out even when the
    // cycle returns to it. A depth below 1 counts as 1, and a direction other than exactly "out"
    // or "in" means both.
    struct Row {
        const char *start;
        qo_value depth;
        const char *dir;
        Texts want;
    } rows[] = {
        {"A", 1, "out", {"B"}},
        {"A", 2, "out", {"B", "C"}},
        {"A", 9, "out", {"B", "C"}},
        {"C", 2, "in", {"A", "B", "D"}},
        {"C", 1, "in", {"B", "D"}},
        {"B", 0, "both", {"A", "C"}},
        {"B", -4, nullptr, {"A", "C"}},
        {"B", 1, "OUT", {"A", "C"}},
        {"B", 1, "", {"A", "C"}},
        {"D", 1, "in", {}},
        {"D", 3, "out", {"A", "B", "C"}},
        {"nobody", 3, "out", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.start) + " depth " + std::to_string(r.depth) + " " + (r.dir ? r.dir : "(null)"));
        EXPECT_EQ(Contents(mevrid_neighbors_filtered(W(r.start), r.depth, W(r.dir))), r.want);
    }
    EXPECT_EQ(qo_list_len(mevrid_neighbors_filtered(0, 2, W("out"))), 0);
}

TEST_F(Queries, WalkReachesTheFirstNodeOfARepeatedId) {
    // Edges name ids, not records, and a lookup by id stops at the first match, so the second B
    // cannot be reached.
    AddNode({"A", "A"});
    AddNode({"B", "first B"});
    AddNode({"B", "second B"});
    AddEdge("A", "B");
    EXPECT_EQ(Contents(mevrid_neighbors_filtered(W("A"), 1, W("out"))), (Texts{"first B"}));
    EXPECT_EQ(Contents(mevrid_neighbors_filtered(W("B"), 1, W("in"))), (Texts{"A"}));
    EXPECT_EQ(Contents(mevrid_neighbors(W("A"))), (Texts{"first B"}));
}

// ---- against the plain scans -----------------------------------------------

TEST_F(Queries, AgreeWithThePlainScansOnGeneratedGraphs) {
    // A fixed seed makes each run build the same graphs, so a failing round can be repeated.
    std::mt19937 rng(7);
    const int kPool = 30;
    const char *queries[] = {"alpha", "BETA", "gamma", "#1", "a", "zeta", "x"};
    const char *dirs[] = {"out", "in", "both", nullptr, "Out"};
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            Locked l;
            // The graph is emptied every fifth round; in between it carries over, so the rounds
            // also cover graphs built up in several steps.
            if (round % 5 == 0) mv_test::ClearGraph();
            mv_test::GenGraph(rng, 1 + (int)(rng() % 60), kPool);
        }
        if (round % 7 == 3) mevrid_remove_layer(3);  // nodes of a removed layer are not hidden
        if (round % 7 == 5) mevrid_add_layer(W(("see-through-" + std::to_string(round)).c_str()), 1, 1, 1, 1);
        // Held for the rest of the round, because the plain scans read the graph directly through
        // g.
        Locked l;
        const mevrid_graph *g = mevrid_get();
        // The runtime's queries take the lock themselves.
        auto unlocked = [](auto f) {
            _mevrid_unlock();
            auto r = f();
            // The lock has to be taken again before returning: the scans that follow need it, and
            // the destructor of l releases it.
            _mevrid_lock();
            return r;
        };
        for (const char *q : queries)
            for (qo_value limit : {0, 1, 5}) {
                auto got = unlocked([&] { return Contents(mevrid_search(W(q), limit)); });
                ASSERT_EQ(got, ContentsOf(g, mv_test::ScanSearch(g, q, limit))) << q << " " << limit;
            }
        for (qo_value limit : {0, 3, 17})
            for (qo_value offset : {-1, 0, 2, 11}) {
                auto got = unlocked([&] { return Contents(mevrid_scan_nodes(limit, offset)); });
                ASSERT_EQ(got, ContentsOf(g, mv_test::ScanSalience(g, limit, offset))) << limit << " " << offset;
            }
        // Runs one past the pool, so id-30 is asked for as well.
        for (int i = 0; i < kPool + 1; i++) {
            std::string id = "id-" + std::to_string(i);
            auto got = unlocked([&] { return Contents(mevrid_neighbors(W(id.c_str()))); });
            ASSERT_EQ(got, ContentsOf(g, mv_test::ScanNeighbors(g, id.c_str()))) << id;
            for (qo_value depth : {0, 1, 2, 4})
                for (const char *dir : dirs) {
                    auto walk = unlocked([&] { return Contents(mevrid_neighbors_filtered(W(id.c_str()), depth, W(dir))); });
                    ASSERT_EQ(walk, ContentsOf(g, mv_test::ScanWalk(g, id.c_str(), depth, dir)))
                        << id << " depth " << depth << " " << (dir ? dir : "(null)");
                }
        }
        // Starts a fresh request, so that the lists made by one round do not pile up over all 25.
        qo_request_end();
        qo_request_start();
    }
}

// The ordering behind the scan against the literal insertion sort, whole
// and for the first entries of a page only.
TEST(Sort, MatchesTheInsertionSortOnGeneratedKeys) {
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; round++) {
        // Sizes run from 0 to 59, so the empty and the one-element array are covered too.
        size_t n = rng() % 60;
        std::vector<double> keys;
        for (size_t i = 0; i < n; i++) keys.push_back(mv_test::GenSalience(rng));
        std::vector<int64_t> want(n);
        std::iota(want.begin(), want.end(), 0);
        // The strict > is what defines the order: an entry stops behind an equal key, which keeps
        // ties in their first order, and also behind a NaN.
        for (size_t i = 1; i < n; i++)
            for (size_t j = i; j > 0 && keys[(size_t)want[j]] > keys[(size_t)want[j - 1]]; j--)
                std::swap(want[j], want[j - 1]);
        // Every third round sorts all entries. The others ask for 0 to n + 1 of them, so a page
        // longer than the array must be accepted as well.
        size_t first = round % 3 == 0 ? n : rng() % (n + 2);
        std::vector<int64_t> pos(n);
        std::iota(pos.begin(), pos.end(), 0);
        std::vector<double> k = keys;
        // Sorts both arrays in place and moves them together; 1 means success.
        ASSERT_EQ(_mevrid_sort_desc(pos.data(), k.data(), (int64_t)n, (int64_t)first), 1);
        SCOPED_TRACE("round " + std::to_string(round) + " first " + std::to_string(first));
        for (size_t i = 0; i < std::min(first, n); i++) {
            ASSERT_EQ(pos[i], want[i]) << i;
            // Compares bytes, since a NaN is not equal to itself and == would also take -0.0 for
            // 0.0.
            ASSERT_EQ(std::memcmp(&k[i], &keys[(size_t)want[i]], sizeof(double)), 0) << i;
        }
        // Past the first entries the order is left open, but no position may be lost or appear
        // twice.
        std::vector<int64_t> all = pos;
        std::sort(all.begin(), all.end());
        for (size_t i = 0; i < n; i++) ASSERT_EQ(all[i], (int64_t)i) << "still a permutation";
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(std::memcmp(&k[i], &keys[(size_t)pos[i]], sizeof(double)), 0) << "keys move with positions";
    }
}

}  // namespace
