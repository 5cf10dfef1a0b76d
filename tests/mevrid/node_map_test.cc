// The node map that programs receive: its 19 keys in record order, the
// defaults of null fields, and mevrid_get_node.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using mv_test::AddNode;
using mv_test::Locked;
using qo_test::Str;
using qo_test::W;

using NodeMap = qo_test::InArena;

// Reads the key array of the map directly, in stored order. Comparing the result with kKeys
// therefore checks order, count and extra keys, which lookups by name would not show.
std::vector<std::string> Keys(qo_value map) {
    const qo_map *m = (const qo_map *)(uintptr_t)map;
    std::vector<std::string> out;
    for (int64_t i = 0; i < m->count; i++) out.push_back(m->keys[i]);
    return out;
}

const std::vector<std::string> kKeys = {
    "id", "content", "node_type", "label", "tier", "tags", "metadata", "salience", "importance", "confidence",
    "temporal_decay_rate", "activation_count", "last_activated", "created_at", "updated_at",
    "background_activation", "working_memory_weight", "suppression_count", "layer_id"};

TEST_F(NodeMap, NineteenKeysInRecordOrderWithEveryField) {
    {
        Locked l;
        // The record sits in the graph's own array, and its strings are separate heap copies that
        // are freed one by one, so a literal must not be stored in them.
        mevrid_node_rec *n = _mevrid_new_node(mevrid_get());
        n->id = _qo_plain_strdup("n1");
        n->content = _qo_plain_strdup("remembered");
        n->node_type = _qo_plain_strdup("Belief");
        n->label = _qo_plain_strdup("title");
        n->tier = _qo_plain_strdup("Semantic");
        n->tags = _qo_plain_strdup("a,b");
        n->metadata = _qo_plain_strdup("{\"k\":1}");
        n->salience = 0.25;
        n->importance = 0.125;
        n->confidence = 0.75;
        n->temporal_decay_rate = 0.347;
        n->activation_count = 7;
        n->last_activated = 1700000000123;
        // A negative time and the largest 64-bit value have to come through unchanged, without
        // clamping.
        n->created_at = -5;
        n->updated_at = INT64_MAX;
        n->background_activation = 1e-300;
        n->working_memory_weight = 0.5;
        // All bits are set in both this field and layer_id, but the count is signed and stays -1,
        // while the layer id is widened as unsigned and reads 4294967295.
        n->suppression_count = -1;
        n->layer_id = UINT32_MAX;
        // The node has an embedding, yet kKeys has no entry for it: the vector must not appear in
        // the map.
        n->embedding = (float *)calloc(3, sizeof(float));
        n->embedding_dim = 3;
    }
    qo_value m = mevrid_get_node(W("n1"));
    EXPECT_EQ(Keys(m), kKeys);
    EXPECT_EQ(Str(qo_map_get(m, W("id"))), "n1");
    EXPECT_EQ(Str(qo_map_get(m, W("content"))), "remembered");
    EXPECT_EQ(Str(qo_map_get(m, W("node_type"))), "Belief");
    EXPECT_EQ(Str(qo_map_get(m, W("label"))), "title");
    EXPECT_EQ(Str(qo_map_get(m, W("tier"))), "Semantic");
    EXPECT_EQ(Str(qo_map_get(m, W("tags"))), "a,b");
    EXPECT_EQ(Str(qo_map_get(m, W("metadata"))), "{\"k\":1}");
    // A double travels in a qo_value as its bit pattern, so these comparisons are exact. A detour
    // through float would change 0.347 and turn 1e-300 into 0.
    EXPECT_EQ(qo_map_get(m, W("salience")), _qo_double_bits(0.25));
    EXPECT_EQ(qo_map_get(m, W("importance")), _qo_double_bits(0.125));
    EXPECT_EQ(qo_map_get(m, W("confidence")), _qo_double_bits(0.75));
    EXPECT_EQ(qo_map_get(m, W("temporal_decay_rate")), _qo_double_bits(0.347));
    EXPECT_EQ(qo_map_get(m, W("activation_count")), 7);
    EXPECT_EQ(qo_map_get(m, W("last_activated")), 1700000000123);
    EXPECT_EQ(qo_map_get(m, W("created_at")), -5);
    EXPECT_EQ(qo_map_get(m, W("updated_at")), INT64_MAX);
    EXPECT_EQ(qo_map_get(m, W("background_activation")), _qo_double_bits(1e-300));
    EXPECT_EQ(qo_map_get(m, W("working_memory_weight")), _qo_double_bits(0.5));
    EXPECT_EQ(qo_map_get(m, W("suppression_count")), -1);
    EXPECT_EQ(qo_map_get(m, W("layer_id")), 4294967295LL);
}

