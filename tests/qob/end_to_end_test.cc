// The real qob binary in temporary projects, with stand-in qoc and cc
// scripts on its PATH that log how they were called.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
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

// Runs qob as a child process on a small project and judges it by its exit status, its printed
// lines, the files it leaves and the calls its tools logged. SetUp lays out a temporary tree with
// qoc and cc scripts; a test then writes a manifest and modules, runs qob one or more times and
// reads the logs. Marker files in the log folder steer the cc script, so a test can change the
// tool's behaviour between two runs. A derived fixture swaps the unusable cache folder for one
// that can be made. The last tests run the qoc binary on its own.
class QobEndToEnd : public ::testing::Test {
protected:
    // The scripts get the log folder's full path pasted into their text, because qob starts them
    // from the project folder. The cc script answers --version and -dumpmachine before it logs
    // anything, so such queries leave no trace in cc.args or cc.calls and the tests can count real
    // compiles and links.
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
        // Logs its arguments one a line (and each call on a line of
        // cc.calls), makes the -o file; fails while log/cc.fail exists.
        // A compile (-c SRC) also copies its arguments to cc.compile-args
        // and writes the dependency output -MF asks for: SRC, the -include
        // file and the files that log/cc.deps names; log/cc.fail-c,
        // cc.interrupt, cc.slow and cc.touch make it fail, end by SIGINT,
        // take a second or touch the files named. log/cc.version is added
        // to the version text.
        qob_test::WriteScript(bin_ + "/cc",
                              "#!/bin/sh\n"
                              "log=" + log_ + "\n"
                              "if [ \"$1\" = --version ]; then\n"
                              "  echo stand-in; cat $log/cc.version 2>/dev/null; exit 0\n"
                              "fi\n"
                              "if [ \"$1\" = -dumpmachine ]; then echo stand-in-linux; exit 0; fi\n"
                              "printf '%s\\n' \"$@\" > $log/cc.args\n"
                              "printf '%s\\n' \"$*\" >> $log/cc.calls\n"
                              "if [ -f $log/cc.fail ]; then echo 'cc: E2' >&2; exit 1; fi\n"
                              "src= dep= out= inc=\n"
                              "while [ $# -gt 0 ]; do\n"
                              "  case $1 in -c) src=$2;; -MF) dep=$2;; -o) out=$2;; -include) inc=$2;; esac\n"
                              "  shift\n"
                              "done\n"
                              "if [ -n \"$src\" ]; then\n"
                              "  cp $log/cc.args $log/cc.compile-args\n"
                              "  if [ -f $log/cc.fail-c ]; then echo 'cc: E3' >&2; exit 1; fi\n"
                              "  if [ -f $log/cc.interrupt ]; then kill -INT $$; fi\n"
                              "  if [ -f $log/cc.slow ]; then sleep 1; fi\n"
                              "  if [ -f $log/cc.touch ]; then touch $(cat $log/cc.touch); fi\n"
                              "  if [ -n \"$dep\" ]; then\n"
                              "    more=$(cat $log/cc.deps 2>/dev/null)\n"
                              "    printf 'o: %s %s %s\\n' \"$src\" \"$inc\" \"$more\" > \"$dep\"\n"
                              "  fi\n"
                              "fi\n"
                              "if [ -n \"$out\" ]; then : > \"$out\"; fi\n");
        // A cache folder qob cannot make (its parent is a file): the tests
        // of the build's steps see the one command that compiles the
        // runtime's source; the cache's own tests give it a folder.
        root_.write("no-cache", "");
        // The environment belongs to the whole test process and is inherited by the qob it starts.
        // The last argument 1 replaces any value already there, be it the user's own or one an
        // earlier test set.
        setenv("XDG_CACHE_HOME", root_.file("no-cache/cache").c_str(), 1);
    }

    // A project of main.qo importing util.qo, package "app".
    void two_modules(const std::string &manifest_extra = "") {
        // The extra text goes after the entry line, so a test can add c_source lines to the same
        // project.
        write("manifest.qo", "package \"app\"\nentry \"main.qo\"\n" + manifest_extra);
        write("main.qo", "from util import f\nint main(void) { return 0; }\n");
        write("util.qo", "int f(void) { return 1; }\n");
    }

    void write(const std::string &name, const std::string &text) { root_.write("proj/" + name, text); }
    bool exists(const std::string &name) const { return fs::exists(proj_ + "/" + name); }
    // Tests compare the log of a tool that must not have run with the empty string, so a log file
    // that was never created has to read as "".
    std::string log(const std::string &name) const { return qo_test::ReadFile(log_ + "/" + name); }
    QobRun qob(std::vector<std::string> args, bool with_runtime = true) {
        // args is a copy, so adding the option leaves the caller's list as it was.
        if (with_runtime) args.push_back("--runtime=" + rt_);
        return Qob(proj_, args, bin_);
    }
    // The script overwrites cc.args on each logged call, so after a build this holds the last
    // command alone, which is the link when one was run. Use cc.calls to see earlier commands.
    Strings cc_args() const { return Lines(log("cc.args")); }
    Strings project_files() const {
        Strings names;
        for (const auto &e : fs::recursive_directory_iterator(proj_)) names.push_back(e.path().string());
        // Directory iteration has no fixed order; sorting lets two listings be compared directly.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay the first member: the path strings below are initialised from it, and members are
    // initialised in the order they are declared.
    qo_test::TempDir root_;
    std::string proj_ = root_.file("proj"), bin_ = root_.file("bin"), log_ = root_.file("log"),
                rt_ = root_.file("rt");
};

