// The JSON views, read back with nlohmann-json (key order included): a
// node by id, search, the scans, the neighbour walk, the activation's
// entries, counts, the working memory, the layers, the layered context
// text and the time range. Every plain result is freed here, so that a
// view that answered a recorded string would show as a double free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "embed_fixture.h"
#include "recall_oracle.h"

namespace {

using namespace mv_test;
using mv_oracle::Link;
using mv_oracle::ONode;
using mv_oracle::Plain;
using json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// Fills the graph through the oracle's Put helpers, calls the view functions and checks the JSON
// or text that comes back. Plain results pass through Take, which copies and frees them, and
// mostly on through Json, which parses them; recorded strings are read with Str and left to the
// request. Parsing into ordered_json keeps the members in their written order, so the key lists
// here fix the order as well as the set. Number formats are checked on the raw text, since parsing
// would lose them. The Views fixture takes the lock for each record added, and the views
// themselves are called without it.
const Keys kNodeKeys = {"id",          "content",         "node_type",           "label",
                        "tier",        "tags",            "metadata",            "salience",
                        "importance",  "confidence",      "temporal_decay_rate", "activation_count",
                        "last_activated", "created_at",   "updated_at",          "background_activation",
                        "working_memory_weight", "suppression_count", "layer_id"};
const Keys kEdgeKeys = {"id", "from_id", "to_id", "relation", "metadata", "weight",
                        "confidence", "created_at", "updated_at", "last_fired", "inhibitory", "layer_id"};

const int64_t kHour = 3600000;

// The word is the map's address, cast without a check, so this is for words known to be maps. The
// keys come out in the order in which the map stores them.
Keys MapKeys(qo_value map) {
    const qo_map *m = (const qo_map *)(uintptr_t)map;
    Keys out;
    for (int64_t i = 0; i < m->count; i++) out.push_back(m->keys[i]);
    return out;
}

// The result is compared as a sequence, so moving a key in a view's output fails a test just as
// dropping it does.
Keys KeysOf(const json &j) {
    Keys out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The text of a plain result, which is freed.
std::string Take(qo_value w) {
    // The copy has to come before the free. A null word yields whatever Str makes of it and frees
    // nothing.
    std::string s = Str(w);
    free(qo_test::S(w) ? (void *)qo_test::S(w) : nullptr);
    return s;
}

// Malformed text makes parse throw, which fails the test, so callers need no check of their own.
json Json(qo_value w) { return json::parse(Take(w)); }

// Entries must be objects with an "id": operator[] on a const json value requires that the key
// exists.
std::vector<std::string> Ids(const json &array) {
    std::vector<std::string> out;
    for (const json &n : array) out.push_back(n["id"]);
    return out;
}

// Fixture whose helpers lock for one record at a time. Tests that already hold Locked call
// mv_oracle::Put directly instead.
class Views : public GraphEnv {
protected:
    static int64_t Add(const ONode &n) {
        Locked l;
        return mv_oracle::Put(n);
    }
    static void Add(const mv_oracle::OEdge &e) {
        Locked l;
        mv_oracle::Put(e);
    }
    // The node gets the fixed time 1000, which keeps results independent of the clock. Layer 1
    // makes it visible to search and scans; passing 0 puts it in the transparent layer, which they
    // leave out.
    static ONode At(const char *id, const char *content, double salience, uint32_t layer = 1) {
        ONode n = Plain(id, content, 1000);
        n.salience = salience;
        n.layer_id = layer;
        return n;
    }
};

TEST_F(Views, NodeById) {
    ONode n = At("a", "say \"hi\"\n", 0.123456789, 0);
    n.tier = std::nullopt;
    Add(n);
    json j = Json(mevrid_get_node_json(W("a")));
    EXPECT_EQ(KeysOf(j), kNodeKeys);
    EXPECT_EQ(j["content"], "say \"hi\"\n");
    // The absent tier comes out as "Working" here, unlike in the working-memory list, where it is
    // empty.
    EXPECT_EQ(j["tier"], "Working");
    EXPECT_EQ(j["metadata"], "{}");
    EXPECT_EQ(j["layer_id"], 0) << "the transparent layer is not filtered here";
    // An unknown id and a null one both give an empty object, so the text can be parsed in either
    // case.
    EXPECT_EQ(Take(mevrid_get_node_json(W("nobody"))), "{}");
    EXPECT_EQ(Take(mevrid_get_node_json(0)), "{}");
    std::string text = Take(mevrid_get_node_json(W("a")));
    // Six significant digits turn 0.123456789 into 0.123457. The comma in the pattern makes sure
    // that the number ends there.
    EXPECT_NE(text.find("\"salience\":0.123457,"), std::string::npos) << text;
}

TEST_F(Views, Search) {
    ONode tagged = At("t", "nothing", 0.5);
    tagged.tags = "alpha,beta";
    Add(tagged);
    Add(At("h", "alpha hidden", 0.5, 0));
    Add(At("c", "ALPHABET", 0.5));
    for (int i = 0; i < 120; i++) Add(At("m", "many", 0.5));
    // "t" matches by its tags and "c" by its content, with case ignored on both sides. "h" matches
    // too but sits in layer 0. The order is that of insertion, which is why a limit of 1 leaves
    // "t".
    EXPECT_EQ(Ids(Json(mevrid_search_json(W("ALPHA"), 10))), (std::vector<std::string>{"t", "c"}));
    EXPECT_EQ(Ids(Json(mevrid_search_json(W("alpha"), 1))), (std::vector<std::string>{"t"}));
    // A limit of 0 means 100, and the next line shows that 100 is a default and not a ceiling. The
    // 120 nodes share the id "m", so matches are not merged by id.
    EXPECT_EQ(Json(mevrid_search_json(W("many"), 0)).size(), 100u);
    EXPECT_EQ(Json(mevrid_search_json(W("many"), 110)).size(), 110u);
    EXPECT_EQ(Take(mevrid_search_json(W(""), 10)), "[]");
    EXPECT_EQ(Take(mevrid_search_json(0, 10)), "[]");
    json one = Json(mevrid_search_json(W("nothing"), 0));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(KeysOf(one[0]), kNodeKeys);
}

TEST_F(Views, ScansBySalienceAndByType) {
    EXPECT_EQ(Take(mevrid_scan_nodes_json(10, 0)), "[]");
    Add(At("A", "a", 0.9));
    Add(At("B", "b", 0.5));
    Add(At("C", "c", 0.9));
    Add(At("H", "hidden", 1.0, 0));
    // The arguments are limit and offset. By falling salience the order is A, C, B, with the tie
    // at 0.9 kept in insertion order; skipping one leaves C and B. H would come first but is in
    // layer 0.
    EXPECT_EQ(Ids(Json(mevrid_scan_nodes_json(2, 1))), (std::vector<std::string>{"C", "B"}));
    // A limit of 0 does not mean none, and a negative offset counts as 0.
    EXPECT_EQ(Ids(Json(mevrid_scan_nodes_json(0, -4))), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(Take(mevrid_scan_nodes_json(5, 3)), "[]");
    // The times are added out of order so that insertion order cannot pass for the newest-first
    // order expected below.
    for (int64_t created : {300, 100, 200}) {
        ONode e = At(("ev" + std::to_string(created)).c_str(), "event", 0.3);
        e.node_type = "InternalStateEvent";
        e.created_at = created;
        Add(e);
    }
    ONode fact = At("F", "fact", 0.1);
    fact.node_type = "Fact";
    Add(fact);
    EXPECT_EQ(Ids(Json(mevrid_scan_nodes_by_type_json(W("InternalStateEvent"), 0, 0))),
              (std::vector<std::string>{"ev300", "ev200", "ev100"}));
    EXPECT_EQ(Ids(Json(mevrid_scan_nodes_by_type_json(W("InternalStateEvent"), 1, 1))),
              (std::vector<std::string>{"ev200"}));
    EXPECT_EQ(Ids(Json(mevrid_scan_nodes_by_type_json(W("Fact"), 0, 0))), (std::vector<std::string>{"F"}));
    // The type is matched with its case, unlike the search text.
    EXPECT_EQ(Take(mevrid_scan_nodes_by_type_json(W("fact"), 0, 0)), "[]");
    // An empty or null type falls back to the scan by salience, with the same limit and offset.
    EXPECT_EQ(Take(mevrid_scan_nodes_by_type_json(W(""), 3, 1)), Take(mevrid_scan_nodes_json(3, 1)));
    EXPECT_EQ(Take(mevrid_scan_nodes_by_type_json(0, 3, 1)), Take(mevrid_scan_nodes_json(3, 1)));
}

TEST_F(Views, NeighbourWalk) {
    Add(At("A", "a", 0.5));
    Add(At("B", "b", 0.5));
    Add(At("C", "c", 0.5));
    Add(Link("A", "B", 0.5));
    Add(Link("B", "A", 0.5));
    Add(Link("B", "C", 0.5));
    // "gone" has no node. A walk does not list it, but it may still start there, as the last row
    // does to find C.
    Add(Link("C", "gone", 0.5));
    struct Row {
        const char *id;
        qo_value depth;
        const char *dir;
        std::vector<std::string> ids;
        std::vector<int> hops;
    } rows[] = {
        {"A", 1, nullptr, {"B"}, {1}},          {"A", 0, "both", {"B"}, {1}},
        {"A", 2, "out", {"B", "C"}, {1, 2}},    {"C", 2, "in", {"B", "A"}, {1, 2}},
        {"A", 2, "in", {"B"}, {1}},             {"C", 1, "out", {}, {}},
        {"A", 3, "up", {}, {}},                 {"A", 3, "OUT", {}, {}},
        {"", 3, "both", {}, {}},                {"nobody", 3, "both", {}, {}},
        {"gone", 1, "both", {"C"}, {1}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.id) + " " + std::to_string(r.depth) + " " + (r.dir ? r.dir : "(null)"));
        json j = Json(mevrid_neighbors_json(W(r.id), r.depth, W(r.dir)));
        std::vector<std::string> ids;
        std::vector<int> hops;
        for (const json &e : j) {
            EXPECT_EQ(KeysOf(e), (Keys{"node", "edge", "hops"}));
            EXPECT_EQ(KeysOf(e["node"]), kNodeKeys);
            EXPECT_EQ(KeysOf(e["edge"]), kEdgeKeys);
            ids.push_back(e["node"]["id"]);
            hops.push_back(e["hops"]);
        }
        EXPECT_EQ(ids, r.ids);
        EXPECT_EQ(hops, r.hops);
    }
    EXPECT_EQ(Take(mevrid_neighbors_json(0, 1, W("both"))), "[]");
}

TEST_F(Views, NeighbourWalkWritesEachNodeOnce) {
    // More than a thousand neighbours, all also joined to Z and to each
    // other: every node comes once, however full the walk's lists get.
    const int kFan = 1300;
    {
        // One lock covers the whole fill, so the records go in through Put; Add would take the
        // lock again for each of them.
        Locked l;
        mv_oracle::Put(At("S", "s", 0.5));
        mv_oracle::Put(At("Z", "z", 0.5));
        for (int i = 0; i < kFan; i++) {
            std::string b = "B" + std::to_string(i);
            mv_oracle::Put(At(b.c_str(), "b", 0.5));
            mv_oracle::Put(Link("S", b.c_str(), 0.5));
            mv_oracle::Put(Link(b.c_str(), "Z", 0.5));
            // The links between neighbours give most nodes several paths from S, so a walk that
            // lost track of its visits would repeat them.
            if (i) mv_oracle::Put(Link(b.c_str(), ("B" + std::to_string(i - 1)).c_str(), 0.5));
        }
    }
    json j = Json(mevrid_neighbors_json(W("S"), 3, W("both")));
    std::map<std::string, int> seen;
    for (const json &e : j) seen[e["node"]["id"]]++;
    // The 1300 B nodes and Z make 1301. S is the start and is left out.
    EXPECT_EQ(seen.size(), (size_t)kFan + 1);
    for (const auto &kv : seen) EXPECT_EQ(kv.second, 1) << kv.first;
    EXPECT_EQ(seen.count("S"), 0u);
}

TEST_F(Views, ActivationEntries) {
    // With no nodes to recall, the answer is an empty array.
    EXPECT_EQ(Take(mevrid_activate_json(W("alpha"), 2)), "[]");
    int64_t now = _mevrid_now_ms();
    Add(Plain("a", "alpha one", now));
    Add(Plain("b", "b", now));
    Add(Link("a", "b", 0.9));
    std::string text = Take(mevrid_activate_json(W("alpha"), 1));
    json j = json::parse(text);
    ASSERT_EQ(j.size(), 2u);
    // Doubles with "%g": six significant digits.
    EXPECT_NE(text.find(",\"hops\":0,\"promoted\":1},{\"node\":{\"id\":\"b\","), std::string::npos) << text;
    // The value for b is 0.5 * 0.9 * 0.7 * 1.2 = 0.378, where 0.5 is the strength of a and 0.9
    // comes from the link between them.
    EXPECT_NE(text.find(",\"activation_strength\":0.378,\"working_memory_weight\":0,"), std::string::npos) << text;
    for (const json &e : j) {
        EXPECT_EQ(KeysOf(e), (Keys{"node", "activation_strength", "working_memory_weight", "epistemic_confidence",
                                   "hops", "promoted"}));
        EXPECT_EQ(KeysOf(e["node"]), kNodeKeys);
    }
    EXPECT_EQ(j[0]["node"]["id"], "a");
    EXPECT_EQ(j[0]["hops"], 0);
    EXPECT_EQ(j[0]["promoted"], 1);
    EXPECT_EQ(j[0]["node"]["activation_count"], 1) << "the record as the activation left it";
    EXPECT_EQ(j[1]["node"]["id"], "b");
    EXPECT_EQ(j[1]["hops"], 1);
    EXPECT_EQ(j[1]["promoted"], 0);
    // The number was printed with six digits, so the parsed value is compared with a tolerance.
    EXPECT_NEAR(j[1]["activation_strength"].get<double>(), 0.5 * 0.9 * 0.7 * 1.2, 1e-5);
    EXPECT_EQ(Take(mevrid_activate_json(0, 2)), "[]");
}

TEST_F(Views, ActivationEntriesShowTheRecordRecalled) {
    // Two nodes with one id: each entry shows its own record.
    int64_t now = _mevrid_now_ms();
    ONode first = Plain("dup", "first", now), second = Plain("dup", "second alpha", now);
    Add(first);
    Add(second);
    json j = Json(mevrid_activate_json(W("alpha"), 1));
    ASSERT_EQ(j.size(), 1u);
    // Looking the node up again by its id could give "first"; the entry has to keep the very
    // record that matched.
    EXPECT_EQ(j[0]["node"]["content"], "second alpha");
    // And the list form agrees.
    qo_value list = mevrid_activate(W("alpha"), 1);
    ASSERT_EQ(qo_list_len(list), 1);
    qo_value m = qo_list_get(list, 0);
    EXPECT_EQ(Str(qo_map_get(qo_map_get(m, W("node")), W("content"))), "second alpha");
}

TEST_F(Views, ActivationListMaps) {
    // Activated "later" than now: nothing has faded yet.
    Add(Plain("a", "alpha", _mevrid_now_ms() + kHour));
    // Depth 0 still answers the node that matches the query itself, with hops 0.
    qo_value list = mevrid_activate(W("alpha"), 0);
    ASSERT_EQ(qo_list_len(list), 1);
    qo_value m = qo_list_get(list, 0);
    EXPECT_EQ(MapKeys(m), (Keys{"node", "activation_strength", "working_memory_weight", "epistemic_confidence",
                                "hops", "promoted"}));
    // The strengths and the confidence travel in the map as the bits of a double and have to be
    // converted back, while hops and promoted are plain integers.
    EXPECT_EQ(_qo_bits_double(qo_map_get(m, W("activation_strength"))), 0.5);
    EXPECT_DOUBLE_EQ(_qo_bits_double(qo_map_get(m, W("working_memory_weight"))), 0.75);
    EXPECT_EQ(_qo_bits_double(qo_map_get(m, W("epistemic_confidence"))), 0.5);
    EXPECT_EQ(qo_map_get(m, W("hops")), 0);
    EXPECT_EQ(qo_map_get(m, W("promoted")), 1);
    EXPECT_EQ(Str(qo_map_get(qo_map_get(m, W("node")), W("id"))), "a");
    EXPECT_EQ(qo_list_len(mevrid_activate(0, 2)), 0);
}

TEST_F(Views, CountsAndStats) {
    Add(At("a", "a", 0.5));
    // No node "b" exists, but the edge is counted all the same.
    Add(Link("a", "b", 0.5));
    // The statistics still expect 5 layers after this, because a removed layer keeps its record
    // and its place in the count.
    mevrid_remove_layer(4);
    // Recorded strings: the request frees them.
    EXPECT_EQ(Str(mevrid_stats_json()), "{\"node_count\":1,\"edge_count\":1,\"layer_count\":5}");
    EXPECT_EQ(Str(mevrid_reindex_json()), "{\"ok\":true,\"nodes\":1,\"edges\":1}");
}

TEST_F(Views, WorkingMemory) {
    EXPECT_EQ(mevrid_wm_count(), 0);
    // The average over no nodes is 0 and not the result of a division by zero.
    EXPECT_EQ(mevrid_wm_avg_weight(), 0);
    EXPECT_EQ(Take(mevrid_wm_top_json(5)), "[]");
    struct Row {
        const char *id;
        double wm;
    } rows[] = {{"a", 0.5}, {"b", 0.0}, {"c", 0.25}, {"d", 0.12345}, {"e", -1}, {"f", 0.5}};
    for (const Row &r : rows) {
        ONode n = At(r.id, "x", 0.5);
        n.wm = r.wm;
        n.label = std::string("label ") + r.id;
        if (*r.id == 'd') n.tier = std::nullopt;
        Add(n);
    }
    // Weights of 0 and below do not count, which drops b and e. The average is then taken over the
    // four that remain: 1.37345 / 4.
    EXPECT_EQ(mevrid_wm_count(), 4);
    EXPECT_DOUBLE_EQ(_qo_bits_double(mevrid_wm_avg_weight()), (0.5 + 0.25 + 0.12345 + 0.5) / 4);
    std::string text = Take(mevrid_wm_top_json(3));
    json j = json::parse(text);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(KeysOf(j[0]), (Keys{"label", "node_type", "tier", "wm"}));
    // The list runs from the heaviest down, and the tie between a and f at 0.5 stays in insertion
    // order.
    EXPECT_EQ(j[0]["label"], "label a");
    EXPECT_EQ(j[1]["label"], "label f");
    EXPECT_EQ(j[2]["label"], "label c");
    // Weights are printed here with three decimals, which parsing would hide: 0.5 is written as
    // 0.500, and 0.12345 starts with 0.123.
    EXPECT_NE(text.find("\"wm\":0.500}"), std::string::npos) << text;
    json all = Json(mevrid_wm_top_json(0));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3]["tier"], "") << "an absent tier reads empty here";
    EXPECT_NE(all.dump().find("0.123"), std::string::npos);
    for (int i = 0; i < 60; i++) {
        ONode n = At("w", "x", 0.5);
        n.wm = 0.01;
        Add(n);
    }
    // There are now 64 weighted nodes. A limit of 0 means 10, 200 is cut to 50, and 49 is taken as
    // given.
    EXPECT_EQ(Json(mevrid_wm_top_json(0)).size(), 10u);
    EXPECT_EQ(Json(mevrid_wm_top_json(200)).size(), 50u);
    EXPECT_EQ(Json(mevrid_wm_top_json(49)).size(), 49u);
    ONode inf = At("inf", "x", 0.5);
    inf.wm = INFINITY;
    Add(inf);
    // JSON has no infinity, so the weight is written as null and the text still parses. The node
    // sorts first, ahead of the finite weights.
    EXPECT_TRUE(Json(mevrid_wm_top_json(1))[0]["wm"].is_null());
}

