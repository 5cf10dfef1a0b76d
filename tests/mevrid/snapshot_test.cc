// The encrypted snapshot: its layout, proved by the tests' own decoder;
// the round trip; what a changed, cut or foreign file does; what the loader
// makes of records the writer never writes; and the checkpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "embed_fixture.h"
#include "snapshot_codec.h"

namespace {

using namespace mv_test;

// The stream is a temporary, so the file is flushed and closed by the end of the statement and a
// load on the next line sees every byte. An existing file is cut to the new content, which lets
// tests overwrite DbPath() again and again.
void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// Expected() turns the live store into a snap::Body and Decode() does the same for a file, so
// ExpectSame can compare the two without the runtime's own loader taking part. SealOwn() goes the
// other way, from a hand-made Body to a file the loader must accept.
class Snapshot : public GraphEnv {
protected:
    // Three nodes (one embedded, one with odd doubles and null strings) and
    // two edges, written straight into the store.
    void SmallGraph() {
        Locked l;
        mevrid_graph *g = mevrid_get();
        PutNode({"n1", "first", 0.25, 2, "one", "a,b"});
        PutNode({"n2", "second \"quoted\"\n", 0.5, 0, "", ""});
        PutNode({"n3", "", 1.0, 1, "", ""});
        // Taken after the last PutNode, so a node array that grows while nodes are added cannot
        // leave this pointer dangling.
        mevrid_node_rec *n = &g->nodes[0];
        n->embedding = (float *)malloc(3 * sizeof(float));
        n->embedding[0] = 0.5f;
        // Minus zero equals zero and NaN differs from itself under ==, so these two survive a
        // comparison only if it is made on bits, as it is here from Expected() to ExpectSame.
        n->embedding[1] = -0.0f;
        n->embedding[2] = NAN;
        n->embedding_dim = 3;
        n->activation_count = 7;
        n->last_activated = -1;
        n->created_at = 1700000000123;
        n->updated_at = INT64_MAX;
        n->background_activation = -0.0;
        // A NaN with a payload: the round trip must bring back these exact bits, not merely some
        // NaN.
        n->working_memory_weight = std::nan("0x123");
        // The file holds this field as an unsigned 32-bit word, so -3 travels as 4294967293 and
        // has to come back negative.
        n->suppression_count = -3;
        n->temporal_decay_rate = 2.31;
        mevrid_node_rec *m = &g->nodes[2];
        free(m->tags);
        m->tags = nullptr;
        PutEdge("n1", "n2", "causes");
        // No node is called ghost. The edge must be written and loaded all the same, which is why
        // the round trip expects 2 edges.
        PutEdge("n2", "ghost", "associate");
        g->edges[1].inhibitory = 1;
        g->edges[1].last_fired = 42;
        g->edges[1].layer_id = 9;
    }

    // Walks the store under the lock and copies everything out, so the result stays valid after
    // the graph is cleared or reloaded. Nodes and edges keep their array order, which is also the
    // order in the file.
    snap::Body Expected() {
        Locked l;
        mevrid_graph *g = mevrid_get();
        snap::Body b;
        // The file format has lengths but no null, so a null string and an empty one both become
        // an empty std::string here.
        auto s = [](const char *p) { return p ? std::string(p) : std::string(); };
        for (int64_t i = 0; i < g->node_count; i++) {
            const mevrid_node_rec *n = &g->nodes[i];
            snap::Node o;
            // The order must be that of snap::Node::s, since strings are compared by position:
            // tags, for one, is index 5 on both sides.
            const char *strs[] = {n->id, n->content, n->node_type, n->label, n->tier, n->tags, n->metadata};
            for (int k = 0; k < 7; k++) o.s[k] = s(strs[k]);
            double d[] = {n->salience, n->importance, n->confidence, n->temporal_decay_rate};
            for (int k = 0; k < 4; k++) o.f[k] = snap::Bits(d[k]);
            int64_t t[] = {n->activation_count, n->last_activated, n->created_at, n->updated_at};
            // Slots 4 to 7 follow the four doubles in 0 to 3, and the last two doubles take 8 and
            // 9. The cast keeps the bit pattern, so a last_activated of -1 becomes 64 set bits.
            for (int k = 0; k < 4; k++) o.f[4 + k] = (uint64_t)t[k];
            o.f[8] = snap::Bits(n->background_activation);
            o.f[9] = snap::Bits(n->working_memory_weight);
            o.suppression = (uint32_t)n->suppression_count;
            o.layer = n->layer_id;
            // A null embedding yields no values whatever embedding_dim says.
            for (uint32_t k = 0; n->embedding && k < n->embedding_dim; k++) {
                uint32_t bits;
                std::memcpy(&bits, &n->embedding[k], 4);
                o.embedding.push_back(bits);
            }
            b.nodes.push_back(o);
        }
        for (int64_t k = 0; k < g->edge_count; k++) {
            const mevrid_edge_rec *e = &g->edges[k];
            snap::Edge o;
            const char *strs[] = {e->id, e->from_id, e->to_id, e->relation, e->metadata};
            for (int j = 0; j < 5; j++) o.s[j] = s(strs[j]);
            o.f[0] = snap::Bits(e->weight);
            o.f[1] = snap::Bits(e->confidence);
            o.f[2] = (uint64_t)e->created_at;
            o.f[3] = (uint64_t)e->updated_at;
            o.f[4] = (uint64_t)e->last_fired;
            o.inhibitory = e->inhibitory;
            o.layer = e->layer_id;
            b.edges.push_back(o);
        }
        return b;
    }

    // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the caller therefore gets an empty or partly
    // filled Body, and its own checks still run.
    snap::Body Decode(const std::string &path) {
        std::string body, why;
        snap::Body b;
        EXPECT_TRUE(snap::Open(qo_test::ReadFile(path), snap::ReadKeys(KeyDir()), &body, &why)) << why;
        EXPECT_TRUE(snap::Parse(body, &b));
        return b;
    }

    // A file of our own making, sealed to the key files' public keys.
    std::string SealOwn(const snap::Body &b) {
        std::string path = data_->file("own.db");
        WriteFile(path, snap::Seal(snap::Build(b), snap::ReadKeys(KeyDir())));
        return path;
    }
};

// The sizes are asserted first so that the loops below cannot index past the shorter list. A
// failed ASSERT leaves only this function, and the calling test goes on.
void ExpectSame(const snap::Body &a, const snap::Body &b) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    ASSERT_EQ(a.edges.size(), b.edges.size());
    for (size_t i = 0; i < a.nodes.size(); i++) {
        for (int k = 0; k < 7; k++) EXPECT_EQ(a.nodes[i].s[k], b.nodes[i].s[k]) << i << " " << k;
        for (int k = 0; k < 10; k++) EXPECT_EQ(a.nodes[i].f[k], b.nodes[i].f[k]) << i << " " << k;
        EXPECT_EQ(a.nodes[i].suppression, b.nodes[i].suppression);
        EXPECT_EQ(a.nodes[i].layer, b.nodes[i].layer);
        EXPECT_EQ(a.nodes[i].embedding, b.nodes[i].embedding);
    }
    for (size_t i = 0; i < a.edges.size(); i++) {
        for (int k = 0; k < 5; k++) EXPECT_EQ(a.edges[i].s[k], b.edges[i].s[k]);
        for (int k = 0; k < 5; k++) EXPECT_EQ(a.edges[i].f[k], b.edges[i].f[k]);
        EXPECT_EQ(a.edges[i].inhibitory, b.edges[i].inhibitory);
        EXPECT_EQ(a.edges[i].layer, b.edges[i].layer);
    }
}

TEST_F(Snapshot, LayoutAsTheIndependentDecoderReadsIt) {
    SmallGraph();
    ASSERT_EQ(mevrid_write_binary_qo(W(DbPath().c_str())), 1);
    std::string file = qo_test::ReadFile(DbPath());
    EXPECT_EQ(file.compare(0, 4, "RVEM"), 0);
    EXPECT_EQ(snap::Le(file, 4, 4), 1u);
    // 3212 is the 3196-byte header plus the 16-byte tag; the length field counts the ciphertext
    // alone, which in GCM is as long as the body.
    EXPECT_EQ(file.size(), snap::Le(file, snap::kLength, 8) + 3212);
    ExpectSame(Decode(DbPath()), Expected());
    EXPECT_FALSE(std::ifstream(DbPath() + ".tmp").good());
    // Fresh salt, nonce and encapsulations every time.
    ASSERT_EQ(mevrid_write_binary_qo(W(DbPath().c_str())), 1);
    std::string again = qo_test::ReadFile(DbPath());
    EXPECT_NE(file.substr(8, 32), again.substr(8, 32));
    EXPECT_NE(file.substr(snap::kNonce, 12), again.substr(snap::kNonce, 12));
    // From 40, 3136 bytes are the two 1568-byte ciphertexts side by side, ending where the nonce
    // starts at 3176.
    EXPECT_NE(file.substr(40, 3136), again.substr(40, 3136));
}

