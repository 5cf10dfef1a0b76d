// The toolchain as cmake --install lays it out, building examples/hello with
// the real qoc, cc and runtime source; the program runs.
#include <gtest/gtest.h>

#include <filesystem>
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

TEST(QobHello, InstalledToolchainBuildsAndRunsTheExample) {
    qo_test::TempDir tmp;
    const std::string prefix = tmp.file("toolchain"), project = tmp.file("hello");
    // Shell captures standard output, so the redirect is what brings cmake's error text into
    // install.out for the assertion to print.
    QobRun install = Shell(tmp.path(), Quote(QOB_CMAKE) + " --install " + Quote(QOB_BUILD_DIR) + " --prefix " +
                                        Quote(prefix) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    for (const char *f : {"bin/qob", "bin/qoc", "qo-compiler/runtime/qo_runtime.c",
                          "qo-compiler/runtime/qo_runtime.h", "qo-compiler/runtime/core/core_internal.h"})
        EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
    fs::copy(std::string(QOB_SOURCE_DIR) + "/examples/hello", project, fs::copy_options::recursive);
    // A dist folder left in the source tree comes along with the copy. It has to go, since the
    // build below must print a compile line for all five modules, as a first build does.
    fs::remove_all(project + "/dist");

    // No --runtime: the installed qob finds the runtime beside bin/qoc.
    QobRun build = Shell(project, "qob", prefix + "/bin");
    ASSERT_EQ(build.status, 0) << build.out;
    // Imported modules come before the module that imports them, so main.qo is compiled last, just
    // before the link.
    EXPECT_EQ(Lines(build.out), (Strings{"qob: building hello (entry: main.qo)", "qob: 5 modules in build graph",
                                         "  compile  ./lib/words.qo", "  compile  ./tally.qo", "  compile  ./seal.qo",
                                         "  compile  ./moment.qo", "  compile  main.qo", "  link     dist/hello",
                                         "qob: done -> dist/hello"}));
    // No arguments are passed, hence the closing "args: 0 given".
    QobRun program = Shell(project, "./dist/hello");
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(Lines(program.out), kProgramOutput);

    // Every generated module's header was copied beside its C file.
    for (const char *f : {"dist/main.c", "dist/words.c", "dist/tally.c", "dist/seal.c", "dist/moment.c", "dist/main.qoh",
                          "dist/words.qoh"})
        EXPECT_TRUE(fs::exists(project + "/" + f)) << f;
}

}  // namespace
