// The real qob binary in temporary projects, with stand-in qoc and cc
// scripts on its PATH that log how they were called.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "qob_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qob_test::Lines;
using qob_test::Qob;
using qob_test::QobRun;
using Strings = std::vector<std::string>;

namespace {

class QobEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(proj_);
        fs::create_directories(bin_);
        fs::create_directories(log_);
        fs::create_directories(rt_);
        root_.write("rt/qo_runtime.c", "");
        // Logs each call and the file its error output goes to; fails with
        // "E1" for a module that holds a line "FAIL"; leaves a header
        // beside the source and a line that qob must strip.
        qob_test::WriteScript(bin_ + "/qoc",
                              "#!/bin/sh\n"
                              "src=$2\n"
                              "printf '%s\\n' \"$src\" >> " + log_ + "/qoc.calls\n"
                              "readlink /proc/$$/fd/2 >> " + log_ + "/qoc.errfiles\n"
                              "if grep -q '^FAIL' \"$src\"; then echo E1 >&2; exit 1; fi\n"
                              "printf '#error \"capability violation: net\"\\n/* %s */\\n' \"$src\"\n"
                              ": > \"${src%.qo}.qoh\"\n");
        // Logs its arguments one a line, makes the -o file; fails while
        // log/cc.fail exists.
        qob_test::WriteScript(bin_ + "/cc",
                              "#!/bin/sh\n"
                              "if [ \"$1\" = --version ]; then echo stand-in; exit 0; fi\n"
                              "printf '%s\\n' \"$@\" > " + log_ + "/cc.args\n"
                              "if [ -f " + log_ + "/cc.fail ]; then echo 'cc: E2' >&2; exit 1; fi\n"
                              "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && : > \"$2\"; shift; done\n");
    }

    // A project of main.qo importing util.qo, package "app".
    void two_modules(const std::string &manifest_extra = "") {
        // Since main.qo imports util.qo, the tests expect util to be compiled first.
        // manifest_extra goes at the end, for lines such as c_source.
        write("manifest.qo", "package \"app\"\nentry \"main.qo\"\n" + manifest_extra);
        write("main.qo", "from util import f\nint main(void) { return 0; }\n");
        write("util.qo", "int f(void) { return 1; }\n");
    }

    void write(const std::string &name, const std::string &text) { root_.write("proj/" + name, text); }
    bool exists(const std::string &name) const { return fs::exists(proj_ + "/" + name); }
    // A tool that never ran leaves no log, and tests compare such a log with "", so a file that
    // does not exist has to read as empty.
    std::string log(const std::string &name) const { return qo_test::ReadFile(log_ + "/" + name); }
    QobRun qob(std::vector<std::string> args, bool with_runtime = true) {
        // Added by default so that a build does not depend on finding a runtime through PATH; the
        // tests of that search call Qob directly.
        if (with_runtime) args.push_back("--runtime=" + rt_);
        return Qob(proj_, args, bin_);
    }
    // The cc script overwrites its log, so these are the arguments of the last link, and a call
    // with --version is not logged. qoc.calls, in contrast, grows over all runs of a test.
    Strings cc_args() const { return Lines(log("cc.args")); }
    Strings project_files() const {
        Strings names;
        for (const auto &e : fs::recursive_directory_iterator(proj_)) names.push_back(e.path().string());
        // Directory order is unspecified, so two listings can be compared only once sorted.
        // Folders are listed too.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay above the paths: members are initialised in the order of declaration, and the
    // paths are made from root_.
    qo_test::TempDir root_;
    std::string proj_ = root_.file("proj"), bin_ = root_.file("bin"), log_ = root_.file("log"),
                rt_ = root_.file("rt");
};

