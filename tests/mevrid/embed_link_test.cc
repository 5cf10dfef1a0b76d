// The float-array reader, the cosine similarity, which nodes take part in
// automatic linking, and the linking itself on nodes whose embeddings are
// set directly. The linking's fast pass is checked against the rule written
// plainly (every candidate scored in double from index 0 up) on generated
// graphs built to put many scores right at the threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace {

using namespace mv_test;

TEST(FloatArray, ReadsNumbersUpToTheFirstNonNumber) {
    struct Case {
        const char *text;
        std::vector<float> want;
    } cases[] = {
        {"[0.5, -1e-3,2]", {0.5f, -0.001f, 2.0f}},
        {"xx [ 1 ,\t2\r\n,3 ]", {1, 2, 3}},
        {"[1,,2]", {1, 2}},
        {"[1 2]", {1, 2}},
        {"[+4,0x10,1e40]", {4, 16, INFINITY}},
        {"[1,2", {1, 2}},
        {"[3, \"a\", 4]", {3}},
        {"[]", {}},
        {"[ ]", {}},
        {"[[1]]", {}},
        {"[{\"a\":1}]", {}},
        {"no bracket 1,2", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        float *v = reinterpret_cast<float *>(1);
        uint32_t n = mevrid_parse_float_array(c.text, &v);
        std::vector<float> got(v ? v : nullptr, v ? v + n : nullptr);
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(v == nullptr, n == 0) << c.text;
        free(v);
    }
    float *v = reinterpret_cast<float *>(1);
    EXPECT_EQ(mevrid_parse_float_array(nullptr, &v), 0u);
    EXPECT_EQ(v, nullptr);
}

TEST(FloatArray, NanAndInfinityAreNumbers) {
    float *v;
    ASSERT_EQ(mevrid_parse_float_array("[nan,-inf,1]", &v), 3u);
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], -INFINITY);
    free(v);
}

TEST(FloatArray, GrowsPastItsFirstThousandAndTwentyFour) {
    std::string text = "[";
    for (int i = 0; i < 1500; i++) text += std::to_string(i) + ",";
    text += "]";
    float *v;
    ASSERT_EQ(mevrid_parse_float_array(text.c_str(), &v), 1500u);
    for (int i = 0; i < 1500; i++) ASSERT_EQ(v[i], (float)i);
    free(v);
}

// The cosine as the rule states it.
float PlainCosine(const float *a, const float *b, uint32_t d) {
    double dot = 0, na = 0, nb = 0;
    for (uint32_t i = 0; i < d; i++) {
        dot += (double)a[i] * (double)b[i];
        na += (double)a[i] * (double)a[i];
        nb += (double)b[i] * (double)b[i];
    }
    double p = std::sqrt(na) * std::sqrt(nb);
    return p > 1e-9 ? (float)(dot / p) : 0.0f;
}

TEST(Cosine, ValuesAndTheZeroNormRule) {
    const float a[] = {1, 0, 0}, b[] = {0, 1, 0}, c[] = {2, 0, 0}, z[] = {0, 0, 0}, t[] = {1e-6f, 0, 0};
    const float m[] = {-1, 0, 0}, h[] = {1, 1, 0};
    EXPECT_EQ(mevrid_cosine(a, b, 3), 0.0f);
    EXPECT_EQ(mevrid_cosine(a, c, 3), 1.0f);
    EXPECT_EQ(mevrid_cosine(a, m, 3), -1.0f);
    EXPECT_EQ(mevrid_cosine(a, z, 3), 0.0f);
    EXPECT_EQ(mevrid_cosine(t, t, 3), 0.0f);  // the norms' product 1e-12 is not above 1e-9
    EXPECT_EQ(mevrid_cosine(a, h, 3), (float)(1.0 / (1.0 * std::sqrt(2.0))));
}

TEST(Linkable, TypeAndTags) {
    struct Case {
        const char *type, *tags;
        int want;
    } cases[] = {
        {nullptr, "torv-inbox", 1},  // no type: linkable, tags not looked at
        {"InternalStateEvent", "", 0},
        {"Memory", nullptr, 1},
        {"Memory", "", 1},
        {"Memory", "a,torv-inbox", 0},
        {"Memory", "xtorv-outboxy", 0},
        {"Memory", "loop-outcome", 0},
        {"Memory", "internal-state,ise", 0},
        {"Memory", "Torv-Inbox", 1},  // case counts
        {"internalstateevent", "", 1},
    };
    for (const auto &c : cases) {
        mevrid_node_rec n;
        std::memset(&n, 0, sizeof n);
        n.node_type = const_cast<char *>(c.type);
        n.tags = const_cast<char *>(c.tags);
        EXPECT_EQ(mevrid_is_linkable_type(&n), c.want) << (c.type ? c.type : "null") << " " << (c.tags ? c.tags : "");
    }
}

