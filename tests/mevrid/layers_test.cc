// Layers: adding, finding, removing and listing, and the ids they get.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using mv_test::Locked;
using qo_test::Items;
using qo_test::Str;
using qo_test::W;

using Layers = qo_test::InArena;

std::vector<std::string> LayerNames() {
    std::vector<std::string> out;
    for (qo_value m : Items(mevrid_list_layers())) out.push_back(Str(qo_map_get(m, W("name"))));
    return out;
}

// One step of a layer history: add a name (flags injectable) or remove an
// id, and the result it must give.
struct Step {
    const char *add;  // null: remove `id`
    qo_value id;
    qo_value want;
};

void RunSteps(const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + (s.add ? std::string(" add ") + s.add : " remove " + std::to_string(s.id)));
        qo_value got = s.add ? mevrid_add_layer(W(s.add), 50, 1, 0, 1) : mevrid_remove_layer(s.id);
        EXPECT_EQ(got, s.want);
    }
}

TEST_F(Layers, IdsFollowTheLargestEverGiven) {
    RunSteps({
        {"suit", 0, 4},      // found, nothing added
        {"memo", 0, 5},      // new
        {"notes", 0, 6},     // next new
        {"memo", 0, 5},      // found again
        {nullptr, 6, 1},     // injectable: removed
        {nullptr, 6, 0},     // already removed
        {"notes", 0, 7},     // the removed slot keeps id 6
        {"", 0, 0},          // no name
        {nullptr, 0, 0},     // safety, core-identity, domain-knowledge are not injectable
        {nullptr, 1, 0},
        {nullptr, 2, 0},
        {nullptr, -1, 0},    // negative ids never match
        {nullptr, 99, 0},    // no such layer
        {nullptr, 4294967299, 0},  // compared as 64 bits, not cut to 32
        {nullptr, 3, 1},
        {"imprint", 0, 8},
    });
    Locked l;
    EXPECT_EQ(mevrid_get()->layer_count, 9);
}

TEST_F(Layers, RemovedDefaultLayerIsNotListedAndItsNameGetsANewId) {
    EXPECT_EQ(mevrid_remove_layer(4), 1);
    EXPECT_EQ(mevrid_remove_layer(4), 0);
    EXPECT_EQ(LayerNames(), (std::vector<std::string>{"safety", "core-identity", "domain-knowledge", "imprint"}));
    EXPECT_EQ(mevrid_add_layer(W("suit"), 40, 1, 0, 1), 5);
    Locked l;
    const mevrid_graph *g = mevrid_get();
    ASSERT_EQ(g->layer_count, 6);
    EXPECT_EQ(g->layers[4].name, nullptr);
    EXPECT_EQ(g->layers[4].layer_id, 4u);
    EXPECT_EQ(g->layers[4].activation_priority, 40u);
    EXPECT_EQ(g->layers[4].injectable, 1u);
}

TEST_F(Layers, NullNameAddsNothing) {
    EXPECT_EQ(mevrid_add_layer(0, 5, 1, 1, 1), 0);
    Locked l;
    EXPECT_EQ(mevrid_get()->layer_count, 5);
}

TEST_F(Layers, ArgumentsTakeTheirLow32Bits) {
    qo_value id = mevrid_add_layer(W("wide"), (qo_value)0x100000005LL, (qo_value)0x100000000LL, 2, -1);
    ASSERT_EQ(id, 5);
    Locked l;
    const mevrid_layer_rec &r = mevrid_get()->layers[5];
    EXPECT_STREQ(r.name, "wide");
    EXPECT_EQ(r.activation_priority, 5u);
    EXPECT_EQ(r.suppressible, 0u);
    EXPECT_EQ(r.transparent, 1u);
    EXPECT_EQ(r.injectable, 1u);
}

