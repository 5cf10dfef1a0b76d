// Maps answer through their key index exactly as the first-match scan that
// defines them: generated operation sequences at sizes across the index
// size, with repeated and null keys, keys set through qo_map_new and
// json_parse, copy-on-write between holders, and a program that writes the
// header and the arrays itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::W;

namespace {

qo_map *M(qo_value w) { return _qo_as_map(w); }

// The rule maps are defined by, written plainly: pairs in insertion order;
// a lookup takes the first pair whose key is not null and equal bytewise; a
// set replaces that pair's value, or appends the pair (always, for a null
// key).
struct Ref {
    std::vector<const char *> keys;
    std::vector<qo_value> values;

    int64_t Find(const char *key) const {
        if (!key) return -1;
        for (size_t i = 0; i < keys.size(); i++)
            if (keys[i] && strcmp(keys[i], key) == 0) return (int64_t)i;
        return -1;
    }
    qo_value Get(const char *key) const {
        int64_t i = Find(key);
        return i < 0 ? 0 : values[(size_t)i];
    }
    void Set(const char *key, qo_value v) {
        int64_t i = Find(key);
        if (i >= 0) {
            values[(size_t)i] = v;
            return;
        }
        keys.push_back(key);
        values.push_back(v);
    }
};

// The literal scan over a map's own arrays: the oracle of every lookup.
qo_value ScanGet(const qo_map *m, const char *key) {
    if (!key) return 0;
    for (int64_t i = 0; i < m->count; i++)
        if (m->keys[i] && strcmp(m->keys[i], key) == 0) return (qo_value)m->values[i];
    return 0;
}

// Parsed keys belong to their map, which never frees them; kept reachable
// here so that releasing a parsed map is no leak.
std::vector<char *> &KeptKeys() {
    static std::vector<char *> *kept = new std::vector<char *>;
    return *kept;
}

// qo_map_new of up to 40 pairs (the arguments past n are never read).
qo_value MapNew(const std::vector<std::pair<const char *, qo_value>> &pairs) {
    const char *k[40] = {};
    qo_value v[40] = {};
    EXPECT_LE(pairs.size(), 40u);
    for (size_t i = 0; i < pairs.size() && i < 40; i++) {
        k[i] = pairs[i].first;
        v[i] = pairs[i].second;
    }
#define QO_P4(i) W(k[i]), v[i], W(k[i + 1]), v[i + 1], W(k[i + 2]), v[i + 2], W(k[i + 3]), v[i + 3]
    return qo_map_new((int64_t)pairs.size(), QO_P4(0), QO_P4(4), QO_P4(8), QO_P4(12), QO_P4(16), QO_P4(20),
                      QO_P4(24), QO_P4(28), QO_P4(32), QO_P4(36));
#undef QO_P4
}

// Key strings for one sequence: `distinct` names, most of them twice as
// separate strings (equal bytes, other addresses), the empty key among
// them. Queries are fresh copies of every name and of names no map holds.
class Keys {
public:
    Keys(int distinct, std::mt19937_64 &rng) {
        for (int i = 0; i < distinct; i++) {
            names_.push_back(i == 0 ? "" : "key-" + std::to_string(i) + (i % 3 ? "" : "-with-a-longer-tail"));
            pool_.push_back(Make(names_.back()));
            if (rng() % 4) pool_.push_back(Make(names_.back()));
        }
        for (const std::string &n : names_) queries_.push_back(Make(n));
        for (int i = 0; i < 4; i++) queries_.push_back(Make("absent-" + std::to_string(i)));
        queries_.push_back(nullptr);
    }
    const char *Any(std::mt19937_64 &rng) const { return pool_[rng() % pool_.size()]; }
    // A new string with the bytes of a pool key: what a program writing the
    // arrays itself stores.
    const char *Fresh(std::mt19937_64 &rng) { return Make(names_[rng() % names_.size()]); }
    const std::vector<const char *> &Queries() const { return queries_; }
    const std::vector<std::string> &Names() const { return names_; }

private:
    const char *Make(const std::string &s) {
        store_.push_back(s);
        return store_.back().c_str();
    }
    std::deque<std::string> store_;
    std::vector<std::string> names_;
    std::vector<const char *> pool_, queries_;
};

// One generated sequence: a few live maps, each with its holders (its
// refcount) and its reference, and random operations on them.
class Sequence {
public:
    Sequence(int distinct, uint64_t seed) : rng_(seed), keys_(distinct, rng_) {}

