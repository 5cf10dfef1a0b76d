// The three node creators, connect, strengthen and forget: the fields they
// store, the events they record, the writes they count and the links a new
// node gets. No embedding service listens unless a test starts one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "embed_fixture.h"

namespace {

using namespace mv_test;
using nlohmann::json;

// Packs a double the way the runtime passes it. A plain integer given as a salience is read as a
// bit pattern, not as a number.
qo_value D(double d) { return _qo_double_bits(d); }

class Nodes : public GraphEnv {};

TEST_F(Nodes, PlainNodeFields) {
    std::string longer(100, 'x');
    // A salience of 0 counts as not given and 150.0 is out of range, so both become 0.5. The raw
    // integer 1 is the bit pattern of the smallest positive double, about 4.94e-324; that is in
    // range and is kept. The label is the first 60 characters of the content.
    struct Case {
        qo_value content;
        qo_value type, salience;
        std::string want_content, want_type, want_label;
        double want_salience;
    } cases[] = {
        {0, W(""), 0, "", "Memory", "", 0.5},
        {W("ten bytes!"), W("Fact"), D(0.8), "ten bytes!", "Fact", "ten bytes!", 0.8},
        {W(longer.c_str()), 0, D(150.0), longer, "Memory", longer.substr(0, 60), 0.5},
        {W("one"), W("Memory"), 1, "one", "Memory", "one", 4.9406564584124654e-324},
    };
    for (const Case &c : cases) {
        std::string id = Str(mevrid_node(c.content, c.type, c.salience));
        ASSERT_EQ(id.size(), 36u);
        NodeView v = ViewNode(id);
        ASSERT_TRUE(v.found);
        EXPECT_EQ(v.content, c.want_content);
        EXPECT_EQ(v.node_type, c.want_type);
        EXPECT_EQ(v.label, c.want_label);
        EXPECT_EQ(v.tier, "Working");
        EXPECT_EQ(v.tags, "");
        EXPECT_EQ(v.metadata, "{}");
        EXPECT_EQ(v.salience, c.want_salience);
        EXPECT_EQ(v.importance, 0.5);
        EXPECT_EQ(v.confidence, 1.0);
        EXPECT_EQ(v.decay, 0.0);
        EXPECT_EQ(v.layer_id, 1u);
        // The bound is in milliseconds: a time in seconds, around 1.7 billion, would fail it.
        EXPECT_GT(v.created_at, 1600000000000);
    }
    EXPECT_EQ(g_writes_since_checkpoint, 4);
}

TEST_F(Nodes, FullNodeTierDecayAndLabel) {
    // A null or empty tier is stored as Working with no decay, while naming Working gives a decay
    // of 2.31. The stored tier alone therefore does not tell the decay.
    struct Case {
        qo_value tier;
        std::string want_tier;
        double want_decay;
    } cases[] = {
        {W(""), "Working", 0}, {0, "Working", 0},          {W("Working"), "Working", 2.31},
        {W("Episodic"), "Episodic", 1.617}, {W("Semantic"), "Semantic", 0.347},
        {W("Procedural"), "Procedural", 0.162}, {W("Canonical"), "Canonical", 0},
    };
    for (const Case &c : cases) {
        // The bits of 0.0 are all zero, the same as an argument that was not given, so a
        // confidence of 0.0 is stored as the default 1.0. The empty label falls back to the
        // content.
        std::string id =
            Str(mevrid_node_full(W("content of it"), W("Fact"), W(""), D(0.3), D(0.4), D(0.0), c.tier, W("a,b")));
        NodeView v = ViewNode(id);
        EXPECT_EQ(v.tier, c.want_tier);
        EXPECT_EQ(v.decay, c.want_decay) << c.want_tier;
        EXPECT_EQ(v.label, "content of it");
        EXPECT_EQ(v.tags, "a,b");
        EXPECT_EQ(v.salience, 0.3);
        EXPECT_EQ(v.importance, 0.4);
        EXPECT_EQ(v.confidence, 1.0);
    }
    std::string id = Str(mevrid_node_full(W("c"), 0, W("Title"), 0, 0, 0, 0, 0));
    EXPECT_EQ(ViewNode(id).label, "Title");
    EXPECT_EQ(ViewNode(id).tags, "");
}

TEST_F(Nodes, HighImportanceEvent) {
    // The float nearest to 0.8 is about 0.800000012 when widened to double. The double 0.8 lies
    // below that and records nothing; 0.81 lies above it and does.
    std::string low = Str(mevrid_node_full(W("a"), W("T"), 0, 0, D(0.8), 0, 0, 0));
    EXPECT_TRUE(Events("high-importance-node").empty());  // 0.8 is below the float 0.8
    std::string high = Str(mevrid_node_full(W("b"), W("Insight"), 0, 0, D(0.81), 0, 0, 0));
    std::vector<std::string> ev = Events("high-importance-node");
    ASSERT_EQ(ev.size(), 1u);
    json j = json::parse(ev[0]);
    EXPECT_EQ(j["event"], "high_importance_node");
    EXPECT_EQ(j["node_id"], high);
    EXPECT_EQ(j["node_type"], "Insight");
    // Looks at the raw text because parsing would hide the format: the number has to be printed as
    // 0.81, not with the 17 digits of a full double.
    EXPECT_EQ(ev[0].find("\"importance\":0.81,"), ev[0].find("\"importance\""));
    // The time is in milliseconds but holds whole seconds.
    EXPECT_EQ(j["ts"].get<int64_t>() % 1000, 0);
    // Events are not counted and come after the new node.
    EXPECT_EQ(g_writes_since_checkpoint, 2);
    Locked l;
    mevrid_graph *g = mevrid_get();
    // The event is itself a node, appended last, so the node that caused it is second from the
    // end.
    EXPECT_STREQ(g->nodes[g->node_count - 2].id, high.c_str());
}

TEST_F(Nodes, LayeredNodeLayerAndStatus) {
    // Layers 3 and 0 exist and are kept. 7 and -5 match no layer and become 1, as does 4, which is
    // removed before the loop. The value 2^32 + 2 is cut to its low 32 bits and means layer 2.
    struct Case {
        qo_value layer;
        uint32_t want;
    } cases[] = {{3, 3}, {0, 0}, {7, 1}, {-5, 1}, {((qo_value)1 << 32) + 2, 2}, {4, 1}};
    mevrid_remove_layer(4);
    for (const Case &c : cases) {
        std::string id = Str(mevrid_node_layered(W("x"), 0, 0, 0, 0, 0, W(""), 0, c.layer));
        NodeView v = ViewNode(id);
        EXPECT_EQ(v.layer_id, c.want) << c.layer;
        EXPECT_EQ(v.metadata, "{}");
        // Without a tier this creator stores Working with its decay of 2.31, where
        // mevrid_node_full stores 0.
        EXPECT_EQ(v.decay, 2.31);
        EXPECT_EQ(v.tier, "Working");
    }
    // Quotes, a backslash, a tab and a control character must be escaped when stored: the parser
    // rejects raw control characters, and the result must equal the original status.
    for (std::string status : {"ready", "say \"hi\"\\now", "tab\there\x01"}) {
        std::string id = Str(mevrid_node_layered(W("x"), 0, 0, 0, 0, 0, W(status.c_str()), W("t"), 1));
        json meta = json::parse(ViewNode(id).metadata);
        EXPECT_EQ(meta, json({{"status", status}}));
    }
    std::string id = Str(mevrid_node_layered(W("x"), 0, 0, 0, 0, 0, W("q\""), 0, 1));
    EXPECT_EQ(ViewNode(id).metadata, "{\"status\":\"q\\\"\"}");
}

TEST_F(Nodes, ConnectDefaultsAndNullEnds) {
    // None of these ends names an existing node, and the edges are stored all the same. A null end
    // drops the edge, an empty string does not. A weight of 0 or 1.5 becomes 0.5, while 1.0 is
    // still in range.
    mevrid_connect(W("a"), W("b"), 0, W(""));
    mevrid_connect(W("b"), W("a"), D(1.0), W("causes"));
    mevrid_connect(W("a"), W("a"), D(1.5), 0);
    mevrid_connect(0, W("a"), D(0.2), 0);
    mevrid_connect(W("a"), 0, D(0.2), 0);
    mevrid_connect(W(""), W(""), D(0.2), 0);
    std::vector<EdgeView> e = Edges();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].relation, "associate");
    EXPECT_EQ(e[0].weight, 0.5);
    EXPECT_EQ(e[1].relation, "causes");
    EXPECT_EQ(e[1].weight, 1.0);
    EXPECT_EQ(e[2].weight, 0.5);
    EXPECT_EQ(e[3].weight, 0.2);
    EXPECT_EQ(g_writes_since_checkpoint, 4);
    Locked l;
    const mevrid_edge_rec *r = &mevrid_get()->edges[0];
    EXPECT_STREQ(r->metadata, "{}");
    EXPECT_EQ(r->confidence, 1.0);
    EXPECT_EQ(r->layer_id, 1u);
    EXPECT_EQ(r->last_fired, 0);
    EXPECT_EQ(r->created_at, r->updated_at);
}

