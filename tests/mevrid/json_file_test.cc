// The JSON snapshot (save, load, round trips with every awkward byte) and
// the record-file directory, with hostile files: bad JSON, huge numbers,
// FIFOs and directories named like records, documents that are no
// snapshot. A load that fails leaves the graph as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recall_oracle.h"

namespace {

using namespace mv_test;
using mv_oracle::Link;
using mv_oracle::ONode;
using mv_oracle::Plain;
using json = nlohmann::ordered_json;

class JsonFiles : public qo_test::InArena {
protected:
    static void Add(const ONode &n) {
        Locked l;
        mv_oracle::Put(n);
    }
    static void Add(const mv_oracle::OEdge &e) {
        Locked l;
        mv_oracle::Put(e);
    }
    static mv_oracle::OGraph Graph() {
        Locked l;
        return mv_oracle::Copy(mevrid_get());
    }
    std::string Path(const std::string &name) const { return dir_.file(name); }
    std::string Write(const std::string &name, const std::string &bytes) const { return dir_.write(name, bytes); }
    // A graph of one node "keep", to see that failed loads leave it.
    static void Keepsake() {
        Add(Plain("keep", "kept", 5));
        Add(Link("keep", "keep", 0.5));
    }
    static void ExpectKeepsake() {
        mv_oracle::OGraph g = Graph();
        ASSERT_EQ(g.nodes.size(), 1u);
        EXPECT_EQ(*g.nodes[0].id, "keep");
        EXPECT_EQ(g.edges.size(), 1u);
        EXPECT_EQ(g.layers.size(), 5u);
    }