// ---- automatic links -------------------------------------------------------

// A vector in the plane of e0 and e1 whose score against e0 is cos
// narrowed to float, exactly where a few steps of its second component
// reach it.
std::vector<float> AtCos(double cos, uint32_t dim = 4) {
    std::vector<float> v(dim, 0.0f), e0(dim, 0.0f);
    e0[0] = 1;
    v[0] = (float)cos;
    v[1] = (float)std::sqrt(1 - cos * cos);
    for (int step = 0; step < 200 && v[1] > 0; step++) {
        float s = PlainCosine(e0.data(), v.data(), dim);
        if (s == (float)cos) break;
        v[1] = std::nextafter(v[1], s > (float)cos ? INFINITY : 0.0f);
    }
    return v;
}

struct EdgeSpec {
    std::string from, to;
};

// Sets a node's embedding directly; the caller holds the lock.
void Embed(int64_t at, const std::vector<float> &v) {
    mevrid_node_rec *n = &mevrid_get()->nodes[at];
    free(n->embedding);
    n->embedding = static_cast<float *>(malloc(v.size() * sizeof(float)));
    std::memcpy(n->embedding, v.data(), v.size() * sizeof(float));
    n->embedding_dim = (uint32_t)v.size();
}

// Appends a node with this id and embedding; the caller holds the lock.
int64_t Put(const std::string &id, const std::vector<float> &v, const char *tags = "") {
    int64_t at = PutNode({id.c_str(), id.c_str(), 0.5, 1, "", tags});
    if (!v.empty()) Embed(at, v);
    return at;
}

// Fills the graph to ten nodes with unrelated ones, then appends the new
// node (embedded as e0) and links it; returns its index.
int64_t LinkNew(const std::vector<float> &me = AtCos(1.0)) {
    mevrid_graph *g = mevrid_get();
    while (g->node_count < 9) Put("filler-" + std::to_string(g->node_count), {});
    int64_t self = Put("new", me);
    mevrid_auto_link_semantic(g, self);
    return self;
}

// HOME and the data directory point at an empty folder, so that a tenth
// counted write finds no key directory and saves nothing.
class AutoLink : public qo_test::InArena {
protected:
    void SetUp() override {
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("MEVRID_DATA_DIR", dir_.path().c_str(), 1);
        qo_test::InArena::SetUp();
    }
    qo_test::TempDir dir_;
};

TEST_F(AutoLink, BestThreeInSlotOrderBothWays) {
    Locked l;
    Put("a", AtCos(0.9));
    Put("b", AtCos(0.8));
    Put("c", AtCos(0.75));
    Put("d", AtCos(0.95));
    Put("low", AtCos(0.7));
    LinkNew();
    std::vector<EdgeSpec> want = {{"new", "a"}, {"a", "new"}, {"new", "b"}, {"b", "new"}, {"new", "d"}, {"d", "new"}};
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(g->edge_count, 6);
    for (int64_t k = 0; k < g->edge_count; k++) {
        const mevrid_edge_rec *e = &g->edges[k];
        EXPECT_STREQ(e->from_id, want[(size_t)k].from.c_str());
        EXPECT_STREQ(e->to_id, want[(size_t)k].to.c_str());
        EXPECT_STREQ(e->relation, "semantic-similar");
        EXPECT_STREQ(e->metadata, "{}");
        EXPECT_EQ(e->confidence, 1.0);
        EXPECT_EQ(e->layer_id, 1u);
        EXPECT_EQ(e->inhibitory, 0u);
        EXPECT_EQ(e->last_fired, 0);
        EXPECT_EQ(e->created_at, g->edges[0].created_at);
        EXPECT_EQ(std::strlen(e->id), 36u);
    }
    const float *me = g->nodes[g->node_count - 1].embedding;
    EXPECT_EQ(g->edges[0].weight, (double)mevrid_cosine(me, g->nodes[0].embedding, 4));
    EXPECT_EQ(g_writes_since_checkpoint, 1);  // one counted write for all six edges
}

