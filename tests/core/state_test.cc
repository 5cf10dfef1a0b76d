// The process-wide state store and the TTL cache on top of it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using qo_test::Str;
using qo_test::StrItems;
using qo_test::W;
using Keys = std::vector<std::string>;

namespace {

using State = qo_test::InArena;

// One minute in nanoseconds. The tests use it as an age that an entry written a moment ago has not
// reached.
const int64_t kMinute = 60000000000;

// Setting "a" a second time changes its value but not its place, so the keys read a, b and not b,
// a. state_keys lists the whole store, so an exact comparison like this one needs a store that is
// empty when the test starts.
TEST_F(State, SetReplacesInPlace) {
    EXPECT_EQ(state_set(W("a"), W("1")), 1);
    EXPECT_EQ(state_set(W("b"), W("2")), 1);
    EXPECT_EQ(state_set(W("a"), W("3")), 1);
    EXPECT_EQ(StrItems(state_keys()), (Keys{"a", "b"}));
    EXPECT_EQ(Str(state_get(W("a"))), "3");
    EXPECT_EQ(Str(state_get(W("b"))), "2");
}

// A null value is stored as empty text and the key exists, while a null key is refused with 0.
// Deleting an absent key still returns 1, so the result of state_del does not tell whether
// anything was removed.
TEST_F(State, NullsAndAbsentKeys) {
    EXPECT_EQ(state_set(W("k"), 0), 1);
    EXPECT_EQ(Str(state_get(W("k"))), "");
    EXPECT_EQ(Str(state_get(W("absent"))), "");
    EXPECT_EQ(Str(state_get(0)), "");
    EXPECT_EQ(state_set(0, W("v")), 0);
    EXPECT_EQ(state_del(0), 0);
    EXPECT_EQ(state_del(W("absent")), 1);
    // state_get gives "" for "k" and for an absent key alike; only the key list shows that "k" is
    // there and that the refused null key left nothing behind.
    EXPECT_EQ(StrItems(state_keys()), (Keys{"k"}));
}

TEST_F(State, DeleteKeepsOrder) {
    for (const char *k : {"a", "b", "c"}) state_set(W(k), W(k));
    EXPECT_EQ(state_del(W("a")), 1);
    EXPECT_EQ(StrItems(state_keys()), (Keys{"b", "c"}));
    // A deleted key has lost its old place: setting it again appends it, so b, c becomes b, c, a.
    state_set(W("a"), W("again"));
    EXPECT_EQ(StrItems(state_keys()), (Keys{"b", "c", "a"}));
    EXPECT_EQ(state_del(W("c")), 1);
    EXPECT_EQ(StrItems(state_keys()), (Keys{"b", "a"}));
    EXPECT_EQ(Str(state_get(W("c"))), "");
}

TEST_F(State, ManyKeysGrowTheStore) {
    for (int i = 0; i < 1000; i++) {
        std::string k = "key" + std::to_string(i);
        state_set(W(k.c_str()), W(k.c_str()));
    }
    Keys keys = StrItems(state_keys());
    ASSERT_EQ(keys.size(), 1000u);
    EXPECT_EQ(keys[0], "key0");
    EXPECT_EQ(keys[999], "key999");
    // A key from the middle must still be found by lookup after the growth, not just the two ends
    // of the list.
    EXPECT_EQ(Str(state_get(W("key517"))), "key517");
}

// A value the store cannot copy ends the process, as a key it cannot copy
// always has: the store never keeps "" in place of what it was given.
TEST(StateStoreDeathTest, AValueThatCannotBeCopiedEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for an address-space limit";
#else
    // Bytes of address space the process has mapped.
    auto mapped = [] {
        // The first number in statm is the total mapped size in pages, hence the multiplication by
        // the page size below.
        FILE *f = fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (f) {
            if (fscanf(f, "%lu", &pages) != 1) pages = 0;
            fclose(f);
        }
        return pages * (size_t)sysconf(_SC_PAGESIZE);
    };
    // The 64 MiB text is built before the limit is set, and the limit leaves 16 MiB of room, so
    // the copy made inside state_set is what cannot fit.
    std::string big(64 << 20, 'v');
    // The limit is set in the death test's child, so the test process keeps its own. The exit
    // codes tell the outcomes apart: 1 with the message is the expected end, 2 means the limit
    // could not be set, 0 means state_set returned.
    EXPECT_EXIT(
        {
            rlimit tight{};
            tight.rlim_cur = tight.rlim_max = mapped() + (16 << 20);
            if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(2);
            state_set(W("k"), W(big.c_str()));
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "^qo_runtime: out of memory\n$");
#endif
}

TEST(StateStore, OutlivesTheRequestAndTheCaller) {
    std::string key = "owned-key", value = "owned-value";
    qo_request_start();
    state_set(W(key.c_str()), W(value.c_str()));
    qo_request_end();
    // Overwrites the caller's bytes with text of the same length. A store that had kept pointers
    // in place of copies would no longer find "owned-key".
    key.assign(key.size(), 'x');
    value.assign(value.size(), 'y');
    qo_request_start();
    EXPECT_EQ(Str(state_get(W("owned-key"))), "owned-value");
    qo_request_end();
}

TEST_F(State, TtlFreshAndExpired) {
    EXPECT_EQ(ttl_cache_set(W("k"), W("v")), 1);
    EXPECT_EQ(Str(ttl_cache_get(W("k"), kMinute)), "v");
    // A fresh entry has an age of 0 or more, which is above a limit of -1, so this limit makes
    // every lookup a miss without waiting.
    EXPECT_EQ(Str(ttl_cache_get(W("k"), -1)), "");
    EXPECT_EQ(Str(ttl_cache_get(W("k"), INT64_MAX)), "v");
    int64_t age = ttl_cache_age(W("k"));
    EXPECT_GE(age, 0);
    EXPECT_LT(age, kMinute);
    // One ttl_cache_set makes two store entries, first the value under its own key, then the time
    // under "__ttl_at:" plus the key. Both show up in state_keys.
    EXPECT_EQ(StrItems(state_keys()), (Keys{"k", "__ttl_at:k"}));
    EXPECT_EQ(Str(state_get(W("k"))), "v");  // an ordinary key as well
    // nothing is deleted on expiry
    EXPECT_EQ(Str(state_get(W("k"))), "v");
    EXPECT_EQ(ttl_cache_set(0, W("v")), 0);
}

// INT64_MAX is the age reported when there is no stamp. Such an entry is expired even for a
// max_age of INT64_MAX, so a plain "age <= max_age" test would wrongly return "v" here.
TEST_F(State, TtlWithoutStamp) {
    state_set(W("plain"), W("v"));
    EXPECT_EQ(ttl_cache_age(W("plain")), INT64_MAX);
    EXPECT_EQ(Str(ttl_cache_get(W("plain"), INT64_MAX)), "");
    EXPECT_EQ(ttl_cache_age(0), INT64_MAX);
    EXPECT_EQ(Str(ttl_cache_get(0, kMinute)), "");
    // An empty stamp counts as no stamp, unlike unreadable text, which reads as 0.
    state_set(W("__ttl_at:blank"), W(""));
    state_set(W("blank"), W("v"));
    EXPECT_EQ(ttl_cache_age(W("blank")), INT64_MAX);
}

// Age is now minus stamp, with now at roughly 1.7e18 ns since 1970. For the stamp
// -9000000000000000000 that gives about 1.07e19, above the 64-bit maximum of about 9.22e18, so the
// age is held at INT64_MAX and the entry is expired.
TEST_F(State, TtlStampsWrittenByTheProgram) {
    state_set(W("k"), W("v"));
    struct Row {
        const char *stamp;
        bool fresh;   // with the largest max_age
        int64_t age;  // 0: just check the sign below
    } rows[] = {
        // an age that does not fit in 64 bits is neither fresh nor wrapped
        {"-9223372036854775808", false, INT64_MAX},
        {"-9000000000000000000", false, INT64_MAX},
        {"-99999999999999999999", false, INT64_MAX},
        // a stamp from the future: a negative age, expired
        {"9223372036854775807", false, 0},
        {"99999999999999999999", false, 0},
        {"garbage", true, 0},  // reads as 0: set in 1970, old but representable
    };
    for (const Row &r : rows) {
        // Only the stamp changes from row to row; the value "v" stays in place, so a different
        // result comes from the stamp alone.
        state_set(W("__ttl_at:k"), W(r.stamp));
        EXPECT_EQ(Str(ttl_cache_get(W("k"), INT64_MAX)), r.fresh ? "v" : "") << r.stamp;
        int64_t age = ttl_cache_age(W("k"));
        if (r.age) EXPECT_EQ(age, r.age) << r.stamp;
        else if (r.fresh) EXPECT_GT(age, 0) << r.stamp;
        else EXPECT_LT(age, 0) << r.stamp;
    }
}

// The store as it is defined, written plainly: pairs in insertion order,
// the first equal key found by a scan, a deletion shifting the tail down.
struct RefStore {
    // Keys are unique here, because Set appends only after Find has come back with -1.
    std::vector<std::pair<std::string, std::string>> pairs;
    long Find(const std::string &k) const {
        for (size_t i = 0; i < pairs.size(); i++)
            if (pairs[i].first == k) return (long)i;
        return -1;
    }
    void Set(const std::string &k, const std::string &v) {
        long i = Find(k);
        if (i >= 0) pairs[(size_t)i].second = v;
        else pairs.push_back({k, v});
    }
    // An absent key and a stored empty text both give "", the same ambiguity that state_get has.
    std::string Get(const std::string &k) const {
        long i = Find(k);
        return i < 0 ? "" : pairs[(size_t)i].second;
    }
    void Del(const std::string &k) {
        long i = Find(k);
        if (i >= 0) pairs.erase(pairs.begin() + i);
    }
    Keys KeyList() const {
        Keys keys;
        for (const auto &p : pairs) keys.push_back(p.first);
        return keys;
    }
};

// Random sequences of every store and cache operation, checked against the
// reference: keys from small to a few hundred, their stamp keys among them,
// deletions frequent enough that positions shift all the time.
TEST_F(State, GeneratedSequencesMatchTheScan) {
    const int kSizes[] = {3, 17, 60, 300};
    for (int distinct : kSizes) {
        for (int seq = 0; seq < 4; seq++) {
            SCOPED_TRACE("distinct keys " + std::to_string(distinct) + ", seed " + std::to_string(seq));
            // Each pair of size and sequence has its own seed, such as 1702 for 17 keys and
            // sequence 2, so a failure can be repeated from the trace text.
            std::mt19937_64 rng((uint64_t)(distinct * 100 + seq));
            std::vector<std::string> names;
            for (int i = 0; i < distinct; i++) names.push_back("key-" + std::to_string(i));
            // Stamp keys for about a third of the names, for example 21 of 60. Plain sets and
            // deletes then also overwrite and remove stamps behind the cache's back.
            for (int i = 0; i < distinct / 3 + 1; i++) names.push_back("__ttl_at:key-" + std::to_string(i));
            // The empty key is an ordinary key, unlike the null one.
            names.push_back("");
            RefStore ref;
            for (int op = 0; op < 1500; op++) {
                const std::string &k = names[rng() % names.size()];
                std::string v = "v" + std::to_string(rng() % 100000);
                // Out of 100 draws about 35 set, 5 set null, 20 get, 20 delete, 8 set through the
                // cache, 6 read through it, 3 ask for an age and 3 compare the key lists.
                unsigned r = (unsigned)(rng() % 100);
                if (r < 35) {
                    ASSERT_EQ(state_set(W(k.c_str()), W(v.c_str())), 1);
                    ref.Set(k, v);
                } else if (r < 40) {
                    ASSERT_EQ(state_set(W(k.c_str()), 0), 1);
                    ref.Set(k, "");
                } else if (r < 60) {
                    ASSERT_EQ(Str(state_get(W(k.c_str()))), ref.Get(k)) << k;
                } else if (r < 80) {
                    ASSERT_EQ(state_del(W(k.c_str())), 1);
                    ref.Del(k);
                } else if (r < 88) {
                    ASSERT_EQ(ttl_cache_set(W(k.c_str()), W(v.c_str())), 1);
                    ref.Set(k, v);
                    std::string stamp = "__ttl_at:" + k;
                    // The stamp comes from the clock and cannot be predicted, so it is copied from
                    // the store. Adding it after the value keeps the reference in the store's
                    // order.
                    ref.Set(stamp, Str(state_get(W(stamp.c_str()))));
                } else if (r < 94) {
                    // Any stamp that is not empty counts as fresh under INT64_MAX: it is either a
                    // clock value or text such as "v123", which reads as 0 and gives an old but
                    // representable age.
                    bool stamped = !ref.Get("__ttl_at:" + k).empty();
                    ASSERT_EQ(Str(ttl_cache_get(W(k.c_str()), INT64_MAX)), stamped ? ref.Get(k) : "") << k;
                    ASSERT_EQ(Str(ttl_cache_get(W(k.c_str()), -1)), "") << k;
                } else if (r < 97) {
                    bool stamped = !ref.Get("__ttl_at:" + k).empty();
                    ASSERT_EQ(ttl_cache_age(W(k.c_str())) == INT64_MAX, !stamped) << k;
                } else {
                    ASSERT_EQ(StrItems(state_keys()), ref.KeyList());
                }
                if (op % 100 == 99) {
                    ASSERT_EQ(StrItems(state_keys()), ref.KeyList());
                    // A new request after every 100 operations checks that the stored pairs do not
                    // depend on the request in which they were set.
                    qo_request_end();
                    qo_request_start();
                }
            }
            for (const std::string &k : ref.KeyList()) ASSERT_EQ(Str(state_get(W(k.c_str()))), ref.Get(k)) << k;
            // Empty the store for the next sequence, first pair first, so
            // that every deletion shifts all that is left.
            for (const std::string &k : ref.KeyList()) state_del(W(k.c_str()));
            // The next sequence begins with an empty reference, so a pair left over here would
            // make it fail.
            ASSERT_EQ(StrItems(state_keys()), Keys{});
            qo_request_end();
            qo_request_start();
        }
    }
}

TEST(StateThreads, EightThreadsShareTheStore) {
    const int kThreads = 8, kRounds = 400;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &bad] {
            qo_request_start();
            std::string mine = "t" + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                std::string v = std::to_string(i);
                state_set(W(mine.c_str()), W(v.c_str()));
                // No other thread writes this key, so the value just set must come back exactly.
                if (Str(state_get(W(mine.c_str()))) != v) bad++;
                state_set(W("shared"), W(mine.c_str()));
                std::string s = Str(state_get(W("shared")));
                // Any thread may have written "shared" last, so only the form is checked: a whole
                // name such as "t3", never empty or foreign text.
                if (s.size() < 2 || s[0] != 't') bad++;
                std::string tmp = mine + "-tmp" + std::to_string(i % 5);
                ttl_cache_set(W(tmp.c_str()), W(v.c_str()));
                ttl_cache_get(W(tmp.c_str()), kMinute);
                ttl_cache_age(W(tmp.c_str()));
                // Removes the value but not its stamp key, so up to five stamps per thread stay in
                // the store.
                state_del(W(tmp.c_str()));
                if (i % 50 == 0) state_keys();
                if (i % 20 == 0) {
                    qo_request_end();
                    qo_request_start();
                }
            }
            qo_request_end();
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    qo_request_start();
    for (int t = 0; t < kThreads; t++) {
        std::string mine = "t" + std::to_string(t);
        // The last round wrote 399, and it must still be there after the threads and their
        // requests have ended.
        EXPECT_EQ(Str(state_get(W(mine.c_str()))), std::to_string(kRounds - 1));
    }
    qo_request_end();
}

}  // namespace
