// Decay and pruning: how salience fades, which nodes and edges go, which
// record files go with them (and that no id reaches outside the data
// directory), and the plain form of the rules on random graphs with a
// record file for every record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "recall_fixture.h"

namespace {

using namespace mv_test;
using mv_oracle::Link;
using mv_oracle::ONode;
using mv_oracle::Plain;
using json = nlohmann::ordered_json;

class Decay : public Recall {
protected:
    void SetUp() override {
        Recall::SetUp();
        dir_ = std::make_unique<qo_test::TempDir>();
        // The data directory sits one level below the temporary folder, so a test can put a file
        // beside it and see whether a bad id reaches that far.
        data_ = dir_->path() + "/data";
        mkdir(data_.c_str(), 0700);
        setenv("MEVRID_DATA_DIR", data_.c_str(), 1);
    }

    // The decay at `now` through the runtime, and through the plain form
    // on a copy: both must leave the same graph and count the same.
    void Run(int64_t now, int64_t *updated, int64_t *pruned, std::vector<std::string> *deleted) {
        Locked l;
        mevrid_graph *g = mevrid_get();
        // The copy has to be taken before _mevrid_decay_run changes g. Only the plain form fills
        // deleted; callers compare that list with what the runtime left on disk.
        mv_oracle::OGraph copy = mv_oracle::Copy(g);
        int64_t want_updated, want_pruned;
        mv_oracle::Decay(copy, now, data_, &want_updated, &want_pruned, deleted);
        _mevrid_decay_run(g, now, data_.c_str(), updated, pruned);
        EXPECT_EQ(*updated, want_updated);
        EXPECT_EQ(*pruned, want_pruned);
        mv_oracle::ExpectSame(g, copy, g->node_count, g->edge_count);
    }

    std::string File(const std::string &kind, const std::string &id) const {
        return data_ + "/" + kind + "_" + id + ".json";
    }
    static bool Exists(const std::string &path) {
        struct stat st;
        // lstat does not follow symbolic links, and an entry of any kind counts, directories
        // included.
        return lstat(path.c_str(), &st) == 0;
    }
    static void Touch(const std::string &path) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fclose(f);
    }
    // For the exported call, which reads the clock: records activated an
    // hour from now have not aged.
    static int64_t Later() { return _mevrid_now_ms() + kHour; }

    std::unique_ptr<qo_test::TempDir> dir_;
    std::string data_;
};

TEST_F(Decay, SalienceFadesByTheWholeAgeEachTime) {
    struct Row {
        const char *tier;
        int64_t hours;
        double rate;
    } rows[] = {
        {"Episodic", 168, 0.0}, {"Semantic", 24, 2.31}, {nullptr, 1, 0.162}, {"Working", 168, -4.0},
    };
    for (const Row &r : rows) {
        ONode n = Plain("n", "content", kNow - r.hours * kHour);
        n.tier = mv_oracle::Opt(r.tier);
        n.decay_rate = r.rate;
        n.salience = 0.9;
        Add(n);
    }
    // Neither of these may fade: one for its tier despite 1000 hours of age, the other because its
    // last activation lies ahead of kNow. That leaves four updates among six nodes.
    ONode proc = Plain("p", "procedural", kNow - 1000 * kHour), fresh = Plain("f", "fresh", kNow + kHour);
    proc.tier = "Procedural";
    int64_t p = Add(proc), f = Add(fresh);
    int64_t updated, pruned;
    std::vector<std::string> deleted;
    for (int call = 1; call <= 2; call++) {
        Run(kNow, &updated, &pruned, &deleted);
        EXPECT_EQ(updated, 4);
        EXPECT_EQ(pruned, 0);
        Locked l;
        for (int i = 0; i < 4; i++) {
            // A rate of zero or below falls back to 0.693147, as in the first and last rows. For
            // the first, 168 hours give exp(-0.693147), about 0.5, so 0.9 becomes 0.45 and then
            // 0.225.
            double rate = rows[i].rate > 0 ? rows[i].rate : 0.693147;
            double e = std::exp((double)(rows[i].hours * kHour) / 3600000.0 * rate / -168.0);
            // Decay leaves last_activated alone, so the second call applies the full age again to
            // the already faded value, hence e squared.
            EXPECT_DOUBLE_EQ(NodeAt(i).salience, call == 1 ? 0.9 * e : 0.9 * e * e) << i;
            EXPECT_EQ(NodeAt(i).updated_at, kNow);
            EXPECT_EQ(NodeAt(i).last_activated, kNow - rows[i].hours * kHour) << "not touched";
        }
        EXPECT_EQ(NodeAt(p).salience, 0.5);
        EXPECT_EQ(NodeAt(f).salience, 0.5);
    }
    Locked l;
    EXPECT_NEAR(NodeAt(0).salience, 0.9 * 0.25, 1e-6) << "a week at the default rate halves it";
}

