// A failing disk never costs the last good snapshot: the data directory is
// a small tmpfs (which fills up) or turns read-only, in a private mount
// namespace.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "embed_fixture.h"

namespace {

using namespace mv_test;

class FailingDisk : public GraphEnv {
protected:
    void SetUp() override {
        GraphEnv::SetUp();
        if (IsSkipped()) return;
        disk_ = data_->path() + "/disk";
        mkdir(disk_.c_str(), 0700);
        std::string why = qo_test::EnterPrivateMounts();
        if (why.empty()) why = qo_test::MountTmpfs(disk_, 64 << 10);
        if (!why.empty()) GTEST_SKIP() << why;
        setenv("MEVRID_DATA_DIR", disk_.c_str(), 1);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
        GraphEnv::TearDown();
    }

    // Makes the graph's next snapshot about `bytes` larger.
    void Grow(size_t bytes) {
        std::string content(bytes, 'z');
        Locked l;
        PutNode({"big", content.c_str()});
    }

    std::string Db() const { return disk_ + "/mevrid.db"; }

    std::string disk_;
    bool mounted_ = false;
};

TEST_F(FailingDisk, FullDiskKeepsTheOldSnapshot) {
    Grow(1000);
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    std::string good = qo_test::ReadFile(Db());
    Grow(100 << 10);  // more than the disk holds
    EXPECT_EQ(mevrid_write_binary_qo(0), 0);
    EXPECT_EQ(qo_test::ReadFile(Db()), good);
    EXPECT_FALSE(std::ifstream(Db() + ".tmp").good());
    // A checkpoint that cannot save says nothing and records nothing.
    qo_test::CaptureFd err;
    for (int i = 0; i < 10; i++) mevrid_connect(W("a"), W("b"), 0, 0);
    EXPECT_EQ(err.finish(), "");
    EXPECT_TRUE(Events("checkpoint").empty());
    EXPECT_EQ(qo_test::ReadFile(Db()), good);
}

TEST_F(FailingDisk, ReadOnlyDiskKeepsTheOldSnapshot) {
    Grow(10);
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    std::string good = qo_test::ReadFile(Db());
    std::string why = qo_test::RemountReadOnly(disk_);
    if (!why.empty()) GTEST_SKIP() << why;
    Grow(10);
    EXPECT_EQ(mevrid_write_binary_qo(0), 0);
    EXPECT_EQ(qo_test::ReadFile(Db()), good);
    EXPECT_EQ(mevrid_load_binary_qo(0), 1);  // and it still opens
    EXPECT_EQ(mevrid_node_count(), 1);
}

}  // namespace
