// The node object and the edge object, read back with nlohmann-json.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using json = nlohmann::ordered_json;

// What a writer appends to a fresh buffer.
template <typename Rec>
std::string Written(void (*emit)(jb_buf *, const Rec *), const Rec &r) {
    jb_buf b;
    jb_init(&b);
    emit(&b, &r);
    // Takes the length from the buffer, so the text needs no terminator, and copies it before the
    // buffer's memory is freed.
    std::string s(b.data, (size_t)b.len);
    free(b.data);
    return s;
}

std::string NodeText(const mevrid_node_rec &n) { return Written(mevrid_emit_node_json, n); }
std::string EdgeText(const mevrid_edge_rec &e) { return Written(mevrid_emit_edge_json, e); }

// Shows the order in which the members were written, because ordered_json keeps it; the default
// json type would sort the keys.
std::vector<std::string> Keys(const json &j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(NodeObject, NineteenMembersInRecordOrder) {
    float emb[2] = {1, 2};
    mevrid_node_rec n{};
    n.id = (char *)"n-1";
    // Mixes what must be escaped with UTF-8 that must survive. The parser rejects raw control
    // bytes, so a successful parse shows they were escaped. The space after \x01 also ends the hex
    // escape, which would otherwise take in the letters c, a and f.
    n.content = (char *)"say \"hi\"\\\n\t\x01 caf\xc3\xa9";
    n.node_type = (char *)"Memory";
    n.label = (char *)"say";
    n.tier = (char *)"Episodic";
    n.tags = (char *)"a,b";
    n.metadata = (char *)"{\"status\":\"ok\"}";
    n.salience = 0.123456789;
    n.importance = 0.5;
    n.confidence = 1.0;
    n.temporal_decay_rate = 2.31;
    n.activation_count = 3;
    n.last_activated = 1700000000001;
    n.created_at = -1;
    // The extremes show that each field keeps its sign and width: the smallest 64-bit time must
    // come back whole, and the largest layer id as 4294967295, not -1.
    n.updated_at = INT64_MIN;
    n.background_activation = 1e-7;
    n.working_memory_weight = 1e21;
    n.suppression_count = -1;
    n.layer_id = UINT32_MAX;
    // The record has an embedding, yet the key list below has no member for it: the node object
    // leaves it out.
    n.embedding = emb;
    n.embedding_dim = 2;
    // Kept as text as well as parsed, since parsing turns a number into a double and hides how its
    // digits were written.
    std::string text = NodeText(n);
    json j = json::parse(text);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "content", "node_type", "label", "tier", "tags", "metadata",
                                                 "salience", "importance", "confidence", "temporal_decay_rate",
                                                 "activation_count", "last_activated", "created_at", "updated_at",
                                                 "background_activation", "working_memory_weight",
                                                 "suppression_count", "layer_id"}));
    EXPECT_EQ(j["content"], std::string(n.content));
    EXPECT_EQ(j["metadata"], "{\"status\":\"ok\"}");  // the metadata text as a string
    EXPECT_EQ(j["tier"], "Episodic");
    EXPECT_EQ(j["importance"], 0.5);
    EXPECT_EQ(j["activation_count"], 3);
    EXPECT_EQ(j["last_activated"], 1700000000001LL);
    EXPECT_EQ(j["created_at"], -1);
    EXPECT_EQ(j["updated_at"], INT64_MIN);
    EXPECT_EQ(j["suppression_count"], -1);
    EXPECT_EQ(j["layer_id"], 4294967295u);
    // "%g": six significant digits.
    EXPECT_NE(text.find("\"salience\":0.123457,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"background_activation\":1e-07,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"working_memory_weight\":1e+21,"), std::string::npos) << text;
    // The search starts at "salience" because the content before it has spaces of its own.
    EXPECT_EQ(text.find(' ', text.find("\"salience\"")), std::string::npos) << "no spaces between members";
}

TEST(NodeObject, AbsentStringsAndNonFiniteDoubles) {
    // Every pointer is null here. Most strings are then written as empty, but the tier falls back
    // to "Working" and the metadata to "{}".
    mevrid_node_rec n{};
    n.salience = std::nan("");
    n.importance = INFINITY;
    n.confidence = -INFINITY;
    n.temporal_decay_rate = -0.0;
    std::string text = NodeText(n);
    json j = json::parse(text);
    for (const char *k : {"id", "content", "node_type", "label", "tags"}) EXPECT_EQ(j[k], "") << k;
    EXPECT_EQ(j["tier"], "Working");
    EXPECT_EQ(j["metadata"], "{}");
    // JSON has no form for NaN or the infinities, so they are written as null and the object still
    // parses.
    for (const char *k : {"salience", "importance", "confidence"}) EXPECT_TRUE(j[k].is_null()) << k;
    // Checked in the text, because -0.0 and 0.0 compare equal once parsed. The comma shows that
    // the number ends there.
    EXPECT_NE(text.find("\"temporal_decay_rate\":-0,"), std::string::npos) << text;
    EXPECT_EQ(j["layer_id"], 0);
}

TEST(EdgeObject, TwelveMembersInRecordOrder) {
    mevrid_edge_rec e{};
    e.id = (char *)"e-1";
    e.from_id = (char *)"a";
    e.to_id = (char *)"b\"q";
    e.relation = (char *)"causes";
    e.weight = 0.24;
    e.confidence = std::nan("");
    e.created_at = 10;
    e.updated_at = 20;
    e.last_fired = 0;
    // Any non-zero value is written as 1, so 7 comes back as 1 below.
    e.inhibitory = 7;
    e.layer_id = 1;
    json j = json::parse(EdgeText(e));
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "from_id", "to_id", "relation", "metadata", "weight",
                                                 "confidence", "created_at", "updated_at", "last_fired", "inhibitory",
                                                 "layer_id"}));
    EXPECT_EQ(j["to_id"], "b\"q");
    EXPECT_EQ(j["metadata"], "{}");
    EXPECT_EQ(j["weight"], 0.24);
    EXPECT_TRUE(j["confidence"].is_null());
    EXPECT_EQ(j["created_at"], 10);
    EXPECT_EQ(j["updated_at"], 20);
    EXPECT_EQ(j["last_fired"], 0);
    EXPECT_EQ(j["inhibitory"], 1);
    EXPECT_EQ(j["layer_id"], 1);
    // Reuses the record for the other side: a zero flag stays 0, and null strings become empty
    // ones.
    e.inhibitory = 0;
    e.id = e.from_id = e.to_id = e.relation = nullptr;
    json z = json::parse(EdgeText(e));
    EXPECT_EQ(z["inhibitory"], 0);
    EXPECT_EQ(z["id"], "");
    EXPECT_EQ(z["relation"], "");
}

TEST(NodeObject, WritesAfterWhatTheBufferHolds) {
    mevrid_node_rec n{};
    n.id = (char *)"x";
    jb_buf b;
    jb_init(&b);
    // The writer must append and add no separator of its own. If it cleared the buffer, the
    // opening bracket and the first object would be lost and the parse would fail.
    jb_putc(&b, '[');
    mevrid_emit_node_json(&b, &n);
    jb_putc(&b, ',');
    mevrid_emit_node_json(&b, &n);
    jb_putc(&b, ']');
    json j = json::parse(std::string(b.data, (size_t)b.len));
    free(b.data);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1]["id"], "x");
}

}  // namespace