TEST_F(Decay, NegativeAndUnchangingSaliences) {
    ONode neg = Plain("neg", "c", kNow - kHour), nan = Plain("nan", "c", kNow - kHour);
    ONode zero = Plain("z", "c", kNow - kHour);
    neg.salience = -0.5;
    nan.salience = std::nan("");
    zero.salience = 0.0;
    // A Working node with zero or NaN salience would be pruned, which would spoil the count and
    // shift the index n.
    neg.tier = nan.tier = zero.tier = "Semantic";
    int64_t n = Add(neg);
    Add(nan);
    Add(zero);
    int64_t updated, pruned;
    std::vector<std::string> deleted;
    Run(kNow, &updated, &pruned, &deleted);
    EXPECT_EQ(updated, 1) << "only the negative salience changes (to 0)";
    Locked l;
    EXPECT_EQ(NodeAt(n).salience, 0.0);
}

TEST_F(Decay, PrunesFadedWorkingNodesWithTheirEdgesAndFiles) {
    struct Row {
        const char *id, *tier, *content;
        double salience;
        bool pruned;
    } rows[] = {
        {"w1", "Working", "faded", 0.04, true},    {"w2", "Working", "nan", NAN, true},
        {"w3", "Working", "", 0.01, false},        {"w4", "Working", nullptr, 0.01, false},
        {"s1", "Semantic", "kept", 0.01, false},   {"w5", "Working", "strong", 0.5, false},
        {"w6", nullptr, "no tier", 0.0, false},    {"w7", "working", "lower case", 0.0, false},
    };
    for (const Row &r : rows) {
        ONode n = Plain(r.id, r.content, Later());
        n.tier = mv_oracle::Opt(r.tier);
        n.content = mv_oracle::Opt(r.content);
        n.salience = r.salience;
        Add(n);
        Touch(File("node", r.id));
    }
    struct E {
        const char *id, *from, *to;
        bool kept;
    } edges[] = {
        {"e1", "w1", "s1", false}, {"e2", "s1", "w5", true},   {"e3", "s1", "elsewhere", false},
        {"e4", nullptr, "s1", true}, {"e5", "w2", nullptr, false}, {"", "w1", "w1", false},
    };
    for (const E &e : edges) {
        mv_oracle::OEdge x = Link(e.from, e.to, 0.5);
        x.id = e.id;
        Add(x);
        if (*e.id) Touch(File("edge", e.id));
    }
    Touch(File("edge", ""));
    qo_value text = mevrid_apply_decay_json();
    json j = json::parse(Str(text));
    EXPECT_EQ(j.dump(), "{\"ok\":true,\"updated\":0,\"pruned\":2}");
    for (const Row &r : rows) EXPECT_EQ(Exists(File("node", r.id)), !r.pruned) << r.id;
    for (const E &e : edges) {
        if (*e.id) {
            EXPECT_EQ(Exists(File("edge", e.id)), e.kept) << e.id;
        }
    }
    EXPECT_TRUE(Exists(File("edge", ""))) << "an empty id names no file";
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(g->node_count, 6);
    ASSERT_EQ(g->edge_count, 2);
    EXPECT_STREQ(EdgeAt(0).id, "e2");
    EXPECT_STREQ(EdgeAt(1).id, "e4");
    EXPECT_STREQ(NodeAt(0).id, "w3");
    // The survivors close ranks in their old order: w5 moves from index 5 to 3, so a lookup still
    // holding the old positions would fail here.
    EXPECT_EQ(_mevrid_node_index(g, "w5"), mv_test::ScanNode(g, "w5"));
}

TEST_F(Decay, NoPruneLeavesDanglingEdgesAlone) {
    Add(Plain("a", "kept", Later()));
    // The same kind of edge as e3 in the test above, but here no node is pruned, so the edges are
    // not swept.
    Add(Link("a", "nowhere", 0.5));
    qo_value text = mevrid_apply_decay_json();
    EXPECT_EQ(Str(text), "{\"ok\":true,\"updated\":0,\"pruned\":0}");
    Locked l;
    EXPECT_EQ(mevrid_get()->edge_count, 1);
}