TEST_F(Nodes, StrengthenCapsAtOne) {
    // 0.98 + 0.05 would be 1.03, so the cap has to bring it down to 1.0.
    std::string id = Str(mevrid_node(W("s"), 0, D(0.98)));
    mevrid_strengthen(W(id.c_str()));
    NodeView v = ViewNode(id);
    EXPECT_EQ(v.salience, 1.0);
    EXPECT_EQ(v.activation_count, 1);
    std::string mid = Str(mevrid_node(W("m"), 0, D(0.5)));
    mevrid_strengthen(W(mid.c_str()));
    // The expected value is written as a sum, so that it is rounded the same way as the stored
    // one.
    EXPECT_EQ(ViewNode(mid).salience, 0.5 + 0.05);
    mevrid_strengthen(0);
    mevrid_strengthen(W("nobody"));
    // The two creations are counted; strengthening a node is not, whether the id exists or not.
    EXPECT_EQ(g_writes_since_checkpoint, 2);
}

TEST_F(Nodes, ForgetTakesTheNodeAndItsEdges) {
    std::string a = Str(mevrid_node(W("a"), 0, 0));
    std::string b = Str(mevrid_node(W("b"), 0, 0));
    std::string c = Str(mevrid_node(W("c"), 0, 0));
    // Edges 1, 2 and 5 touch b, the last one at both ends. Edge 3 runs from c to a, and edge 4
    // leads to an id without a node; both must survive, in their old order.
    mevrid_connect(W(a.c_str()), W(b.c_str()), 0, W("1"));
    mevrid_connect(W(b.c_str()), W(c.c_str()), 0, W("2"));
    mevrid_connect(W(c.c_str()), W(a.c_str()), 0, W("3"));
    mevrid_connect(W(c.c_str()), W("elsewhere"), 0, W("4"));
    mevrid_connect(W(b.c_str()), W(b.c_str()), 0, W("5"));
    int64_t writes = g_writes_since_checkpoint;
    mevrid_forget(W("nobody"));
    EXPECT_EQ(Edges().size(), 5u);
    mevrid_forget(W(b.c_str()));
    std::vector<std::string> left;
    for (const EdgeView &e : Edges()) left.push_back(e.relation);
    EXPECT_EQ(left, (std::vector<std::string>{"3", "4"}));
    EXPECT_FALSE(ViewNode(b).found);
    EXPECT_TRUE(ViewNode(a).found);
    EXPECT_TRUE(ViewNode(c).found);
    EXPECT_EQ(mevrid_node_count(), 2);
    EXPECT_EQ(g_writes_since_checkpoint, writes);
    Locked l;
    mevrid_graph *g = mevrid_get();
    EXPECT_EQ(g->nodes[2].id, nullptr);  // the vacated slot is zeroed
    // c moved from slot 2 to slot 1 when b went, and the lookup by id has to follow that move.
    EXPECT_EQ(_mevrid_node_index(g, c.c_str()), 1);
}