// True when needle stands in hay as one unbroken run.
bool has_run(const Strings &hay, const Strings &needle) {
    // For {a, b, c}, {b, c} is found but {a, c} is not. Order and adjacency both count, as with
    // "-I" and the folder after it.
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(QobEndToEnd, DryRunPrintsThePlanAndRunsNoTool) {
    two_modules();
    Strings before = project_files();
    QobRun r = qob({"--dry-run"});
    EXPECT_EQ(r.status, 0);
    // Imports come before the module that needs them. An imported module is shown with "./" in
    // front, the entry as the manifest spells it.
    EXPECT_EQ(Lines(r.out), (Strings{"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                                     "  compile  ./util.qo", "  compile  main.qo", "  link     dist/app",
                                     "qob: done -> dist/app"}));
    EXPECT_TRUE(fs::is_directory(proj_ + "/dist"));
    EXPECT_TRUE(fs::is_empty(proj_ + "/dist"));
    // The empty dist folder is the one change that a dry run may make, so it is added to the
    // earlier listing before comparing.
    before.push_back(proj_ + "/dist");
    std::sort(before.begin(), before.end());
    EXPECT_EQ(project_files(), before);
    EXPECT_EQ(log("qoc.calls"), "");
    EXPECT_EQ(log("cc.args"), "");
}

TEST_F(QobEndToEnd, CleanDryRunRemovesNothing) {
    two_modules();
    write("dist/old.c", "stale");
    QobRun r = qob({"--clean", "--dry-run"});
    EXPECT_EQ(r.status, 0);
    // The message appears as in a real run, so the file checked below is what shows that nothing
    // was deleted.
    EXPECT_EQ(Lines(r.out).at(1), "qob: cleaning dist");
    EXPECT_TRUE(exists("dist/old.c"));
}

TEST_F(QobEndToEnd, BuildThenUpToDate) {
    two_modules();
    QobRun first = qob({});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(Lines(first.out), (Strings{"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                                         "  compile  ./util.qo", "  compile  main.qo", "  link     dist/app",
                                         "qob: done -> dist/app"}));
    // The qoc script prints an #error line first; only the comment after it may reach the C file,
    // or a real compiler would stop there.
    EXPECT_EQ(qo_test::ReadFile(proj_ + "/dist/main.c"), "/* main.qo */\n") << "capability line stripped";
    EXPECT_TRUE(exists("dist/util.c"));
    EXPECT_TRUE(exists("dist/main.qoh"));
    EXPECT_TRUE(exists("dist/util.qoh"));
    EXPECT_FALSE(exists("dist/main.c.bak"));
    EXPECT_TRUE(exists("dist/app"));
    // The script logged where its error output went; those temporary files must be gone after a
    // successful build as well.
    for (const auto &err : Lines(log("qoc.errfiles"))) EXPECT_FALSE(fs::exists(err)) << err;

    QobRun second = qob({});
    EXPECT_EQ(second.status, 0);
    // Linking is not skipped even when no module was compiled.
    EXPECT_EQ(Lines(second.out), (Strings{"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                                          "  link     dist/app", "qob: done -> dist/app"}));
    QobRun verbose = qob({"--verbose"});
    EXPECT_EQ(Lines(verbose.out), (Strings{"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                                           "  skip  util.qo  (up to date)", "  skip  main.qo  (up to date)",
                                           "  link     dist/app", "qob: done -> dist/app"}));
    // Still two calls after three runs, so the verbose run skipped the modules in fact and not
    // just in its output.
    EXPECT_EQ(Lines(log("qoc.calls")), (Strings{"./util.qo", "main.qo"}));

    // Only a module's own source counts: main is not made again.
    ASSERT_EQ(std::system(("touch -d '+1 hour' " + proj_ + "/util.qo").c_str()), 0);
    QobRun third = qob({});
    EXPECT_EQ(Lines(third.out).at(2), "  compile  ./util.qo");
    EXPECT_EQ(Lines(log("qoc.calls")), (Strings{"./util.qo", "main.qo", "./util.qo"}));
}

TEST_F(QobEndToEnd, FailedCompileStopsTheBuild) {
    write("manifest.qo", "package \"app\"\nentry \"main.qo\"\n");
    // b.qo is imported first and compiles, util.qo fails, and main.qo would come last, so one run
    // shows what happens before, at and after a failure.
    write("main.qo", "import \"b.qo\"\nimport \"util.qo\"\n");
    write("b.qo", "int b;\n");
    write("util.qo", "FAIL\n");
    QobRun r = qob({});
    EXPECT_EQ(r.status, 1);
    // E1 is what qoc wrote to its error output; qob passes it on before its own messages, and
    // main.qo is never tried.
    EXPECT_EQ(Lines(r.out), (Strings{"qob: building app (entry: main.qo)", "qob: 3 modules in build graph",
                                     "  compile  ./b.qo", "  compile  ./util.qo", "E1",
                                     "qob: compile failed: ./util.qo", "qob: build failed"}));
    // The failed module must leave no C file behind, since a leftover could make it look up to
    // date on the next run.
    EXPECT_FALSE(exists("dist/util.c"));
    EXPECT_TRUE(exists("dist/b.c"));
    EXPECT_EQ(Lines(log("qoc.calls")), (Strings{"./b.qo", "./util.qo"}));
    EXPECT_EQ(log("cc.args"), "");
    Strings errs = Lines(log("qoc.errfiles"));
    ASSERT_EQ(errs.size(), 2u);
    for (const auto &err : errs) EXPECT_FALSE(fs::exists(err)) << err;
    const std::string &util_err = errs[1];
    // rfind with position 0 tests for a prefix. The name carries the module, util, and ends in
    // .txt.
    EXPECT_EQ(util_err.rfind("/tmp/qob-err-util-", 0), 0u) << util_err;
    EXPECT_EQ(util_err.substr(util_err.size() - 4), ".txt") << util_err;

    // The failed module is compiled again on the next run.
    write("util.qo", "int util;\n");
    QobRun again = qob({});
    EXPECT_EQ(again.status, 0);
    // The first compile line is now util's, as b.qo is still up to date from the failed run.
    EXPECT_EQ(Lines(again.out).at(2), "  compile  ./util.qo");
}

TEST_F(QobEndToEnd, FailedLinkIsReportedTwice) {
    two_modules();
    // While this file exists the cc script prints an error and exits with 1.
    root_.write("log/cc.fail", "");
    QobRun r = qob({});
    EXPECT_EQ(r.status, 1);
    Strings lines = Lines(r.out);
    // Guards the iterator arithmetic below, which would step before the start of a shorter list.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Strings(lines.end() - 3, lines.end()),
              (Strings{"  link     dist/app", "qob: link failed", "qob: link failed"}));
}

TEST_F(QobEndToEnd, LinkCommandOrder) {
    two_modules("c_source \"a.c\"\nc_source \"native/b.c\"\n");
    ASSERT_EQ(qob({}).status, 0);
    Strings args = cc_args();
    // Of the modules only the entry's C file is passed: no dist/util.c stands between dist/main.c
    // and a.c. The manifest's C sources follow in their order, then the runtime.
    EXPECT_TRUE(has_run(args, {"-I", rt_, "-I", "dist", "dist/main.c", "a.c", "native/b.c", rt_ + "/qo_runtime.c"}))
        << log("cc.args");
    // Two arguments at the front and four at the end are looked at below.
    ASSERT_GE(args.size(), 6u);
    EXPECT_EQ(Strings(args.begin(), args.begin() + 2), (Strings{"-O2", "-DHAVE_CURL"}));
    EXPECT_EQ(Strings(args.end() - 4, args.end()), (Strings{"-lm", "-rdynamic", "-o", "dist/app"}));
    EXPECT_EQ(std::count(args.begin(), args.end(), "-include"), 0);

    // The mere presence of this file in dist adds the -include pair in front of the -I options;
    // the run before had none.
    write("dist/qop-c-decls.h", "");
    ASSERT_EQ(qob({}).status, 0);
    EXPECT_TRUE(has_run(cc_args(), {"-include", "dist/qop-c-decls.h", "-I", rt_})) << log("cc.args");
}

TEST_F(QobEndToEnd, RuntimeLocation) {
    two_modules();
    root_.write("bare/readme", "");
    // rt is the runtime path expected on the link line and include the folder expected after -I. A
    // folder without qo_runtime.c is passed on as if it were the file, so its parent becomes the
    // include folder.
    struct Row {
        const char *what;
        Strings args;
        std::string rt, include;
    } rows[] = {
        {"folder with the source", {"--runtime=" + rt_}, rt_ + "/qo_runtime.c", rt_},
        {"folder without it", {"--runtime=" + root_.file("bare")}, root_.file("bare"), root_.path()},
        {"a file, unchecked", {"--runtime=/nowhere/rt.c"}, "/nowhere/rt.c", "/nowhere"},
        {"beside the compiler on PATH", {}, bin_ + "/../qo-compiler/runtime/qo_runtime.c",
         bin_ + "/../qo-compiler/runtime"},
    };
    for (const auto &row : rows) {
        // Called directly, since the fixture's helper would add a --runtime of its own to every
        // row.
        QobRun r = Qob(proj_, row.args, bin_);
        EXPECT_EQ(r.status, 0) << row.what;
        EXPECT_TRUE(has_run(cc_args(), {"-I", row.include, "-I", "dist", "dist/main.c", row.rt}))
            << row.what << "\n" << log("cc.args");
    }
    // With no --runtime and a compiler that is not on PATH, there is no folder to search from, so
    // qob stops before it counts modules.
    QobRun none = Qob(proj_, {"--qoc=qob-test-no-such-compiler"}, bin_);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(Lines(none.out), (Strings{"qob: building app (entry: main.qo)",
                                        "qob: cannot locate qo_runtime.c - use --runtime=PATH"}));
}

TEST_F(QobEndToEnd, RefusedBeforeBuilding) {
    // An empty manifest is treated like a missing one, and an entry without quotes does not count
    // as a declaration.
    struct Row {
        const char *what;
        const char *manifest;  // null: no manifest file
        Strings args;
        Strings want;
    } rows[] = {
        {"no manifest", nullptr, {}, {"qob: no manifest.qo found in current directory"}},
        {"empty manifest", "", {}, {"qob: no manifest.qo found in current directory"}},
        {"no entry", "package \"app\"\nentry main.qo\n", {}, {"qob: manifest.qo has no 'entry' declaration"}},
        {"empty --out", "entry \"main.qo\"\n", {"--out="}, {"qob: --out= needs a directory"}},
    };
    for (const auto &row : rows) {
        // Clears the manifest of the row before, so that a null row really runs without one.
        fs::remove(proj_ + "/manifest.qo");
        if (row.manifest) write("manifest.qo", row.manifest);
        QobRun r = qob(row.args);
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(Lines(r.out), row.want) << row.what;
    }
    // Checked once after all rows: none of the refusals may create the output folder.
    EXPECT_FALSE(exists("dist"));
}

TEST_F(QobEndToEnd, UnreadableEntryFailsEvenWithAStaleCFile) {
    write("manifest.qo", "package \"app\"\nentry \"main.qo\"\n");
    // There is no main.qo, yet this file would be enough for cc to link. The build has to fail on
    // the unreadable source and not fall back on old output.
    write("dist/main.c", "int main(void) { return 0; }\n");
    QobRun r = qob({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.out), (Strings{"qob: building app (entry: main.qo)", "qob: 0 modules in build graph",
                                     "qob: cannot read entry module main.qo"}));
    EXPECT_EQ(log("cc.args"), "");
}

TEST_F(QobEndToEnd, CleanSparesTheManifestsCSources) {
    // A C source of the project that lies in the output folder, where --clean would otherwise take
    // it for a generated file.
    two_modules("c_source \"dist/keep.c\"\n");
    write("dist/old.c", "stale");
    write("dist/old.qoh", "stale");
    write("dist/keep.c", "int keep;");
    QobRun r = qob({"--clean"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lines(r.out).at(1), "qob: cleaning dist");
    EXPECT_FALSE(exists("dist/old.c"));
    EXPECT_FALSE(exists("dist/old.qoh"));
    EXPECT_EQ(qo_test::ReadFile(proj_ + "/dist/keep.c"), "int keep;");
    // The spared file is also linked, after the entry's C file.
    EXPECT_TRUE(has_run(cc_args(), {"dist/main.c", "dist/keep.c"}));
}

TEST_F(QobEndToEnd, HostileNamesRunNothing) {
    // Each name would create a different PWNED file if a shell ran it, so the number tells which
    // value was at fault: none for c_source, 2 and 5 for modules, 3 for the package, 4 for --out.
    // "it's" also holds a single quote, which would end a quoted argument early.
    write("manifest.qo",
          "package \"a;touch PWNED3\"\nentry \"main.qo\"\nc_source \"x.c; touch PWNED\"\n");
    write("main.qo", "import \"$(touch PWNED2).qo\"\nimport \"it's `touch PWNED5`.qo\"\n");
    write("$(touch PWNED2).qo", "int a;\n");
    write("it's `touch PWNED5`.qo", "int b;\n");
    const std::string out = "out $(touch PWNED4)";
    QobRun r = qob({"--clean", "--out=" + out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Lines(r.out),
              (Strings{"qob: building a;touch PWNED3 (entry: main.qo)", "qob: cleaning " + out,
                       "qob: 3 modules in build graph", "  compile  ./$(touch PWNED2).qo",
                       "  compile  ./it's `touch PWNED5`.qo", "  compile  main.qo",
                       "  link     " + out + "/a;touch PWNED3", "qob: done -> " + out + "/a;touch PWNED3"}));
    // Looks in the project and in the folder above it, in case a command was run from there.
    for (const char *f : {"PWNED", "PWNED2", "PWNED3", "PWNED4", "PWNED5"}) {
        EXPECT_FALSE(exists(f)) << f;
        EXPECT_FALSE(fs::exists(root_.file(f))) << f;
    }
    EXPECT_TRUE(exists(out + "/$(touch PWNED2).c"));
    EXPECT_TRUE(exists(out + "/a;touch PWNED3"));
    // The cc script logs one argument a line, so this shows that "x.c; touch PWNED" arrived as a
    // single argument, space and semicolon included.
    EXPECT_TRUE(has_run(cc_args(), {out + "/main.c", "x.c; touch PWNED"}));
}

}  // namespace

namespace {

// The stand-in compiler on its own.
TEST(QocStandIn, ImportsBecomeIncludesInsideAGuard) {
    qo_test::TempDir d;
    // One import has a folder and the other is indented; both must be recognised, and the folder
    // is dropped from the included name, so "lib/x.qo" gives "x.c".
    d.write("src/main.qo", "import \"lib/x.qo\"\n  from util import f\nint main(void) { return 0; }\n");
    QobRun r = qob_test::Shell(d.path(), qob_test::Quote(QOC_BINARY) + " --emit-header src/main.qo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "#include \"qo_runtime.h\"\n#ifndef QO_MODULE_MAIN\n#define QO_MODULE_MAIN\n#line 1 \"src/main.qo\"\n"
              "#include \"x.c\"\n#include \"util.c\"\nint main(void) { return 0; }\n#endif /* QO_MODULE_MAIN */\n");
    // The header goes beside the source, and its includes name the .qoh files where the C code
    // names the .c files.
    EXPECT_EQ(qo_test::ReadFile(d.file("src/main.qoh")),
              "/* the interface of module main */\n#include \"x.qoh\"\n#include \"util.qoh\"\n");
}

// Modules whose names differ only in case or punctuation are included side
// by side; a shared guard would drop the second one's code.
TEST(QocStandIn, EveryModuleNameHasAGuardOfItsOwn) {
    qo_test::TempDir d;
    std::set<std::string> guards;
    // "my_2Dutil" is there because 2D is the hex code of '-': a scheme that writes '-' as _2D must
    // still tell it from "my-util". The last three would clash if names were simply put in upper
    // case.
    const std::vector<std::string> names = {"my-util", "my_util", "my.util", "my_2Dutil", "Util", "util", "UTIL"};
    for (const auto &name : names) {
        d.write(name + ".qo", "int x;\n");
        QobRun r = qob_test::Shell(d.path(), qob_test::Quote(QOC_BINARY) + " --emit-header " + name + ".qo");
        ASSERT_EQ(r.status, 0) << name;
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 3u) << name;
        EXPECT_EQ(lines[2], "#define " + lines[1].substr(std::string("#ifndef ").size())) << name;
        guards.insert(lines[1]);
    }
    // The set merges equal guards, so 7 names must leave 7 entries.
    EXPECT_EQ(guards.size(), names.size());
}

TEST(QocStandIn, FailuresGoToStandardErrorWithStatus1) {
    qo_test::TempDir d;
    // A double quote in the name would end the #include "..." string early, so the module is
    // refused.
    d.write("q.qo", "from a\"b import c\n");
    struct Row {
        const char *args, *message;
    } rows[] = {
        {"--emit-header missing.qo", "qoc: cannot read missing.qo\n"},
        {"--emit-header .", "qoc: cannot read .\n"},
        {"--emit-header q.qo", "qoc: q.qo:1: cannot include a module whose name holds '\"'\n"},
        {"q.qo", "usage: qoc --emit-header SRC\n"},
    };
    for (const auto &row : rows) {
        // The order of the redirections matters: error output is first sent to the captured stream
        // and only then is standard output dropped. The other way round both would be lost.
        QobRun r = qob_test::Shell(d.path(), qob_test::Quote(QOC_BINARY) + " " + row.args + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 1) << row.args;
        EXPECT_EQ(r.out, row.message) << row.args;
    }
    // A refused module must not leave a header behind either.
    EXPECT_FALSE(std::filesystem::exists(d.file("q.qoh")));
}

}  // namespace