TEST_F(Decay, IdsThatAreNoPlainNamesReachNoFile) {
    // "x/../../escape" would name <data>/node_x/../../escape.json, a file
    // beside the data directory, once <data>/node_x exists.
    mkdir((data_ + "/node_x").c_str(), 0700);
    std::string outside = dir_->path() + "/escape.json";
    Touch(outside);
    // The id ".." yields this very name, "node_" + ".." + ".json", so the file would vanish if
    // that id were accepted.
    Touch(data_ + "/node_...json");
    mkdir((data_ + "/node_dir.json").c_str(), 0700);
    for (const char *id : {"x/../../escape", "..", "dir"}) {
        ONode n = Plain(id, "faded", Later());
        n.salience = 0.0;
        Add(n);
    }
    qo_value text = mevrid_apply_decay_json();
    // All three nodes leave the graph; a refused or failed file removal does not hold back the
    // pruning.
    EXPECT_EQ(Str(text), "{\"ok\":true,\"updated\":0,\"pruned\":3}");
    EXPECT_TRUE(Exists(outside));
    EXPECT_TRUE(Exists(data_ + "/node_...json"));
    EXPECT_TRUE(Exists(data_ + "/node_dir.json")) << "a directory named like a record is no record file";
}

TEST_F(Decay, TheDefaultDataDirectoryUnderHome) {
    setenv("MEVRID_DATA_DIR", "", 1);
    setenv("HOME", dir_->path().c_str(), 1);
    std::string home_data = dir_->path() + "/.talvix/mevrid";
    // mkdir makes one level at a time, so the parent comes first.
    mkdir((dir_->path() + "/.talvix").c_str(), 0700);
    mkdir(home_data.c_str(), 0700);
    Touch(home_data + "/node_w.json");
    ONode n = Plain("w", "faded", Later());
    n.salience = 0.0;
    Add(n);
    EXPECT_EQ(Str(mevrid_apply_decay_json()), "{\"ok\":true,\"updated\":0,\"pruned\":1}");
    EXPECT_FALSE(Exists(home_data + "/node_w.json"));
}

TEST_F(Decay, RandomGraphsAgreeWithThePlainRules) {
    for (uint32_t seed = 1; seed <= 150; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        mv_oracle::Gen gen(seed, kNow);
        int n = 1 + (int)(gen.rng()() % 40);
        int pool = std::max(2, n - n / 4);
        std::set<std::string> files;
        {
            // This lock must end with the block, because Run takes its own.
            Locked l;
            ClearGraph();
            for (int i = 0; i < n; i++) {
                ONode node = gen.Node(pool, {});
                // Many faded working nodes, so that pruning has work.
                if (gen.Chance(40)) node.tier = "Working";
                if (gen.Chance(40)) node.salience = gen.Chance(50) ? 0.049 : gen.Unit() * 0.1;
                mv_oracle::Put(node);
                // A set, so an id that occurs twice still stands for one file.
                if (node.id) files.insert(File("node", *node.id));
            }
            int m = (int)(gen.rng()() % (unsigned)(3 * n + 1));
            for (int k = 0; k < m; k++) {
                mv_oracle::OEdge e = gen.Edge(pool);
                mv_oracle::Put(e);
                if (e.id) files.insert(File("edge", *e.id));
            }
        }
        for (const std::string &f : files) Touch(f);
        // Collects over both calls, since the files are not made again in between: one deleted by
        // the first call must still be missing after the second, which runs 100 hours later and
        // may prune more.
        std::set<std::string> gone;
        for (int call = 0; call < 2; call++) {
            int64_t updated, pruned;
            std::vector<std::string> deleted;
            Run(kNow + call * 100 * kHour, &updated, &pruned, &deleted);
            gone.insert(deleted.begin(), deleted.end());
            for (const std::string &f : files) EXPECT_EQ(Exists(f), !gone.count(f)) << f;
            // Stops at the first seed that disagrees, before later ones bury its messages.
            if (HasFailure()) return;
        }
        // Clears the survivors so that the next seed starts without old records; for files already
        // deleted, unlink just fails and the result is ignored.
        for (const std::string &f : files) unlink(f.c_str());
    }
}

}  // namespace