TEST_F(NodeMap, NullStringsTakeTheirDefaultsAndEmptyStaysEmpty) {
    {
        Locked l;
        mevrid_node_rec *n = _mevrid_new_node(mevrid_get());  // a zeroed record: null strings
        n->id = _qo_plain_strdup("bare");
        // Adding a record can move the array, so n must not be used after this call; its id is set
        // before it.
        mevrid_node_rec *e = _mevrid_new_node(mevrid_get());
        e->id = _qo_plain_strdup("empty");
        e->tier = _qo_plain_strdup("");
        e->metadata = _qo_plain_strdup("");
    }
    qo_value bare = mevrid_get_node(W("bare"));
    EXPECT_EQ(Keys(bare), kKeys);
    for (const char *k : {"content", "node_type", "label", "tags"}) {
        SCOPED_TRACE(k);
        // EXPECT_STREQ tells a null pointer from an empty string, so the field has to hold a real
        // string.
        EXPECT_STREQ(qo_test::S(qo_map_get(bare, W(k))), "");
    }
    // Tier and metadata are the two fields whose default is not empty. The default replaces null
    // alone: the second node's empty strings stay empty below.
    EXPECT_EQ(Str(qo_map_get(bare, W("tier"))), "Working");
    EXPECT_EQ(Str(qo_map_get(bare, W("metadata"))), "{}");
    EXPECT_EQ(qo_map_get(bare, W("layer_id")), 0);
    qo_value empty = mevrid_get_node(W("empty"));
    EXPECT_STREQ(qo_test::S(qo_map_get(empty, W("tier"))), "");
    EXPECT_STREQ(qo_test::S(qo_map_get(empty, W("metadata"))), "");
}

TEST_F(NodeMap, GetNodeOfNoNodeIsAnEmptyMap) {
    AddNode({"a", "x"});
    // An unknown, an empty and a null id all give a real map without entries, not 0, so a caller
    // can look up keys in the result without a check.
    for (const char *id : {"b", "", (const char *)nullptr}) {
        qo_value m = mevrid_get_node(W(id));
        ASSERT_NE(m, 0);
        EXPECT_EQ(((const qo_map *)(uintptr_t)m)->count, 0);
    }
}

TEST_F(NodeMap, MapsAreCopiesThatOutliveChangesToTheGraph) {
    AddNode({"a", "before"});
    qo_value m = mevrid_get_node(W("a"));
    {
        Locked l;
        mevrid_node_rec *n = mevrid_find_node("a");
        // Frees the very string the map was built from. A map that had borrowed the pointer would
        // now read freed memory.
        free(n->content);
        n->content = _qo_plain_strdup("after");
    }
    for (int i = 0; i < 100; i++) AddNode({"filler"});  // moves the array
    EXPECT_EQ(Str(qo_map_get(m, W("content"))), "before");
    EXPECT_EQ(Str(qo_map_get(mevrid_get_node(W("a")), W("content"))), "after");
}

TEST_F(NodeMap, TransparentLayersAreNotFilteredHere) {
    // Layer 0 is safety, which is transparent. The text search leaves out nodes of such a layer,
    // but a lookup by id still returns them.
    AddNode({"s", "in safety", 0.5, 0});
    EXPECT_EQ(Str(qo_map_get(mevrid_get_node(W("s")), W("content"))), "in safety");
}

}  // namespace