TEST_F(Views, Layers) {
    mevrid_add_layer(W("early"), 5, 1, 0, 1);
    mevrid_add_layer(W("twin one"), 30, 1, 0, 1);
    mevrid_add_layer(W("twin two"), 30, 0, 1, 0);
    // Layer 4 is "suit", which is missing from the names expected below.
    mevrid_remove_layer(4);
    json j = Json(mevrid_list_layers_json());
    std::vector<std::string> names;
    for (const json &l : j) {
        EXPECT_EQ(KeysOf(l), (Keys{"layer_id", "name", "activation_priority", "suppressible", "transparent",
                                   "injectable"}));
        names.push_back(l["name"]);
    }
    // Layers come by rising priority and not by id, so "early" with 5 lands between 0 and 10. The
    // layers at 30 keep the order in which they were added.
    EXPECT_EQ(names, (std::vector<std::string>{"safety", "early", "core-identity", "domain-knowledge", "imprint",
                                               "twin one", "twin two"}));
    EXPECT_EQ(j[0].dump(),
              "{\"layer_id\":0,\"name\":\"safety\",\"activation_priority\":0,\"suppressible\":0,\"transparent\":1,"
              "\"injectable\":0}");
    // The added layers got the ids 5, 6 and 7: they were handed out before layer 4 was removed,
    // and the removal did not renumber them.
    EXPECT_EQ(j[6]["layer_id"], 7);
}