// True when needle stands in hay as one unbroken run.
bool has_run(const Strings &hay, const Strings &needle) {
    // std::search returns the end of hay when nothing matches. Because the run must be unbroken, a
    // check with this also proves that no other argument slipped in between the ones named.
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The plan lists util before main, so an imported module comes before its importer, and the lines
// are the same ones a real build prints.
TEST_F(QobEndToEnd, DryRunPrintsThePlanAndRunsNoTool) {
    two_modules();
    Strings before = project_files();
    QobRun r = qob({"--dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lines(r.out), (Strings{"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                                     "  compile  ./util.qo", "  compile  main.qo", "  link     dist/app",
                                     "qob: done -> dist/app"}));
    EXPECT_TRUE(fs::is_directory(proj_ + "/dist"));
    EXPECT_TRUE(fs::is_empty(proj_ + "/dist"));
    // The dry run does create the empty output folder, so the expected listing is the earlier one
    // plus dist, sorted again to match the order project_files gives.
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
    // The cleaning line comes second, between the building line and the module count.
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
    // The script printed a #error line and then the comment; just the comment may remain. A #error
    // left in the file would stop a real C compiler.
    EXPECT_EQ(qo_test::ReadFile(proj_ + "/dist/main.c"), "/* main.qo */\n") << "capability line stripped";
    EXPECT_TRUE(exists("dist/util.c"));
    EXPECT_TRUE(exists("dist/main.qoh"));
    EXPECT_TRUE(exists("dist/util.qoh"));
    EXPECT_FALSE(exists("dist/main.c.bak"));
    EXPECT_TRUE(exists("dist/app"));
    // The script recorded which file its standard error was connected to. Those files must be gone
    // once qob has ended.
    for (const auto &err : Lines(log("qoc.errfiles"))) EXPECT_FALSE(fs::exists(err)) << err;

    // Modules that are up to date are passed over silently unless --verbose is given, but the link
    // is run every time.
    QobRun second = qob({});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(Lines(second.out), (Strings{"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                                          "  link     dist/app", "qob: done -> dist/app"}));
    QobRun verbose = qob({"--verbose"});
    EXPECT_EQ(Lines(verbose.out), (Strings{"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                                           "  skip  util.qo  (up to date)", "  skip  main.qo  (up to date)",
                                           "  link     dist/app", "qob: done -> dist/app"}));
    // Three builds so far and still two compiles, so the second and third really skipped the
    // modules and did not just leave out the lines.
    EXPECT_EQ(Lines(log("qoc.calls")), (Strings{"./util.qo", "main.qo"}));

    // Only a module's own source counts: main is not made again.
    ASSERT_EQ(std::system(("touch -d '+1 hour' " + proj_ + "/util.qo").c_str()), 0);
    QobRun third = qob({});
    EXPECT_EQ(Lines(third.out).at(2), "  compile  ./util.qo");
    EXPECT_EQ(Lines(log("qoc.calls")), (Strings{"./util.qo", "main.qo", "./util.qo"}));
}

// The build order is b, util, main. util fails, so b's C file is kept, main is never reached and
// nothing is linked. E1 was written to the compiler's standard error and must appear between the
// compile line and the failure line.
TEST_F(QobEndToEnd, FailedCompileStopsTheBuild) {
    write("manifest.qo", "package \"app\"\nentry \"main.qo\"\n");
    write("main.qo", "import \"b.qo\"\nimport \"util.qo\"\n");
    write("b.qo", "int b;\n");
    write("util.qo", "FAIL\n");
    QobRun r = qob({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.out), (Strings{"qob: building app (entry: main.qo)", "qob: 3 modules in build graph",
                                     "  compile  ./b.qo", "  compile  ./util.qo", "E1",
                                     "qob: compile failed: ./util.qo", "qob: build failed"}));
    // A partial C file must not survive: the script exits before printing, yet an empty
    // dist/util.c newer than its source would pass for up to date on the next run.
    EXPECT_FALSE(exists("dist/util.c"));
    EXPECT_TRUE(exists("dist/b.c"));
    EXPECT_EQ(Lines(log("qoc.calls")), (Strings{"./b.qo", "./util.qo"}));
    EXPECT_EQ(log("cc.args"), "");
    Strings errs = Lines(log("qoc.errfiles"));
    // Has to be an ASSERT, since errs[1] is read below.
    ASSERT_EQ(errs.size(), 2u);
    for (const auto &err : errs) EXPECT_FALSE(fs::exists(err)) << err;
    const std::string &util_err = errs[1];
    // rfind with position 0 tests for a prefix. The part between the prefix and ".txt" is left
    // open.
    EXPECT_EQ(util_err.rfind("/tmp/qob-err-util-", 0), 0u) << util_err;
    EXPECT_EQ(util_err.substr(util_err.size() - 4), ".txt") << util_err;

    // The failed module is compiled again on the next run.
    write("util.qo", "int util;\n");
    QobRun again = qob({});
    EXPECT_EQ(again.status, 0);
    // Index 2 is the first line after the module count. b is still up to date and prints nothing,
    // so util comes first there.
    EXPECT_EQ(Lines(again.out).at(2), "  compile  ./util.qo");
}

TEST_F(QobEndToEnd, FailedLinkIsReportedTwice) {
    two_modules();
    // With this marker the script still logs its call, then exits with 1. The cache folder cannot
    // be made in this fixture, so the failing command is the single one that compiles and links
    // together.
    root_.write("log/cc.fail", "");
    QobRun r = qob({});
    EXPECT_EQ(r.status, 1);
    Strings lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Strings(lines.end() - 3, lines.end()),
              (Strings{"  link     dist/app", "qob: link failed", "qob: link failed"}));
}

// The test pins three stretches of the command: the leading options, the run from the include
// folders to the runtime's source, and the tail. The C sources keep the manifest's order.
// dist/util.c is not in the run, because a module's C file includes those of the modules it
// imports.
TEST_F(QobEndToEnd, LinkCommandOrder) {
    two_modules("c_source \"a.c\"\nc_source \"native/b.c\"\n");
    ASSERT_EQ(qob({}).status, 0);
    Strings args = cc_args();
    EXPECT_TRUE(has_run(args, {"-I", rt_, "-I", "dist", "dist/main.c", "a.c", "native/b.c", rt_ + "/qo_runtime.c"}))
        << log("cc.args");
    // Keeps the iterator arithmetic below inside the list.
    ASSERT_GE(args.size(), 6u);
    EXPECT_EQ(Strings(args.begin(), args.begin() + 2), (Strings{"-O2", "-DHAVE_CURL"}));
    EXPECT_EQ(Strings(args.end() - 4, args.end()), (Strings{"-lm", "-rdynamic", "-o", "dist/app"}));
    EXPECT_EQ(std::count(args.begin(), args.end(), "-include"), 0);

    // The header is picked up merely by existing in the output folder. It must come directly
    // before the include folders, and the check above shows that the option is left out while the
    // file is absent.
    write("dist/qop-c-decls.h", "");
    ASSERT_EQ(qob({}).status, 0);
    EXPECT_TRUE(has_run(cc_args(), {"-include", "dist/qop-c-decls.h", "-I", rt_})) << log("cc.args");
}

// A folder that holds qo_runtime.c stands for that file; any other value is taken as the source
// itself, with its parent as the include folder. So "bare" gives -I with the temporary root. The
// paths need not exist, since the cc script never opens its sources.
TEST_F(QobEndToEnd, RuntimeLocation) {
    two_modules();
    root_.write("bare/readme", "");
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
        // Calls Qob directly, because the fixture's qob would append a --runtime option of its own
        // to each row.
        QobRun r = Qob(proj_, row.args, bin_);
        EXPECT_EQ(r.status, 0) << row.what;
        EXPECT_TRUE(has_run(cc_args(), {"-I", row.include, "-I", "dist", "dist/main.c", row.rt}))
            << row.what << "\n" << log("cc.args");
    }
    // With no --runtime the folder is worked out from where the compiler is found on PATH. A
    // compiler name that is not there leaves nothing to start from, and the build ends before the
    // module graph is printed.
    QobRun none = Qob(proj_, {"--qoc=qob-test-no-such-compiler"}, bin_);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(Lines(none.out), (Strings{"qob: building app (entry: main.qo)",
                                        "qob: cannot locate qo_runtime.c - use --runtime=PATH"}));
}

TEST_F(QobEndToEnd, RefusedBeforeBuilding) {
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
        // Clears the previous row's manifest, so that a row with a null manifest really runs
        // without one. The "no entry" row does hold an entry line, but its name is not quoted and
        // so does not count.
        fs::remove(proj_ + "/manifest.qo");
        if (row.manifest) write("manifest.qo", row.manifest);
        QobRun r = qob(row.args);
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(Lines(r.out), row.want) << row.what;
    }
    // Checked once after the loop: nothing removes dist in between, so a folder made by any row
    // would still be here.
    EXPECT_FALSE(exists("dist"));
}