    void Run(int ops) {
        Start();
        for (int op = 0; op < ops && !::testing::Test::HasFatalFailure(); op++) {
            size_t j = rng_() % live_.size();
            Step(j);
            if (::testing::Test::HasFatalFailure()) return;
            if (j < live_.size()) Check(live_[j], op % 50 == 0);
        }
        for (const Live &l : live_) Check(l, true);
        for (Live &l : live_)
            while (l.holders--) qo_release(l.map);
        for (void *p : replaced_) free(p);
    }

private:
    struct Live {
        qo_value map;
        Ref ref;
        uint32_t holders;
    };

    void Start() {
        switch (rng_() % 3) {
        case 0:
            live_.push_back({qo_map_new(0), Ref(), 1});
            break;
        case 1: {  // through qo_map_new, repeats and null keys included
            std::vector<std::pair<const char *, qo_value>> pairs;
            size_t n = rng_() % 41;
            Ref ref;
            for (size_t i = 0; i < n; i++) {
                const char *k = rng_() % 10 ? keys_.Any(rng_) : nullptr;
                pairs.push_back({k, (qo_value)(rng_() % 1000)});
                ref.keys.push_back(k);
                ref.values.push_back(pairs.back().second);
            }
            live_.push_back({MapNew(pairs), ref, 1});
            break;
        }
        default:  // through json_parse, repeats included
            live_.push_back(Parsed());
        }
    }

    Live Parsed() {
        std::string text = "{";
        Ref want;
        size_t n = rng_() % 60;
        for (size_t i = 0; i < n; i++) {
            const std::string &name = keys_.Names()[rng_() % keys_.Names().size()];
            qo_value v = (qo_value)(rng_() % 1000);
            text += (i ? ",\"" : "\"") + name + "\":" + std::to_string(v);
            want.Set(keys_.Queries()[&name - &keys_.Names()[0]], v);
        }
        text += "}";
        qo_value map = json_parse(W(text.c_str()));
        qo_map *m = M(map);
        EXPECT_NE(m, nullptr) << text;
        if (!m) return {qo_map_new(0), Ref(), 1};
        EXPECT_EQ(m->count, (int64_t)want.keys.size()) << text;
        for (int64_t i = 0; i < m->count && i < (int64_t)want.keys.size(); i++) {
            EXPECT_STREQ(m->keys[i], want.keys[(size_t)i]) << text;
            want.keys[(size_t)i] = m->keys[i];
            KeptKeys().push_back(m->keys[i]);
        }
        return {map, want, 1};
    }

    void Step(size_t j) {
        Live &l = live_[j];
        qo_map *m = M(l.map);
        unsigned r = (unsigned)(rng_() % 100);
        if (r < 45) {  // qo_map_set, in place or on a copy
            const char *k = rng_() % 12 ? keys_.Any(rng_) : nullptr;
            qo_value v = (qo_value)(rng_() % 1000000);
            qo_value got = qo_map_set(l.map, W(k), v);
            // A write leaves a map past the index size answering from its
            // index, up to date with the arrays.
            if (M(got)->count > QO_MAP_INDEX_MIN) {
                ASSERT_NE(_qo_map_index(got), nullptr);
            }
            if (l.holders <= 1) {
                ASSERT_EQ(got, l.map);
                l.ref.Set(k, v);
                return;
            }
            ASSERT_NE(got, l.map);
            Ref copy = l.ref;
            copy.Set(k, v);
            Check(l, true);  // the shared map is left as it was
            live_.push_back({got, copy, 1});
            if (rng_() % 2) Release(j);  // the caller goes on with the copy only
        } else if (r < 60) {
            const char *q = keys_.Queries()[rng_() % keys_.Queries().size()];
            ASSERT_EQ(qo_map_get(l.map, W(q)), l.ref.Get(q));
            ASSERT_EQ(qo_get_field(l.map, W(q)), l.ref.Get(q));
        } else if (r < 66) {
            qo_retain(l.map);
            l.holders++;
        } else if (r < 72) {
            if (live_.size() > 1 || l.holders > 1) Release(j);
        } else if (r < 80) {  // the program appends a pair itself
            if (m->count >= m->capacity) {
                m->capacity *= 2;
                Replace(m, m->keys, m->values);
            }
            const char *k = keys_.Fresh(rng_);
            qo_value v = (qo_value)(rng_() % 1000);
            m->keys[m->count] = (char *)k;
            m->values[m->count] = (uint64_t)v;
            m->count++;
            l.ref.keys.push_back(k);
            l.ref.values.push_back(v);
        } else if (r < 86) {  // ... or drops pairs from the end
            int64_t drop = std::min<int64_t>(m->count, 1 + (int64_t)(rng_() % 3));
            m->count -= drop;
            l.ref.keys.resize((size_t)m->count);
            l.ref.values.resize((size_t)m->count);
        } else if (r < 90) {  // ... or moves the pairs into arrays of its own
            Replace(m, m->keys, m->values);
        } else if (r < 94) {  // ... in the other order
            std::reverse(l.ref.keys.begin(), l.ref.keys.end());
            std::reverse(l.ref.values.begin(), l.ref.values.end());
            Replace(m, (char **)l.ref.keys.data(), (uint64_t *)l.ref.values.data());
        } else if (r < 97) {  // ... or rewrites the last key
            if (m->count) {
                const char *k = keys_.Fresh(rng_);
                m->keys[m->count - 1] = (char *)k;
                l.ref.keys.back() = k;
            }
        } else if (m->count) {  // ... or a value anywhere
            size_t i = rng_() % (size_t)m->count;
            m->values[i] = rng_() % 1000;
            l.ref.values[i] = (qo_value)m->values[i];
        }
    }

