// The activation on small hand-built graphs at a fixed instant: seed
// strengths, spreading, semantic seeds, inferred edges, inhibition and
// gating, suppression, the working memory and its events, edge
// strengthening, tiers and the order of the results. Every run is also
// checked against the plain form of the rules (recall_fixture.h).
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recall_fixture.h"

namespace {

using namespace mv_test;
using mv_oracle::Link;
using mv_oracle::ONode;
using mv_oracle::Plain;
using json = nlohmann::ordered_json;

// The tests share the fixture's graph, so state from one run (counts, working memory, added edges)
// is there for the next, and a row loop that needs a fresh graph calls ClearGraph first. Add and
// Run are called with no Locked in scope, while ClearGraph, Put, NodeAt and EdgeAt are used under
// one. That is why the lock often sits in a small block of its own; keep that split in new tests.
class Activation : public Recall {};

// ---- seeds ----------------------------------------------------------------

TEST_F(Activation, SeedStrengthAndContext) {
    // The score is the node's salience, 0.5 here, times its fading and its damping; the context
    // factor enters in the result. "STORY" gives 0.5 x 1.8 = 0.9, the highest of the rows, so the
    // cap of 1.0 on results stays out of play. The same word can pull two ways: "code" lowers a
    // Memory and raises a Belief.
    struct Row {
        const char *type, *tier, *query;
        double c;  // the context factor the query gives the node
    } rows[] = {
        {"Memory", "Working", "about", 1.5},
        {"Memory", "Working", "code", 1.5 - 0.3},
        {"Memory", "Working", "STORY", 1.5 + 0.3},
        {"Memory", "Working", "story about code", 1.5 - 0.3 + 0.3},
        {"Belief", "Working", "code", 1.5 + 0.3},
        {"Belief", "Working", "story", 1.5 - 0.1},
        {"Fact", "Working", "code", 1.5},
        {"Memory", "Canonical", "about", 1.5 + 0.2},
        {"Memory", "Lesson", "about", 1.5 + 0.1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + " " + r.tier + " / " + r.query);
        {
            Locked l;
            ClearGraph();
        }
        ONode n = Plain("a", "a story about code", kNow);
        n.node_type = r.type;
        n.tier = r.tier;
        int64_t i = Add(n);
        auto res = Run(r.query, 2);
        ASSERT_EQ(res.size(), 1u);
        // A fresh node: nothing has faded (D = 1) and no count damps it.
        EXPECT_EQ(res[0].score, 0.5);
        EXPECT_EQ(res[0].hops, 0);
        EXPECT_DOUBLE_EQ(res[0].result, 0.5 * r.c);
        EXPECT_DOUBLE_EQ(res[0].certainty, 0.5);
        Locked l;
        // The run writes both figures back to the node: the background activation keeps the score
        // before context, the working memory weight keeps the result after it.
        EXPECT_EQ(NodeAt(i).activation_count, 1);
        EXPECT_EQ(NodeAt(i).last_activated, kNow);
        EXPECT_EQ(NodeAt(i).background_activation, 0.5);
        EXPECT_DOUBLE_EQ(NodeAt(i).working_memory_weight, 0.5 * r.c);
    }
}

// No edges are added, so a node can get into the results as a seed and in no other way. The three
// matches differ in letter case from the query or from one another, and the fourth node shows that
// a node without the word stays out.
TEST_F(Activation, SeedsComeFromContentLabelOrTags) {
    ONode by_label = Plain("l", "nothing here", kNow), by_tags = Plain("t", "nothing here", kNow);
    by_label.label = "Quartz label";
    by_tags.tags = "x,QUARTZ";
    int64_t c = Add(Plain("c", "quartz in content", kNow));
    int64_t l = Add(by_label), t = Add(by_tags);
    Add(Plain("none", "nothing here", kNow));
    auto res = Run("Quartz", 1);
    ASSERT_EQ(res.size(), 3u);
    for (int64_t i : {c, l, t}) ASSERT_NE(ResultOf(res, i), nullptr) << i;
}

// The strength is fading x salience x damping. For the fourth row, ln 4 = 1.386: fading is 0.5 x
// 1.139 = 0.569, damping 1 / 2.386 = 0.419, and the strength 0.569 x 0.8 x 0.419 = 0.19. In the
// last row the count lifts the fading past 1, where it is capped, and damping stops at its floor,
// which leaves 1 x 0.8 x 0.35 = 0.28.
TEST_F(Activation, FadingAndCountsWeakenSeeds) {
    struct Row {
        int64_t hours_ago;
        double rate;
        int64_t count;
    } rows[] = {
        {168, 0.0, 0},    // half after a week at the default rate
        {168, 2.31, 0},   // a working-tier rate: about 0.099
        {168, 50.0, 0},   // never below 0.05
        {168, 0.0, 3},    // counts slow the fading and damp the strength
        {-5, 2.31, 0},    // activated "later" than now: nothing fades
        {24, -1.0, 200},  // a rate of 0 or less is the default; damping stops at 0.35
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.hours_ago) + "h rate " + std::to_string(r.rate));
        {
            Locked l;
            ClearGraph();
        }
        ONode n = Plain("a", "alpha", kNow);
        n.last_activated = kNow - r.hours_ago * kHour;
        n.decay_rate = r.rate;
        n.activation_count = r.count;
        n.salience = 0.8;
        Add(n);
        // This is the count from before the run. The run adds one to the node's count, so reading
        // it back from the node afterwards would give another logarithm.
        double lc = std::log(1.0 + (double)r.count);
        double d = 1.0;
        if (r.hours_ago > 0) {
            double rate = r.rate > 0 ? r.rate : 0.693147;
            // Dividing by 3600000 turns milliseconds into hours, and 168 is the hours in a week,
            // so the rate is a rate per week: one week at 2.31 leaves exp(-2.31) = 0.099.
            d = std::exp((double)(r.hours_ago * kHour) / 3600000.0 * rate / -168.0) * (1 + 0.1 * lc);
            d = std::min(d, 1.0);
            d = std::max(d, 0.05);
        }
        double damp = std::max(1 / (1 + lc), 0.35);
        Run("alpha", 1);
        Locked l;
        // Read from the node and not from the results, because a weak node can be left out of the
        // results while its activation is still stored. The row with rate 50 ends at 0.05 x 0.8 =
        // 0.04.
        EXPECT_DOUBLE_EQ(NodeAt(0).background_activation, d * 0.8 * damp);
    }
    // The Part's figures, checked on their own.
    ONode week = Plain("w", "beta", kNow - 168 * kHour);
    // The last row's node is still in the graph, but "beta" does not match it. The default rate is
    // ln 2 cut to six decimals, so a week halves the 0.5 to within the tolerance and not exactly.
    Add(week);
    auto res = Run("beta", 1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_NEAR(res[0].score, 0.25, 1e-6);
}