TEST_F(AutoLink, TiesAndTheThreshold) {
    struct Case {
        std::vector<double> scores;  // met in this order
        std::vector<std::string> linked;
    } cases[] = {
        {{0.8, 0.8, 0.9, 0.85}, {"n3", "n1", "n2"}},  // the lowest-numbered of the equal lowest goes
        {{0.8, 0.8, 0.9, 0.8}, {"n0", "n1", "n2"}},   // an equal score replaces nothing
        {{0.72, 0.7199}, {"n0"}},                     // exactly the threshold qualifies
        {{0.5}, {}},
    };
    for (const auto &c : cases) {
        Locked l;
        ClearGraph();
        for (size_t i = 0; i < c.scores.size(); i++) Put("n" + std::to_string(i), AtCos(c.scores[i]));
        LinkNew();
        std::vector<std::string> linked;
        mevrid_graph *g = mevrid_get();
        for (int64_t k = 0; k < g->edge_count; k += 2) linked.push_back(g->edges[k].to_id);
        EXPECT_EQ(linked, c.linked) << c.scores.size();
    }
}

TEST_F(AutoLink, NeedsTenNodes) {
    Locked l;
    mevrid_graph *g = mevrid_get();
    for (int i = 0; i < 8; i++) Put("n" + std::to_string(i), AtCos(0.99));
    int64_t nine = Put("ninth", AtCos(1.0));
    mevrid_auto_link_semantic(g, nine);
    EXPECT_EQ(g->edge_count, 0);
    EXPECT_EQ(g_writes_since_checkpoint, 0);
    int64_t ten = Put("tenth", AtCos(1.0));
    mevrid_auto_link_semantic(g, ten);
    EXPECT_EQ(g->edge_count, 6);
}

TEST_F(AutoLink, WhoTakesPart) {
    Locked l;
    Put("event", AtCos(0.99));
    mevrid_get()->nodes[0].node_type[0] = 'X';  // not "Memory" any more, still linkable
    int64_t ise = Put("ise", AtCos(0.99));
    free(mevrid_get()->nodes[ise].node_type);
    mevrid_get()->nodes[ise].node_type = Dup("InternalStateEvent");
    Put("inbox", AtCos(0.99), "torv-inbox");
    Put("other-dim", AtCos(0.99, 5));
    Put("none", {});
    Put("zero", std::vector<float>(4, 0.0f));
    Put("nan", {NAN, 0, 0, 0});
    Put("inf", {INFINITY, 0, 0, 0});
    LinkNew();
    std::vector<std::string> linked;
    mevrid_graph *g = mevrid_get();
    for (int64_t k = 0; k < g->edge_count; k += 2) linked.push_back(g->edges[k].to_id);
    // A NaN norm is not above 1e-9, so "nan" is passed over; an infinite
    // one gives the score NaN, which is not below the threshold and so
    // fills a slot as the rule has it.
    EXPECT_EQ(linked, (std::vector<std::string>{"event", "inf"}));
}

TEST_F(AutoLink, NewNodeThatMayNotLink) {
    Locked l;
    for (int i = 0; i < 12; i++) Put("n" + std::to_string(i), AtCos(0.99));
    int64_t quiet = Put("quiet", AtCos(1.0), "loop-outcome");
    mevrid_auto_link_semantic(mevrid_get(), quiet);
    EXPECT_EQ(mevrid_get()->edge_count, 0);
}

TEST_F(AutoLink, AnExistingEdgeBlocksOnlyItsDirection) {
    Locked l;
    Put("a", AtCos(0.9));
    PutEdge("new", "a", "associate");
    PutEdge("b", "new", "causes");
    Put("b", AtCos(0.9));
    LinkNew();
    std::vector<std::string> added;
    mevrid_graph *g = mevrid_get();
    for (int64_t k = 2; k < g->edge_count; k++) added.push_back(std::string(g->edges[k].from_id) + ">" + g->edges[k].to_id);
    EXPECT_EQ(added, (std::vector<std::string>{"a>new", "new>b"}));
}

TEST_F(AutoLink, AllEdgesPresentCountsNoWrite) {
    Locked l;
    Put("a", AtCos(0.9));
    PutEdge("new", "a");
    PutEdge("a", "new");
    LinkNew();
    EXPECT_EQ(mevrid_get()->edge_count, 2);
    EXPECT_EQ(g_writes_since_checkpoint, 0);
}

// ---- the fast pass against the plain rule -------------------------------

struct Slots {
    std::vector<int64_t> pos;
    std::vector<uint32_t> score_bits;
    bool operator==(const Slots &o) const { return pos == o.pos && score_bits == o.score_bits; }
};

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

bool PlainLinkable(const mevrid_node_rec *n) {
    if (!n->node_type) return true;
    if (std::strcmp(n->node_type, "InternalStateEvent") == 0) return false;
    if (!n->tags) return true;
    for (const char *w : {"torv-inbox", "torv-outbox", "loop-outcome", "internal-state"})
        if (std::strstr(n->tags, w)) return false;
    return true;
}

