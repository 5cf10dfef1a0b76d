// The request arena: what it records, what it frees, and per-thread life.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

namespace {

// A string made outside a request is not recorded, so the test frees it itself. The two made
// inside are released by qo_request_end, and freeing them here as well would be a double free.
TEST(Arena, RecordsOnlyWhileActive) {
    EXPECT_EQ(_tl_arena_active, 0);
    char *plain = qo_strdup("kept");
    EXPECT_EQ(_tl_arena.count, 0);
    free(plain);

    qo_request_start();
    EXPECT_EQ(_tl_arena_active, 1);
    char *a = qo_strdup("a");
    char *b = qo_strbuf(10);
    EXPECT_EQ(_tl_arena.count, 2);
    EXPECT_EQ(_tl_arena.items[0], a);
    EXPECT_EQ(_tl_arena.items[1], b);
    // The exact 512 needs a thread whose arena has not grown further before, because the capacity
    // outlives the request.
    EXPECT_EQ(_tl_arena.capacity, 512);
    qo_request_end();
    EXPECT_EQ(_tl_arena_active, 0);
    EXPECT_EQ(_tl_arena.count, 0);
    EXPECT_EQ(_tl_arena.capacity, 512);  // kept for the next request
}

TEST(Arena, RestartForgetsWithoutFreeing) {
    qo_request_start();
    char *first = qo_strdup("first");
    // Starting again without an end resets the count only, so ownership of the first string passes
    // to the caller, who must free it.
    qo_request_start();
    EXPECT_EQ(_tl_arena.count, 0);
    qo_strdup("second");
    qo_request_end();
    // the first request's string is still allocated (and now the caller's)
    EXPECT_STREQ(first, "first");
    free(first);
}

TEST(Arena, GrowsPast512And1024) {
    // The counts sit on and just past the 512 and 1024 boundaries. 5000 ends at 8192, which is 512
    // doubled four times.
    for (int n : {512, 513, 1024, 1025, 5000}) {
        qo_request_start();
        for (int i = 0; i < n; i++) ASSERT_NE(qo_strdup("x"), nullptr);
        EXPECT_EQ(_tl_arena.count, n);
        EXPECT_GE(_tl_arena.capacity, n);
        qo_request_end();
    }
    EXPECT_EQ(_tl_arena.capacity, 8192);
}

TEST(Arena, StrbufAndStrdupShapes) {
    char *z = qo_strbuf(0);
    EXPECT_STREQ(z, "");
    free(z);
    char *e = qo_strdup(nullptr);
    EXPECT_STREQ(e, "");
    free(e);
}

TEST(Arena, OtherThreadsStringsAreUntouched) {
    char *theirs = nullptr;
    // No request is active on this thread, so the string belongs to no arena and outlives both the
    // thread and the main thread's request.
    std::thread t([&] { theirs = qo_strdup("from another thread"); });
    t.join();
    qo_request_start();
    qo_strdup("mine");
    qo_request_end();
    EXPECT_STREQ(theirs, "from another thread");
    free(theirs);

    // and a thread's own request frees only its own strings
    qo_request_start();
    char *mine = qo_strdup("mine");
    std::thread u([&] {
        qo_request_start();
        qo_strdup("theirs");
        qo_request_end();
    });
    u.join();
    EXPECT_STREQ(mine, "mine");
    qo_request_end();
}

// Each short thread grows its own arena; the array must go with the thread
// (LeakSanitizer reports it otherwise).
TEST(ArenaThreads, ShortThreadsLeaveNothingBehind) {
    std::atomic<int> done{0};
    for (int round = 0; round < 20; round++) {
        std::vector<std::thread> ts;
        for (int i = 0; i < 100; i++)
            ts.emplace_back([&] {
                qo_request_start();
                // 600 strings exceed the 512 slots seen above, so every thread has to grow its
                // array at least once.
                for (int k = 0; k < 600; k++) qo_strdup("payload");
                qo_request_end();
                done++;
            });
        for (auto &t : ts) t.join();
    }
    EXPECT_EQ(done.load(), 2000);
}

using ArenaDeath = ::testing::Test;

TEST(ArenaDeath, StrbufOfUnrepresentableSizeEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly started process, which matters because
    // earlier tests have created threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One more byte for the terminator would wrap UINT64_MAX to 0. PTRDIFF_MAX does not wrap, but
    // it is more than an allocation can supply.
    EXPECT_EXIT(qo_strbuf(UINT64_MAX), ::testing::ExitedWithCode(1), "^qo_runtime: out of memory\n$");
    EXPECT_EXIT(qo_strbuf((uint64_t)PTRDIFF_MAX), ::testing::ExitedWithCode(1), "qo_runtime: out of memory");
}

}  // namespace