// ---- spreading ------------------------------------------------------------

TEST_F(Activation, SpreadsAlongEdgesEitherWayForHops) {
    // A is the seed, B and C are one edge away and D is two. C hangs on an edge that points at A,
    // so reaching it shows that spreading also goes against an edge's direction.
    int64_t a = Add(Plain("A", "the seed", kNow));
    int64_t b = Add(Plain("B", "b", kNow));
    int64_t c = Add(Plain("C", "c", kNow));
    int64_t d = Add(Plain("D", "d", kNow));
    Add(Link("A", "B", 0.5));
    Add(Link("C", "A", 0.5, "causes"));
    Add(Link("B", "D", 1.0));
    // This edge and the next have an end that leads to no node, one by an unknown id and one by a
    // null id. Spreading from A meets both and has to pass over them.
    Add(Link("A", "missing", 1.0));
    Add(Link(nullptr, "A", 1.0));
    struct Row {
        int64_t hops;
        bool reaches_d;
    } rows[] = {{1, false}, {2, true}, {0, true}, {-3, true}, {3, true}};
    // The rows share one graph, and the row with one hop has to stay first: a longer run may leave
    // an inferred edge from A to D, which would put D within one hop. Hop counts of 0 and below
    // are expected to reach D just as 2 does.
    for (const Row &r : rows) {
        SCOPED_TRACE("hops " + std::to_string(r.hops));
        Run("seed", r.hops);
        Locked l;
        EXPECT_GT(NodeAt(b).background_activation, 0);
        EXPECT_GT(NodeAt(c).background_activation, 0);
        EXPECT_EQ(NodeAt(d).background_activation > 0, r.reaches_d);
        EXPECT_GT(NodeAt(a).background_activation, 0);
    }
}

TEST_F(Activation, NeighbourStrengthFormula) {
    // Each row: the neighbour's relation, its age against the seeds, and
    // the factors it should get.
    struct Row {
        const char *relation;
        double factor;
        int64_t created_hours_after_seed;
        double recency;
    } rows[] = {
        {"associate", 1.0, 0, 1.2},   {"causes", 2.0, 23, 1.2},      {"caused_by", 2.0, -23, 1.2},
        {"enables", 1.5, 24, 1.1},    {"prevents", 1.5, -167, 1.1},  {"supersedes", 1.3, 168, 1.0},
        {"inferred", 0.7, -500, 1.0}, {nullptr, 1.0, 0, 1.2},        {"semantic-similar", 1.0, 1, 1.2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.relation ? r.relation : "(null)");
        {
            Locked l;
            ClearGraph();
        }
        Add(Plain("S", "seed", kNow));
        ONode nb = Plain("N", "n", kNow);
        nb.created_at = kNow + r.created_hours_after_seed * kHour;
        int64_t n = Add(nb);
        Add(Link("S", "N", 0.6, r.relation));
        auto res = Run("seed", 1);
        const OResult *got = ResultOf(res, n);
        ASSERT_NE(got, nullptr);
        EXPECT_DOUBLE_EQ(got->score, 0.5 * 0.6 * 0.7 * r.factor * r.recency);
        EXPECT_EQ(got->hops, 1);
    }
}

