// Threads may read one map at once, as they always could: lookups never
// change a key index (the first one of a map is published whole, once), and
// a copy-on-write only reads the shared map.
// (The ThreadSanitizer run repeats this suite.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::W;

namespace {

const int kThreads = 8;
const int kPairs = 2000;

struct Shared {
    std::deque<std::string> names;
    qo_value map = 0;
    Shared() {
        map = qo_map_new(0);
        for (int i = 0; i < kPairs; i++) {
            names.push_back("key-" + std::to_string(i));
            map = qo_map_set(map, W(names.back().c_str()), i);
        }
    }
};

// Each thread looks up every key through its own copy of the key text.
void ReadAll(qo_value map, int pairs, std::atomic<int> *bad) {
    for (int i = 0; i < pairs; i++) {
        std::string k = "key-" + std::to_string(i);
        if (qo_map_get(map, W(k.c_str())) != i) (*bad)++;
    }
    if (qo_map_get(map, W("absent")) != 0) (*bad)++;
}

// kThreads threads at once, each looking up every key; the wrong answers.
int ReadFromThreads(qo_value map, int pairs) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(ReadAll, map, pairs, &bad);
    for (auto &th : threads) th.join();
    return bad.load();
}

TEST(MapReadersThreads, ManyReadersOfOneIndexedMap) {
    Shared s;
    ASSERT_NE(_qo_map_index(s.map), nullptr);
    EXPECT_EQ(ReadFromThreads(s.map, kPairs), 0);
    qo_release(s.map);
}

// A map that a program filled itself: the readers race to build its first
// index, one of them publishes it, and the others' are thrown away.
TEST(MapReadersThreads, ReadersRaceToIndexAFilledMap) {
    Shared s;
    qo_map *filled = _qo_as_map(qo_map_new(0));
    free(filled->keys);
    free(filled->values);
    filled->keys = (char **)malloc(kPairs * sizeof(char *));
    filled->values = (uint64_t *)malloc(kPairs * sizeof(uint64_t));
    const qo_map *m = _qo_as_map(s.map);
    memcpy(filled->keys, m->keys, kPairs * sizeof(char *));
    memcpy(filled->values, m->values, kPairs * sizeof(uint64_t));
    filled->count = filled->capacity = kPairs;
    qo_value w = (qo_value)(uintptr_t)filled;
    EXPECT_EQ(_qo_map_index(w), nullptr);
    EXPECT_EQ(ReadFromThreads(w, kPairs), 0);
    EXPECT_NE(_qo_map_index(w), nullptr);
    qo_release(w);
    qo_release(s.map);
}

// Pairs the program appended behind the index's back are read by a scan of
// the tail, which changes nothing either.
TEST(MapReadersThreads, ReadersOfAMapGrownBehindItsBack) {
    Shared s;
    qo_map *m = _qo_as_map(s.map);
    std::deque<std::string> more;
    for (int i = kPairs; i < kPairs + 10 && m->count < m->capacity; i++) {
        more.push_back("key-" + std::to_string(i));
        m->keys[m->count] = (char *)more.back().c_str();
        m->values[m->count++] = (uint64_t)i;
    }
    EXPECT_EQ(ReadFromThreads(s.map, (int)m->count), 0);
    qo_release(s.map);
}

// Every thread holds the map and writes through qo_map_set, which copies:
// the copies start from the shared map's index while the others read it.
TEST(MapReadersThreads, CopiesOfASharedMapWhileOthersRead) {
    Shared s;
    for (int t = 0; t < kThreads; t++) qo_retain(s.map);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::string mine = "thread-" + std::to_string(t);
            qo_value copy = qo_map_set(s.map, W(mine.c_str()), 1000 + t);
            if (copy == s.map || qo_map_get(copy, W(mine.c_str())) != 1000 + t) bad++;
            ReadAll(copy, kPairs, &bad);
            ReadAll(s.map, kPairs, &bad);
            if (qo_map_get(s.map, W(mine.c_str())) != 0) bad++;
            qo_release(copy);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(_qo_as_map(s.map)->count, kPairs);
    // Reference counts are plain: the holds are given back on one thread.
    for (int t = 0; t <= kThreads; t++) qo_release(s.map);
}

}  // namespace