TEST_F(Views, LayeredContextText) {
    // Builds the expected line with the store's own node writer. Compiling fades the weights in
    // the records, so this has to run after the compile it is compared with; a line made earlier
    // could show the old weight. The buffer belongs to the caller and is freed once copied.
    auto line = [](const char *id) {
        Locked l;
        jb_buf b;
        jb_init(&b);
        mevrid_emit_node_json(&b, mevrid_find_node(id));
        std::string s(b.data);
        free(b.data);
        return s + "\n";
    };
    // An empty query recalls nothing: the working memory only fades.
    EXPECT_EQ(Take(mevrid_compile_layered_json(W(""), 2)), "");
    // c2 names a layer that the store does not have, and it still goes into the context section.
    // The structural section takes the nodes of layer 0.
    ONode s1 = At("s1", "x", 0.5, 0), c1 = At("c1", "x", 0.5), c2 = At("c2", "x", 0.5, 9), s2 = At("s2", "x", 0.5, 0);
    s1.wm = 0.4;
    s2.wm = 0.9;
    Add(s1);
    Add(s2);
    std::string text = Take(mevrid_compile_layered_json(W(""), 2));
    // The three escaped bytes are an em dash in UTF-8. Within a section the heavier node comes
    // first, although s1 was added before s2, and a section without nodes has no heading.
    EXPECT_EQ(text, "[LAYER 0 \xe2\x80\x94 STRUCTURAL]\n" + line("s2") + line("s1"));
    {
        Locked l;
        ClearGraph();
    }
    c1.wm = 0.3;
    c2.wm = 0.6;
    Add(c1);
    Add(c2);
    text = Take(mevrid_compile_layered_json(W(""), 2));
    EXPECT_EQ(text, "[MEVRID CONTEXT]\n" + line("c2") + line("c1"));
    Add(s2);
    text = Take(mevrid_compile_layered_json(W(""), 2));
    // With both sections present, an empty line separates them, which is the newline before the
    // second heading.
    EXPECT_EQ(text,
              "[LAYER 0 \xe2\x80\x94 STRUCTURAL]\n" + line("s2") + "\n[MEVRID CONTEXT]\n" + line("c2") + line("c1"));
}