// The direct edge gives X 0.5 x 0.1 x 0.7 x 1.2 = 0.042 at depth 1. Through Y, which has 0.42, it
// gets 0.42 x 0.7 x 2.0 x 1.2 = 0.7056 at depth 2. The larger score has to win and bring its own
// depth with it, although the weaker path is shorter.
TEST_F(Activation, AStrongerPathReplacesScoreAndDepth) {
    Add(Plain("A", "seed", kNow));
    int64_t x = Add(Plain("X", "x", kNow));
    Add(Plain("Y", "y", kNow));
    Add(Link("A", "X", 0.1));
    Add(Link("A", "Y", 1.0));
    Add(Link("Y", "X", 1.0, "causes"));
    auto res = Run("seed", 2);
    const OResult *got = ResultOf(res, x);
    ASSERT_NE(got, nullptr);
    double y = 0.5 * 1.0 * 0.7 * 1.0 * 1.2;
    EXPECT_DOUBLE_EQ(got->score, y * 1.0 * 0.7 * 2.0 * 1.2);
    EXPECT_EQ(got->hops, 2);
}

TEST_F(Activation, HugeHopsEndWithAGainingCycle) {
    // Around A-B every hop gains (1.3 x 0.7 x 2 x 1.2 > 1): scores grow
    // until nothing improves, with hops far beyond any queue.
    Add(Plain("A", "seed", kNow));
    Add(Plain("B", "b", kNow));
    Add(Link("A", "B", 1.3, "causes"));
    Add(Link("B", "A", 1.3, "causes"));
    // A hop multiplies the score by 2.184, so some 900 hops take it past the largest double.
    // Infinity does not improve on infinity, and that ends the cycle even when the hop limit does
    // not. The two limits at the top of the range also catch arithmetic that would overflow when
    // it adds to the hop count.
    auto res = Run("seed", INT64_MAX);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_TRUE(std::isinf(res[0].score) || res[0].score > 1e300);
    Run("seed", INT64_MAX - 1);
}

// ---- semantic seeds -------------------------------------------------------

TEST_F(Activation, SemanticSeedsAndTheirScore) {
    // The cosine of the near node is about 0.97, which gives (0.97 - 0.7) / 0.3 x 0.85 x 0.5,
    // about 0.38. The far node's is about 0.53, under the bar. The query text matches no content,
    // so a node in the results got there by its embedding.
    std::vector<float> q = {1, 0, 0, 0};
    ONode near = Plain("near", "unrelated words", kNow), far = Plain("far", "more words", kNow);
    near.has_embedding = far.has_embedding = true;
    near.embedding = {0.9f, 0.1f, 0.2f, 0};
    far.embedding = {0.5f, 0.8f, 0, 0};
    ONode other_dim = Plain("dim3", "three", kNow);
    other_dim.has_embedding = true;
    // Three numbers against the query's four: the two cannot be compared, although the first three
    // agree exactly.
    other_dim.embedding = {1, 0, 0};
    int64_t n = Add(near), f = Add(far);
    Add(other_dim);
    auto res = Run("nothing matches this", 1, q);
    float cos = mevrid_cosine(q.data(), near.embedding.data(), 4);
    ASSERT_GT(cos, 0.7f);
    const OResult *got = ResultOf(res, n);
    ASSERT_NE(got, nullptr);
    // The subtraction is done in float and the rest in double, and the long divisor is the float
    // 0.3 widened to double. The comparison is exact, so a change to the types or to the order of
    // the operations here can fail in the last bits.
    EXPECT_EQ(got->score, ((double)(cos - 0.7f) / 0.30000001192092896 * 0.85) * 0.5);
    EXPECT_EQ(ResultOf(res, f), nullptr);  // below the bar of 0.7
}