    qo_test::TempDir dir_;
};

// A literal with the NULs inside it.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// What "%g" leaves of a double.
double G(double d) {
    char text[64];
    snprintf(text, sizeof text, "%g", d);
    return strtod(text, nullptr);
}

TEST_F(JsonFiles, RoundTripKeepsEveryRecordToSixDigits) {
    std::string bytes;
    for (int c = 1; c < 256; c++) bytes += (char)c;
    ONode n = Plain("n1", bytes.c_str(), INT64_MIN);
    n.label = "tab\there \"quoted\" back\\slash";
    n.tags = "a,b";
    n.metadata = "{\"status\":\"ok\"}";
    n.node_type = "Belief";
    n.tier = "Semantic";
    n.salience = 0.123456789;
    n.importance = 1e-300;
    n.confidence = 12345678.9;
    n.decay_rate = 2.31;
    n.activation_count = INT64_MAX;
    n.updated_at = INT64_MAX;
    n.bg = -0.5;
    n.wm = 0.75;
    n.sc = -7;
    n.layer_id = 4294967295u;
    n.has_embedding = true;
    n.embedding = {1, 2, 3};
    Add(n);
    Add(Plain("n2", "", 1700000000000));
    mv_oracle::OEdge e = Link("n1", "n2", 0.333333333, "causes");
    e.inhibitory = 7;
    e.last_fired = -1;
    e.layer_id = 3;
    Add(e);
    mevrid_add_layer(W("extra \"layer\""), 7, 0, 1, 1);
    mevrid_remove_layer(3);
    mv_oracle::OGraph before = Graph();

    ASSERT_EQ(mevrid_save(W(Path("g.json").c_str())), 1);
    EXPECT_FALSE(access(Path("g.json.tmp").c_str(), F_OK) == 0);
    std::string text = qo_test::ReadFile(Path("g.json"));
    EXPECT_EQ(text.compare(0, 10, "{\"nodes\":["), 0);
    EXPECT_EQ(text.substr(text.size() - 2), "]}");

    {
        Locked l;
        ClearGraph();
    }
    mevrid_add_layer(W("gone after the load"), 1, 1, 1, 1);
    ASSERT_EQ(mevrid_load(W(Path("g.json").c_str())), 1);
    mv_oracle::OGraph after = Graph();
    ASSERT_EQ(after.nodes.size(), 2u);
    const ONode &a = after.nodes[0], &b = before.nodes[0];
    for (auto field : {&ONode::id, &ONode::content, &ONode::node_type, &ONode::label, &ONode::tier, &ONode::tags,
                       &ONode::metadata})
        EXPECT_EQ(a.*field, b.*field);
    EXPECT_EQ(a.salience, 0.123457);
    for (auto field : {&ONode::salience, &ONode::importance, &ONode::confidence, &ONode::decay_rate, &ONode::bg,
                       &ONode::wm})
        EXPECT_EQ(a.*field, G(b.*field));
    EXPECT_EQ(a.activation_count, INT64_MAX);
    EXPECT_EQ(a.last_activated, INT64_MIN);
    EXPECT_EQ(a.updated_at, INT64_MAX);
    EXPECT_EQ(a.sc, -7);
    EXPECT_EQ(a.layer_id, 4294967295u);
    EXPECT_FALSE(a.has_embedding);
    EXPECT_EQ(*after.nodes[1].content, "");
    ASSERT_EQ(after.edges.size(), 1u);
    EXPECT_EQ(*after.edges[0].relation, "causes");
    EXPECT_EQ(after.edges[0].weight, G(0.333333333));
    EXPECT_EQ(after.edges[0].inhibitory, 1u);
    EXPECT_EQ(after.edges[0].last_fired, -1);
    EXPECT_EQ(after.edges[0].layer_id, 3u);
    // The live layers, in slot order; the removed one was not saved.
    std::vector<std::string> names;
    for (const auto &l : after.layers) names.push_back(l.name ? *l.name : "(removed)");
    EXPECT_EQ(names, (std::vector<std::string>{"safety", "core-identity", "domain-knowledge", "suit",
                                               "extra \"layer\""}));
    EXPECT_EQ(after.layers[4].id, 5u);
    EXPECT_EQ(after.layers[4].priority, 7u);
    EXPECT_EQ(after.layers[4].suppressible, 0u);
    EXPECT_EQ(after.layers[4].transparent, 1u);
    // Saved again, the document is the same bytes.
    ASSERT_EQ(mevrid_save(W(Path("again.json").c_str())), 1);
    EXPECT_EQ(qo_test::ReadFile(Path("again.json")), text);
}

TEST_F(JsonFiles, TheDocumentReadBack) {
    Add(Plain("a", "say \"hi\"\n\x01", 1));
    Add(Link("a", "b", 0.5));
    ASSERT_EQ(mevrid_save(W(Path("g.json").c_str())), 1);
    json j = json::parse(qo_test::ReadFile(Path("g.json")));
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nodes", "edges", "layers"}));
    EXPECT_EQ(j["nodes"][0]["content"], "say \"hi\"\n\x01");
    EXPECT_EQ(j["nodes"][0].size(), 19u);
    EXPECT_EQ(j["edges"][0].size(), 12u);
    EXPECT_EQ(j["layers"].size(), 5u);
    EXPECT_EQ(j["layers"][4].dump(),
              "{\"layer_id\":4,\"name\":\"suit\",\"activation_priority\":40,\"suppressible\":1,\"transparent\":0,"
              "\"injectable\":1}");
}

TEST_F(JsonFiles, AFreshStore) {
    mevrid_remove_layer(4);
    ASSERT_EQ(mevrid_save(W(Path("g.json").c_str())), 1);
    json j = json::parse(qo_test::ReadFile(Path("g.json")));
    EXPECT_TRUE(j["nodes"].empty());
    EXPECT_TRUE(j["edges"].empty());
    EXPECT_EQ(j["layers"].size(), 4u);
}

TEST_F(JsonFiles, SaveFailsWholeOrNotAtAll) {
    EXPECT_EQ(mevrid_save(0), 0);
    EXPECT_EQ(mevrid_save(W("")), 0);
    EXPECT_EQ(mevrid_save(W(Path("no/such/dir/g.json").c_str())), 0);
    std::string old = Write("g.json", "the old file");
    mkdir((old + ".tmp").c_str(), 0700);  // the temporary file cannot be made
    Add(Plain("a", "a", 1));
    EXPECT_EQ(mevrid_save(W(old.c_str())), 0);
    EXPECT_EQ(qo_test::ReadFile(old), "the old file");
}

TEST_F(JsonFiles, LayersOfTheDocument) {
    struct Row {
        const char *layers;  // the "layers" member, or null for none
        std::vector<std::string> names;
    } rows[] = {
        {nullptr, {"safety", "core-identity", "domain-knowledge", "imprint", "suit"}},
        {"5", {"safety", "core-identity", "domain-knowledge", "imprint", "suit"}},
        {"{\"x\":1}", {"safety", "core-identity", "domain-knowledge", "imprint", "suit"}},
        {"[]", {}},
        {"[{\"layer_id\":3,\"name\":\"only\"},1,{}]", {"only", ""}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.layers ? r.layers : "(none)");
        std::string doc = "{\"nodes\":[],\"edges\":[]";
        if (r.layers) doc += std::string(",\"layers\":") + r.layers;
        ASSERT_EQ(mevrid_load(W(Write("l.json", doc + "}").c_str())), 1);
        std::vector<std::string> names;
        for (const auto &l : Graph().layers) names.push_back(*l.name);
        EXPECT_EQ(names, r.names);
        Locked l;
        mevrid_graph *g = mevrid_get();
        // Back to the five defaults for the next row.
        for (int64_t i = 0; i < g->layer_count; i++) free(g->layers[i].name);
        g->layer_count = 0;
        for (const char *name : {"safety", "core-identity", "domain-knowledge", "imprint", "suit"}) {
            mevrid_layer_rec *x = _mevrid_new_layer(g);
            x->layer_id = (uint32_t)g->layer_count - 1;
            x->name = _qo_plain_strdup(name);
        }
    }
}

TEST_F(JsonFiles, LayerFlagsAndIds) {
    std::string doc = "{\"nodes\":[],\"edges\":[],\"layers\":[{\"layer_id\":4294967297,\"name\":\"a\","
                      "\"activation_priority\":-1,\"suppressible\":true,\"transparent\":2,\"injectable\":\"1\"}]}";
    ASSERT_EQ(mevrid_load(W(Write("l.json", doc).c_str())), 1);
    auto layers = Graph().layers;
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].id, 1u);
    EXPECT_EQ(layers[0].priority, 4294967295u);
    EXPECT_EQ(layers[0].suppressible, 0u) << "true reads as the integer 0";
    EXPECT_EQ(layers[0].transparent, 1u);
    EXPECT_EQ(layers[0].injectable, 0u);
}

