// The slab under threads: each thread keeps free slots of its own, yet the
// live count stays exact, a slot is never handed out twice, freed slots read
// as no object, and a thread's slots go back to the slab when it ends.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/core_internal.h"

namespace {

constexpr size_t kSlot = 48;

// A slab of the test's own, so the counts see nothing else. Like every
// slab it lives as long as the process (kept reachable for the leak
// checker).
qo_slab *NewSlab() {
    static std::vector<qo_slab *> *slabs = new std::vector<qo_slab *>;
    slabs->push_back(new qo_slab QO_SLAB_INIT(kSlot, 64ull << 20));
    return slabs->back();
}

void *Alloc(qo_slab *s, uint32_t tag) {
    void *p = _qo_slab_alloc(s);
    static const unsigned char zeros[kSlot] = {};
    EXPECT_EQ(memcmp(p, zeros, kSlot), 0) << "slot not zeroed";
    __atomic_store_n((uint32_t *)p, tag, __ATOMIC_RELEASE);
    return p;
}

TEST(SlabThreads, HandleTestAndReuse) {
    qo_slab *s = NewSlab();
    void *a = Alloc(s, 0xE15710A1);
    EXPECT_EQ(_qo_slab_tag(s, (qo_value)(uintptr_t)a), 0xE15710A1u);
    EXPECT_EQ(_qo_slab_slot(s, (qo_value)(uintptr_t)a + 8), nullptr);
    EXPECT_EQ(_qo_slab_slot(s, 12345), nullptr);
    EXPECT_EQ(_qo_slab_live(s), 1);
    _qo_slab_free(s, a);
    // A stale handle reads as no object, and the slot comes back zeroed.
    EXPECT_EQ(_qo_slab_tag(s, (qo_value)(uintptr_t)a), 0u);
    EXPECT_EQ(_qo_slab_live(s), 0);
    std::vector<void *> many;
    for (int i = 0; i < 1000; i++) many.push_back(Alloc(s, 7));
    EXPECT_EQ(std::set<void *>(many.begin(), many.end()).size(), many.size());
    EXPECT_EQ(_qo_slab_live(s), 1000);
    for (void *p : many) _qo_slab_free(s, p);
    EXPECT_EQ(_qo_slab_live(s), 0);
}

// Slots allocated on some threads and freed on others, counted while the
// threads still run and after they end.
TEST(SlabThreads, LiveCountIsExactAcrossThreads) {
    qo_slab *s = NewSlab();
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::vector<void *>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) made[t].push_back(Alloc(s, 1));
            for (int i = 0; i < kEach / 2; i++) {
                _qo_slab_free(s, made[t].back());
                made[t].pop_back();
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(_qo_slab_live(s), kThreads * kEach / 2);
    // The rest freed here, on a thread that allocated none of them.
    std::set<void *> all;
    for (auto &v : made)
        for (void *p : v) all.insert(p);
    EXPECT_EQ(all.size(), (size_t)kThreads * kEach / 2);
    for (void *p : all) _qo_slab_free(s, p);
    EXPECT_EQ(_qo_slab_live(s), 0);
}

// Threads that come and go (one per connection, say) leave their free slots
// to the slab: the never-used part of the range does not grow with them.
TEST(SlabThreads, EndedThreadsGiveTheirSlotsBack) {
    qo_slab *s = NewSlab();
    for (int round = 0; round < 200; round++) {
        std::thread([s] {
            std::vector<void *> v;
            for (int i = 0; i < 100; i++) v.push_back(Alloc(s, 2));
            for (void *p : v) _qo_slab_free(s, p);
        }).join();
    }
    EXPECT_EQ(_qo_slab_live(s), 0);
    EXPECT_LT(s->bump / kSlot, 400u) << "slots of ended threads were not reused";
}

// Slots passed between threads at random: no slot is ever live twice, and
// the count ends at zero.
TEST(SlabThreads, SlotsHandedBetweenThreads) {
    qo_slab *s = NewSlab();
    std::mutex mu;
    std::vector<void *> pool;
    std::set<void *> live;
    bool twice = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 20000; i++) {
                if (rng() % 2) {
                    void *p = Alloc(s, 3);
                    std::lock_guard<std::mutex> g(mu);
                    twice |= !live.insert(p).second;
                    pool.push_back(p);
                } else {
                    void *p = nullptr;
                    {
                        std::lock_guard<std::mutex> g(mu);
                        if (pool.empty()) continue;
                        size_t k = rng() % pool.size();
                        p = pool[k];
                        pool[k] = pool.back();
                        pool.pop_back();
                        live.erase(p);
                    }
                    _qo_slab_free(s, p);
                }
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_FALSE(twice);
    EXPECT_EQ(_qo_slab_live(s), (int64_t)pool.size());
    for (void *p : pool) _qo_slab_free(s, p);
    EXPECT_EQ(_qo_slab_live(s), 0);
}

}  // namespace