// The cosines run from about 0.894 for the first node to about 0.994 for the last, so all forty
// clear the bar. Since the best come last, keeping the first thirty found would fail: the ten
// lowest have to drop out.
TEST_F(Activation, ThirtyBestSemanticCandidates) {
    std::vector<float> q = {1, 0, 0, 0};
    std::vector<int64_t> idx;
    for (int i = 0; i < 40; i++) {
        ONode n = Plain(("s" + std::to_string(i)).c_str(), "x", kNow);
        n.has_embedding = true;
        // Cosines rising with i, all above 0.7.
        n.embedding = {1.0f, 0.5f - 0.01f * (float)i, 0, 0};
        n.salience = 1.0;
        idx.push_back(Add(n));
    }
    Run("nothing", 0, q);
    Locked l;
    int seeds = 0;
    for (int i = 0; i < 40; i++) seeds += NodeAt(idx[i]).background_activation > 0;
    EXPECT_EQ(seeds, 30);
    EXPECT_EQ(NodeAt(idx[0]).background_activation, 0);
    EXPECT_GT(NodeAt(idx[39]).background_activation, 0);
}

TEST_F(Activation, CloseEmbeddingsRaiseTheContext) {
    std::vector<float> q = {1, 0, 0, 0};
    ONode n = Plain("a", "alpha", kNow);
    n.has_embedding = true;
    n.embedding = {0.6f, 0.8f, 0, 0};  // cosine 0.6: no seed of its own, but above 0.5
    int64_t i = Add(n);
    auto res = Run("alpha", 1, q);
    ASSERT_EQ(res.size(), 1u);
    float cos = mevrid_cosine(q.data(), n.embedding.data(), 4);
    // The cosine above 0.5 counts 1.2 times: 1.5 + 0.1 x 1.2 = 1.62, and the result is 0.81. The
    // score itself stays at the 0.5 of the text match.
    double c = 1.5 + (double)(cos - 0.5f) * 1.2;
    EXPECT_DOUBLE_EQ(res[0].result, 0.5 * c);
    EXPECT_EQ(res[0].node, i);
}

// ---- inferred edges -------------------------------------------------------

TEST_F(Activation, InfersAnEdgeFromATwoStepPath) {
    // The new weight is the product of the two edges x 0.8, with a floor of 0.05: 0.5 x 0.6 x 0.8
    // = 0.24, while 0.1 x 0.2 x 0.8 = 0.016 is raised to 0.05. A and B both pass the gate, so
    // their own edge gains 0.05 in this same run; inference has to work with the weight from
    // before that gain, or the first row would give 0.264.
    struct Row {
        double ab, bc, want;
    } rows[] = {{0.5, 0.6, 0.5 * 0.6 * 0.8}, {0.1, 0.2, 0.05}, {1.0, 1.0, 0.8}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.ab) + " x " + std::to_string(r.bc));
        {
            Locked l;
            ClearGraph();
        }
        Add(Plain("A", "seed a", kNow));
        Add(Plain("B", "seed b", kNow));
        ONode c = Plain("C", "seed c", kNow);
        c.confidence = 0.01;  // reached but gated out: its edges stay as they are
        Add(c);
        Add(Link("A", "B", r.ab));
        Add(Link("B", "C", r.bc));
        Run("seed", 2);
        Locked l;
        mevrid_graph *g = mevrid_get();
        ASSERT_EQ(g->edge_count, 3);
        const mevrid_edge_rec &e = EdgeAt(2);
        EXPECT_STREQ(e.from_id, "A");
        EXPECT_STREQ(e.to_id, "C");
        EXPECT_STREQ(e.relation, "inferred");
        EXPECT_STREQ(e.metadata, "{}");
        EXPECT_EQ(e.weight, r.want);
        EXPECT_EQ(e.confidence, 0.8);
        EXPECT_EQ(e.created_at, kNow);
        EXPECT_EQ(e.last_fired, kNow);
        EXPECT_EQ(e.layer_id, 1u);
        EXPECT_EQ(std::strlen(e.id), 36u);
    }
    // The graph of the last row is still there, now with a direct edge from A to C beside the
    // two-step path.
    Run("seed", 2);
    Locked l;
    EXPECT_EQ(mevrid_get()->edge_count, 3) << "a second activation infers nothing new";
}

// The ids are made of one repeated letter, so a copy cut at some fixed size would still look right
// at the start. Comparing whole strings catches the lost length.
TEST_F(Activation, InferredEdgesKeepLongIdsWhole) {
    std::string a(100, 'a'), b(80, 'b'), c(200, 'c');
    Add(Plain(a.c_str(), "seed", kNow));
    Add(Plain(b.c_str(), "seed", kNow));
    Add(Plain(c.c_str(), "seed", kNow));
    Add(Link(a.c_str(), b.c_str(), 0.5));
    Add(Link(b.c_str(), c.c_str(), 0.5));
    Run("seed", 2);
    Locked l;
    ASSERT_EQ(mevrid_get()->edge_count, 3);
    EXPECT_EQ(EdgeAt(2).from_id, a);
    EXPECT_EQ(EdgeAt(2).to_id, c);
}

