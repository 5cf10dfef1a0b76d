// Telling string words from integer words, without ever faulting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Makes process_vm_readv fail with ENOSYS in this process and its children,
// as some sandboxes do, so the probe has to take its other road.
bool DenyVmReadv() {
#if defined(__x86_64__)
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
    return false;
#endif
}

// Number of wrong answers over rounds of a string, a control-byte text and
// an unreadable page.
int WrongAnswers(int rounds, const char *guard) {
    int wrong = 0;
    for (int i = 0; i < rounds; i++) {
        wrong += !qo_looks_like_str(W("plain text"));
        wrong += qo_looks_like_str(W("\x01\x02\x03\x04\x05\x06\x07\x08"));
        wrong += qo_looks_like_str(W(guard));
    }
    return wrong;
}

// Runs body in a forked child without process_vm_readv; the child's exit
// status: body's count of wrong answers (capped), or 77 when the filter
// cannot be installed.
int WithoutVmReadv(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!DenyVmReadv()) _exit(77);
        int bad = body();
        _exit(bad > 50 ? 50 : bad);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(WordKind, WorksWithoutProcessVmReadv) {
    long page = sysconf(_SC_PAGESIZE);
    char *two = (char *)mmap(nullptr, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(two, MAP_FAILED);
    ASSERT_EQ(mprotect(two + page, (size_t)page, PROT_NONE), 0);
    memcpy(two + page - 3, "ok", 3);
    int code = WithoutVmReadv([&] {
        char out[16];
        int bad = WrongAnswers(1, two + page);
        bad += !qo_looks_like_str(W(two + page - 3));
        bad += _qo_probe_read((uint64_t)(uintptr_t)(two + page - 5), out, 16) != 5;
        bad += qo_looks_like_str(qo_map_new(0));
        return bad;
    });
    if (code == 77) GTEST_SKIP() << "cannot install a seccomp filter";
    EXPECT_EQ(code, 0);
    munmap(two, (size_t)page * 2);
}

TEST(WordKind, ForkedProcessesDoNotShareTheProbe) {
    // Once the probe has had to fall back, a process and its forked child
    // classifying at the same time must still each get their own answers.
    long page = sysconf(_SC_PAGESIZE);
    char *guard = (char *)mmap(nullptr, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    int code = WithoutVmReadv([&] {
        if (WrongAnswers(1, guard) != 0) return 1;
        pid_t twin = fork();
        if (twin < 0) return 1;
        int bad = WrongAnswers(5000, guard);
        if (twin == 0) _exit(bad == 0 ? 0 : 1);
        int st;
        if (waitpid(twin, &st, 0) != twin || !WIFEXITED(st) || WEXITSTATUS(st) != 0) bad++;
        return bad;
    });
    if (code == 77) GTEST_SKIP() << "cannot install a seccomp filter";
    EXPECT_EQ(code, 0);
    munmap(guard, (size_t)page);
}

}  // namespace