TEST_F(Snapshot, EmptyGraphIs3228Bytes) {
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);  // the default path in the data directory
    std::string file = qo_test::ReadFile(DbPath());
    // An empty body is just two 8-byte counts, so 3196 + 16 + 16 = 3228.
    EXPECT_EQ(file.size(), 3228u);
    snap::Body b = Decode(DbPath());
    EXPECT_TRUE(b.nodes.empty());
    EXPECT_TRUE(b.edges.empty());
}

TEST_F(Snapshot, RoundTripGivesBackEveryFieldAndKeepsTheLayers) {
    SmallGraph();
    snap::Body before = Expected();
    ASSERT_EQ(mevrid_write_binary_qo(W("")), 1);
    {
        Locked l;
        ClearGraph();
        PutNode({"stranger", "x"});
    }
    // Added after the snapshot was written, so the file cannot know this layer. Adding the same
    // name again after the load must return the same number, which shows that loading replaces
    // nodes and edges but leaves the layers.
    uint32_t extra = (uint32_t)mevrid_add_layer(W("extra"), 50, 1, 0, 1);
    qo_test::CaptureFd err;
    ASSERT_EQ(mevrid_load_binary_qo(W(DbPath().c_str())), 1);
    EXPECT_EQ(err.finish(), "[mevrid] loaded binary: 3 nodes, 2 edges\n");
    snap::Body after = Expected();
    // n3's null tags come back as "".
    ExpectSame(after, before);
    EXPECT_EQ(mevrid_add_layer(W("extra"), 0, 0, 0, 0), (qo_value)extra);
    EXPECT_EQ(ViewNode("stranger").found, false);
    EXPECT_EQ(ViewNode("n1").embedding.size(), 3u);
    Locked l;
    EXPECT_EQ(_mevrid_node_index(mevrid_get(), "n3"), 2);  // the index follows the load
    EXPECT_EQ(_mevrid_edge_between(mevrid_get(), "n1", "n2"), 1);
}

TEST_F(Snapshot, AnyChangedByteFailsTheTagAndLeavesTheGraph) {
    SmallGraph();
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    std::string good = qo_test::ReadFile(DbPath());
    // Offsets follow the header: salt from 8, master ciphertext from 40, user ciphertext from
    // 1608, nonce from 3176, body from 3196. ML-KEM rejects implicitly: a changed ciphertext still
    // decapsulates, but to another secret. So those two cases also end in a wrong AES key and the
    // tag message, not in a decapsulation error.
    struct Case {
        const char *what;
        size_t at;
    } cases[] = {
        {"salt", 8 + 31}, {"master ciphertext", 40 + 700}, {"user ciphertext", 1608},
        {"nonce", 3176 + 11}, {"body", 3196 + 20}, {"tag", good.size() - 1},
    };
    for (const Case &c : cases) {
        std::string bad = good;
        bad[c.at] ^= 0x01;
        WriteFile(DbPath(), bad);
        qo_test::CaptureFd err;
        EXPECT_EQ(mevrid_load_binary_qo(0), 0) << c.what;
        EXPECT_EQ(err.finish(), "[mevrid] binary load: auth tag FAILED\n") << c.what;
        EXPECT_EQ(mevrid_node_count(), 3);
    }
    std::string version = good;
    // Byte 4 is the low byte of the version. It enters neither the key derivation nor the GCM
    // call, which takes no associated data, so the file still opens with a 7 here.
    version[4] = 7;
    WriteFile(DbPath(), version);
    EXPECT_EQ(mevrid_load_binary_qo(0), 1);
}

TEST_F(Snapshot, WrongSizeOrMagicIsSilent) {
    SmallGraph();
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    std::string good = qo_test::ReadFile(DbPath());
    std::string magic = good;
    magic[0] = 'X';
    // The first two differ by one byte from the size the length field implies, and 3211 is one
    // short of the 3212 that header and tag need.
    const std::string cases[] = {good.substr(0, good.size() - 1), good + "x", magic, good.substr(0, 3211), ""};
    {
        Locked l;
        ClearGraph();
        // A different node from those in the file, so a load that cleared the graph or took
        // anything from the file would show.
        PutNode({"keep", "me"});
    }
    for (const std::string &bytes : cases) {
        WriteFile(DbPath(), bytes);
        qo_test::CaptureFd err;
        EXPECT_EQ(mevrid_load_binary_qo(0), 0) << bytes.size();
        EXPECT_EQ(err.finish(), "");
        EXPECT_TRUE(ViewNode("keep").found);
    }
    EXPECT_EQ(mevrid_load_binary_qo(W(data_->file("missing.db").c_str())), 0);
    EXPECT_EQ(mevrid_load_binary_qo(W(data_->path().c_str())), 0);  // a directory
}