// There are forty paths from A through B, one to each C node. One run adds 32 edges in the order
// in which the edges out of B were added, C0 to C31. The next run finds those in place and adds
// the other eight.
TEST_F(Activation, AtMostThirtyTwoInferredEdgesAtATime) {
    Add(Plain("A", "seed", kNow));
    Add(Plain("B", "seed", kNow));
    Add(Link("A", "B", 0.5));
    for (int i = 0; i < 40; i++) {
        std::string c = "C" + std::to_string(i);
        Add(Plain(c.c_str(), "seed", kNow));
        Add(Link("B", c.c_str(), 0.5));
    }
    Run("seed", 2);
    {
        Locked l;
        EXPECT_EQ(mevrid_get()->edge_count, 41 + 32);
        for (int i = 0; i < 32; i++) EXPECT_EQ(std::string(EdgeAt(41 + i).to_id), "C" + std::to_string(i));
    }
    Run("seed", 2);
    Locked l;
    EXPECT_EQ(mevrid_get()->edge_count, 41 + 40) << "the rest come the next time";
}

TEST_F(Activation, NoInferenceAboveTheEdgeLimit) {
    // Starting one below the limit leaves room for exactly one inferred edge, and starting at the
    // limit leaves none, so both cases end at 40000 and the relation of the last edge tells them
    // apart. The filler edges name X and Y, which no node has, so they raise the count without
    // affecting the spreading.
    for (int64_t edges : {39999, 40000}) {
        SCOPED_TRACE(edges);
        {
            Locked l;
            ClearGraph();
            mv_oracle::Put(Plain("A", "seed", kNow));
            mv_oracle::Put(Plain("B", "seed", kNow));
            mv_oracle::Put(Plain("C", "seed", kNow));
            mv_oracle::Put(Link("A", "B", 0.5));
            mv_oracle::Put(Link("B", "C", 0.5));
            for (int64_t k = 2; k < edges; k++) mv_oracle::Put(Link("X", "Y", 0.5));
        }
        mevrid_recall *r;
        Locked l;
        mevrid_graph *g = mevrid_get();
        // Called directly and not through Run, so the test itself holds the lock during the call
        // and owns the returned recall, which it has to free.
        _mevrid_activate_run(g, "seed", 2, nullptr, 0, kNow, &r);
        free(r);
        EXPECT_EQ(g->edge_count, 40000);
        EXPECT_EQ(std::string(g->edges[g->edge_count - 1].relation), edges == 39999 ? "inferred" : "associate");
    }
}

// ---- inhibition, gating and suppression -----------------------------------

TEST_F(Activation, InhibitionWeakensAllButStructuralNodes) {
    // With a score of 0.5 the inhibition is 0.5 x 0.8 = 0.4, which takes away 0.8 x 0.4 = 0.32 of
    // the strength: 0.75 x 0.68 = 0.51. Layer 0 is structural and gives 1.0 whatever the
    // inhibition. Layer 9 does not exist and counts as an ordinary layer.
    struct Row {
        uint32_t layer;
        bool structural;
    } rows[] = {{1, false}, {0, true}, {9, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE("layer " + std::to_string(r.layer));
        {
            Locked l;
            ClearGraph();
        }
        Add(Plain("A", "seed", kNow));
        ONode t = Plain("T", "seed too", kNow);
        t.layer_id = r.layer;
        int64_t ti = Add(t);
        mv_oracle::OEdge e = Link("A", "T", 0.8);
        // A value other than 1, to show that the flag counts as set whenever it is not zero.
        e.inhibitory = 7;
        Add(e);
        auto res = Run("seed", 1);
        const OResult *got = ResultOf(res, ti);
        ASSERT_NE(got, nullptr);
        // T is a seed (0.5) and a neighbour; inhibition = 0.5 x 0.8.
        double g = got->score * 1.5 * 1.0 * (1 - 0.8 * (0.5 * 0.8));
        EXPECT_DOUBLE_EQ(got->result, r.structural ? 1.0 : std::min(g, 1.0));
    }
}

// B gets 0.5 x 0.1 x 0.7 x 1.2 = 0.042, far below its bar. Each failed run adds one to its
// suppression count; with the count at 4, the fifth run lets it through at a fixed 0.25 and resets
// the count, and the sixth starts again at 1. In the results, -1 stands for a node that was not
// returned.
TEST_F(Activation, FourGatingsOutThenAQuarter) {
    Add(Plain("A", "seed", kNow));
    int64_t b = Add(Plain("B", "b", kNow));
    Add(Link("A", "B", 0.1));
    std::vector<int32_t> counts;
    std::vector<double> results;
    for (int round = 0; round < 6; round++) {
        auto res = Run("seed", 1);
        const OResult *got = ResultOf(res, b);
        results.push_back(got ? got->result : -1);
        Locked l;
        counts.push_back(NodeAt(b).suppression_count);
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 4, 0, 1}));
    EXPECT_EQ(results[4], 0.25);
    // Before: gated out with a tiny score, so not returned at all.
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[5], -1);
}