TEST_F(JsonFiles, FieldsFromObjects) {
    std::string doc =
        "{\"nodes\":["
        "{\"id\":\"a\"},"
        "{\"id\":\"b\",\"layer_id\":0,\"salience\":\"0.5\",\"activation_count\":2.9,\"importance\":1e3,"
        "\"created_at\":1e3,\"suppression_count\":4294967297,\"confidence\":1e999,\"updated_at\":"
        "99999999999999999999,\"last_activated\":-3.7,\"node_type\":\"\",\"tier\":5,\"content\":\"x\\u0041\\\"\"},"
        "{\"id\":\"c\",\"layer_id\":\"2\",\"inner\":{\"id\":\"not me\"},\"metadata\":\"\",\"id\":\"second\"},"
        "{\"id\":\"a\"}"
        "],\"edges\":[{\"from_id\":\"\",\"to_id\":\"\"},{\"relation\":\"r\",\"weight\":true,\"inhibitory\":-1}]}";
    ASSERT_EQ(mevrid_load(W(Write("f.json", doc).c_str())), 1);
    mv_oracle::OGraph g = Graph();
    ASSERT_EQ(g.nodes.size(), 4u) << "every object is a node, repeated ids too";
    const ONode &a = g.nodes[0], &b = g.nodes[1], &c = g.nodes[2];
    EXPECT_EQ(a.layer_id, 1u);
    EXPECT_EQ(*a.node_type, "");
    EXPECT_EQ(*a.tier, "");
    EXPECT_EQ(*a.metadata, "{}");
    EXPECT_EQ(*a.content, "");
    EXPECT_FALSE(a.has_embedding);
    EXPECT_EQ(b.layer_id, 0u);
    EXPECT_EQ(b.salience, 0.0);
    EXPECT_EQ(b.activation_count, 2);
    EXPECT_EQ(b.importance, 1000.0);
    EXPECT_EQ(b.created_at, 1);
    EXPECT_EQ(b.sc, 1);
    EXPECT_TRUE(std::isinf(b.confidence));
    EXPECT_EQ(b.updated_at, INT64_MAX);
    EXPECT_EQ(b.last_activated, -3);
    EXPECT_EQ(*b.tier, "");
    EXPECT_EQ(*b.content, "xA\"");
    EXPECT_EQ(*c.id, "c") << "the first member of a name wins";
    EXPECT_EQ(c.layer_id, 0u);
    EXPECT_EQ(*c.metadata, "{}");
    ASSERT_EQ(g.edges.size(), 2u) << "empty ends are kept by the snapshot loader";
    EXPECT_EQ(*g.edges[0].relation, "");
    EXPECT_EQ(g.edges[0].layer_id, 1u);
    EXPECT_EQ(g.edges[1].weight, 0.0);
    EXPECT_EQ(g.edges[1].inhibitory, 4294967295u);
}

