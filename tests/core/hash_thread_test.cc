// The keyed hash of the runtime's tables: SipHash-1-3 against the published
// vectors, and a key that is drawn once per process, whichever thread asks
// first.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

namespace {

// SipHash-1-3 of the bytes 00, 01, ..., len-1 under the key 00 01 .. 0f,
// for len 0 to 63: the reference implementation's vectors, as Rust's core
// library tests carry them.
const uint64_t kVectors[64] = {
    0xabac0158050fc4dc, 0xc9f49bf37d57ca93, 0x82cb9b024dc7d44d, 0x8bf80ab8e7ddf7fb, 0xcf75576088d38328,
    0xdef9d52f49533b67, 0xc50d2b50c59f22a7, 0xd3927d989bb11140, 0x369095118d299a8e, 0x25a48eb36c063de4,
    0x79de85ee92ff097f, 0x70c118c1f94dc352, 0x78a384b157b4d9a2, 0x306f760c1229ffa7, 0x605aa111c0f95d34,
    0xd320d86d2a519956, 0xcc4fdd1a7d908b66, 0x9cf2689063dbd80c, 0x8ffc389cb473e63e, 0xf21f9de58d297d1c,
    0xc0dc2f46a6cce040, 0xb992abfe2b45f844, 0x7ffe7b9ba320872e, 0x525a0e7fdae6c123, 0xf464aeb267349c8c,
    0x45cd5928705b0979, 0x3a3e35e3ca9913a5, 0xa91dc74e4ade3b35, 0xfb0bed02ef6cd00d, 0x88d93cb44ab1e1f4,
    0x540f11d643c5e663, 0x2370dd1f8c21d1bc, 0x81157b6c16a7b60d, 0x4d54b9e57a8ff9bf, 0x759f12781f2a753e,
    0xcea1a3bebf186b91, 0x2cf508d3ada26206, 0xb6101c2da3c33057, 0xb3f47496ae3a36a1, 0x626b57547b108392,
    0xc1d2363299e41531, 0x667cc1923f1ad944, 0x65704ffec8138825, 0x24f280d1c28949a6, 0xc2ca1cedfaf8876b,
    0xc2164bfc9f042196, 0xa16e9c9368b1d623, 0x49fb169c8b5114fd, 0x9f3143f8df074c46, 0xc6fdaf2412cc86b3,
    0x7eaf49d10a52098f, 0x1cf313559d292f9a, 0xc44a30dda2f41f12, 0x36fae98943a71ed0, 0x318fb34c73f0bce6,
    0xa27abf3670a7e980, 0xb4bcc0db243c6d75, 0x23f8d852fdb71513, 0x8f035f4da67d8a08, 0xd89cd0e5b7e8f148,
    0xf6f4e6bcf7a644ee, 0xaec59ad80f1837f2, 0xc3b2f6154b6694e0, 0x9d199062b7bbb3a8,
};

TEST(SipHash13, PublishedVectors) {
    unsigned char msg[64];
    for (int i = 0; i < 64; i++) msg[i] = (unsigned char)i;
    for (int len = 0; len < 64; len++)
        EXPECT_EQ(_qo_siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg, (size_t)len), kVectors[len])
            << "length " << len;
}

// The same bytes at every alignment hash alike.
TEST(SipHash13, AnyAlignment) {
    unsigned char src[40], moved[48];
    for (int i = 0; i < 40; i++) src[i] = (unsigned char)(i * 37 + 5);
    uint64_t want = _qo_siphash13(1, 2, src, sizeof src);
    for (int shift = 1; shift < 8; shift++) {
        for (int i = 0; i < 40; i++) moved[shift + i] = src[i];
        EXPECT_EQ(_qo_siphash13(1, 2, moved + shift, sizeof src), want) << shift;
    }
}

TEST(KeyedHash, StableWithinAProcessAndKeyed) {
    const char text[] = "node-id";
    uint64_t h = _qo_hash_bytes(text, sizeof text - 1);
    EXPECT_EQ(_qo_hash_bytes(text, sizeof text - 1), h);
    EXPECT_NE(h, _qo_siphash13(0, 0, text, sizeof text - 1));
    EXPECT_NE(_qo_hash_bytes("node-ie", 7), h);
}

// The string hash finds the NUL as it hashes, reading words where a word
// cannot leave the string's page: it must give exactly the hash of the
// bytes up to the NUL, for every length and alignment, and must not fault
// on strings that end right before an unreadable page.
TEST(KeyedHash, StringHashIsTheHashOfItsBytes) {
    long page = sysconf(_SC_PAGESIZE);
    char *two = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, page, PROT_NONE), 0);
    char *end = two + page;
    for (size_t len = 0; len <= 40; len++) {
        for (size_t start = 0; start < 24; start++) {
            // The string's NUL is the last readable byte, start bytes
            // before the page ends, and in the middle of the page.
            for (char *s : {end - 1 - len, end - 1 - len - start, two + 100 + start}) {
                for (size_t i = 0; i < len; i++) s[i] = (char)('a' + (i * 7 + start) % 26);
                s[len] = '\0';
                // Bytes past the NUL differ from run to run: they must not count.
                if (s + len + 1 < end) s[len + 1] = (char)(start + 1);
                ASSERT_EQ(_qo_hash_str(s), _qo_hash_bytes(s, len)) << "length " << len << ", start " << start;
                size_t found = 0;
                ASSERT_EQ(_qo_hash_str_len_inline(s, &found), _qo_hash_bytes(s, len));
                ASSERT_EQ(found, len) << "start " << start;
            }
        }
    }
    munmap(two, 2 * page);
}

// Each process draws its own key: children that draw theirs after the fork
// disagree with each other.
TEST(KeyedHash, KeyDiffersAcrossProcesses) {
    const int kChildren = 3;
    std::set<uint64_t> seen;
    for (int c = 0; c < kChildren; c++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            uint64_t h = _qo_hash_bytes("same text", 9);
            _exit(write(fds[1], &h, sizeof h) == sizeof h ? 0 : 1);
        }
        close(fds[1]);
        uint64_t h = 0;
        ASSERT_EQ(read(fds[0], &h, sizeof h), (ssize_t)sizeof h);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), (size_t)kChildren);
}

TEST(KeyedHashThreads, FirstUseFromManyThreadsAgrees) {
    const int kThreads = 8;
    std::vector<uint64_t> got(kThreads);
    qo_test::RunTogether(kThreads, [&](int t) { got[t] = _qo_hash_bytes("shared", 6); });
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(got[t], got[0]);
}

}  // namespace