    // The program gives m new arrays of its capacity holding count pairs
    // from keys and values. The old ones stay allocated until the sequence
    // ends: the index knows an array by its address, and one that a later
    // malloc handed out again at that address, with other keys in it, is
    // the one change it cannot see.
    void Replace(qo_map *m, char **keys, uint64_t *values) {
        char **k = (char **)malloc((size_t)m->capacity * sizeof(char *));
        uint64_t *v = (uint64_t *)malloc((size_t)m->capacity * sizeof(uint64_t));
        if (m->count) {
            memcpy(k, keys, (size_t)m->count * sizeof(char *));
            memcpy(v, values, (size_t)m->count * sizeof(uint64_t));
        }
        replaced_.push_back(m->keys);
        replaced_.push_back(m->values);
        m->keys = k;
        m->values = v;
    }

    void Release(size_t j) {
        qo_release(live_[j].map);
        if (--live_[j].holders == 0) live_.erase(live_.begin() + (long)j);
    }

    // The header and arrays are the reference's, and every lookup (or a
    // few, between full checks) gives what the reference and the scan give.
    void Check(const Live &l, bool every_query) {
        const qo_map *m = M(l.map);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->count, (int64_t)l.ref.keys.size());
        ASSERT_EQ(m->refcount, l.holders);
        for (int64_t i = 0; i < m->count; i++) {
            ASSERT_EQ(m->keys[i], l.ref.keys[(size_t)i]) << "pair " << i;
            ASSERT_EQ((qo_value)m->values[i], l.ref.values[(size_t)i]) << "pair " << i;
        }
        const std::vector<const char *> &qs = keys_.Queries();
        size_t n = every_query ? qs.size() : 4;
        for (size_t i = 0; i < n; i++) {
            const char *q = every_query ? qs[i] : qs[rng_() % qs.size()];
            qo_value want = ScanGet(m, q);
            ASSERT_EQ(l.ref.Get(q), want);
            ASSERT_EQ(qo_map_get(l.map, W(q)), want) << "key " << (q ? q : "(null)") << ", " << m->count << " pairs";
        }
    }

    std::mt19937_64 rng_;
    Keys keys_;
    std::vector<Live> live_;
    std::vector<void *> replaced_;
};

// Sizes from a handful of keys to a few hundred, so that maps grow through
// the index size, shrink below it and come back; every operation is checked
// against the scan.
TEST(MapIndex, GeneratedSequencesMatchTheScan) {
    struct Row {
        int distinct, sequences, ops;
    } rows[] = {
        {3, 40, 300}, {10, 40, 400}, {QO_MAP_INDEX_MIN - 1, 40, 500}, {QO_MAP_INDEX_MIN, 40, 500},
        {QO_MAP_INDEX_MIN + 1, 40, 500}, {40, 30, 800}, {200, 8, 2000},
    };
    for (const Row &r : rows) {
        for (int s = 0; s < r.sequences; s++) {
            SCOPED_TRACE("distinct keys " + std::to_string(r.distinct) + ", seed " + std::to_string(s));
            Sequence(r.distinct, (uint64_t)(r.distinct * 1000 + s)).Run(r.ops);
            if (HasFatalFailure()) return;
        }
    }
}