// Both nodes come to 0.75 x 0.01 = 0.0075, so the layer alone decides. Starting the suppression
// counts at 2 makes both outcomes visible: passing resets the count to 0, being gated out raises
// it to 3.
TEST_F(Activation, StructuralLayersPassAtFullStrength) {
    ONode safe = Plain("S", "seed", kNow), core = Plain("C", "seed", kNow);
    safe.layer_id = 0;
    safe.confidence = core.confidence = 0.01;  // would be gated out
    safe.sc = core.sc = 2;
    int64_t s = Add(safe), c = Add(core);
    auto res = Run("seed", 1);
    const OResult *rs = ResultOf(res, s);
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->result, 1.0);
    EXPECT_EQ(ResultOf(res, c), nullptr);
    Locked l;
    EXPECT_EQ(NodeAt(s).suppression_count, 0);
    EXPECT_EQ(NodeAt(c).suppression_count, 3);
}

// Most rows come in pairs that close in on a bar from both sides. For a "Memory" node in
// "Working", 0.75 x 0.53 = 0.3975 fails and 0.75 x 0.54 = 0.405 passes; in "Canonical", 0.85 x
// 0.17 = 0.1445 fails and 0.85 x 0.18 = 0.153 passes. A node that fails gets no working memory
// weight, which is how passing is read.
TEST_F(Activation, GatingBars) {
    struct Row {
        const char *type, *tier;
        double confidence;
        bool passes;
    } rows[] = {
        // score 0.5, context 1.5 (with the tier's bonus): g = 0.75 x
        // confidence (0.85 x for "Canonical", 0.8 x for "Lesson").
        {"KorvanSelf", "Working", 0.07, true}, {"Safety", "Working", 0.06, false},
        {"Memory", "Canonical", 0.17, false},  {"Memory", "Canonical", 0.18, true},
        {"Memory", "Lesson", 0.3, false},      {"Memory", "Lesson", 0.35, true},
        {"Entity", "Working", 0.39, false},    {"Belief", "Working", 0.41, true},
        {"Memory", "Working", 0.53, false},    {"Memory", "Working", 0.54, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + " " + r.tier + " " + std::to_string(r.confidence));
        {
            Locked l;
            ClearGraph();
        }
        ONode n = Plain("a", "seed", kNow);
        n.node_type = r.type;
        n.tier = r.tier;
        n.confidence = r.confidence;
        Add(n);
        Run("seed", 1);
        Locked l;
        EXPECT_EQ(NodeAt(0).working_memory_weight > 0, r.passes);
    }
}

// ---- working memory and its events ---------------------------------------

TEST_F(Activation, EnteringWorkingMemoryRecordsAnEvent) {
    ONode n = Plain("node-\"1\"", "seed", kNow);
    n.label = std::string(58, 'x') + "\"\\\"tail";
    n.salience = 0.6;
    Add(n);
    // This node matches the query as well, yet the graph grows by one node and not two: a node of
    // the event type gets no event of its own. Otherwise recalled events would go on producing
    // further events.
    ONode event = Plain("ev", "seed event", kNow);
    event.node_type = "InternalStateEvent";
    Add(event);
    auto res = Run("seed", 1);
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(g->node_count, 3);
    const mevrid_node_rec &e = NodeAt(2);
    EXPECT_STREQ(e.node_type, "InternalStateEvent");
    EXPECT_STREQ(e.label, "wm-promotion");
    for (const OResult &r : res) EXPECT_LT(r.node, 2) << "the event is not among the results";
    // The id goes in as it is; the label's first 60 bytes escaped, cut
    // once the escaped text reaches 62 bytes.
    std::string content = e.content;
    std::string label = std::string(58, 'x') + "\\\"\\\\";
    // The comparison stops before the "ts" field. The weight is printed from the stored node with
    // three decimals, here 0.6 x 1.5 = 0.9 as "0.900".
    EXPECT_EQ(content.substr(0, content.find("\"ts\":")),
              "{\"event\":\"wm_promotion\",\"node_id\":\"node-\"1\"\",\"label\":\"" + label +
                  "\",\"salience\":0.600,\"wm_weight\":" +
                  [&] {
                      char w[32];
                      snprintf(w, sizeof w, "%.3f", NodeAt(0).working_memory_weight);
                      return std::string(w);
                  }() + ",");
}

