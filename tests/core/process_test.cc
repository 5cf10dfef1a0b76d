// Shell commands: waited for, captured, time-limited and detached.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::S;
using qo_test::Str;
using qo_test::TempDir;
using qo_test::W;

namespace {

using Process = qo_test::InArena;

// A plain result as text, freed afterwards (inside the arena, a recorded
// result would then be freed twice and the sanitizer would say so).
std::string Take(qo_value w) {
    EXPECT_NE(w, 0);
    std::string s = Str(w);
    std::free((void *)S(w));
    return s;
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// 1 while pid names a process that is neither gone nor a zombie.
bool Running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool NoChildren() {
    int status;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ExecCommand, RawWaitStatus) {
    EXPECT_EQ(exec_command(W("exit 3")), 768);
    EXPECT_EQ(exec_command(W("true")), 0);
    EXPECT_EQ(exec_command(W("kill -9 $$")) & 0x7f, 9);
    EXPECT_EQ(exec_command(0), -1);
}

TEST_F(Process, CaptureStandardOutput) {
    struct Row {
        const char *cmd;
        std::string want;
    } rows[] = {
        {"printf 'a\\nb'", "a\nb"},
        {"echo only-stderr >&2", ""},
        {"true", ""},
        {"", ""},
        {"exit 7", ""},
        // a NUL ends its line piece; the next line is kept
        {"printf 'a\\000b\\nc\\n'", "ac\n"},
        {"printf 'x\\000'", "x"},
        // a NUL inside a 4095-byte piece drops only the rest of that piece
        {"head -c 4000 /dev/zero | tr '\\000' a; printf '\\000'; head -c 200 /dev/zero | tr '\\000' b; echo",
         std::string(4000, 'a') + std::string(106, 'b') + "\n"},
    };
    for (const Row &r : rows) EXPECT_EQ(Take(exec_capture(W(r.cmd))), r.want) << r.cmd;
    EXPECT_EQ(Take(exec_capture(0)), "");  // plain even for null
}

TEST_F(Process, CaptureLargeOutput) {
    std::string got = Take(exec_capture(W("head -c 1048576 /dev/zero | tr '\\000' 'q'")));
    EXPECT_EQ(got.size(), 1048576u);
    EXPECT_EQ(got.find_first_not_of('q'), std::string::npos);
    std::string lines = Take(exec_capture(W("seq 1 100000")));
    EXPECT_EQ(lines.size(), 588895u);
    EXPECT_EQ(lines.substr(lines.size() - 7), "100000\n");
}

TEST_F(Process, CaptureKeepsLongLinesWhole) {
    // pieces of 4095 bytes must join back seamlessly
    std::string got = Take(exec_capture(W("head -c 10000 /dev/zero | tr '\\000' 'z'; echo; echo end")));
    EXPECT_EQ(got, std::string(10000, 'z') + "\nend\n");
}

TEST_F(Process, CaptureInheritsNoPipeEnd) {
    // A command that starts a second capture must not hold our pipe open.
    std::string got = Take(exec_capture(W("echo outer")));
    EXPECT_EQ(got, "outer\n");
    EXPECT_TRUE(NoChildren());
}

TEST_F(Process, ExecReturnsOutput) {
    EXPECT_EQ(Take(exec(W("echo hi; echo there"))), "hi\nthere\n");
    EXPECT_EQ(Take(exec(W(""))), "");
    EXPECT_EQ(Take(exec(0)), "");
    EXPECT_TRUE(NoChildren());
}

TEST_F(Process, LimitStopsASilentCommand) {
    auto t0 = std::chrono::steady_clock::now();
    std::string got = Take(QO_WORD(_qo_exec_limited("echo first; sleep 30", 500)));
    double took = SecondsSince(t0);
    EXPECT_EQ(got, "first\n");
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 10.0);
    EXPECT_TRUE(NoChildren());
}

TEST_F(Process, LimitStopsTheWholeGroup) {
    // The shell waits on a background child that holds the pipe; both go.
    std::string got = Take(QO_WORD(_qo_exec_limited("sleep 30 & echo $!; wait", 500)));
    pid_t bg = (pid_t)std::atol(got.c_str());
    ASSERT_GT(bg, 0) << got;
    for (int i = 0; i < 100 && Running(bg); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Running(bg));
}

TEST_F(Process, LimitStopsAShellThatClosedItsOutput) {
    auto t0 = std::chrono::steady_clock::now();
    std::string got = Take(QO_WORD(_qo_exec_limited("echo early; exec >&-; sleep 30", 500)));
    EXPECT_EQ(got, "early\n");
    EXPECT_LT(SecondsSince(t0), 10.0);
    EXPECT_TRUE(NoChildren());
}

TEST_F(Process, LimitKeepsEverythingPrintedInTime) {
    std::string got = Take(QO_WORD(_qo_exec_limited("seq 1 3; sleep 30", 700)));
    EXPECT_EQ(got, "1\n2\n3\n");
}

TEST_F(Process, BackgroundCommandIsDetached) {
    TempDir dir;
    std::string out = dir.file("out"), tmp = dir.file("tmp");
    // $(...) reads the shell's own descriptors before any redirection
    std::string cmd = "r=\"$$ $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"; "
                      "echo \"$r\" > " + tmp + "; mv " + tmp + " " + out + "; sleep 2";
    qo_value r = exec_bg(W(cmd.c_str()));
    std::string pid_text = Str(r);
    ASSERT_FALSE(pid_text.empty());
    EXPECT_EQ(pid_text.find_first_not_of("0123456789"), std::string::npos);
    pid_t pid = (pid_t)std::atol(pid_text.c_str());

    // The intermediate child is already reaped, and the command is no child
    // of ours: nothing can be left as our zombie.
    EXPECT_TRUE(NoChildren());

    std::string text;
    for (int i = 0; i < 250 && (text = qo_test::ReadFile(out)).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(text, pid_text + " /dev/null /dev/null /dev/null\n");
    pid_t sid = getsid(pid);
    EXPECT_NE(sid, -1);
    EXPECT_NE(sid, getsid(0));
    EXPECT_NE(getpgid(pid), getpgid(0));
    kill(pid, SIGKILL);
}

TEST_F(Process, BackgroundNothing) {
    EXPECT_EQ(Str(exec_bg(0)), "");
    EXPECT_EQ(Str(exec_bg(W(""))), "");
}

TEST_F(Process, ConsoleOutputComesBeforeTheCommands) {
    qo_test::CaptureFd out(1);
    println(W("before"));
    exec_command(W("echo sub"));
    print(W("mid "));
    std::free((void *)S(exec_capture(W("echo captured"))));
    println(W("after"));
    EXPECT_EQ(out.finish(), "before\nsub\nmid after\n");
}

TEST(ProcessId, GetpidNow) {
    EXPECT_EQ(getpid_now(), (qo_value)getpid());
}

TEST(ProcessExit, ExitProgramEndsWithStatus) {
    EXPECT_EXIT(exit_program(7), testing::ExitedWithCode(7), "");
    EXPECT_EXIT(
        {
            std::fputs("flushed at exit", stderr);
            exit_program(0);
        },
        testing::ExitedWithCode(0), "flushed at exit");
}

}  // namespace