TEST_F(Snapshot, ForeignKeysDoNotOpen) {
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);  // makes this process's keys
    snap::Keys other = snap::ReadKeys(KeyDir());
    std::string pub(snap::kPub, '\0'), key(snap::kKey, '\0');
    ASSERT_EQ(OQS_KEM_ml_kem_1024_keypair((uint8_t *)&pub[0], (uint8_t *)&key[0]), OQS_SUCCESS);
    // Only the user key is foreign; the master secret still comes out right. The AES key is hashed
    // from both secrets and the salt, so one wrong half is enough to fail the tag.
    other.user_pub = pub;
    WriteFile(DbPath(), snap::Seal(snap::Build({}), other));
    qo_test::CaptureFd err;
    EXPECT_EQ(mevrid_load_binary_qo(0), 0);
    EXPECT_EQ(err.finish(), "[mevrid] binary load: auth tag FAILED\n");
}

TEST_F(Snapshot, LoaderDefaultsAndDroppedRecords) {
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);  // makes the keys
    snap::Body b;
    snap::Node plain;
    plain.s[0] = "plain";  // empty type, tier and metadata
    snap::Node no_id;
    no_id.s[1] = "dropped";
    snap::Node wide;
    wide.s[0] = "wide";
    // 5000 values are too many for the loader, which keeps the node without its embedding, while
    // the 4096 of the next node are kept in full. The loader must still step over all 20000 bytes,
    // or the nodes that follow would be read from the wrong place.
    wide.embedding.assign(5000, 0x3f800000u);
    snap::Node widest;
    widest.s[0] = "widest";
    widest.embedding.assign(4096, 0x40000000u);
    snap::Node after;
    after.s[0] = "after";
    after.s[4] = "Semantic";
    after.embedding = {0x3f000000u};
    b.nodes = {plain, no_id, wide, widest, after};
    snap::Edge e1;
    e1.s[1] = "plain";
    e1.s[2] = "nowhere";  // ends that name no node are kept; empty id too
    snap::Edge e2;
    e2.s[1] = "";
    e2.s[2] = "plain";
    snap::Edge e3;
    e3.s[0] = "x";
    e3.s[1] = "a";
    e3.s[2] = "b";
    e3.s[3] = "causes";
    e3.s[4] = "{\"k\":1}";
    b.edges = {e1, e2, e3};
    ASSERT_EQ(mevrid_load_binary_qo(W(SealOwn(b).c_str())), 1);
    // Five nodes go in and only the one without an id is dropped.
    EXPECT_EQ(mevrid_node_count(), 4);
    NodeView p = ViewNode("plain");
    EXPECT_EQ(p.node_type, "Memory");
    EXPECT_EQ(p.tier, "Working");
    EXPECT_EQ(p.metadata, "{}");
    EXPECT_EQ(p.label, "");
    EXPECT_TRUE(ViewNode("wide").embedding.empty());
    EXPECT_EQ(ViewNode("widest").embedding.size(), 4096u);
    EXPECT_EQ(ViewNode("after").embedding, std::vector<float>{0.5f});
    EXPECT_EQ(ViewNode("after").tier, "Semantic");
    std::vector<EdgeView> edges = Edges();
    // Three edges go in; the second that comes out has e3's relation, so e2, which has no from_id,
    // is the one dropped. e1 gets the default relation and metadata.
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].relation, "associate");
    EXPECT_EQ(edges[0].to, "nowhere");
    EXPECT_EQ(edges[1].relation, "causes");
    Locked l;
    EXPECT_STREQ(mevrid_get()->edges[0].metadata, "{}");
    EXPECT_STREQ(mevrid_get()->edges[1].metadata, "{\"k\":1}");
}

