// The key files: their sizes and modes, the repair of a lost public key
// from its intact secret key, a new pair when a secret key is gone, keys
// that could not be written, and the key directory in the shared /tmp
// (tested on a private tmpfs over /tmp). Clearing g_keys_loaded stands for
// the start of a new process.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "embed_fixture.h"
#include "snapshot_codec.h"

namespace {

using namespace mv_test;

// lstat reads the entry itself, so a symbolic link shows its own mode and not that of its target.
// A path that cannot be read gives 0, which matches none of the modes expected below.
mode_t ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// stat follows links, unlike ModeOf. The tests use -1 to say that a file does not exist; an empty
// file gives 0.
off_t SizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// call sees the full content. Truncating an existing file leaves its mode as it was.
void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
}

// A new process, as far as the keys go.
void Restart() {
    Locked l;
    g_keys_loaded = 0;
}

class Keys : public GraphEnv {};

TEST_F(Keys, SizesAndModes) {
    // A fixed umask keeps the 0644 expected of the public keys from depending on the shell that
    // runs the tests.
    mode_t mask = umask(022);
    qo_test::CaptureFd err;
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    // The whole output is compared, so the order counts too: master before user, and the loaded
    // message once, at the end.
    EXPECT_EQ(err.finish(),
              "[mevrid] generating ML-KEM-1024 master keypair...\n"
              "[mevrid] generating ML-KEM-1024 user keypair...\n"
              "[mevrid] PQC keys loaded (ML-KEM-1024)\n");
    umask(mask);
    EXPECT_EQ(ModeOf(KeyDir()), 0700u);
    for (const char *pair : {"master", "user"}) {
        std::string base = KeyDir() + "/" + pair;
        // 1568 and 3168 bytes are the ML-KEM-1024 sizes of an encapsulation and a decapsulation
        // key.
        EXPECT_EQ(SizeOf(base + ".pub"), 1568);
        EXPECT_EQ(SizeOf(base + ".key"), 3168);
        EXPECT_EQ(ModeOf(base + ".key"), 0600u);
        EXPECT_EQ(ModeOf(base + ".pub"), 0644u);
        // The public key is the one the secret key carries.
        EXPECT_EQ(qo_test::ReadFile(base + ".key").substr(1536, 1568), qo_test::ReadFile(base + ".pub"));
    }
}

TEST_F(Keys, ASecretKeyFileIsPrivateEvenWhenItExisted) {
    mkdir(KeyDir().c_str(), 0700);
    // Five bytes are too few for a secret key, so the save has to write a new one over this file.
    // Opening an existing file with a creation mode does not change its permissions, so the 0644
    // set below would stay unless the save corrects it.
    WriteFile(KeyDir() + "/user.key", "short");
    chmod((KeyDir() + "/user.key").c_str(), 0644);
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    EXPECT_EQ(ModeOf(KeyDir() + "/user.key"), 0600u);
    EXPECT_EQ(SizeOf(KeyDir() + "/user.key"), 3168);
}

TEST_F(Keys, LongerFilesAreReadForTheirFirstBytes) {
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    for (const char *f : {"/master.pub", "/master.key", "/user.pub", "/user.key"})
        WriteFile(KeyDir() + f, qo_test::ReadFile(KeyDir() + f) + "trailing");
    // With the flag still set, the load could go on with the keys in memory and never look at the
    // longer files.
    Restart();
    qo_test::CaptureFd err;
    // The snapshot was sealed before the files grew, so it opens only if their leading bytes still
    // give the same keys.
    EXPECT_EQ(mevrid_load_binary_qo(0), 1);
    EXPECT_EQ(err.finish().find("generating"), std::string::npos);
}

