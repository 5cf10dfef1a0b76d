// Random version-4 UUID texts: well formed and never repeated, across
// threads, processes and reseeding of the C library's generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::Str;

namespace {

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and lowercase hex digits elsewhere.
// Comparing the two dash conditions rejects a missing dash as well as a stray one.
bool WellFormed(const std::string &u) {
    if (u.size() != 36) return false;
    for (size_t i = 0; i < u.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (u[i] == '-')) return false;
        if (!dash && !std::strchr("0123456789abcdef", u[i])) return false;
    }
    // Position 14 holds the version digit. Position 19 starts with the variant bits 10, which
    // leaves 8, 9, a or b.
    return u[14] == '4' && std::strchr("89ab", u[19]);
}

TEST(Uuid, HundredThousandDistinctDespiteSrand) {
    std::unordered_set<std::string> seen;
    qo_request_start();
    for (int i = 0; i < 100000; i++) {
        if (i % 1000 == 0) {
            qo_request_end();
            qo_request_start();
        }
        // Reseeding before each id would make a generator built on rand() repeat itself on the
        // next call to the same function.
        std::srand(1);
        // Both functions feed one set, so an id from one must not turn up from the other either.
        std::string u = Str(i % 2 ? uuid_v4() : uuid_new());
        ASSERT_TRUE(WellFormed(u)) << u;
        ASSERT_TRUE(seen.insert(u).second) << "repeated " << u << " at " << i;
    }
    qo_request_end();
}

TEST(Uuid, VersionAndVariantBitsVary) {
    // every other bit must take both values over a few hundred ids
    unsigned char ones[16] = {}, zeros[16] = {};
    qo_request_start();
    for (int i = 0; i < 400; i++) {
        std::string hex = Str(uuid_new());
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        for (int b = 0; b < 16; b++) {
            unsigned v = (unsigned)std::stoul(hex.substr((size_t)b * 2, 2), nullptr, 16);
            // A bit ends up set in ones if it was 1 in some id, and in zeros if it was 0 in some
            // id.
            ones[b] |= (unsigned char)v;
            zeros[b] |= (unsigned char)~v;
        }
    }
    qo_request_end();
    for (int b = 0; b < 16; b++) {
        // Byte 6 begins with the bits 0100, so 0x40 is fixed at one and 0xB0 at zero: ones must
        // end as 0x4F and zeros as 0xBF. Byte 8 begins with 10, which gives 0xBF and 0x7F.
        unsigned char fixed_one = b == 6 ? 0x40 : b == 8 ? 0x80 : 0;
        unsigned char fixed_zero = b == 6 ? 0xB0 : b == 8 ? 0x40 : 0;
        EXPECT_EQ(ones[b], (unsigned char)~fixed_zero) << "byte " << b;
        EXPECT_EQ(zeros[b], (unsigned char)~fixed_one) << "byte " << b;
    }
}

// The internal formatter fills the caller's buffer and records nothing, so
// ids kept by long-lived records never die with a request.
TEST(Uuid, FormatterWritesIntoTheCallersBuffer) {
    char a[40], b[40];
    // The known filler makes a write past the terminator visible at a[37].
    std::memset(a, 'x', sizeof a);
    qo_request_start();
    _qo_uuid_format(a);
    _qo_uuid_format(b);
    qo_request_end();
    EXPECT_EQ(a[36], '\0');
    EXPECT_EQ(a[37], 'x');  // nothing past the 37 bytes
    EXPECT_TRUE(WellFormed(a)) << a;
    EXPECT_TRUE(WellFormed(b)) << b;
    EXPECT_STRNE(a, b);
}

TEST(UuidThreads, DistinctAcrossThreads) {
    const int kThreads = 8, kEach = 5000;
    // Sized before the threads start; each thread then appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &got] {
            qo_request_start();
            for (int i = 0; i < kEach; i++) got[t].push_back(Str(uuid_new()));
            qo_request_end();
        });
    }
    for (auto &th : threads) th.join();
    std::unordered_set<std::string> seen;
    for (auto &v : got)
        for (auto &u : v) {
            EXPECT_TRUE(WellFormed(u)) << u;
            EXPECT_TRUE(seen.insert(u).second) << "repeated " << u;
        }
    EXPECT_EQ(seen.size(), (size_t)kThreads * kEach);
}

TEST(Uuid, DistinctAcrossForkedProcesses) {
    // Children forked from the same parent state must not repeat each other.
    const int kChildren = 4;
    int fds[kChildren][2];
    for (int c = 0; c < kChildren; c++) {
        ASSERT_EQ(pipe(fds[c]), 0);
        pid_t pid = fork();
        if (pid == 0) {
            qo_request_start();
            std::string u = Str(uuid_new());
            qo_request_end();
            // _exit keeps the child from running the parent's exit handlers or the rest of the
            // tests.
            _exit(write(fds[c][1], u.data(), u.size()) == 36 ? 0 : 1);
        }
        // With the parent's write end closed, a child that dies without writing gives end of file
        // below, not a read that blocks forever.
        close(fds[c][1]);
    }
    std::unordered_set<std::string> seen;
    for (int c = 0; c < kChildren; c++) {
        char buf[37] = {};
        ASSERT_EQ(read(fds[c][0], buf, 36), 36);
        close(fds[c][0]);
        EXPECT_TRUE(seen.insert(buf).second) << buf;
    }
    // Reaps the children until wait reports that none are left.
    while (wait(nullptr) > 0) {
    }
    qo_request_start();
    // The parent's own id, made after the forks, must differ from those of its children too.
    EXPECT_TRUE(seen.insert(Str(uuid_new())).second);
    qo_request_end();
}

}  // namespace