TEST_F(QobEndToEnd, UnreadableEntryFailsEvenWithAStaleCFile) {
    write("manifest.qo", "package \"app\"\nentry \"main.qo\"\n");
    // main.qo is never written. If qob trusted the C file from an earlier build it would link a
    // program whose source is gone; an empty cc.args shows that it did not.
    write("dist/main.c", "int main(void) { return 0; }\n");
    QobRun r = qob({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.out), (Strings{"qob: building app (entry: main.qo)", "qob: 0 modules in build graph",
                                     "qob: cannot read entry module main.qo"}));
    EXPECT_EQ(log("cc.args"), "");
}

TEST_F(QobEndToEnd, CleanSparesTheManifestsCSources) {
    // The manifest places a C source inside the folder that --clean empties. The link needs that
    // file and qob could not make it again, so it has to be kept while the other .c and .qoh files
    // go.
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
    EXPECT_TRUE(has_run(cc_args(), {"dist/main.c", "dist/keep.c"}));
}

// Each name holds a touch command that would leave a PWNED file if a shell ever evaluated it: the
// package name, a C source, two imports and the output folder. The single quote in one import
// would end a word that was only wrapped in single quotes. The build must also succeed, with the
// names used literally as file names.
TEST_F(QobEndToEnd, HostileNamesRunNothing) {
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
    // Looks in the project folder, where qob runs, and in the temporary root above it.
    for (const char *f : {"PWNED", "PWNED2", "PWNED3", "PWNED4", "PWNED5"}) {
        EXPECT_FALSE(exists(f)) << f;
        EXPECT_FALSE(fs::exists(root_.file(f))) << f;
    }
    EXPECT_TRUE(exists(out + "/$(touch PWNED2).c"));
    EXPECT_TRUE(exists(out + "/a;touch PWNED3"));
    EXPECT_TRUE(has_run(cc_args(), {out + "/main.c", "x.c; touch PWNED"}));
}