TEST_F(Activation, ANodeInWorkingMemoryRecordsNoMoreEvents) {
    Add(Plain("a", "seed", kNow));
    Run("seed", 1);
    Run("seed", 1);
    Locked l;
    EXPECT_EQ(mevrid_get()->node_count, 2);
}

// An event needs an old weight of 0 or less and a new one above 0.1. A node at 0.05 is already in
// working memory, so its rise records nothing. A "KorvanSelf" node with confidence 0.1 passes its
// gate at 0.075 and still falls short of the second condition.
TEST_F(Activation, PromotionNeedsAWeightAboveATenth) {
    struct Row {
        const char *type;
        double old_wm, confidence;
        bool event;
    } rows[] = {
        {"Memory", 0.0, 1.0, true},
        {"Memory", -0.3, 1.0, true},
        {"Memory", 0.05, 1.0, false},
        {"KorvanSelf", 0.0, 0.1, false},  // through its low bar at 0.075
        {"KorvanSelf", 0.0, 0.14, true},  // 0.105
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.type) + " " + std::to_string(r.old_wm) + " " + std::to_string(r.confidence));
        {
            Locked l;
            ClearGraph();
        }
        ONode n = Plain("a", "seed", kNow);
        n.node_type = r.type;
        n.wm = r.old_wm;
        n.confidence = r.confidence;
        Add(n);
        Run("seed", 1);
        Locked l;
        EXPECT_EQ(mevrid_get()->node_count, r.event ? 2 : 1);
    }
}

// The query does not reach the second node, so its weight is multiplied by 0.7. A remainder that
// is too small becomes exactly 0, as with 0.007 x 0.7 = 0.0049. A negative weight is left as it
// is.
TEST_F(Activation, WorkingMemoryFadesWhenNotRecalled) {
    struct Row {
        double before, after;
    } rows[] = {{0.5, 0.5 * 0.7}, {0.007, 0.0}, {0.0, 0.0}, {-0.2, -0.2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.before);
        {
            Locked l;
            ClearGraph();
        }
        Add(Plain("s", "seed", kNow));
        ONode n = Plain("x", "other", kNow);
        n.wm = r.before;
        int64_t i = Add(n);
        Run("seed", 1);
        Locked l;
        EXPECT_EQ(NodeAt(i).working_memory_weight, r.after);
    }
}

// ---- strengthening, tiers, results ---------------------------------------

TEST_F(Activation, EdgesBetweenPromotedNodesStrengthen) {
    // An edge gains 0.05, up to at most 1.0, when both of its ends pass the gate: 0.98 becomes 1.0
    // and not 1.03. The edge to G has an end that was gated out and the last one leads to no node,
    // so both keep their weight, and the edge to G its firing time too.
    Add(Plain("A", "seed", kNow));
    Add(Plain("B", "seed", kNow));
    ONode gated = Plain("G", "seed", kNow);
    gated.confidence = 0.01;
    Add(gated);
    Add(Link("A", "B", 0.9));
    Add(Link("B", "A", 0.98));
    Add(Link("A", "G", 0.5));
    Add(Link("A", "gone", 0.5));
    Run("seed", 1);
    Locked l;
    EXPECT_DOUBLE_EQ(EdgeAt(0).weight, 0.95);
    EXPECT_EQ(EdgeAt(0).last_fired, kNow);
    EXPECT_EQ(EdgeAt(1).weight, 1.0);
    EXPECT_EQ(EdgeAt(2).weight, 0.5);
    EXPECT_EQ(EdgeAt(2).last_fired, 0);
    EXPECT_EQ(EdgeAt(3).weight, 0.5);
}

// The tier follows the count after this activation: 4 changes nothing, 5 gives "Episodic", 20
// "Semantic" and 50 "Procedural". A node is not moved down, so "Procedural" stays at a count of 1.
// "Canonical" and "Lesson" are not kept once the count calls for another tier.
TEST_F(Activation, TiersFollowActivationCounts) {
    struct Row {
        const char *tier;
        int64_t count;  // before this activation, which adds one
        const char *want;
    } rows[] = {
        {"Working", 3, "Working"},      {"Working", 4, "Episodic"},    {"Canonical", 4, "Episodic"},
        {"Working", 19, "Semantic"},    {"Episodic", 49, "Procedural"}, {"Procedural", 0, "Procedural"},
        {"Semantic", 10, "Semantic"},   {"Lesson", 60, "Procedural"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.tier) + " " + std::to_string(r.count));
        {
            Locked l;
            ClearGraph();
        }
        ONode n = Plain("a", "seed", kNow);
        n.tier = r.tier;
        n.activation_count = r.count;
        // Damping stops at 0.35, so the strength is at least 0.35 x 1.5 = 0.525. With the usual
        // salience of 0.5 it could fall to 0.2625 and be gated out.
        n.salience = 1.0;  // strong enough to pass whatever its count
        Add(n);
        Run("seed", 1);
        Locked l;
        EXPECT_STREQ(NodeAt(0).tier, r.want);
    }
}

