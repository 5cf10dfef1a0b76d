// Telling string words from integer words, without ever faulting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::W;

namespace {

// The rule counts on no string lying below 2^32; the position-independent
// build places literals and the heap above it.
TEST(WordKind, StringsLieAbove4GiB) {
    static const char literal[] = "literal";
    char *heap = (char *)std::malloc(16);
    char stack[8] = "stack";
    EXPECT_GE((uint64_t)(uintptr_t)literal, 1ull << 32);
    EXPECT_GE((uint64_t)(uintptr_t)"inline literal", 1ull << 32);
    EXPECT_GE((uint64_t)(uintptr_t)heap, 1ull << 32);
    EXPECT_GE((uint64_t)(uintptr_t)stack, 1ull << 32);
    std::free(heap);
}

TEST(WordKind, StringsPass) {
    char *heap = strdup("heap text");
    const char *rows[] = {"", "a", "exactly sixteen!", "longer than sixteen bytes of text",
                          "tab\tand\nnewline", "\xc3\xa9t\xc3\xa9", "\x7e\x80\xff"};
    for (const char *s : rows) EXPECT_TRUE(qo_looks_like_str(W(s))) << s;
    EXPECT_TRUE(qo_looks_like_str(W(heap)));
    free(heap);
}

TEST(WordKind, IntegersAndControlBytesFail) {
    double d = 2.5;
    int64_t bits;
    std::memcpy(&bits, &d, 8);
    qo_value ints[] = {0, 1, 42, -1, INT64_MIN, INT64_MAX, (qo_value)0xFFFFFFFFll,
                       (qo_value)time(nullptr) * 1000, bits, (qo_value)(1ull << 32),
                       (qo_value)0x500000000000ll, (qo_value)0x0000800000000000ll};
    for (qo_value w : ints) EXPECT_FALSE(qo_looks_like_str(w)) << w;
    EXPECT_FALSE(qo_looks_like_str(W("\x01" "abc")));
    EXPECT_FALSE(qo_looks_like_str(W("abc\x1f")));
    EXPECT_FALSE(qo_looks_like_str(W("abc\x7f")));
    // a control byte past the sixteenth does not count
    EXPECT_TRUE(qo_looks_like_str(W("0123456789abcdef\x01")));
}

TEST(WordKind, UnreadableAddressesFailWithoutFaulting) {
    long page = sysconf(_SC_PAGESIZE);
    char *two = (char *)mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, (size_t)page, PROT_NONE), 0);
    EXPECT_FALSE(qo_looks_like_str(W(two + page)));
    // text that runs into the unreadable page without a NUL is no string
    memset(two + page - 4, 'x', 4);
    EXPECT_FALSE(qo_looks_like_str(W(two + page - 4)));
    // a short string right before the edge is
    memcpy(two + page - 3, "ok", 3);
    EXPECT_TRUE(qo_looks_like_str(W(two + page - 3)));
    munmap(two, (size_t)page * 2);
    EXPECT_FALSE(qo_looks_like_str(W(two)));
}

TEST(WordKind, ContainersAreNeverStrings) {
    qo_value l = qo_list_empty();
    qo_value m = qo_map_new(0);
    // refcounts whose low byte is a text byte would pass the byte rule alone
    for (int holders = 1; holders <= 300; holders++) {
        EXPECT_FALSE(qo_looks_like_str(l));
        EXPECT_FALSE(qo_looks_like_str(m)) << holders;
        qo_retain(l);
        qo_retain(m);
    }
}

TEST(WordKind, ProbeReadsTheReadablePrefix) {
    long page = sysconf(_SC_PAGESIZE);
    char *two = (char *)mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, (size_t)page, PROT_NONE), 0);
    char out[16];
    EXPECT_EQ(_qo_probe_read((uint64_t)(uintptr_t)(two + page - 5), out, 16), 5u);
    EXPECT_EQ(_qo_probe_read((uint64_t)(uintptr_t)(two + 10), out, 16), 16u);
    EXPECT_EQ(_qo_probe_read((uint64_t)(uintptr_t)(two + page), out, 16), 0u);
    EXPECT_EQ(_qo_probe_read(12345, out, 16), 0u);
    munmap(two, (size_t)page * 2);
}

}  // namespace