// Below the index size a map keeps no index, so its memory is what it
// always was; from there on every way of making one has it.
TEST(MapIndex, OnlyFromTheIndexSize) {
    std::deque<std::string> names;
    std::vector<std::pair<const char *, qo_value>> pairs;
    for (int i = 0; i < QO_MAP_INDEX_MIN; i++) {
        names.push_back("k" + std::to_string(i));
        pairs.push_back({names.back().c_str(), i});
    }
    std::vector<std::pair<const char *, qo_value>> fewer(pairs.begin(), pairs.end() - 1);
    qo_value small = MapNew(fewer), full = MapNew(pairs);
    // A map that qo_map_new made (or a program filled) gets its index from
    // the lookups, once their scans have cost about what building it does:
    // a record read once never pays for one.
    const char *last = pairs.back().first;
    for (int i = 0; i < 100; i++) EXPECT_EQ(qo_map_get(small, W(last)), 0);
    EXPECT_EQ(_qo_map_index(small), nullptr);
    EXPECT_EQ(qo_map_get(full, W(last)), QO_MAP_INDEX_MIN - 1);
    EXPECT_EQ(_qo_map_index(full), nullptr);
    int lookups = 1;
    while (!_qo_map_index(full) && lookups < 100) {
        EXPECT_EQ(qo_map_get(full, W(last)), QO_MAP_INDEX_MIN - 1);
        lookups++;
    }
    EXPECT_LE(lookups, 8) << "lookups of the last key before the map had its index";
    EXPECT_EQ(qo_map_get(full, W(last)), QO_MAP_INDEX_MIN - 1);
    EXPECT_EQ(qo_map_get(full, W("k0")), 0);
    EXPECT_EQ(qo_map_get(full, W("absent")), 0);

    qo_value grown = qo_map_new(0);
    for (const auto &p : fewer) grown = qo_map_set(grown, W(p.first), p.second);
    grown = qo_map_set(grown, W(pairs.back().first), 1);
    EXPECT_EQ(_qo_map_index(grown), nullptr) << "made by the write after the one that reaches the size";
    grown = qo_map_set(grown, W("one more"), 1);
    EXPECT_NE(_qo_map_index(grown), nullptr);

    std::string text = "{";
    for (int i = 0; i < QO_MAP_INDEX_MIN - 1; i++) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    qo_value parsed_small = json_parse(W((text + "\"k0\":9}").c_str()));
    qo_value parsed_full = json_parse(W((text + "\"last\":9}").c_str()));
    EXPECT_EQ(_qo_map_index(parsed_small), nullptr);
    ASSERT_NE(_qo_map_index(parsed_full), nullptr) << "the parser's own index, handed over";
    EXPECT_EQ(qo_map_get(parsed_full, W("last")), 9);
    EXPECT_EQ(qo_map_get(parsed_full, W("k3")), 3);
    for (qo_value m : {parsed_small, parsed_full})
        for (int64_t i = 0; i < M(m)->count; i++) KeptKeys().push_back(M(m)->keys[i]);
    for (qo_value m : {small, full, grown, parsed_small, parsed_full}) qo_release(m);
}