// The two nodes in layer 0 both come out at 1.0 and are ordered by activation, 0.9 before 0.2. The
// strong node has 0.9 as well but ends at 0.9 x 1.5 x 0.5 = 0.675, so the result counts before the
// activation. The faint node is reached with about 0.017.
TEST_F(Activation, ResultsByStrengthThenActivation) {
    ONode structural = Plain("low", "seed", kNow), strong = Plain("high", "seed", kNow);
    structural.salience = 0.2;
    structural.layer_id = 0;
    strong.salience = 0.9;
    strong.confidence = 0.5;
    ONode faint = Plain("faint", "faint", kNow);
    ONode tie = Plain("tie", "seed", kNow);
    tie.salience = 0.9;
    tie.layer_id = 0;
    int64_t lo = Add(structural), hi = Add(strong);
    int64_t f = Add(faint), t = Add(tie);
    Add(Link("low", "faint", 0.1));
    auto res = Run("seed", 1);
    ASSERT_EQ(res.size(), 3u);
    // Equal results (1.0): the larger activation first.
    EXPECT_EQ(res[0].node, t);
    EXPECT_EQ(res[1].node, lo);
    EXPECT_EQ(res[2].node, hi);
    EXPECT_EQ(res[2].result, 0.9 * 1.5 * 0.5);
    Locked l;
    EXPECT_GT(NodeAt(f).background_activation, 0) << "reached, though too faint to return";
}

TEST_F(Activation, AnEmptyQueryOnlyFadesAndPromotes) {
    ONode n = Plain("a", "alpha", kNow);
    n.bg = 0.7;
    n.wm = 0.5;
    n.activation_count = 5;
    Add(n);
    ONode m = Plain("b", "beta", kNow);
    m.wm = 0.006;
    Add(m);
    // A run without seeds still does its upkeep on the nodes: the old background activation is
    // cleared, working memory fades, with 0.006 x 0.7 = 0.0042 dropping to 0, and the tier is set
    // from the stored count of 5.
    auto res = Run("", 2);
    EXPECT_TRUE(res.empty());
    Locked l;
    EXPECT_EQ(NodeAt(0).background_activation, 0);
    EXPECT_EQ(NodeAt(0).working_memory_weight, 0.5 * 0.7);
    EXPECT_STREQ(NodeAt(0).tier, "Episodic");
    EXPECT_EQ(NodeAt(0).updated_at, kNow);
    EXPECT_EQ(NodeAt(1).working_memory_weight, 0);
}

TEST_F(Activation, ANullQueryOrAnEmptyGraphChangesNothing) {
    EXPECT_TRUE(Run("alpha", 2).empty());
    ONode n = Plain("a", "alpha", kNow);
    n.bg = 0.7;
    n.wm = 0.5;
    Add(n);
    // A null query has to return before any upkeep. If it went on, the activation of 0.7 would be
    // cleared and the weight of 0.5 would fade to 0.35.
    EXPECT_TRUE(Run(nullptr, 2).empty());
    Locked l;
    EXPECT_EQ(NodeAt(0).background_activation, 0.7);
    EXPECT_EQ(NodeAt(0).working_memory_weight, 0.5);
}

TEST_F(Activation, DuplicateIdsSpreadThroughTheFirst) {
    // Edges name ids, and an id names its first node: the second "D" is
    // found only as a seed, and spreading from it goes where the id leads.
    Add(Plain("S", "seed", kNow));
    int64_t d1 = Add(Plain("D", "first d", kNow));
    int64_t d2 = Add(Plain("D", "second d seed", kNow));
    int64_t x = Add(Plain("X", "x", kNow));
    Add(Link("S", "D", 0.5));
    Add(Link("D", "X", 0.5));
    // With one hop, X is out of reach from S, two edges away. It can get its activation from the
    // seed d2 alone, through the edge that names "D". The first D does not match the query and
    // gets its activation by spreading.
    auto res = Run("seed", 1);
    EXPECT_NE(ResultOf(res, d2), nullptr);
    Locked l;
    EXPECT_GT(NodeAt(d1).background_activation, 0);
    EXPECT_GT(NodeAt(x).background_activation, 0);
}

}  // namespace