TEST_F(Keys, AMissingOrShortPublicKeyComesBackFromTheSecretKey) {
    {
        Locked l;
        PutNode({"kept", "a memory"});
    }
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    std::string pub = qo_test::ReadFile(KeyDir() + "/master.pub");
    std::string key = qo_test::ReadFile(KeyDir() + "/master.key");
    // The first pass deletes the public key, the second cuts it to 100 of its 1568 bytes. The
    // second pass builds on the first, which must have put the full file back.
    for (int short_file = 0; short_file < 2; short_file++) {
        if (short_file)
            WriteFile(KeyDir() + "/master.pub", pub.substr(0, 100));
        else
            unlink((KeyDir() + "/master.pub").c_str());
        Restart();
        qo_test::CaptureFd err;
        EXPECT_EQ(mevrid_load_binary_qo(0), 1);  // the old snapshot still opens
        EXPECT_EQ(err.finish().find("generating"), std::string::npos);
        EXPECT_EQ(qo_test::ReadFile(KeyDir() + "/master.pub"), pub);
        // The repair may write the public key, but the secret key file has to stay the same byte
        // for byte.
        EXPECT_EQ(qo_test::ReadFile(KeyDir() + "/master.key"), key);
        EXPECT_TRUE(ViewNode("kept").found);
        // And what is sealed now opens with the files.
        ASSERT_EQ(mevrid_write_binary_qo(0), 1);
        std::string body, why;
        EXPECT_TRUE(snap::Open(qo_test::ReadFile(DbPath()), snap::ReadKeys(KeyDir()), &body, &why)) << why;
    }
}

TEST_F(Keys, AMissingSecretKeyMakesANewPair) {
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    std::string old_pub = qo_test::ReadFile(KeyDir() + "/user.pub");
    unlink((KeyDir() + "/user.key").c_str());
    Restart();
    qo_test::CaptureFd err;
    // ML-KEM decapsulation with the wrong secret key gives a different shared secret and no error,
    // so the loss of the old key shows up later, as a failed auth tag.
    EXPECT_EQ(mevrid_load_binary_qo(0), 0);
    std::string said = err.finish();
    EXPECT_NE(said.find("[mevrid] generating ML-KEM-1024 user keypair...\n"), std::string::npos);
    // The pairs are handled apart: the intact master pair must not be replaced along with the user
    // pair.
    EXPECT_EQ(said.find("master keypair"), std::string::npos);
    EXPECT_NE(said.find("[mevrid] binary load: auth tag FAILED\n"), std::string::npos);
    EXPECT_NE(qo_test::ReadFile(KeyDir() + "/user.pub"), old_pub);
    EXPECT_EQ(SizeOf(KeyDir() + "/user.key"), 3168);
}

TEST_F(Keys, ADamagedSecretKeyIsNotTrustedForItsPublicKey) {
    ASSERT_EQ(mevrid_write_binary_qo(0), 1);
    std::string key = qo_test::ReadFile(KeyDir() + "/user.key");
    // Byte 1546 lies in the public key copy, which spans bytes 1536 to 3103; the hash from byte
    // 3104 on is unchanged. The file keeps its full length, so a size check alone would accept it.
    key[1536 + 10] ^= 1;  // the public key inside no longer matches its hash
    WriteFile(KeyDir() + "/user.key", key);
    unlink((KeyDir() + "/user.pub").c_str());
    Restart();
    qo_test::CaptureFd err;
    // A save is used here because the old snapshot cannot be opened with a new pair. The check
    // below shows that the new keys on disk match the ones that sealed.
    EXPECT_EQ(mevrid_write_binary_qo(0), 1);
    EXPECT_NE(err.finish().find("generating ML-KEM-1024 user keypair"), std::string::npos);
    std::string body, why;
    EXPECT_TRUE(snap::Open(qo_test::ReadFile(DbPath()), snap::ReadKeys(KeyDir()), &body, &why)) << why;
}

TEST_F(Keys, KeysThatCannotBeWrittenSealNothing) {
    // rmdir removes empty directories only, so this has to come before the first save puts a key
    // directory inside.
    rmdir((home_->path() + "/.talvix").c_str());  // the key directory cannot be made
    qo_test::CaptureFd err;
    EXPECT_EQ(mevrid_write_binary_qo(0), 0);
    EXPECT_EQ(err.finish().find("PQC keys loaded"), std::string::npos);
    EXPECT_FALSE(std::ifstream(DbPath()).good());
    // The flag has to stay 0 after a failure; otherwise the next save would skip the key files and
    // seal with keys that are not on disk.
    EXPECT_EQ(g_keys_loaded, 0);
    // Once the directory can be made, the next attempt makes the keys.
    mkdir((home_->path() + "/.talvix").c_str(), 0700);
    EXPECT_EQ(mevrid_write_binary_qo(0), 1);
}