// What a program does to the layout itself, one case at a time, on a map
// of 40 pairs that has its index: each lookup and set must come out as the
// scan has it.
TEST(MapIndex, WritesBehindItsBack) {
    std::deque<std::string> names;
    auto name = [&](const std::string &s) {
        names.push_back(s);
        return names.back().c_str();
    };
    std::vector<const char *> base;
    for (int i = 0; i < 40; i++) base.push_back(name("k" + std::to_string(i)));
    struct Case {
        const char *what;
        void (*write)(qo_map *m, const std::vector<const char *> &base, std::deque<std::string> &names);
    } cases[] = {
        {"pairs appended", [](qo_map *m, const std::vector<const char *> &, std::deque<std::string> &names) {
             names.push_back("k5");  // a later equal key: the first stays found
             m->keys[m->count] = (char *)names.back().c_str();
             m->values[m->count++] = 500;
             names.push_back("appended");
             m->keys[m->count] = (char *)names.back().c_str();
             m->values[m->count++] = 501;
         }},
        {"count lowered", [](qo_map *m, const std::vector<const char *> &, std::deque<std::string> &) {
             m->count = 30;
         }},
        {"count lowered, one pair appended in place of two",
         [](qo_map *m, const std::vector<const char *> &, std::deque<std::string> &names) {
             m->count -= 2;
             names.push_back("k1");
             m->keys[m->count] = (char *)names.back().c_str();
             m->values[m->count++] = 502;
         }},
        {"keys array replaced", [](qo_map *m, const std::vector<const char *> &base, std::deque<std::string> &) {
             char **keys = (char **)malloc((size_t)m->capacity * sizeof(char *));
             for (int64_t i = 0; i < m->count; i++) keys[i] = (char *)base[(size_t)(i * 7 % 40)];
             free(m->keys);
             m->keys = keys;
         }},
        {"last key rewritten", [](qo_map *m, const std::vector<const char *> &, std::deque<std::string> &names) {
             names.push_back("rewritten");
             m->keys[m->count - 1] = (char *)names.back().c_str();
         }},
        {"last key nulled", [](qo_map *m, const std::vector<const char *> &, std::deque<std::string> &) {
             m->keys[m->count - 1] = nullptr;
         }},
    };
    std::vector<const char *> queries = base;
    for (const char *q : {"appended", "rewritten", "absent", ""}) queries.push_back(name(q));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qo_value map = qo_map_new(0);
        for (int i = 0; i < 40; i++) map = qo_map_set(map, W(base[(size_t)i]), i);
        ASSERT_NE(_qo_map_index(map), nullptr);
        qo_map *m = M(map);
        c.write(m, base, names);
        for (const char *q : queries) ASSERT_EQ(qo_map_get(map, W(q)), ScanGet(m, q)) << q;
        // A write brings the index up to the arrays: what it sets, and
        // every lookup after it, is the scan's.
        for (const char *q : {"k35", "k1", "appended", "new"}) {
            Ref want;
            want.keys.assign(m->keys, m->keys + m->count);
            want.values.assign((qo_value *)m->values, (qo_value *)m->values + m->count);
            const char *k = name(q);
            want.Set(k, 900);
            ASSERT_EQ(qo_map_set(map, W(k), 900), map);
            ASSERT_EQ(m->count, (int64_t)want.keys.size()) << q;
            for (int64_t i = 0; i < m->count; i++) ASSERT_EQ(m->keys[i], want.keys[(size_t)i]) << q;
            for (const char *r : queries) ASSERT_EQ(qo_map_get(map, W(r)), ScanGet(m, r)) << q << " then " << r;
            EXPECT_NE(_qo_map_index(map), nullptr) << "the write rebuilt or caught up the index";
        }
        qo_release(map);
    }
}

// Big maps: their index tables come from the heap, then from the spares
// of the sizes in between, then from mappings of their own. Maps of each
// kind answer as the scan does, a copy as well, and a table handed on from
// a map released before holds nothing of that map's keys.
TEST(MapIndex, BigMapsMatchTheScan) {
    std::mt19937_64 rng(11);
    for (int n : {3000, 9000, 70000}) {
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE("keys " + std::to_string(n) + ", round " + std::to_string(round));
            std::deque<std::string> names;
            std::vector<const char *> keys;
            for (int i = 0; i < n; i++) {
                names.push_back("r" + std::to_string(round) + "-key-" + std::to_string(rng() % (uint64_t)(2 * n)));
                keys.push_back(names.back().c_str());
            }
            // First-match semantics: a repeated name keeps its first pair.
            std::unordered_map<std::string, qo_value> first;
            qo_value map = qo_map_new(0);
            for (int i = 0; i < n; i++) {
                map = qo_map_set(map, W(keys[(size_t)i]), i + 1);
                first[keys[(size_t)i]] = i + 1;
            }
            ASSERT_NE(_qo_map_index(map), nullptr);
            ASSERT_EQ(M(map)->count, (int64_t)first.size());
            for (const auto &kv : first) ASSERT_EQ(qo_map_get(map, W(kv.first.c_str())), kv.second) << kv.first;
            // The literal scan, on a sample of keys and on names no map holds.
            std::vector<std::string> queries;
            for (int q = 0; q < 200; q++) queries.push_back(keys[rng() % (size_t)n]);
            for (int q = 0; q < 50; q++) queries.push_back("r" + std::to_string(1 - round) + "-key-" + std::to_string(q));
            qo_retain(map);
            qo_value copy = qo_map_set(map, W("one more"), 7);
            for (const std::string &q : queries) {
                ASSERT_EQ(qo_map_get(map, W(q.c_str())), ScanGet(M(map), q.c_str())) << q;
                ASSERT_EQ(qo_map_get(copy, W(q.c_str())), ScanGet(M(copy), q.c_str())) << q;
            }
            EXPECT_EQ(qo_map_get(copy, W("one more")), 7);
            EXPECT_EQ(qo_map_get(map, W("one more")), 0);
            qo_release(copy);
            qo_release(map);
            qo_release(map);
        }
    }
}