TEST_F(Layers, ListOrderByPriorityThenSlot) {
    mevrid_add_layer(W("early"), 5, 1, 0, 0);
    mevrid_add_layer(W("last"), -1, 1, 0, 0);  // 4294967295
    mevrid_add_layer(W("twin-a"), 20, 1, 0, 0);
    mevrid_add_layer(W("twin-b"), 20, 1, 0, 0);
    EXPECT_EQ(LayerNames(), (std::vector<std::string>{"safety", "early", "core-identity", "domain-knowledge",
                                                      "twin-a", "twin-b", "imprint", "suit", "last"}));
    qo_value last = qo_list_get(mevrid_list_layers(), 8);
    EXPECT_EQ(qo_map_get(last, W("activation_priority")), 4294967295LL);
}

TEST_F(Layers, ListMapsHoldSixKeysInOrder) {
    qo_value list = mevrid_list_layers();
    ASSERT_EQ(qo_list_len(list), 5);
    qo_value safety = qo_list_get(list, 0);
    qo_map *m = (qo_map *)(uintptr_t)safety;
    std::vector<std::string> keys;
    for (int64_t i = 0; i < m->count; i++) keys.push_back(m->keys[i]);
    EXPECT_EQ(keys, (std::vector<std::string>{"layer_id", "name", "activation_priority", "suppressible",
                                              "transparent", "injectable"}));
    EXPECT_EQ(qo_map_get(safety, W("layer_id")), 0);
    EXPECT_EQ(Str(qo_map_get(safety, W("name"))), "safety");
    EXPECT_EQ(qo_map_get(safety, W("activation_priority")), 0);
    EXPECT_EQ(qo_map_get(safety, W("suppressible")), 0);
    EXPECT_EQ(qo_map_get(safety, W("transparent")), 1);
    EXPECT_EQ(qo_map_get(safety, W("injectable")), 0);
    qo_value suit = qo_list_get(list, 4);
    EXPECT_EQ(qo_map_get(suit, W("layer_id")), 4);
    EXPECT_EQ(qo_map_get(suit, W("activation_priority")), 40);
    EXPECT_EQ(qo_map_get(suit, W("injectable")), 1);
    // The name is a copy: the store's own string is not handed out.
    Locked l;
    EXPECT_NE((const char *)(uintptr_t)qo_map_get(safety, W("name")), mevrid_get()->layers[0].name);
}

TEST_F(Layers, ManyLayersGrowTheArray) {
    for (int i = 0; i < 40; i++) {
        std::string name = "layer-" + std::to_string(i);
        ASSERT_EQ(mevrid_add_layer(W(name.c_str()), i, 1, 0, 1), 5 + i);
    }
    Locked l;
    EXPECT_EQ(mevrid_get()->layer_count, 45);
    EXPECT_EQ(mevrid_get()->layer_cap, 64);
    EXPECT_STREQ(mevrid_get()->layers[44].name, "layer-39");
}

// Ids are never given out twice: a new id past 4294967295 would wrap to 0,
// the id of "safety", so nothing is added instead.
TEST_F(Layers, NoNewIdPastTheLargest) {
    {
        Locked l;
        mevrid_get()->layers[4].layer_id = UINT32_MAX;  // as a loaded file may set it
    }
    EXPECT_EQ(mevrid_add_layer(W("wraps"), 1, 1, 0, 1), 0);
    EXPECT_EQ(mevrid_add_layer(W("suit"), 1, 1, 0, 1), (qo_value)UINT32_MAX);
    Locked l;
    EXPECT_EQ(mevrid_get()->layer_count, 5);
}

TEST_F(Layers, LargestIdMinusOneStillAdds) {
    {
        Locked l;
        mevrid_get()->layers[4].layer_id = UINT32_MAX - 1;
    }
    EXPECT_EQ(mevrid_add_layer(W("top"), 1, 1, 0, 1), (qo_value)UINT32_MAX);
    EXPECT_EQ(mevrid_add_layer(W("beyond"), 1, 1, 0, 1), 0);
}

}  // namespace