TEST_F(Views, TimeRange) {
    int64_t now = _mevrid_now_ms();
    struct Row {
        const char *id;
        int64_t created, activated;
    } rows[] = {
        {"late", 5000, 5000}, {"early", 1000, 1000}, {"old-but-active", 10, 2000},
        {"before", 10, 10},   {"future", now + 100000, now + 100000},
    };
    for (const Row &r : rows) {
        ONode n = At(r.id, "x", 0.5);
        n.created_at = r.created;
        n.last_activated = r.activated;
        Add(n);
    }
    // An end of 0 means up to now, so "future", 100 seconds ahead, is left out. "old-but-active"
    // was created before the range but activated at 2000, which is enough to include it. The
    // result is sorted by creation time, so it comes first.
    EXPECT_EQ(Ids(Json(mevrid_query_range(1000, 0))), (std::vector<std::string>{"old-but-active", "early", "late"}));
    // Both ends are inclusive. "old-but-active" spans 1000 between its creation at 10 and its
    // activation at 2000, but neither time falls in the range, so it is absent.
    EXPECT_EQ(Ids(Json(mevrid_query_range(1000, 1000))), (std::vector<std::string>{"early"}));
    EXPECT_EQ(Take(mevrid_query_range(6000, 7000)), "[]");
    // The extreme bounds must not overflow into an empty range. The two nodes created at 10 keep
    // their insertion order.
    EXPECT_EQ(Ids(Json(mevrid_query_range(INT64_MIN, INT64_MAX))),
              (std::vector<std::string>{"old-but-active", "before", "early", "late", "future"}));
}

}  // namespace
