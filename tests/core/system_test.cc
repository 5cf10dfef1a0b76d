// Console lines, the program's arguments, the environment and URL coding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

using qo_test::Str;
using qo_test::StrItems;
using qo_test::W;

namespace {

using System = qo_test::InArena;

// Stays first: it needs a process in which no argument list was stored yet
// (each test normally runs in a process of its own).
TEST(Args, EmptyUntilInitialised) {
    qo_value a = args();
    EXPECT_EQ(qo_list_len(a), 0);
    EXPECT_EQ(args(), a);  // the same list every time
    // argv[0] is skipped, so an argc of 3 yields two items, "one" and "two".
    char prog[] = "prog", one[] = "one", two[] = "two";
    char *argv[] = {prog, one, two, nullptr};
    qo_value l = qo_runtime_init_args(3, argv);
    EXPECT_EQ(args(), l);
    EXPECT_EQ(StrItems(l), (std::vector<std::string>{"one", "two"}));
    // the argument vector's own pointers, not copies
    EXPECT_EQ(qo_list_get(l, 0), W(one));
}

TEST(Args, NoArgumentsAfterTheProgram) {
    char prog[] = "prog";
    char *argv[] = {prog, nullptr};
    // With argc 1 only the program name is present. With argc 0 not even that is, and subtracting
    // it must not produce a length of -1.
    EXPECT_EQ(qo_list_len(qo_runtime_init_args(1, argv)), 0);
    EXPECT_EQ(qo_list_len(qo_runtime_init_args(0, argv)), 0);
    EXPECT_EQ(qo_list_len(args()), 0);
}

TEST_F(System, Println) {
    // Descriptor 1 is captured until finish(). A null string prints as nothing, so println(0)
    // leaves a bare newline and print(0) leaves no byte between "no newline" and the final "|".
    qo_test::CaptureFd out(1);
    println(W("line"));
    println(0);
    print(W("no newline"));
    print(0);
    print(W("|"));
    EXPECT_EQ(out.finish(), "line\n\nno newline|");
}

// Runs readline in a child whose standard input is a pipe fed with input;
// returns the lines it read, up to and including the first "".
std::vector<std::string> ReadlineThroughPipe(const std::string &input, int calls) {
    // The in pipe carries the input to the child, the out pipe carries the lines it read back to
    // the parent.
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child must drop its own copy of the write end, or readline would never see the end
        // of the input.
        close(in[1]);
        close(out[0]);
        dup2(in[0], 0);
        // All the calls are made even after an empty result, so a blank line in the middle and the
        // end of input both show up in the returned vector.
        for (int i = 0; i < calls; i++) {
            qo_value line = readline();
            std::string s = Str(line);
            uint32_t n = (uint32_t)s.size();
            // Each line travels as a four-byte length and then its bytes, which keeps empty lines
            // and line borders apart in the stream.
            if (write(out[1], &n, 4) != 4 || write(out[1], s.data(), n) != (ssize_t)n) _exit(2);
        }
        // _exit leaves without running the exit handlers or flushing the stdio buffers inherited
        // from the test process.
        _exit(0);
    }
    close(in[0]);
    // While the parent held this end open, the read loop below would block instead of seeing the
    // end once the child exits.
    close(out[1]);
    // The input is written completely before any output is read, so both must be small enough not
    // to fill their pipes.
    EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
    close(in[1]);
    std::vector<std::string> lines;
    uint32_t n;
    while (read(out[0], &n, 4) == 4) {
        std::string s(n, '\0');
        size_t got = 0;
        // A pipe may deliver fewer bytes than asked for, so the rest of the line is collected in a
        // loop.
        while (got < n) {
            ssize_t r = read(out[0], &s[got], n - got);
            if (r <= 0) break;
            got += (size_t)r;
        }
        lines.push_back(s);
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return lines;
}

TEST(Console, ReadlineThroughAPipe) {
    std::string longline(5000, 'L');
    auto lines = ReadlineThroughPipe("abc\r\n\nsecond\n" + longline + "\ntail", 8);
    // Only "\n" is removed, so "\r" stays. The 5000 characters arrive as 4095 + 905: one call
    // returns at most 4095 bytes and the next continues the same line. "tail" needs no newline,
    // and the last two of the eight calls meet the end of input.
    std::vector<std::string> want = {"abc\r", "", "second", std::string(4095, 'L'), std::string(905, 'L'), "tail", "", ""};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(ReadlineThroughPipe("", 1), std::vector<std::string>{""});
}

TEST_F(System, Env) {
    setenv("QO_TEST_VALUE", "v a l", 1);
    setenv("QO_TEST_EMPTY", "", 1);
    unsetenv("QO_TEST_UNSET");
    EXPECT_EQ(Str(env(W("QO_TEST_VALUE"))), "v a l");
    // A variable set to nothing, an unset one and a null name give the same empty text, so callers
    // cannot tell them apart.
    EXPECT_EQ(Str(env(W("QO_TEST_EMPTY"))), "");
    EXPECT_EQ(Str(env(W("QO_TEST_UNSET"))), "");
    EXPECT_EQ(Str(env(0)), "");
    // a copy: later changes of the variable leave it alone
    qo_value v = env(W("QO_TEST_VALUE"));
    setenv("QO_TEST_VALUE", "changed", 1);
    EXPECT_EQ(Str(v), "v a l");
}

TEST_F(System, UrlEncode) {
    struct Row {
        const char *in, *want;
    } rows[] = {
        {"a b&c/~", "a%20b%26c%2F~"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {"+%", "%2B%25"},
        {"\xc3\xa9\xff\x01", "%C3%A9%FF%01"},
    };
    // Encoding works byte by byte with uppercase hex digits, so 0xff is escaped although it is not
    // valid UTF-8. A space becomes %20, not "+".
    for (const Row &r : rows) EXPECT_EQ(Str(url_encode(W(r.in))), r.want) << r.in;
    EXPECT_EQ(Str(url_encode(0)), "");
}

TEST_F(System, UrlDecode) {
    struct Row {
        const char *in;
        std::string want;
    } rows[] = {
        {"a+b%2fc%zz%4", "a b/c%zz%4"},
        {"%41%4a%4A", "AJJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"x%41", "xA"},
        {"%%41", "%A"},
        {"%g1%1g", "%g1%1g"},
        {"ab%00cd", "ab"},
        {"%C3%A9", "\xc3\xa9"},
        {"", ""},
    };
    // A "%" without two hex digits is kept and scanning resumes right after it: in "%%41" the
    // first "%" stays and "%41" becomes "A". A decoded %00 ends the text, so "ab%00cd" reads as
    // "ab".
    for (const Row &r : rows) EXPECT_EQ(Str(url_decode(W(r.in))), r.want) << r.in;
    EXPECT_EQ(Str(url_decode(0)), "");
    const char *raw = "k=v w&x=\xe2\x82\xac/~";
    EXPECT_EQ(Str(url_decode(url_encode(W(raw)))), raw);
}

}  // namespace
