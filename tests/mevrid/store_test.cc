// The graph store: its creation with the default layers, the growth of its
// arrays, the number-slot rule, internal-state event nodes and the
// directional edge test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

#include "graph_fixture.h"

namespace {

using mv_test::AddEdge;
using mv_test::AddNode;
using mv_test::Locked;
using qo_test::W;

using Store = qo_test::InArena;

// Drives the graph store through its C functions and then reads the records straight out of the
// shared mevrid_graph. Tests add nodes, edges or events, take Locked, and fetch the struct with
// mevrid_get to check counts, capacities and fields. The FirstCall cases run a table of calls
// against a process that has no store yet and look at mevrid_global afterwards. The NumberSlot and
// StoreClock cases need no graph: they check how a word becomes a double and what unit the store's
// times are in.
TEST_F(Store, FreshStoreHoldsTheFiveDefaultLayers) {
    EXPECT_EQ(mevrid_node_count(), 0);
    EXPECT_EQ(mevrid_edge_count(), 0);
    Locked l;
    const mevrid_graph *g = mevrid_get();
    EXPECT_EQ(g->node_cap, 16);
    EXPECT_EQ(g->edge_cap, 16);
    EXPECT_EQ(g->layer_cap, 16);
    ASSERT_EQ(g->layer_count, 5);
    struct Row {
        const char *name;
        uint32_t priority, suppressible, transparent, injectable;
    } want[] = {{"safety", 0, 0, 1, 0},
                {"core-identity", 10, 1, 0, 0},
                {"domain-knowledge", 20, 1, 0, 0},
                {"imprint", 30, 1, 0, 1},
                {"suit", 40, 1, 0, 1}};
    // The row's position is also the expected layer_id, so reordering the table changes what is
    // tested. Other tests lean on these ids: layer 0 is the transparent one and 4 is "suit".
    for (uint32_t i = 0; i < 5; i++) {
        const mevrid_layer_rec &r = g->layers[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(r.layer_id, i);
        EXPECT_STREQ(r.name, want[i].name);
        EXPECT_EQ(r.activation_priority, want[i].priority);
        EXPECT_EQ(r.suppressible, want[i].suppressible);
        EXPECT_EQ(r.transparent, want[i].transparent);
        EXPECT_EQ(r.injectable, want[i].injectable);
    }
    // Slots 5 to 15 are allocated but unused, and a null name is how they show it.
    for (int64_t i = 5; i < g->layer_cap; i++) EXPECT_EQ(g->layers[i].name, nullptr);
}

// Whatever graph function a process calls first creates the store, even
// when it answers nothing for its arguments.
struct FirstUse {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*call)();
};
// gtest finds this by argument lookup and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const FirstUse &f, std::ostream *os) { *os << f.name; }

class FirstCall : public ::testing::TestWithParam<FirstUse> {};

TEST_P(FirstCall, CreatesTheStore) {
    // The case proves nothing if a store already exists, so it stops here rather than passing by
    // accident.
    ASSERT_EQ(mevrid_global, nullptr);
    qo_request_start();
    // The arguments are zeros, nulls or -1 and the result is dropped: what counts is that the call
    // built the store on its way.
    GetParam().call();
    qo_request_end();
    ASSERT_NE(mevrid_global, nullptr);
    EXPECT_EQ(mevrid_global->layer_count, 5);
}

// The last argument turns the row's name into the test's suffix. gtest wants these names unique
// and made of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Store, FirstCall,
                         ::testing::Values(FirstUse{"edge_between", [] { mevrid_edge_between(0, 0); }},
                                           FirstUse{"add_layer", [] { mevrid_add_layer(0, 0, 0, 0, 0); }},
                                           FirstUse{"remove_layer", [] { mevrid_remove_layer(-1); }},
                                           FirstUse{"get_node", [] { mevrid_get_node(0); }},
                                           FirstUse{"search", [] { mevrid_search(0, 0); }},
                                           FirstUse{"scan_nodes", [] { mevrid_scan_nodes(0, 0); }},
                                           FirstUse{"neighbors", [] { mevrid_neighbors(0); }},
                                           FirstUse{"neighbors_filtered", [] { mevrid_neighbors_filtered(0, 0, 0); }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Store, ArraysDoubleAndZeroTheNewHalf) {
    // The nodes share one id and the edges join ids that have no node, yet they are appended all
    // the same: appending checks neither. From a capacity of 16, the 17th node doubles once to 32,
    // while 33 edges double twice, 16 to 32 to 64.
    for (int i = 0; i < 17; i++) AddNode({"n"});
    for (int i = 0; i < 33; i++) AddEdge("a", "b");
    Locked l;
    const mevrid_graph *g = mevrid_get();
    EXPECT_EQ(g->node_count, 17);
    EXPECT_EQ(g->node_cap, 32);
    EXPECT_EQ(g->edge_count, 33);
    EXPECT_EQ(g->edge_cap, 64);
    // One zero buffer serves both comparisons. It has the size of a node record, so the assertion
    // below keeps the edge comparison from reading past its end.
    static const char zero[sizeof(mevrid_node_rec)] = {};
    static_assert(sizeof(mevrid_edge_rec) <= sizeof zero, "a zero record to compare with");
    // Slots 17 to 31 are compared byte for byte, padding included, so the new half has to be
    // cleared as raw memory and not field by field.
    for (int64_t i = g->node_count; i < g->node_cap; i++)
        EXPECT_EQ(std::memcmp(&g->nodes[i], zero, sizeof(mevrid_node_rec)), 0) << i;
    for (int64_t i = g->edge_count; i < g->edge_cap; i++)
        EXPECT_EQ(std::memcmp(&g->edges[i], zero, sizeof(mevrid_edge_rec)), 0) << i;
    // Growing with room to spare changes nothing.
    mevrid_node_rec *before = g->nodes;
    // With 17 of 32 slots used there is room, so neither the address nor the capacity may change.
    mevrid_grow_nodes();
    EXPECT_EQ(g->nodes, before);
    EXPECT_EQ(g->node_cap, 32);
}

// The rows pin down one rule. A word whose bits read as a double from 0 to 100 gives that double,
// as 0.8 and 100.0 do; 150.0, -0.5, infinity and NaN patterns fall outside and give the word's
// value as an integer. A small integer is therefore read as a tiny double: the word 5 gives five
// times the smallest subnormal, practically zero, and not 5.0.
TEST(NumberSlot, ReadsDoublesOrIntegers) {
    auto bits = [](double d) { return _qo_double_bits(d); };
    struct Row {
        const char *what;
        qo_value word;
        double want;
    } rows[] = {
        {"0.8 as a double", bits(0.8), 0.8},
        {"100.0 is still a double", bits(100.0), 100.0},
        {"-0.0 counts as zero", bits(-0.0), 0.0},
        {"150.0 reads as its bits", bits(150.0), (double)bits(150.0)},
        {"-0.5 reads as its bits", bits(-0.5), (double)bits(-0.5)},
        {"infinity reads as its bits", bits(INFINITY), (double)bits(INFINITY)},
        {"integer 0", 0, 0.0},
        {"integer 1 is the smallest subnormal", 1, 4.9406564584124654e-324},
        {"integer -1 is a NaN pattern", -1, -1.0},
        {"integer 5", 5, 5 * 4.9406564584124654e-324},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(_mevrid_number_slot(r.word), r.want);
    }
    // The rows above compute their expected value with the same cast, so these lines check sign
    // and size independently. The sign bit of -0.5 makes its word a negative integer, while 150.0
    // and NaN become huge positive ones.
    EXPECT_LT(_mevrid_number_slot(bits(-0.5)), 0.0);
    EXPECT_GT(_mevrid_number_slot(bits(150.0)), 1e18);
    EXPECT_GT(_mevrid_number_slot(bits(std::nan(""))), 1e18);
}

TEST(StoreClock, IsWallClockMilliseconds) {
    // time() drops the fraction of a second, so the upper bound gets a whole second more. A
    // reading at 12.7 s has to lie between 12000 and 13000.
    int64_t before = (int64_t)time(nullptr) * 1000;
    int64_t now = _mevrid_now_ms();
    int64_t after = ((int64_t)time(nullptr) + 1) * 1000;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// ---- internal-state events ---------------------------------------------

TEST_F(Store, EventNodeFields) {
    int64_t t0 = _mevrid_now_ms();
    {
        // The inner block gives the lock back before the node count is asked for below.
        Locked l;
        mevrid_emit_ise_internal("{\"event\":\"checkpoint\"}", "checkpoint");
    }
    ASSERT_EQ(mevrid_node_count(), 1);
    Locked l;
    // This refers to the record inside the array, which growth may move, so nothing is appended
    // while it is in use.
    const mevrid_node_rec &n = mevrid_get()->nodes[0];
    // A UUID in text form has 36 characters in groups of 8-4-4-4-12. The third group starts at
    // index 14 with the version digit, here 4 for a random id.
    EXPECT_EQ(std::strlen(n.id), 36u);
    EXPECT_EQ(n.id[14], '4');
    EXPECT_STREQ(n.content, "{\"event\":\"checkpoint\"}");
    EXPECT_STREQ(n.node_type, "InternalStateEvent");
    EXPECT_STREQ(n.label, "checkpoint");
    EXPECT_STREQ(n.tier, "Working");
    EXPECT_STREQ(n.tags, "internal-state,ise-internal");
    EXPECT_STREQ(n.metadata, "{}");
    // This is 0.3 as a float widened to double. Comparing with the double 0.3 would fail, since
    // the check is exact.
    EXPECT_EQ(n.salience, 0.30000001192092896);
    EXPECT_EQ(n.importance, 0.5);
    EXPECT_EQ(n.confidence, 1.0);
    EXPECT_EQ(n.temporal_decay_rate, 2.31);
    EXPECT_GE(n.created_at, t0);
    // The three times must be equal, which separate clock readings would break whenever a
    // millisecond passed between them.
    EXPECT_EQ(n.last_activated, n.created_at);
    EXPECT_EQ(n.updated_at, n.created_at);
    EXPECT_EQ(n.layer_id, 1u);
    EXPECT_EQ(n.activation_count, 0);
    EXPECT_EQ(n.background_activation, 0.0);
    EXPECT_EQ(n.working_memory_weight, 0.0);
    EXPECT_EQ(n.suppression_count, 0);
    EXPECT_EQ(n.embedding, nullptr);
    EXPECT_EQ(n.embedding_dim, 0u);
    // The id is the record's own heap copy and lookups find it.
    EXPECT_EQ(mevrid_find_node(n.id), &n);
}

TEST_F(Store, EventsNeedATextAndNameThemselvesIse) {
    Locked l;
    // A null or empty text adds no node, while a null or empty name below still does and gets the
    // label "ise".
    mevrid_emit_ise_internal(nullptr, "x");
    mevrid_emit_ise_internal("", "x");
    EXPECT_EQ(mevrid_get()->node_count, 0);
    mevrid_emit_ise_internal("{}", nullptr);
    mevrid_emit_ise_internal("{}", "");
    ASSERT_EQ(mevrid_get()->node_count, 2);
    EXPECT_STREQ(mevrid_get()->nodes[0].label, "ise");
    EXPECT_STREQ(mevrid_get()->nodes[1].label, "ise");
    EXPECT_STRNE(mevrid_get()->nodes[0].id, mevrid_get()->nodes[1].id);
    // While one event is being appended, another adds nothing.
    g_in_ise_emit = 1;
    mevrid_emit_ise_internal("{}", "nested");
    // The flag is global. Left at 1, it would silence events in whatever runs later in this
    // process.
    g_in_ise_emit = 0;
    EXPECT_EQ(mevrid_get()->node_count, 2);
}

TEST_F(Store, EventOutlivesTheRequestAndTheCallersText) {
    std::string text = "{\"event\":\"x\"}", name = "named";
    {
        Locked l;
        mevrid_emit_ise_internal(text.c_str(), name.c_str());
    }
    qo_request_end();
    // The buffers are overwritten in place with the same length, so a store that had kept the
    // caller's pointers would now show question marks.
    text.assign(text.size(), '?');
    name.assign(name.size(), '?');
    qo_request_start();
    Locked l;
    EXPECT_STREQ(mevrid_get()->nodes[0].content, "{\"event\":\"x\"}");
    EXPECT_STREQ(mevrid_get()->nodes[0].label, "named");
}

// ---- edges between two ids -----------------------------------------------

TEST_F(Store, EdgeBetweenIsDirectional) {
    AddEdge("a", "b", "causes");
    AddEdge("c", "c");
    // Edges with a null end are put in too, yet the rows asking for them expect 0: a null id in
    // the question matches nothing. An empty id is an ordinary id. It gives 0 while no edge has it
    // and 1 once the last edge of this test joins "" to "".
    AddEdge(nullptr, "a");
    AddEdge("a", nullptr);
    struct Row {
        const char *from, *to;
        qo_value want;
    } rows[] = {{"a", "b", 1}, {"b", "a", 0}, {"c", "c", 1}, {"a", "c", 0}, {"x", "b", 0},
                {nullptr, "a", 0}, {"a", nullptr, 0}, {nullptr, nullptr, 0}, {"", "", 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.from ? r.from : "(null)") + " -> " + (r.to ? r.to : "(null)"));
        EXPECT_EQ(mevrid_edge_between(W(r.from), W(r.to)), r.want);
    }
    AddEdge("", "");
    EXPECT_EQ(mevrid_edge_between(W(""), W("")), 1);
}

}  // namespace
