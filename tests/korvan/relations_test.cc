// Relation strengths in the graph: the records the first strengthening
// appends, field for field, how deltas add up, reading without creating,
// the peer list, and the indexed lookups against plain scans of the edge
// array on generated graphs.
#include "korvan_support.h"

#include <cmath>
#include <random>

using namespace korvan_test;

namespace {

// Holds the graph lock for a scope and releases it on every way out, including the early return of
// a failed ASSERT. Tests that read or edit the record arrays directly take it, and they call
// korvan_strengthen, korvan_relationship and korvan_peers only outside such a scope.
class Locked {
public:
    Locked() { _mevrid_lock(); }
    ~Locked() { _mevrid_unlock(); }
};

// The strength comes back as the bits of a double. A result of 0.0 does not tell a missing
// relation from one whose weight is zero.
double Weight(const char *peer) { return AsDouble(korvan_relationship(W(peer))); }

class Relations : public KorvanTest {};

TEST_F(Relations, FirstStrengtheningAppendsSelfPeerAndEdge) {
    // The identity must be set before the first strengthening, because the self node takes its
    // content from the id known at that moment.
    qo_vyr_init(W("me"), W("me@http://10.0.0.1:7770"), 0, 0, 0);
    korvan_strengthen(W("bob@http://10.0.0.2:7770"), D(0.25));
    Locked l;
    const mevrid_graph *g = mevrid_global;
    ASSERT_EQ(g->node_count, 2);
    ASSERT_EQ(g->edge_count, 1);
    // These references point into the graph's arrays, so they hold only while the lock keeps
    // others from appending.
    const mevrid_node_rec &self = g->nodes[0], &peer = g->nodes[1];
    const mevrid_edge_rec &e = g->edges[0];

    EXPECT_STREQ(self.id, "korvan:self");
    EXPECT_STREQ(self.content, "me@http://10.0.0.1:7770");
    EXPECT_STREQ(self.node_type, "KorvanSelf");
    EXPECT_STREQ(self.label, "korvan:self");
    EXPECT_EQ(self.salience, 1.0);
    EXPECT_EQ(self.importance, 1.0);

    EXPECT_STREQ(peer.id, "korvan:peer:bob");
    EXPECT_STREQ(peer.content, "bob");
    EXPECT_STREQ(peer.node_type, "KorvanPeer");
    EXPECT_STREQ(peer.label, "korvan:peer:bob");
    EXPECT_EQ(peer.salience, 0.5);
    EXPECT_EQ(peer.importance, 0.5);

    for (const mevrid_node_rec *n : {&self, &peer}) {
        EXPECT_STREQ(n->tier, "Working");
        EXPECT_STREQ(n->tags, "korvan");
        EXPECT_STREQ(n->metadata, "{}");
        EXPECT_EQ(n->confidence, 1.0);
        EXPECT_EQ(n->temporal_decay_rate, 0.0);
        EXPECT_EQ(n->activation_count, 0);
        EXPECT_GT(n->created_at, 0);
        EXPECT_EQ(n->last_activated, n->created_at);
        EXPECT_EQ(n->updated_at, n->created_at);
        EXPECT_EQ(n->background_activation, 0.0);
        EXPECT_EQ(n->working_memory_weight, 0.0);
        EXPECT_EQ(n->suppression_count, 0);
        EXPECT_EQ(n->layer_id, 1u);
        EXPECT_EQ(n->embedding, nullptr);  // never embedded
        EXPECT_EQ(n->embedding_dim, 0u);
    }

    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(std::strlen(e.id), 36u);
    EXPECT_STREQ(e.from_id, "korvan:self");
    EXPECT_STREQ(e.to_id, "korvan:peer:bob");
    EXPECT_STREQ(e.relation, "korvan-relation");
    EXPECT_STREQ(e.metadata, "{}");
    EXPECT_EQ(e.weight, 0.25);
    EXPECT_EQ(e.confidence, 1.0);
    // The edge shares its creation time with the self node, while its update time may be later,
    // hence GE on the next line and not EQ.
    EXPECT_EQ(e.created_at, self.created_at);
    EXPECT_GE(e.updated_at, e.created_at);
    EXPECT_EQ(e.last_fired, e.updated_at);
    EXPECT_EQ(e.inhibitory, 0u);
    EXPECT_EQ(e.layer_id, 1u);
}

// Three nodes are the self node, a and b. The third call finds a's node and edge and appends
// nothing.
TEST_F(Relations, SelfNodeWithoutIdentityAndOnlyOnce) {
    korvan_strengthen(W("a"), D(0.1));
    korvan_strengthen(W("b"), D(0.1));
    korvan_strengthen(W("a"), D(0.1));
    Locked l;
    const mevrid_graph *g = mevrid_global;
    ASSERT_EQ(g->node_count, 3);
    EXPECT_STREQ(g->nodes[0].content, "(self)");
    EXPECT_STREQ(g->nodes[1].id, "korvan:peer:a");
    EXPECT_STREQ(g->nodes[2].id, "korvan:peer:b");
    EXPECT_EQ(g->edge_count, 2);
}

struct DeltaCase {
    const char *name;
    // Raw interface words: either the bits of a double, made with D, or a plain integer.
    std::vector<qo_value> deltas;
    double weight;
};

void PrintTo(const DeltaCase &c, std::ostream *os) { *os << c.name; }

// One word can be read as a double or as an integer. The integer 1 has the bits of the smallest
// subnormal double and adds just that. The bits of 150.0 and of this NaN, read as integers, are
// huge positive numbers, so the weight stops at 1.0. The integer -5 would be a NaN as a double,
// but counts as negative and adds nothing.
const DeltaCase kDeltaCases[] = {
    {"OneDelta", {D(0.25)}, 0.25},
    {"AddsUp", {D(0.25), D(0.5)}, 0.75},
    {"CappedAtOne", {D(0.7), D(0.7)}, 1.0},
    {"NegativeAddsNothing", {D(0.3), D(-0.5)}, 0.3},
    {"NegativeIntegerAddsNothing", {D(0.3), -5}, 0.3},
    {"NegativeZero", {D(0.3), D(-0.0)}, 0.3},
    {"DoubleOneRaisesToOne", {D(1.0)}, 1.0},
    {"IntegerOneIsTheSmallestSubnormal", {1}, 4.9406564584124654e-324},
    {"IntegerZero", {0}, 0.0},
    {"AboveHundredReadAsIntegerThenCapped", {D(150.0)}, 1.0},
    {"NaNReadAsIntegerThenCapped", {D(std::nan(""))}, 1.0},
};

// Relations already brings the googletest base class, so only the parameter interface is added;
// TestWithParam would bring that base a second time.
class Deltas : public Relations, public ::testing::WithParamInterface<DeltaCase> {};

TEST_P(Deltas, LeaveTheWeight) {
    for (qo_value d : GetParam().deltas) korvan_strengthen(W("bob"), d);
    // Exact comparison works because the sums are exact in binary or capped, or because a single
    // delta is added to zero.
    EXPECT_EQ(Weight("bob"), GetParam().weight);
    // The edge exists even when the only delta was zero: strengthening creates it whatever the
    // amount.
    EXPECT_EQ(mevrid_edge_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Korvan, Deltas, ::testing::ValuesIn(kDeltaCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Relations, ReadingCreatesNothing) {
    // Comparing the raw word with 0 is enough, since 0.0 has all bits clear.
    EXPECT_EQ(korvan_relationship(W("nobody")), 0);
    EXPECT_EQ(korvan_relationship(W("@http://x")), 0);
    EXPECT_EQ(korvan_relationship(0), 0);
    EXPECT_EQ(mevrid_node_count(), 0);
    EXPECT_EQ(mevrid_edge_count(), 0);
}

TEST_F(Relations, EmptyPeerNameDoesNothing) {
    korvan_strengthen(W("@http://10.0.0.2:7770"), D(0.5));
    korvan_strengthen(W(""), D(0.5));
    korvan_strengthen(0, D(0.5));
    EXPECT_EQ(mevrid_node_count(), 0);
    EXPECT_EQ(mevrid_edge_count(), 0);
}

// Only the name before the "@" identifies the peer, so a url seen nowhere before still reads the
// sum of all three deltas.
TEST_F(Relations, PeerIdsWithAndWithoutUrlNameOnePeer) {
    korvan_strengthen(W("bob@http://10.0.0.2:7770"), D(0.25));
    korvan_strengthen(W("bob"), D(0.25));
    korvan_strengthen(W("bob@"), D(0.25));
    EXPECT_EQ(mevrid_edge_count(), 1);
    EXPECT_EQ(Weight("bob@http://elsewhere:1"), 0.75);
}

TEST_F(Relations, LongPeerNamesAreCutInTheNodeId) {
    std::string name(600, 'n');
    korvan_strengthen(W(name.c_str()), D(0.5));
    EXPECT_EQ(Weight(name.c_str()), 0.5);
    Locked l;
    const mevrid_node_rec &peer = mevrid_global->nodes[1];
    // Node ids hold at most 511 characters. The prefix "korvan:peer:" takes 12, which leaves 499
    // of the 600 in the name. Lookups cut the id in the same way, or the weight above would read
    // as 0, and names equal in their first 499 characters share one id.
    EXPECT_EQ(std::string(peer.id), "korvan:peer:" + name.substr(0, 511 - 12));
    EXPECT_EQ(peer.content, name);
}

// A relation edge removed by the graph (forgotten, pruned) is made again,
// and only what is missing beside it.
TEST_F(Relations, MissingEdgeIsMadeAgain) {
    korvan_strengthen(W("bob"), D(0.5));
    {
        Locked l;
        mevrid_graph *g = mevrid_global;
        mevrid_edge_rec &e = g->edges[0];
        // The edge owns these five heap strings, so they are freed before the count drops and the
        // record is forgotten.
        for (char *s : {e.id, e.from_id, e.to_id, e.relation, e.metadata}) free(s);
        g->edge_count = 0;
        // The array was changed by hand, so the index built over it must be discarded, or a lookup
        // could still lead to the removed edge.
        _mevrid_index_reset();
    }
    EXPECT_EQ(korvan_relationship(W("bob")), 0);
    korvan_strengthen(W("bob"), D(0.125));
    // The new edge starts from zero: the old 0.5 is gone, and the two nodes that were left are
    // reused.
    EXPECT_EQ(Weight("bob"), 0.125);
    EXPECT_EQ(mevrid_node_count(), 2);
    EXPECT_EQ(mevrid_edge_count(), 1);
}

// The edge to "zero" exists with weight 0.0 but is not listed. The two ties keep the order in
// which their edges were appended.
TEST_F(Relations, PeersStrongestFirstTiesInEdgeOrderZeroLeftOut) {
    korvan_strengthen(W("low"), D(0.25));
    korvan_strengthen(W("zero"), D(0.0));
    korvan_strengthen(W("tie-1"), D(0.5));
    korvan_strengthen(W("high"), D(0.75));
    korvan_strengthen(W("tie-2"), D(0.5));
    EXPECT_EQ(qo_test::StrItems(korvan_peers()),
              (std::vector<std::string>{"high", "tie-1", "tie-2", "low"}));
}

TEST_F(Relations, PeersWithoutRelationsIsEmpty) { EXPECT_EQ(qo_list_len(korvan_peers()), 0); }

// ---- the indexed lookups against plain scans -------------------------------

// The Part's scans over the whole edge array, written plainly.
int64_t ScanRelation(const mevrid_graph *g, const std::string &peer) {
    // Without this check an empty name would match an edge to the bare prefix "korvan:peer:",
    // which the generated graphs do contain.
    if (peer.empty()) return -1;
    std::string to = ("korvan:peer:" + peer).substr(0, 511);
    // The first match wins, so with duplicate edges the lowest index is the answer. The weight
    // plays no part here.
    for (int64_t k = 0; k < g->edge_count; k++) {
        const mevrid_edge_rec &e = g->edges[k];
        if (e.from_id && e.to_id && e.relation && std::string(e.from_id) == "korvan:self" && e.to_id == to &&
            std::string(e.relation) == "korvan-relation")
            return k;
    }
    return -1;
}

std::vector<std::string> ScanPeers(const mevrid_graph *g) {
    std::vector<std::pair<std::string, double>> found;
    for (int64_t k = 0; k < g->edge_count; k++) {
        const mevrid_edge_rec &e = g->edges[k];
        // The test for weight > 0 also drops NaN, which would otherwise upset the sort. Duplicate
        // edges each add an entry, and an edge to the bare prefix lists an empty name.
        if (e.from_id && std::string(e.from_id) == "korvan:self" && e.relation &&
            std::string(e.relation) == "korvan-relation" && e.weight > 0 && e.to_id &&
            std::strncmp(e.to_id, "korvan:peer:", 12) == 0)
            found.emplace_back(e.to_id + 12, e.weight);
    }
    // Insertion sort with a strict comparison, so equal weights never pass each other: 0.25, 0.5,
    // 0.5 becomes the first 0.5, the second 0.5, then 0.25.
    for (size_t i = 1; i < found.size(); i++)
        for (size_t j = i; j > 0 && found[j].second > found[j - 1].second; j--) std::swap(found[j], found[j - 1]);
    std::vector<std::string> names;
    for (const auto &f : found) names.push_back(f.first);
    return names;
}

// Returns a heap copy for the edge record to own, or null when the null choice is drawn, which
// leaves that field missing.
char *Pick(std::mt19937 &rng, std::initializer_list<const char *> choices) {
    const char *c = choices.begin()[rng() % choices.size()];
    return c ? _qo_plain_strdup(c) : nullptr;
}

// Edges that look like relations but are not (reversed, other relation,
// other source, missing fields), duplicates and odd weights, appended
// straight into the array between strengthenings.
TEST_F(Relations, LookupsAgreeWithPlainScans) {
    // A fixed seed makes a failing round come up again when the same build is rerun.
    std::mt19937 rng(7);
    const char *peers[] = {"a", "b", "c", ""};
    for (int round = 0; round < 300; round++) {
        if (rng() % 3 == 0) {
            // The deltas run from 0 to 0.5 in steps of 0.125, which are exact in binary. The empty
            // name is drawn too and must change nothing.
            korvan_strengthen(W(peers[rng() % 4]), D((double)(rng() % 5) / 8));
        } else {
            Locked l;
            // No index reset follows this append, so the lookups have to take in edges that were
            // added behind their back.
            mevrid_edge_rec *e = _mevrid_new_edge(mevrid_get());
            e->id = _qo_plain_strdup("decoy");
            e->from_id = Pick(rng, {"korvan:self", "korvan:peer:a", "x", nullptr});
            e->to_id = Pick(rng, {"korvan:peer:a", "korvan:peer:b", "korvan:peer:", "korvan:self", "korvan:peerc",
                                  nullptr});
            e->relation = Pick(rng, {"korvan-relation", "associate", nullptr});
            e->metadata = _qo_plain_strdup("{}");
            // The repeated 0.5 makes ties more frequent. Zero, -1.0 and NaN must stay out of the
            // peer list, though such an edge can still be the one a lookup finds.
            const double weights[] = {0.0, 0.5, 0.5, 1.0, -1.0, std::nan(""), 2.0};
            e->weight = weights[rng() % 7];
            e->layer_id = 1;
        }
        for (const char *p : peers) {
            int64_t fast, plain;
            {
                Locked l;
                // The 0 asks for a lookup without creation. Both searches run under one lock, so
                // they see the same array, and each returns an edge index or -1.
                fast = korvan_find_or_create_relation_edge(p, 0);
                plain = ScanRelation(mevrid_global, p);
            }
            ASSERT_EQ(fast, plain) << "round " << round << " peer " << p;
        }
        std::vector<std::string> expected;
        {
            Locked l;
            // The expected list is built in a scope of its own, so the lock is released before
            // korvan_peers is called.
            expected = ScanPeers(mevrid_global);
        }
        ASSERT_EQ(qo_test::StrItems(korvan_peers()), expected) << "round " << round;
    }
}

}  // namespace
