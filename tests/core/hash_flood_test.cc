// Keys chosen to collide cost the runtime's hash tables no more than
// ordinary keys: JSON objects, maps and the state store, each weighed by
// the work its key index does (the slots that looking up every key visits,
// which is also what placing them cost), never by the clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_internal.h"
#include "hash_flood.h"
#include "test_support.h"

using qo_test::S;
using qo_test::W;

namespace {

const size_t kKeys = 100000;

// Parsed values have no release of their own; keeping them reachable tells
// the leak checker they are not lost.
std::vector<qo_value> &Kept() {
    static std::vector<qo_value> *kept = new std::vector<qo_value>;
    return *kept;
}

// The work of looking up every key of a table of n keys whose hash no one
// can aim: linear probing at most half full visits 1.5 slots a key on
// average; three allows for chance, and a table of colliding keys would
// need about n/2 a key.
void ExpectLinearWork(int64_t probes, size_t n, const char *what) {
    EXPECT_GE(probes, (int64_t)n) << what;
    EXPECT_LE(probes, 3 * (int64_t)n) << what;
}

TEST(HashFlood, TheKeysCollideUnderTheOldFixedHash) {
    std::vector<std::string> keys = qo_test::OldHashCollidingKeys(kKeys);
    ASSERT_EQ(keys.size(), kKeys);
    uint64_t h = qo_test::OldFixedKeyHash(keys[0].data(), keys[0].size());
    for (const std::string &k : keys) {
        ASSERT_EQ(k.size(), 16u);
        ASSERT_EQ(qo_test::OldFixedKeyHash(k.data(), k.size()), h);
        ASSERT_EQ(k.find_first_of(std::string("\"\\\0", 3)), std::string::npos);
    }
}

// The text: 100,000 members whose keys all share one old hash,
// against ordinary keys of the same length in a text of the same size.
TEST(HashFlood, JsonObjectOfCollidingKeysCostsWhatOrdinaryKeysCost) {
    std::vector<std::string> flood = qo_test::OldHashCollidingKeys(kKeys);
    std::vector<std::string> plain = qo_test::OrdinaryKeys(kKeys);
    std::string flood_text = qo_test::ObjectText(flood), plain_text = qo_test::ObjectText(plain);
    ASSERT_EQ(flood_text.size(), plain_text.size());

    int64_t work[2];
    const std::vector<std::string> *sets[2] = {&flood, &plain};
    const std::string *texts[2] = {&flood_text, &plain_text};
    for (int t = 0; t < 2; t++) {
        qo_value v = json_parse(W(texts[t]->c_str()));
        Kept().push_back(v);
        qo_map *m = _qo_as_map(v);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->count, (int64_t)kKeys);
        const std::vector<std::string> &keys = *sets[t];
        for (size_t i = 0; i < kKeys; i++) {
            ASSERT_EQ(std::string(m->keys[i]), keys[i]);
            ASSERT_EQ(m->values[i], i);
            ASSERT_EQ(qo_map_get(v, W(keys[i].c_str())), (qo_value)i);
        }
        const qo_key_index *ix = _qo_map_index(v);
        ASSERT_NE(ix, nullptr) << "the parser hands its index to the map";
        work[t] = _qo_key_index_probe_total(ix);
        ExpectLinearWork(work[t], kKeys, t ? "ordinary keys" : "colliding keys");
    }
    EXPECT_LE(work[0], work[1] + work[1] / 2) << "colliding keys against ordinary keys";
}

// The same keys repeated: every member after the first of its key goes
// through the index and finds it; the map holds each key once.
TEST(HashFlood, RepeatedCollidingKeysKeepFirstPlaceAndLastValue) {
    std::vector<std::string> flood = qo_test::OldHashCollidingKeys(20000);
    std::vector<std::string> twice = flood;
    twice.insert(twice.end(), flood.begin(), flood.end());
    qo_value v = json_parse(W(qo_test::ObjectText(twice).c_str()));
    Kept().push_back(v);
    qo_map *m = _qo_as_map(v);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, (int64_t)flood.size());
    for (size_t i = 0; i < flood.size(); i++) {
        ASSERT_EQ(std::string(m->keys[i]), flood[i]);
        ASSERT_EQ(m->values[i], flood.size() + i);
    }
    ExpectLinearWork(_qo_key_index_probe_total(_qo_map_index(v)), flood.size(), "repeated colliding keys");
}

TEST(HashFlood, MapSetOfCollidingKeys) {
    std::vector<std::string> flood = qo_test::OldHashCollidingKeys(kKeys);
    qo_value m = qo_map_new(0);
    for (size_t i = 0; i < flood.size(); i++) m = qo_map_set(m, W(flood[i].c_str()), (qo_value)i);
    ASSERT_EQ(qo_map_get(m, W(flood.back().c_str())), (qo_value)(kKeys - 1));
    ExpectLinearWork(_qo_key_index_probe_total(_qo_map_index(m)), kKeys, "qo_map_set");
    qo_release(m);
}

TEST(HashFlood, StateStoreOfCollidingKeys) {
    std::vector<std::string> flood = qo_test::OldHashCollidingKeys(kKeys);
    for (const std::string &k : flood) state_set(W(k.c_str()), W("v"));
    ExpectLinearWork(_qo_state_probe_total(), kKeys, "state_set");
    // A deletion re-places what followed it in its run, so the runs stay
    // short. (Each one still shifts the store's tail, so a few hundred.)
    const size_t kDeleted = 500, kStep = kKeys / kDeleted;
    for (size_t i = 0; i < kKeys; i += kStep) state_del(W(flood[i].c_str()));
    ExpectLinearWork(_qo_state_probe_total(), kKeys - kDeleted, "state_del");
    qo_request_start();
    EXPECT_STREQ(S(state_get(W(flood[1].c_str()))), "v");
    EXPECT_STREQ(S(state_get(W(flood[0].c_str()))), "");
    EXPECT_STREQ(S(state_get(W(flood[kKeys - 1].c_str()))), "v");
    qo_request_end();
}

}  // namespace