// The runtime's object cache, with a folder qob can make.
class QobCache : public QobEndToEnd {
protected:
    // The base SetUp must run first: it creates the tree and points XDG_CACHE_HOME at a path that
    // cannot be made, which the second setenv then replaces. base_ itself is not created here, so
    // qob has to make it.
    void SetUp() override {
        QobEndToEnd::SetUp();
        setenv("XDG_CACHE_HOME", base_.c_str(), 1);
    }

    // The runtime compiles the stand-in cc was asked for.
    int runtime_compiles() const {
        int n = 0;
        // The script joins a call's arguments with single spaces, so " -c " matches the option as
        // a word of its own. A link has no such word, and "-include dist/qop-c-decls.h" does not
        // match either. The comparison adds 1 or 0.
        for (const auto &call : Lines(log("cc.calls"))) n += call.find(" -c ") != std::string::npos;
        return n;
    }
    // The names in the cache folder, sorted.
    Strings entries() const {
        Strings names;
        // A folder that was never made counts as empty, so tests can compare with an empty list in
        // both cases. Names that start with a dot are listed too, so leftover .tmp- folders show
        // up.
        if (!fs::is_directory(cache_)) return names;
        for (const auto &e : fs::directory_iterator(cache_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Full paths, ready to compare with cc's arguments. The size test keeps size() - 2 from
    // wrapping around on a short name.
    Strings objects() const {
        Strings found;
        for (const auto &name : entries())
            if (name.size() > 2 && name.compare(name.size() - 2, 2, ".o") == 0) found.push_back(cache_ + "/" + name);
        return found;
    }
    // The one command that compiles the runtime's source linked the program.
    void expect_one_command_link() const {
        // The run ends with the runtime's source where a build served by the cache would name an
        // object file.
        EXPECT_TRUE(has_run(cc_args(), {"-I", rt_, "-I", "dist", "dist/main.c", rt_ + "/qo_runtime.c"}))
            << log("cc.args");
    }

    // The order matters here as well: cache_ is built from base_, which uses the base class's
    // root_.
    std::string base_ = root_.file("cache"), cache_ = base_ + "/qob";
};

// Output when both modules are compiled. It has no line about the runtime, so a build that fills
// the cache and one that cannot use it print the same.
const Strings kBuilt = {"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                        "  compile  ./util.qo",                "  compile  main.qo",
                        "  link     dist/app",                 "qob: done -> dist/app"};
// Output when both modules are up to date.
const Strings kRelinked = {"qob: building app (entry: main.qo)", "qob: 2 modules in build graph",
                           "  link     dist/app", "qob: done -> dist/app"};
const Strings kLinkFailed = {"  link     dist/app", "qob: link failed", "qob: link failed"};

// The last n lines of a run's output (all of them when there are fewer).
Strings tail(const QobRun &r, size_t n) {
    Strings lines = Lines(r.out);
    // Taking the smaller count keeps the start iterator from going before the beginning when the
    // output is shorter than n.
    return Strings(lines.end() - std::min(n, lines.size()), lines.end());
}

TEST_F(QobCache, SecondBuildLinksTheCachedObject) {
    two_modules("c_source \"a.c\"\n");
    QobRun first = qob({});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(Lines(first.out), kBuilt);
    EXPECT_EQ(runtime_compiles(), 1) << log("cc.calls");
    // The runtime is compiled with the link's own options.
    Strings compile = Lines(log("cc.compile-args"));
    // The compile's arguments are read from their own file, since the link that follows has
    // already overwritten cc.args.
    ASSERT_GE(compile.size(), 2u);
    EXPECT_EQ(Strings(compile.begin(), compile.begin() + 2), (Strings{"-O2", "-DHAVE_CURL"}));
    EXPECT_TRUE(has_run(compile, {"-I", rt_, "-I", "dist", "-c", rt_ + "/qo_runtime.c"})) << log("cc.compile-args");

    // The object, its diagnostics and the list of what it was made from.
    Strings names = entries();
    ASSERT_FALSE(names.empty());
    // The match refers into names[0], so names must not change while m is in use. Group 1 is the
    // first hash, which the .deps list shares; the second hash appears in the object's and the
    // diagnostics' names.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[0], m, std::regex("runtime-([0-9a-f]{64})-[0-9a-f]{64}\\.err"))) << names[0];
    const std::string entry = names[0].substr(0, names[0].size() - 4);
    EXPECT_EQ(names, (Strings{entry + ".err", entry + ".o", "runtime-" + m[1].str() + ".deps"}));
    EXPECT_EQ(fs::status(cache_).permissions(), fs::perms::owner_all);
    const std::string object = cache_ + "/" + entry + ".o";

    Strings args = cc_args();
    // The object takes the exact place the runtime's source has in the one-command link, after the
    // program's own C sources.
    EXPECT_TRUE(has_run(args, {"-I", rt_, "-I", "dist", "dist/main.c", "a.c", object})) << log("cc.args");
    EXPECT_EQ(std::count(args.begin(), args.end(), rt_ + "/qo_runtime.c"), 0);
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(Strings(args.end() - 4, args.end()), (Strings{"-lm", "-rdynamic", "-o", "dist/app"}));

    QobRun second = qob({});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(Lines(second.out), kRelinked);
    EXPECT_EQ(runtime_compiles(), 1);
    EXPECT_TRUE(has_run(cc_args(), {"dist/main.c", "a.c", object})) << log("cc.args");

    // Every module compiled again, the runtime not.
    fs::remove_all(proj_ + "/dist");
    QobRun third = qob({});
    EXPECT_EQ(Lines(third.out), kBuilt);
    EXPECT_EQ(runtime_compiles(), 1);
    EXPECT_EQ(entries(), names);
}

// Each change below makes exactly one new compile, and the build after it
// none; going back to an earlier state finds that state's object again.
TEST_F(QobCache, WhatTheObjectIsMadeFromCompilesItAgain) {
    two_modules();
    // Ends with true, so the script succeeds with no output until a row writes the flags file.
    qob_test::WriteScript(bin_ + "/pkg-config", "#!/bin/sh\ncat " + log_ + "/pkg.flags 2>/dev/null; true\n");
    root_.write("rt/core/x.h", "x1");
    root_.write("include/ext.h", "e1");
    // The cc script copies these names into its dependency output; that is how qob learns that the
    // runtime reads them.
    root_.write("log/cc.deps", rt_ + "/core/x.h " + root_.file("include/ext.h"));
    ASSERT_EQ(qob({}).status, 0);
    ASSERT_EQ(runtime_compiles(), 1);

    struct Row {
        const char *what;
        // Run inside the loop and not when the table is built. The changes pile up from row to
        // row, so the order of the rows matters: the second undoes the first.
        std::function<void()> change;
        bool compiles;
    } rows[] = {
        {"the runtime's single source", [&] { root_.write("rt/qo_runtime.c", "/* v2 */"); }, true},
        {"back to its first text", [&] { root_.write("rt/qo_runtime.c", ""); }, false},
        {"a file of a family it includes", [&] { root_.write("rt/core/x.h", "x2"); }, true},
        {"a file of the runtime's folder it does not include", [&] { root_.write("rt/core/unused.c", "u"); }, false},
        {"a header outside the runtime's folder", [&] { root_.write("include/ext.h", "e2"); }, true},
        {"an option pkg-config gives", [&] { root_.write("log/pkg.flags", "-DQOB_TEST=1"); }, true},
        {"the compiler's version", [&] { root_.write("log/cc.version", "2.0"); }, true},
        {"the program's declarations header", [&] { write("dist/qop-c-decls.h", ""); }, true},
        {"its content", [&] { write("dist/qop-c-decls.h", "int d;"); }, true},
        {"the compiler's include path", [&] { setenv("CPATH", "/nowhere", 1); }, true},
    };
    // Counts the compiles expected so far: one from the build above, plus one for each row marked
    // true. The first row raises it to 2, the second leaves it at 2, and after the last it is 9.
    int want = 1;
    for (const auto &row : rows) {
        row.change();
        QobRun r = qob({});
        EXPECT_EQ(r.status, 0) << row.what;
        EXPECT_EQ(Lines(r.out), kRelinked) << row.what;
        want += row.compiles;
        EXPECT_EQ(runtime_compiles(), want) << row.what;
        // Older objects stay in the cache, so their number equals the number of compiles. That is
        // what lets a return to an earlier state find its object.
        ASSERT_EQ(objects().size(), static_cast<size_t>(want)) << row.what;
        EXPECT_EQ(qob({}).status, 0) << row.what;
        // Shows that the new object was stored under a key the next build computes again; a key
        // that changed from run to run would compile here once more.
        EXPECT_EQ(runtime_compiles(), want) << row.what << ": the build after it";
    }
}

// Where the cache cannot serve, the build links with the one command.
TEST_F(QobCache, UnservableCacheStillBuilds) {
    struct Row {
        const char *what;
        std::function<void()> setup;
        bool compiled;  // the runtime was compiled for the cache first
    } rows[] = {
        {"a file where its parent folder would be", [&] { root_.write("cache", ""); }, false},
        {"a folder of another user",
         [&] {
             fs::create_directories(cache_);
             // ASSERT_EQ leaves just this lambda when it fails, not the test.
             ASSERT_EQ(chown(cache_.c_str(), 65534, 65534), 0);
         },
         false},
        {"a folder others can write",
         [&] {
             fs::create_directories(cache_);
             // Sets the mode explicitly, because the mode of a newly created folder depends on the
             // process's umask.
             fs::permissions(cache_, fs::perms::all);
         },
         false},
        {"a folder its group can write",
         [&] {
             fs::create_directories(cache_);
             fs::permissions(cache_, fs::perms::owner_all | fs::perms::group_all);
         },
         false},
        {"neither XDG_CACHE_HOME nor HOME",
         [&] {
             // With neither variable set there is no place to derive a cache folder from.
             unsetenv("XDG_CACHE_HOME");
             unsetenv("HOME");
         },
         false},
        {"no sha256sum", [&] { qob_test::WriteScript(bin_ + "/sha256sum", "#!/bin/sh\nexit 127\n"); }, false},
        {"a failing compile", [&] { root_.write("log/cc.fail-c", ""); }, true},
        {"a file it read changed while it compiled",
         [&] {
             root_.write("include/ext.h", "e");
             root_.write("log/cc.deps", root_.file("include/ext.h"));
             // The script touches the header during the compile while the dependency output names
             // it as read. The object may then match neither state of the file, so it must not be
             // stored.
             root_.write("log/cc.touch", root_.file("include/ext.h"));
         },
         true},
    };
    // Skips all the rows, since one of them changes a folder's owner.
    if (geteuid() != 0) GTEST_SKIP() << "giving the cache folder to another user needs root";
    two_modules();
    for (const auto &row : rows) {
        // Undoes whatever the previous row did, so each row starts from an empty cache and an
        // unbuilt project. Both variables are set again because one row unsets them, and the
        // sha256sum script is removed so that later rows do not run it.
        fs::remove_all(base_);
        fs::remove_all(proj_ + "/dist");
        for (const char *f : {"cc.calls", "cc.fail-c", "cc.touch", "cc.deps"}) fs::remove(log_ + "/" + f);
        fs::remove(bin_ + "/sha256sum");
        setenv("XDG_CACHE_HOME", base_.c_str(), 1);
        setenv("HOME", root_.file("home").c_str(), 1);
        row.setup();
        QobRun r = qob({});
        EXPECT_EQ(r.status, 0) << row.what;
        EXPECT_EQ(Lines(r.out), kBuilt) << row.what;
        // cc.args comes from the last command, so this holds as well for the rows where a compile
        // for the cache came first.
        expect_one_command_link();
        EXPECT_EQ(runtime_compiles(), row.compiled ? 1 : 0) << row.what;
        // Even the two rows that did compile leave no entry and no temporary folder behind.
        EXPECT_EQ(entries(), Strings{}) << row.what;
        // An unusable XDG_CACHE_HOME must not make qob fall back to the folder under HOME.
        EXPECT_FALSE(fs::exists(root_.file("home/.cache"))) << row.what;
    }
}

// A runtime that does not compile reports as it always has: the
// compiler's diagnostics once, then the link failure twice.
TEST_F(QobCache, BrokenRuntimeReportsAsBefore) {
    two_modules();
    root_.write("log/cc.fail", "");
    // Goes through the shell with its own redirection, so that standard error lands in a file
    // apart from the printed lines.
    QobRun r = qob_test::Shell(proj_, qob_test::Quote(QOB_BINARY) + " --runtime=" + rt_ + " 2>" + root_.file("err"),
                               bin_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tail(r, 3), kLinkFailed);
    // Both cc commands fail and each writes E2, yet the user sees it once: the message of the
    // compile for the cache is held back and the one-command link reports it.
    EXPECT_EQ(qo_test::ReadFile(root_.file("err")), "cc: E2\n");
    EXPECT_EQ(Lines(log("cc.calls")).size(), 2u) << "the compile for the cache, then the one command";
    expect_one_command_link();
    EXPECT_EQ(entries(), Strings{});
}

// An interrupted runtime compile ends the build without compiling again
// and leaves nothing in the cache; a folder left by a killed compile is
// removed by a later one once it is an hour old.
TEST_F(QobCache, InterruptedCompileStopsTheBuild) {
    two_modules();
    root_.write("log/cc.interrupt", "");
    QobRun r = qob({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tail(r, 3), kLinkFailed);
    Strings calls = Lines(log("cc.calls"));
    // An ordinary compile failure falls back to the one-command link, which would make a second
    // call here. Ending by a signal must not do so.
    ASSERT_EQ(calls.size(), 1u) << log("cc.calls");
    EXPECT_NE(calls[0].find(" -c "), std::string::npos);
    EXPECT_EQ(entries(), Strings{});

    fs::remove(log_ + "/cc.interrupt");
    fs::create_directories(cache_ + "/.tmp-old");
    // A folder made just now may belong to a compile still running in another build, so it has to
    // stay. The other one is dated two hours back, past the one-hour limit.
    fs::create_directories(cache_ + "/.tmp-new");
    ASSERT_EQ(std::system(("touch -d '-2 hours' " + cache_ + "/.tmp-old").c_str()), 0);
    EXPECT_EQ(qob({}).status, 0);
    EXPECT_FALSE(fs::exists(cache_ + "/.tmp-old"));
    EXPECT_TRUE(fs::exists(cache_ + "/.tmp-new"));
    EXPECT_EQ(objects().size(), 1u);
}

// Two builds that miss at once both link, and leave one entry.
TEST_F(QobCache, ConcurrentBuildsLeaveOneEntry) {
    two_modules();
    const std::string other = root_.file("other");
    // Each build gets its own project and output folder, so the cache is the one thing they both
    // write to.
    fs::copy(proj_, other, fs::copy_options::recursive);
    // The one-second compile gives the other build time to start and miss as well before the first
    // object is stored.
    root_.write("log/cc.slow", "");
    const std::string qob = qob_test::Quote(QOB_BINARY) + " --runtime=" + rt_;
    // The first status is saved in x, because the second wait overwrites $?. "0 0" therefore means
    // that both builds succeeded.
    const std::string both = "(cd proj && " + qob + " > ../one.out) & a=$!; (cd other && " + qob +
                             " > ../two.out) & b=$!; wait $a; x=$?; wait $b; echo $x $?";
    // The whole script is passed to sh as one quoted word, and it runs in the temporary root so
    // that its relative paths resolve.
    QobRun r = qob_test::Shell(root_.path(), "exec sh -c " + qob_test::Quote(both), bin_);
    EXPECT_EQ(r.out, "0 0\n");
    EXPECT_EQ(Lines(qo_test::ReadFile(root_.file("one.out"))), kBuilt);
    EXPECT_EQ(Lines(qo_test::ReadFile(root_.file("two.out"))), kBuilt);
    Strings names = entries();
    // Three files make one entry: the object, its diagnostics and the .deps list. The prefix check
    // below also rules out leftover .tmp- folders.
    EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    for (const auto &name : names) EXPECT_EQ(name.rfind("runtime-", 0), 0u) << name;
    ASSERT_EQ(objects().size(), 1u);
    // Reads cc.calls, since two builds share cc.args and the later link overwrites the earlier.
    // Both links must name the one object that stayed in the cache.
    for (const auto &call : Lines(log("cc.calls"))) {
        if (call.find(" -c ") == std::string::npos) {
            EXPECT_NE(call.find(objects()[0]), std::string::npos) << call;
        }
    }
}

// A file dated ahead of the clock did not change during the compile: the
// entry is kept, and the next build links it.
TEST_F(QobCache, FileDatedAheadOfTheClockIsCached) {
    two_modules();
    root_.write("include/ext.h", "e");
    root_.write("log/cc.deps", root_.file("include/ext.h"));
    // The header's time is later than the moment the compile starts but the same before and after
    // it. Comparing file times with the clock alone would throw this entry away on every build.
    ASSERT_EQ(std::system(("touch -d '+1 hour' " + root_.file("include/ext.h")).c_str()), 0);
    EXPECT_EQ(qob({}).status, 0);
    EXPECT_EQ(objects().size(), 1u);
    EXPECT_EQ(qob({}).status, 0);
    EXPECT_EQ(runtime_compiles(), 1);
}

// A compile that reads more files than one shell command can name keeps
// its entry all the same.
TEST_F(QobCache, LongDependencyListsAreKept) {
    two_modules();
    std::string deps;
    for (int i = 0; i < 3000; i++) {
        const std::string name = "include/a-header-with-a-rather-long-name-" + std::to_string(i) + ".h";
        root_.write(name, std::to_string(i));
        deps += root_.file(name) + " ";
    }
    root_.write("log/cc.deps", deps);
    // Makes sure the list is really long enough for the case. Without the temporary folder's path
    // the names, digits and spaces already come to 142,890 characters: 44 for each of 3000 names,
    // plus 10,890 digits.
    ASSERT_GT(deps.size(), 131072u);
    EXPECT_EQ(qob({}).status, 0);
    ASSERT_EQ(objects().size(), 1u);
    EXPECT_EQ(qob({}).status, 0);
    EXPECT_EQ(runtime_compiles(), 1);
    // Changes the last header on the list, so a check that covered just the first part of it would
    // miss the change and link the old object.
    root_.write("include/a-header-with-a-rather-long-name-2999.h", "changed");
    EXPECT_EQ(qob({}).status, 0);
    EXPECT_EQ(runtime_compiles(), 2);
}

// Odd names in the cache's path and the output folder reach the new
// commands as words, never as commands.
TEST_F(QobCache, HostileNamesRunNothing) {
    two_modules();
    const std::string base = root_.file("cache $(touch PWNED) it's `touch PWNED2`");
    setenv("XDG_CACHE_HOME", base.c_str(), 1);
    const std::string out = "out $(touch PWNED3)";
    EXPECT_EQ(qob({"--out=" + out}).status, 0);
    // The second build has to find the entry again under the odd path, which is why a single
    // compile is expected below.
    EXPECT_EQ(qob({"--out=" + out}).status, 0);
    EXPECT_EQ(runtime_compiles(), 1);
    for (const char *f : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_FALSE(exists(f)) << f;
        EXPECT_FALSE(fs::exists(root_.file(f))) << f;
    }
    Strings args = cc_args();
    auto entry = std::find(args.begin(), args.end(), out + "/main.c");
    // There are no C sources in this manifest, so the object is the argument right after main.c.
    // The assertion makes sure there is such an argument before entry[1] is read.
    ASSERT_LT(entry + 1, args.end()) << log("cc.args");
    // The base path contains spaces and quotes, so a match within one argument shows that it
    // reached cc unsplit.
    EXPECT_EQ(entry[1].rfind(base + "/qob/runtime-", 0), 0u) << log("cc.args");
    EXPECT_TRUE(fs::exists(entry[1]));
}

TEST_F(QobCache, WithoutXdgCacheHomeTheCacheIsUnderHome) {
    two_modules();
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", root_.file("home").c_str(), 1);
    EXPECT_EQ(qob({}).status, 0);
    EXPECT_EQ(runtime_compiles(), 1);
    const std::string dot_cache = root_.file("home/.cache");
    // Both levels that qob creates must be open to the owner alone, not just the innermost one.
    EXPECT_EQ(fs::status(dot_cache).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dot_cache + "/qob").permissions(), fs::perms::owner_all);
    Strings args = cc_args();
    auto entry = std::find(args.begin(), args.end(), "dist/main.c");
    ASSERT_LT(entry + 1, args.end()) << log("cc.args");
    EXPECT_EQ(entry[1].rfind(dot_cache + "/qob/runtime-", 0), 0u) << log("cc.args");
}

// A dry run neither makes the cache folder nor runs the compiler.
TEST_F(QobCache, DryRunLeavesTheCacheAlone) {
    two_modules();
    QobRun r = qob({"--dry-run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lines(r.out), kBuilt);
    // base_ is checked and not cache_, so that even the parent folder must not have been made.
    EXPECT_FALSE(fs::exists(base_));
    EXPECT_EQ(log("cc.calls"), "");
}

}  // namespace

namespace {

// The stand-in compiler on its own.
TEST(QocStandIn, ImportsBecomeIncludesInsideAGuard) {
    qo_test::TempDir d;
    // The indented import is recognised too, and "lib/x.qo" becomes "x.c" without its folder. Each
    // source line yields one output line, so after the #line directive the C compiler's messages
    // carry the numbers of the .qo file.
    d.write("src/main.qo", "import \"lib/x.qo\"\n  from util import f\nint main(void) { return 0; }\n");
    QobRun r = qob_test::Shell(d.path(), qob_test::Quote(QOC_BINARY) + " --emit-header src/main.qo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "#include \"qo_runtime.h\"\n#ifndef QO_MODULE_MAIN\n#define QO_MODULE_MAIN\n#line 1 \"src/main.qo\"\n"
              "#include \"x.c\"\n#include \"util.c\"\nint main(void) { return 0; }\n#endif /* QO_MODULE_MAIN */\n");
    // The header is written beside the source in src, not in the folder the command ran in.
    EXPECT_EQ(qo_test::ReadFile(d.file("src/main.qoh")),
              "/* the interface of module main */\n#include \"x.qoh\"\n#include \"util.qoh\"\n");
}

// Modules whose names differ only in case or punctuation are included side
// by side; a shared guard would drop the second one's code.
TEST(QocStandIn, EveryModuleNameHasAGuardOfItsOwn) {
    qo_test::TempDir d;
    std::set<std::string> guards;
    // Besides case and punctuation, the list covers a clash between escapes: "-" is 2D in
    // hexadecimal, so writing "my-util" as "my_2Dutil" would collide with the module really called
    // that, unless "_" is escaped as well.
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
    // The set drops duplicates, so the sizes match only if all seven guards differ.
    EXPECT_EQ(guards.size(), names.size());
}

TEST(QocStandIn, FailuresGoToStandardErrorWithStatus1) {
    qo_test::TempDir d;
    // The quote in the module name would end the string of the #include made from it, so the
    // module has to be refused with the file and line.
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
        // The order of the redirections matters: standard error is first sent to where standard
        // output goes, then standard output is dropped, so r.out holds the error text alone. The
        // other way round both would be lost.
        QobRun r = qob_test::Shell(d.path(), qob_test::Quote(QOC_BINARY) + " " + row.args + " 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 1) << row.args;
        EXPECT_EQ(r.out, row.message) << row.args;
    }
    // A refused source must not leave an interface header behind.
    EXPECT_FALSE(std::filesystem::exists(d.file("q.qoh")));
}

}  // namespace