TEST_F(Nodes, NewNodeIsEmbeddedAndLinkedBothWays) {
    std::map<std::string, std::vector<float>> vectors;
    // The vectors turn away from the first axis as i grows, and the new node lies between old 0
    // and old 1.
    for (int i = 0; i < 9; i++) vectors["old " + std::to_string(i)] = {1.0f, (float)i * 0.1f, 0.0f};
    vectors["new"] = {1.0f, 0.05f, 0.0f};
    ServeVectors(vectors);
    std::vector<std::string> ids;
    for (int i = 0; i < 9; i++) ids.push_back(Str(mevrid_node(W(("old " + std::to_string(i)).c_str()), 0, 0)));
    EXPECT_TRUE(Edges().empty());  // fewer than ten nodes each time
    std::string me = Str(mevrid_node(W("new"), 0, 0));
    EXPECT_EQ(ViewNode(me).embedding, vectors["new"]);
    std::vector<EdgeView> e = Edges();
    // Three neighbours with one edge each way: even entries start at the new node, odd ones lead
    // back to it.
    ASSERT_EQ(e.size(), 6u);
    // old 0, 1, 2 fill the slots; old 3.. score lower than all three except
    // none: the scores fall as i grows, so the first three stay.
    EXPECT_EQ(e[0].from, me);
    // Old 1 scores a hair higher than old 0, about 0.99876 against 0.99875, yet old 0 comes first:
    // the links follow the order in which the slots were filled, not the score.
    EXPECT_EQ(e[0].to, ids[0]);
    EXPECT_EQ(e[1].from, ids[0]);
    EXPECT_EQ(e[2].to, ids[1]);
    EXPECT_EQ(e[4].to, ids[2]);
    EXPECT_EQ(e[0].weight, (double)mevrid_cosine(vectors["new"].data(), vectors["old 0"].data(), 3));
    // Nine creations, then one that linked: two counted writes for it.
    EXPECT_EQ(g_writes_since_checkpoint, 1);
    EXPECT_EQ(Events("checkpoint").size(), 1u);
}

}  // namespace