TEST_F(Keys, TooLongAHomeFails) {
    // The snapshot path is passed outright, so the save has a usable destination and it is the
    // overlong HOME that makes it fail.
    std::string home = home_->path() + "/" + std::string(1010, 'h');
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(mevrid_write_binary_qo(W(DbPath().c_str())), 0);
    EXPECT_FALSE(std::ifstream(DbPath()).good());
}

// ---- without HOME: the shared /tmp --------------------------------------

class KeysInTmp : public GraphEnv {
protected:
    void SetUp() override {
        GraphEnv::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be checked here
        // before anything is mounted.
        if (IsSkipped()) return;
        // The mounts must be private before the tmpfs goes over /tmp, or the mount would cover
        // /tmp for other processes too. An empty string means success; 16 << 20 is 16 MiB.
        std::string why = qo_test::EnterPrivateMounts();
        if (why.empty()) why = qo_test::MountTmpfs("/tmp", 16 << 20);
        if (!why.empty()) GTEST_SKIP() << why;
        chmod("/tmp", 01777);
        unsetenv("HOME");
        unsetenv("MEVRID_DATA_DIR");
    }
    // The base cleans up while the tmpfs is still in place. MNT_DETACH takes the mount away even
    // if something in it is still open.
    void TearDown() override {
        GraphEnv::TearDown();
        umount2("/tmp", MNT_DETACH);
    }
};

TEST_F(KeysInTmp, OnlyAPrivateDirectoryOfThisUser) {
    // The cases share one /tmp and each starts from what the one before it left, so their order
    // matters. Four refusals come first and leave no key files behind; the last case then
    // succeeds.
    struct Case {
        const char *what;
        void (*prepare)();
        int ok;
    } cases[] = {
        {"no /tmp/.talvix", [] {}, 0},
        {"open to others",
         [] {
             mkdir("/tmp/.talvix", 0755);
             mkdir("/tmp/.talvix/keys", 0755);
             // mkdir applies the umask, so under 077 the directory would come out private; chmod
             // makes sure it is open.
             chmod("/tmp/.talvix/keys", 0755);
         },
         0},
        {"another owner",
         [] {
             // The mode is put right first, so that the owner is the one thing left to refuse.
             chmod("/tmp/.talvix/keys", 0700);
             EXPECT_EQ(chown("/tmp/.talvix/keys", 4321, 4321), 0);
         },
         0},
        {"a symbolic link",
         [] {
             rmdir("/tmp/.talvix/keys");
             // The target is a private directory of this user, so a check that followed the link
             // would accept it.
             mkdir("/tmp/elsewhere", 0700);
             EXPECT_EQ(symlink("/tmp/elsewhere", "/tmp/.talvix/keys"), 0);
         },
         0},
        {"made here", [] { unlink("/tmp/.talvix/keys"); }, 1},
    };
    for (const Case &c : cases) {
        c.prepare();
        Restart();
        EXPECT_EQ(mevrid_write_binary_qo(W("/tmp/snap.db")), c.ok) << c.what;
    }
    // A link would show its own mode here, so 0700 also tells that a real directory was made.
    EXPECT_EQ(ModeOf("/tmp/.talvix/keys"), 0700u);
    EXPECT_EQ(SizeOf("/tmp/.talvix/keys/user.key"), 3168);
    EXPECT_EQ(SizeOf("/tmp/elsewhere/user.key"), -1);
}

TEST_F(KeysInTmp, DefaultSnapshotGoesToTmpMevrid) {
    mkdir("/tmp/.talvix", 0700);
    EXPECT_EQ(mevrid_write_binary_qo(W("")), 0);  // /tmp/mevrid is never made
    mkdir("/tmp/mevrid", 0700);
    EXPECT_EQ(mevrid_write_binary_qo(W("")), 1);
    EXPECT_EQ(SizeOf("/tmp/mevrid/mevrid.db"), 3228);
    EXPECT_EQ(SizeOf("/tmp/mevrid/mevrid.db.tmp"), -1);
    // A null path has to lead to the same default file as the empty string used for the save.
    EXPECT_EQ(mevrid_load_binary_qo(0), 1);
}

}  // namespace
