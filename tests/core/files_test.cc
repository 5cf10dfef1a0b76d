// Whole-file reads and writes, listings and directory creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::S;
using qo_test::Str;
using qo_test::StrItems;
using qo_test::TempDir;
using qo_test::W;

namespace {

using Files = qo_test::InArena;

// stat follows symbolic links, so a link to a directory counts as one, and a missing path gives
// false.
bool IsDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(Files, ReadCountsEveryByte) {
    TempDir dir;
    // The explicit length keeps the NUL: 4 letters, the NUL and 5 more letters make 10 bytes,
    // while strlen on the result stops at 4.
    std::string ten("abcd\0fghij", 10);
    std::string p = dir.write("ten", ten);
    qo_value r = fs_read(W(p.c_str()));
    EXPECT_EQ(std::strlen(S(r)), 4u);
    EXPECT_EQ(std::string(S(r), 10), ten);
    // The text alone cannot tell its length past a NUL, so the byte count and the buffer address
    // are left in thread-local variables.
    EXPECT_EQ(_tl_fs_read_len, 10);
    EXPECT_EQ(_tl_fs_read_buf, S(r));

    // a failed read clears the count and the address together
    qo_value missing = fs_read(W(dir.file("missing").c_str()));
    EXPECT_EQ(Str(missing), "");
    EXPECT_EQ(_tl_fs_read_len, 0);
    EXPECT_EQ(_tl_fs_read_buf, nullptr);

    std::string e = dir.write("empty", "");
    EXPECT_EQ(Str(fs_read(W(e.c_str()))), "");
    EXPECT_EQ(_tl_fs_read_len, 0);
    EXPECT_EQ(Str(fs_read(0)), "");
    EXPECT_EQ(_tl_fs_read_len, 0);
}

TEST_F(Files, ReadOfNonRegularFilesGivesNothing) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string p = dir.write("x", "xyz");
    // Each of these must come back at once with "" and a count of 0; the
    // FIFO has no writer, so a blocking open would hang here.
    for (const std::string &path : {dir.path(), fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
        // A good read first sets the count to 3, so the 0 checked below must come from the refused
        // read and cannot be left over from the previous round.
        fs_read(W(p.c_str()));
        ASSERT_EQ(_tl_fs_read_len, 3);
        EXPECT_EQ(Str(fs_read(W(path.c_str()))), "") << path;
        EXPECT_EQ(_tl_fs_read_len, 0) << path;
    }
}

TEST_F(Files, ReadIsPerThread) {
    TempDir dir;
    std::string p = dir.write("f", "12345");
    fs_read(W(p.c_str()));
    // Starting at -1 shows that the 0 was really read in the new thread, whose own count has never
    // been set.
    int64_t seen = -1;
    std::thread([&] { seen = _tl_fs_read_len; }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(_tl_fs_read_len, 5);
    _qo_fs_read_clear();
    EXPECT_EQ(_tl_fs_read_len, 0);
    EXPECT_EQ(_tl_fs_read_buf, nullptr);
}

TEST_F(Files, Write) {
    TempDir dir;
    std::string p = dir.file("out");
    EXPECT_EQ(fs_write(W(p.c_str()), W("hello")), 1);
    EXPECT_EQ(qo_test::ReadFile(p), "hello");
    EXPECT_EQ(fs_write(W(p.c_str()), W("")), 1);  // truncates
    EXPECT_TRUE(qo_test::ReadFile(p).empty());
    EXPECT_TRUE(fs_exists(W(p.c_str())));
    // A null path or null content is a failure, unlike the empty string above, which is valid
    // content and empties the file.
    EXPECT_EQ(fs_write(0, W("x")), 0);
    EXPECT_EQ(fs_write(W(p.c_str()), 0), 0);
    // Missing parent directories are not created by a write, and a directory cannot be the target.
    EXPECT_EQ(fs_write(W(dir.file("no/such/dir").c_str()), W("x")), 0);
    EXPECT_EQ(fs_write(W(dir.path().c_str()), W("x")), 0);
}

TEST_F(Files, FullDiskIsAFailure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // /dev/full opens normally and fails each write with "no space left", so success must depend
    // on the bytes being written, not on the open.
    EXPECT_EQ(fs_write(W("/dev/full"), W("some bytes")), 0);
    EXPECT_EQ(fs_write_bytes(W("/dev/full"), W("some bytes"), 4), 0);
    // the failed write must not have removed the device
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Files, WriteBytes) {
    TempDir dir;
    std::string p = dir.file("bin");
    // The length argument decides what is written, so both NULs reach the file. A length of 0 is
    // valid and truncates it.
    EXPECT_EQ(fs_write_bytes(W(p.c_str()), W("a\0b\0c"), 5), 1);
    EXPECT_EQ(qo_test::ReadFile(p), std::string("a\0b\0c", 5));
    EXPECT_EQ(fs_write_bytes(W(p.c_str()), W("abc"), 0), 1);
    EXPECT_TRUE(qo_test::ReadFile(p).empty());

    std::string q = dir.file("never");
    // A negative length or null data has to be refused before the file is opened for writing, or
    // an empty file would be left behind.
    EXPECT_EQ(fs_write_bytes(W(q.c_str()), W("abc"), -1), 0);
    EXPECT_FALSE(fs_exists(W(q.c_str())));
    EXPECT_EQ(fs_write_bytes(W(q.c_str()), 0, 3), 0);
    EXPECT_EQ(fs_write_bytes(0, W("abc"), 3), 0);
    EXPECT_FALSE(fs_exists(W(q.c_str())));
}

TEST_F(Files, ListAndExists) {
    TempDir dir;
    dir.write("x", "1");
    dir.write(".hidden", "2");
    dir.write("sub/inner", "3");
    std::vector<std::string> names = StrItems(fs_list(W(dir.path().c_str())));
    // Directory order is unspecified, so the names are sorted before comparing. The listing
    // includes hidden names, leaves out "." and "..", and does not descend into sub.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "sub", "x"}));
    // A missing directory, a null path and a regular file all give an empty list, so the caller
    // cannot tell these from an empty directory.
    EXPECT_EQ(qo_list_len(fs_list(W(dir.file("missing").c_str()))), 0);
    EXPECT_EQ(qo_list_len(fs_list(0)), 0);
    EXPECT_EQ(qo_list_len(fs_list(W(dir.file("x").c_str()))), 0);

    std::string link = dir.file("link"), dangling = dir.file("dangling");
    // A relative target is resolved from the link's own directory, so link reaches x. Existence is
    // judged through the link, which is why the dangling one counts as absent.
    ASSERT_EQ(symlink("x", link.c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
    struct Row {
        std::string path;
        qo_value want;
    } rows[] = {{dir.file("x"), 1}, {dir.path(), 1}, {link, 1}, {dangling, 0}, {dir.file("missing"), 0}, {"", 0}};
    for (const Row &r : rows) EXPECT_EQ(fs_exists(W(r.path.c_str())), r.want) << r.path;
    EXPECT_EQ(fs_exists(0), 0);
}

TEST_F(Files, Mkdir) {
    TempDir dir;
    std::string abc = dir.file("a/b/c");
    EXPECT_EQ(fs_mkdir(W(abc.c_str())), 1);
    EXPECT_TRUE(IsDir(abc));
    EXPECT_EQ(fs_mkdir(W(abc.c_str())), 1);  // again: already there
    // A trailing or doubled slash adds no level of its own: "t/u/" makes t/u and "d//e" makes d/e.
    EXPECT_EQ(fs_mkdir(W((dir.file("t/u") + "/").c_str())), 1);
    EXPECT_TRUE(IsDir(dir.file("t/u")));
    EXPECT_EQ(fs_mkdir(W(dir.file("d//e").c_str())), 1);
    EXPECT_TRUE(IsDir(dir.file("d/e")));

    std::string f = dir.write("f", "file");
    EXPECT_EQ(fs_mkdir(W(dir.file("f/x").c_str())), 0);  // a file as parent
    // An existing last level counts as success only when it is a directory; a regular file there
    // is a failure, with or without the trailing slash.
    EXPECT_EQ(fs_mkdir(W(f.c_str())), 0);                // a file as the last level
    EXPECT_EQ(fs_mkdir(W((f + "/").c_str())), 0);
    EXPECT_EQ(fs_mkdir(0), 0);
    EXPECT_EQ(fs_mkdir(W("")), 0);

    struct stat st;
    // This looks at the intermediate level a, which fs_mkdir had to create on the way to a/b/c.
    ASSERT_EQ(stat(dir.file("a").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once. It is process-wide, and
    // files made by another thread in between would ignore it. With a mask of 027 the expected
    // mode is 0750.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

TEST_F(Files, MkdirAbsolutePath) {
    TempDir dir;
    ASSERT_EQ(dir.path()[0], '/');
    std::string p = dir.path() + "/one/two";
    EXPECT_EQ(fs_mkdir(W(p.c_str())), 1);
    EXPECT_TRUE(IsDir(p));
    // The root has no level to create and already exists, so it succeeds like any other existing
    // directory.
    EXPECT_EQ(fs_mkdir(W("/")), 1);
}

}  // namespace