TEST_F(JsonFiles, OnlyObjectsAreRecords) {
    std::string doc = "{\"nodes\":[1,\"x{\\\"id\\\":\\\"evil\\\"}\",[{\"id\":\"nested\"}],null,{\"id\":\"a\"}],"
                      "\"edges\":[],\"other\":{\"nodes\":[{\"id\":\"inner\"}]}}";
    ASSERT_EQ(mevrid_load(W(Write("o.json", doc).c_str())), 1);
    mv_oracle::OGraph g = Graph();
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(*g.nodes[0].id, "a");
}

TEST_F(JsonFiles, WhatIsNoSnapshotLeavesTheGraph) {
    Keepsake();
    std::string fifo = Path("fifo.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(Path("dir.json").c_str(), 0700);
    struct Row {
        const char *name;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"array", "[{\"nodes\":[],\"edges\":[]}]"},
        {"nodes not an array", "{\"nodes\":{},\"edges\":[]}"},
        {"truncated", "{\"nodes\":[{\"id\":\"a\"}],\"edges\":["},
        {"cut in a record", "{\"nodes\":[{\"id\":\"a\",\"content\":\"hel"},
        {"trailing text", "{\"nodes\":[],\"edges\":[]} and more"},
        {"trailing comma", "{\"nodes\":[{\"id\":\"a\"},],\"edges\":[]}"},
        {"bad member", "{\"nodes\":[],\"edges\":[],\"x\":tru}"},
        {"a NUL", Bytes("{\"nodes\":[],\"edges\":[]}\0")},
        {"a NUL in a string", Bytes("{\"nodes\":[{\"id\":\"a\0b\"}],\"edges\":[]}")},
        {"too deep", "{\"nodes\":[" + std::string(600, '[') + std::string(600, ']') + "],\"edges\":[]}"},
        {"not json", "nodes: a, b"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(mevrid_load(W(Write("bad.json", r.text).c_str())), 0);
        ExpectKeepsake();
    }
    EXPECT_EQ(mevrid_load(W(fifo.c_str())), 0) << "a FIFO is not waited on";
    EXPECT_EQ(mevrid_load(W(Path("dir.json").c_str())), 0);
    EXPECT_EQ(mevrid_load(W(Path("missing.json").c_str())), 0);
    EXPECT_EQ(mevrid_load(0), 0);
    EXPECT_EQ(mevrid_load(W("")), 0);
    ExpectKeepsake();
    // A snapshot may leave out members: each absent one holds no records,
    // so these all empty the graph.
    for (const char *text : {" {\"edges\" : [ ] , \"nodes\":[]}\n", "{}", " { } ", "{\"nodes\":[]}", "{\"edges\":[]}"}) {
        SCOPED_TRACE(text);
        Keepsake();
        EXPECT_EQ(mevrid_load(W(Write("min.json", text).c_str())), 1);
        EXPECT_TRUE(Graph().nodes.empty());
        EXPECT_TRUE(Graph().edges.empty());
    }
}

// ---- the record-file directory -------------------------------------------

TEST_F(JsonFiles, RecordDirectory) {
    Keepsake();
    qo_test::TempDir d;
    d.write("node_a.json", "{\"id\":\"a\",\"content\":\"A\",\"salience\":1e999,\"activation_count\":"
                           "-99999999999999999999}");
    d.write("node_.json", " \n{\"id\":\"b\",\"tier\":\"\"}");
    d.write("node_c.json.tmp", "{\"id\":\"tmp\"}");
    d.write("node_c.txt", "{\"id\":\"txt\"}");
    d.write("nodes_x.json", "{\"id\":\"nodes\"}");
    d.write("node_arr.json", "[{\"id\":\"array\"}]");
    d.write("node_trunc.json", "{\"id\":\"trunc\",\"content\":\"hel");
    d.write("node_noid.json", "{\"content\":\"no id\"}");
    d.write("node_empty.json", "");
    d.write("node_nul.json", Bytes("{\"id\":\"nul\"}\0"));
    d.write("node_dup1.json", "{\"id\":\"dup\",\"content\":\"one\"}");
    d.write("node_dup2.json", "{\"id\":\"dup\",\"content\":\"two\"}");
    ASSERT_EQ(mkfifo((d.path() + "/node_fifo.json").c_str(), 0600), 0);
    mkdir((d.path() + "/node_dir.json").c_str(), 0700);
    d.write("node_dir.json/node_inner.json", "{\"id\":\"inner\"}");
    d.write("edge_1.json", "{\"id\":\"e1\",\"from_id\":\"a\",\"to_id\":\"b\"}");
    d.write("edge_2.json", "{\"id\":\"e2\",\"from_id\":\"\",\"to_id\":\"b\"}");
    d.write("edge_3.json", "{\"id\":\"e3\",\"from_id\":\"a\"}");
    d.write("edge_4.json", "{\"from_id\":\"x\",\"to_id\":\"y\",\"relation\":\"\",\"layer_id\":7}");
    ASSERT_EQ(mevrid_load_dir(W(d.path().c_str())), 1);
    mv_oracle::OGraph g = Graph();
    std::map<std::string, const ONode *> by_id;
    for (const ONode &n : g.nodes) by_id[*n.id] = &n;
    EXPECT_EQ(by_id.size(), g.nodes.size()) << "one node per id";
    std::vector<std::string> ids;
    for (const auto &kv : by_id) ids.push_back(kv.first);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "dup"}));
    const ONode &a = *by_id["a"];
    EXPECT_TRUE(std::isinf(a.salience));
    EXPECT_EQ(a.activation_count, INT64_MIN);
    EXPECT_EQ(*a.node_type, "Memory");
    EXPECT_EQ(*a.tier, "Working");
    EXPECT_EQ(*by_id["b"]->tier, "Working");
    EXPECT_TRUE(*by_id["dup"]->content == "one" || *by_id["dup"]->content == "two");
    ASSERT_EQ(g.edges.size(), 2u);
    std::vector<std::string> edge_ids;
    for (const auto &e : g.edges) edge_ids.push_back(*e.id);
    std::sort(edge_ids.begin(), edge_ids.end());
    EXPECT_EQ(edge_ids, (std::vector<std::string>{"", "e1"}));
    for (const auto &e : g.edges)
        if (e.id->empty()) {
            EXPECT_EQ(*e.relation, "associate");
            EXPECT_EQ(e.layer_id, 7u);
        }
    EXPECT_EQ(g.layers.size(), 5u) << "layers stay";
}