// Copy-on-write: the copy answers from an index of its own, and the shared
// map, its index included, is only read.
TEST(MapIndex, CopyOnWriteLeavesTheSharedIndex) {
    std::deque<std::string> names;
    qo_value shared = qo_map_new(0);
    for (int i = 0; i < 100; i++) {
        names.push_back("k" + std::to_string(i));
        shared = qo_map_set(shared, W(names.back().c_str()), i);
    }
    const qo_key_index *ix = _qo_map_index(shared);
    ASSERT_NE(ix, nullptr);
    qo_key_slot *slots = ix->slots;
    auto image = [](const qo_key_slot *s, size_t n) {
        return std::string((const char *)s, n * sizeof *s);
    };
    std::string before = image(slots, ix->mask + 1);
    qo_retain(shared);
    qo_value copy = qo_map_set(shared, W("k7"), 700);
    copy = qo_map_set(copy, W("new"), 1);
    ASSERT_NE(copy, shared);
    EXPECT_NE(_qo_map_index(copy), ix);
    EXPECT_EQ(_qo_map_index(shared), ix);
    EXPECT_EQ(ix->slots, slots);
    EXPECT_EQ(image(slots, ix->mask + 1), before);
    EXPECT_EQ(qo_map_get(shared, W("k7")), 7);
    EXPECT_EQ(qo_map_get(shared, W("new")), 0);
    EXPECT_EQ(qo_map_get(copy, W("k7")), 700);
    EXPECT_EQ(qo_map_get(copy, W("new")), 1);
    EXPECT_EQ(M(copy)->count, 101);
    qo_release(copy);
    qo_release(shared);
    qo_release(shared);
}

// A lookup confirms a candidate key with the query's length in hand, a word
// at a time: it must agree with strcmp for every length and alignment, for
// candidates equal, differing in any byte, shorter or longer, and must not
// fault when either string ends right before an unreadable page.
TEST(KeyCompare, AgreesWithStrcmpUpToPageEnds) {
    long page = sysconf(_SC_PAGESIZE);
    char *mem[2];
    for (char *&m : mem) {
        m = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        ASSERT_EQ(mprotect(m + page, page, PROT_NONE), 0);
    }
    // Where a string of len bytes starts: ending at the page's last byte,
    // some bytes before it, or mid-page.
    auto place = [&](char *m, size_t len, size_t back) { return back < 8 ? m + page - 1 - len - back : m + 100 + back; };
    int64_t cases = 0;
    for (size_t n = 0; n <= 33; n++) {
        std::string b(n, 'x');
        for (size_t i = 0; i < n; i++) b[i] = (char)('a' + (i * 5 + n) % 26);
        // The candidates: b itself, b with one byte changed, every prefix
        // of b, and b with bytes added.
        std::vector<std::string> as = {b, b + "q", b + "qrstuvwxyz"};
        for (size_t i = 0; i < n; i++) {
            std::string c = b;
            c[i] = (char)(c[i] ^ 0x20);
            as.push_back(c);
            as.push_back(b.substr(0, i));
        }
        for (const std::string &a : as) {
            for (size_t ab = 0; ab < 10; ab++) {
                for (size_t bb = 0; bb < 10; bb++) {
                    char *ap = place(mem[0], a.size(), ab), *bp = place(mem[1], n, bb);
                    memcpy(ap, a.c_str(), a.size() + 1);
                    memcpy(bp, b.c_str(), n + 1);
                    // Bytes past either NUL must not count.
                    if (ap + a.size() + 1 < mem[0] + page) ap[a.size() + 1] = (char)(ab + 1);
                    if (bp + n + 1 < mem[1] + page) bp[n + 1] = (char)(ab + 1);
                    ASSERT_EQ(_qo_str_equal_len(ap, bp, n), strcmp(ap, bp) == 0)
                        << "a \"" << a << "\" b \"" << b << "\" offsets " << ab << ", " << bb;
                    cases++;
                }
            }
        }
    }
    EXPECT_GT(cases, 100000);
    for (char *m : mem) munmap(m, 2 * page);
}

}  // namespace