TEST_F(Snapshot, CutBodyKeepsWhatCameBefore) {
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    snap::Body b;
    snap::Node a, c;
    a.s[0] = "a";
    c.s[0] = "c";
    c.embedding = {0x3f800000u, 0x40000000u, 0x40400000u};  // 1, 2, 3
    b.nodes = {a, c};
    std::string body = snap::Build(b);
    // The body ends with c's three floats (12 bytes) and the edge count (8). Cutting 14 takes the
    // count, the third float and two bytes of the second. c's dimension still says 3, so the
    // loader makes three values.
    body.resize(body.size() - 14);  // no edge count, and half of c's second float
    std::string path = data_->file("cut.db");
    // Sealed after the cut, so length and tag are both right and only the parsing of the body
    // meets the missing bytes.
    WriteFile(path, snap::Seal(body, snap::ReadKeys(KeyDir())));
    ASSERT_EQ(mevrid_load_binary_qo(W(path.c_str())), 1);
    EXPECT_EQ(mevrid_node_count(), 2);
    EXPECT_EQ(mevrid_edge_count(), 0);
    std::vector<float> emb = ViewNode("c").embedding;
    EXPECT_EQ(emb, (std::vector<float>{1, 0, 0}));  // past the end reads as 0
}

TEST_F(Snapshot, EveryTenthCountedWriteSaves) {
    for (int i = 0; i < 9; i++) mevrid_connect(W("a"), W("b"), 0, 0);
    EXPECT_FALSE(std::ifstream(DbPath()).good());
    qo_test::CaptureFd err;
    mevrid_connect(W("a"), W("b"), 0, 0);
    std::string said = err.finish();
    EXPECT_NE(said.find("[mevrid] checkpoint saved: " + DbPath() + "\n"), std::string::npos);
    std::vector<std::string> saves = Events("checkpoint");
    ASSERT_EQ(saves.size(), 1u);
    nlohmann::json ev = nlohmann::json::parse(saves[0]);
    EXPECT_EQ(ev["event"], "checkpoint");
    // Connecting a and b makes no nodes for them, and repeating the same pair adds an edge each
    // time, hence 0 nodes and 10 edges.
    EXPECT_EQ(ev["nodes"], 0);
    EXPECT_EQ(ev["edges"], 10);
    struct stat st;
    ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
    EXPECT_EQ(ev["db_bytes"], (int64_t)st.st_size);
    snap::Body b = Decode(DbPath());
    EXPECT_EQ(b.nodes.size(), 0u);  // saved before the event node came
    EXPECT_EQ(b.edges.size(), 10u);
    for (int i = 0; i < 10; i++) mevrid_connect(W("a"), W("b"), 0, 0);
    EXPECT_EQ(Events("checkpoint").size(), 2u);
    // The second save holds the node of the first checkpoint event but not its own, which again
    // comes after the file is written.
    EXPECT_EQ(Decode(DbPath()).nodes.size(), 1u);
}

TEST_F(Snapshot, AFailedTenthTriesAgainAtTheTwentieth) {
    // This directory is never created, so the save at the tenth write has nowhere to go.
    setenv("MEVRID_DATA_DIR", (data_->path() + "/missing").c_str(), 1);
    for (int i = 0; i < 10; i++) mevrid_connect(W("a"), W("b"), 0, 0);
    EXPECT_TRUE(Events("checkpoint").empty());
    // The count starts over even though the save failed. The next attempt is thus a full ten
    // writes away, not at the eleventh: nine more leave no file and the tenth of them saves.
    EXPECT_EQ(g_writes_since_checkpoint, 0);
    setenv("MEVRID_DATA_DIR", data_->path().c_str(), 1);  // read afresh at each use
    for (int i = 0; i < 9; i++) mevrid_connect(W("a"), W("b"), 0, 0);
    EXPECT_FALSE(std::ifstream(DbPath()).good());
    mevrid_connect(W("a"), W("b"), 0, 0);
    EXPECT_TRUE(std::ifstream(DbPath()).good());
    EXPECT_EQ(Events("checkpoint").size(), 1u);
}

// Path 0 makes both calls build the default path from MEVRID_DATA_DIR, so both have to report 0
// for a directory this long. The last case passes its own path and does not depend on the
// variable.
TEST_F(Snapshot, TooLongADataDirectoryFails) {
    std::string longer = data_->path() + "/" + std::string(2100, 'd');
    setenv("MEVRID_DATA_DIR", longer.c_str(), 1);
    EXPECT_EQ(mevrid_write_binary_qo(0), 0);
    EXPECT_EQ(mevrid_load_binary_qo(0), 0);
    std::string path = data_->path() + "/" + std::string(4090, 'p');
    EXPECT_EQ(mevrid_write_binary_qo(W(path.c_str())), 0);  // "<path>.tmp" does not fit
}

}  // namespace