TEST_F(JsonFiles, ADirectoryThatCannotOpenChangesNothing) {
    Keepsake();
    EXPECT_EQ(mevrid_load_dir(W(Path("missing").c_str())), 0);
    EXPECT_EQ(mevrid_load_dir(W(Write("file", "x").c_str())), 0);
    EXPECT_EQ(mevrid_load_dir(0), 0);
    EXPECT_EQ(mevrid_load_dir(W("")), 0);
    ExpectKeepsake();
    qo_test::TempDir empty;
    EXPECT_EQ(mevrid_load_dir(W(empty.path().c_str())), 1);
    EXPECT_TRUE(Graph().nodes.empty());
    EXPECT_EQ(Graph().layers.size(), 5u);
}

TEST_F(JsonFiles, FieldReaders) {
    const char *text = "{\"s\":\"a\\\"b\",\"n\":-3.7,\"q\":\"7\",\"obj\":{\"deep\":\"x\"},\"t\":true,\"e\":1e3,"
                       "\"bad\":\"unterminated";
    struct Row {
        const char *key;
        std::string str;
        double num;
        int64_t integer;
    } rows[] = {
        {"s", "a\"b", 0, 0},     {"n", "", -3.7, -3},  {"q", "7", 0, 0},   {"obj", "", 0, 0},
        {"deep", "", 0, 0},      {"t", "", 0, 0},      {"e", "", 1000, 1}, {"missing", "", 0, 0},
        {"bad", "", 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key);
        char *s = mv_get_str_field(text, r.key);
        EXPECT_EQ(s, r.str);
        free(s);
        EXPECT_EQ(mv_get_num_field(text, r.key), r.num);
        EXPECT_EQ(mv_get_int_field(text, r.key), r.integer);
    }
}

}  // namespace