Slots PlainBest(const mevrid_graph *g, int64_t self) {
    const mevrid_node_rec *me = &g->nodes[self];
    int64_t pos[3];
    float score[3];
    int filled = 0;
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec *c = &g->nodes[i];
        if (i == self || !PlainLinkable(c) || !c->embedding || c->embedding_dim != me->embedding_dim) continue;
        double dot = 0, na = 0, nb = 0;
        for (uint32_t k = 0; k < me->embedding_dim; k++) {
            dot += (double)me->embedding[k] * (double)c->embedding[k];
            na += (double)me->embedding[k] * (double)me->embedding[k];
            nb += (double)c->embedding[k] * (double)c->embedding[k];
        }
        double p = std::sqrt(na) * std::sqrt(nb);
        if (!(p > 1e-9)) continue;
        float s = (float)(dot / p);
        if (s < 0.72f) continue;
        if (filled < 3) {
            pos[filled] = i;
            score[filled++] = s;
            continue;
        }
        int low = 0;
        if (score[1] < score[low]) low = 1;
        if (score[2] < score[low]) low = 2;
        if (s > score[low]) {
            pos[low] = i;
            score[low] = s;
        }
    }
    Slots out;
    for (int k = 0; k < filled; k++) {
        out.pos.push_back(pos[k]);
        out.score_bits.push_back(Bits(score[k]));
    }
    return out;
}

// A candidate for q whose cosine lies near target: q turned towards a random
// direction, then scaled, with a few odd components now and then.
std::vector<float> Near(std::mt19937 &rng, const std::vector<float> &q, double target) {
    std::normal_distribution<double> normal;
    std::vector<double> r(q.size());
    double qq = 0, rq = 0, rr = 0;
    for (size_t i = 0; i < q.size(); i++) {
        r[i] = normal(rng);
        qq += (double)q[i] * q[i];
        rq += r[i] * q[i];
    }
    for (size_t i = 0; i < q.size(); i++) {
        r[i] -= rq / qq * q[i];
        rr += r[i] * r[i];
    }
    if (!(rr > 0)) {  // one dimension: no other direction
        std::fill(r.begin(), r.end(), 0.0);
        rr = 1;
    }
    double scale = std::ldexp(1.0, (int)(rng() % 60) - 30);
    std::vector<float> v(q.size());
    for (size_t i = 0; i < q.size(); i++)
        v[i] = (float)(scale * (target * q[i] / std::sqrt(qq) + std::sqrt(1 - target * target) * r[i] / std::sqrt(rr)));
    switch (rng() % 40) {
    case 0: v[rng() % v.size()] = NAN; break;
    case 1: v[rng() % v.size()] = INFINITY; break;
    case 2: v[rng() % v.size()] = 1e30f; break;
    case 3: std::fill(v.begin(), v.end(), 1e-25f); break;
    case 4: std::fill(v.begin(), v.end(), 0.0f); break;
    case 5: v = q; break;  // ties
    default: break;
    }
    return v;
}

TEST_F(AutoLink, FastPassAgreesWithThePlainRule) {
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    const uint32_t dims[] = {1, 3, 16, 17, 33, 768, 5000};
    int compared = 0, linked = 0;
    for (int round = 0; round < 60; round++) {
        Locked l;
        ClearGraph();
        uint32_t dim = dims[(size_t)round % (sizeof dims / sizeof dims[0])];
        std::vector<float> q(dim);
        for (float &x : q) x = (float)normal(rng);
        if (round % 11 == 5) q.assign(dim, 1e-20f);  // a query too small for the estimate
        int n = 40 + (int)(rng() % 40);
        for (int i = 0; i < n; i++) {
            // Mostly right around the threshold, where an estimate could
            // only be wrong.
            double target = rng() % 4 ? 0.72 + (double)((int)(rng() % 2001) - 1000) * 1e-7 : 0.5 + (rng() % 500) / 1000.0;
            Put("c" + std::to_string(i), Near(rng, q, target), rng() % 9 ? "" : "torv-outbox");
        }
        int64_t self = Put("q", q);
        mevrid_link_slots got;
        int filled = _mevrid_best_similar(mevrid_get(), self, &got);
        Slots fast;
        for (int k = 0; k < filled; k++) {
            fast.pos.push_back(got.pos[k]);
            fast.score_bits.push_back(Bits(got.score[k]));
        }
        EXPECT_EQ(fast, PlainBest(mevrid_get(), self)) << "round " << round << " dim " << dim;
        compared++;
        linked += filled;
    }
    EXPECT_EQ(compared, 60);
    EXPECT_GT(linked, 60);  // the generated graphs do link
}

}  // namespace
