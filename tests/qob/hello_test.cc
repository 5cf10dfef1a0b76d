// The toolchain as cmake --install lays it out, building examples/hello with
// the real qoc, cc and runtime source; the program runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qob_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qob_test::Lines;
using qob_test::Quote;
using qob_test::QobRun;
using qob_test::Shell;
using Strings = std::vector<std::string>;

namespace {

// The whole output is compared in this order, so a changed line in the example must change here
// too. The eight words have 38 letters, and the seven spaces between them make 45 bytes. Wait
// status 768 is exit code 3 in the high byte, 3 * 256. Paris moved to summer time at 01:00 UTC on
// 31 March 2024, so 01:30 UTC is already 03:30 there.
const Strings kProgramOutput = {
    "hello, world: this program was built by qob from five modules and one C source",
    "strings: RUNTIME BUILDS PROGRAM THAT QOB LINKS",
    "lists: 8 words, longest \"runtime\"",
    "lists: links qob that program the builds runtime the",
    "maps: the=2 runtime=1 builds=1 program=1 that=1 qob=1 links=1",
    "json: {\"the\":2,\"runtime\":1,\"builds\":1,\"program\":1,\"that\":1,\"qob\":1,\"links\":1}",
    "json: read back, \"the\" is 2 and \"qob\" is 1",
    "files: 45 bytes written to a temporary file and read back",
    "processes: the shell said hello from sh",
    "processes: \"exit 3\" gave wait status 768",
    "crypto: sha256 of the text is 6fcb127022ef3e9bed9a210d0404e22e8ee8dd4725151330e91664f9337619e7",
    "crypto: ML-DSA-65 signature of 3309 bytes, public key of 1952 bytes: verify gave 1, and for a tampered text 0",
    "time: 2024-03-31T01:30:00.000Z is Sun 31 Mar 2024 01:30 UTC, 03:30 CEST in Europe/Paris",
    "time: on Mars that is sol 19282, 0.9501 of the way through",
    "args: 0 given",
};

// Installs the toolchain into tmp/toolchain and copies examples/hello to
// tmp/hello, without its dist folder; qob's cache goes to tmp/cache.
void Install(const qo_test::TempDir &tmp) {
    setenv("XDG_CACHE_HOME", tmp.file("cache").c_str(), 1);
    QobRun install = Shell(tmp.path(), Quote(QOB_CMAKE) + " --install " + Quote(QOB_BUILD_DIR) + " --prefix " +
                                        Quote(tmp.file("toolchain")) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    fs::copy(std::string(QOB_SOURCE_DIR) + "/examples/hello", tmp.file("hello"), fs::copy_options::recursive);
    fs::remove_all(tmp.file("hello/dist"));
}

TEST(QobHello, InstalledToolchainBuildsAndRunsTheExample) {
    qo_test::TempDir tmp;
    const std::string prefix = tmp.file("toolchain"), project = tmp.file("hello");
    ASSERT_NO_FATAL_FAILURE(Install(tmp));
    for (const char *f : {"bin/qob", "bin/qoc", "qo-compiler/runtime/qo_runtime.c",
                          "qo-compiler/runtime/qo_runtime.h", "qo-compiler/runtime/core/core_internal.h"})
        EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;

    // No --runtime: the installed qob finds the runtime beside bin/qoc.
    QobRun build = Shell(project, "qob", prefix + "/bin");
    ASSERT_EQ(build.status, 0) << build.out;
    EXPECT_EQ(Lines(build.out), (Strings{"qob: building hello (entry: main.qo)", "qob: 5 modules in build graph",
                                         "  compile  ./lib/words.qo", "  compile  ./tally.qo", "  compile  ./seal.qo",
                                         "  compile  ./moment.qo", "  compile  main.qo", "  link     dist/hello",
                                         "qob: done -> dist/hello"}));
    QobRun program = Shell(project, "./dist/hello");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(Lines(program.out), kProgramOutput);

    // Every generated module's header was copied beside its C file.
    for (const char *f : {"dist/main.c", "dist/words.c", "dist/tally.c", "dist/seal.c", "dist/moment.c", "dist/main.qoh",
                          "dist/words.qoh"})
        EXPECT_TRUE(fs::exists(project + "/" + f)) << f;
}

// With the real cc (behind a shim that logs its calls): the runtime is
// compiled once, and again only when a source of it changes; the programs
// linked with the cached object run; a cache qob cannot make still builds.
TEST(QobHello, InstalledToolchainCompilesTheRuntimeOnce) {
    qo_test::TempDir tmp;
    // As qob finds it beside bin/qoc.
    const std::string project = tmp.file("hello"), runtime = tmp.file("toolchain/bin/../qo-compiler/runtime");
    ASSERT_NO_FATAL_FAILURE(Install(tmp));
    QobRun cc = Shell(tmp.path(), "command -v cc");
    ASSERT_EQ(cc.status, 0);
    fs::create_directories(tmp.file("shim"));
    qob_test::WriteScript(tmp.file("shim/cc"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + Quote(tmp.file("cc.calls")) +
                                                 "\nexec " + Quote(Lines(cc.out).at(0)) + " \"$@\"\n");
    const std::string path = tmp.file("toolchain/bin") + ":" + tmp.file("shim");
    auto compiles = [&] {
        int n = 0;
        for (const auto &call : Lines(qo_test::ReadFile(tmp.file("cc.calls"))))
            n += call.find(" -c " + runtime + "/qo_runtime.c") != std::string::npos;
        return n;
    };
    auto build_and_run = [&](const char *what, int want_compiles) {
        QobRun build = Shell(project, "qob", path);
        ASSERT_EQ(build.status, 0) << what << "\n" << build.out;
        EXPECT_EQ(compiles(), want_compiles) << what;
        QobRun program = Shell(project, "./dist/hello");
        EXPECT_EQ(program.status, 0) << what;
        EXPECT_EQ(Lines(program.out), kProgramOutput) << what;
    };

    build_and_run("first build", 1);
    fs::remove_all(project + "/dist");
    build_and_run("every module again", 1);
    {
        std::ofstream edit(runtime + "/core/str_build.c", std::ios::app);
        edit << "/* edited */\n";
    }
    build_and_run("a runtime source edited", 2);
    build_and_run("nothing changed", 2);

    qo_test::TempDir unwritable;
    unwritable.write("file", "");
    setenv("XDG_CACHE_HOME", unwritable.file("file/cache").c_str(), 1);
    build_and_run("a cache qob cannot make", 2);
    Strings last = Lines(qo_test::ReadFile(tmp.file("cc.calls")));
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.back().find(" " + runtime + "/qo_runtime.c "), std::string::npos) << last.back();
}

}  // namespace
