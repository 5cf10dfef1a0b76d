// qob's pure functions: options, manifest grammar, path helpers, import
// lines, the import walk, the out-of-date test and the command composers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "qob_internal.h"
#include "test_support.h"

using qo_test::Str;
using qo_test::StrItems;
using qo_test::W;

namespace {

using QobOptions = qo_test::InArena;
using QobManifest = qo_test::InArena;
using QobPaths = qo_test::InArena;
using QobImports = qo_test::InArena;
using QobCommands = qo_test::InArena;

// Builds a runtime list in the order given. Each append returns the list to go on with, so its
// result has to be assigned back.
qo_value list_of(const std::vector<const char *> &items) {
    qo_value l = qo_list_empty();
    for (const char *s : items) l = qo_list_append(l, W(s));
    return l;
}

// Runs each test of a walk inside its own project folder.
class QobWalk : public qo_test::InArena {
protected:
    // The walk and the commands take relative paths, so each test moves into its own folder after
    // the base class has set up. The working directory belongs to the whole process and is not put
    // back here. A failed chdir is fatal, which keeps the test body from running in some other
    // folder.
    void SetUp() override {
        InArena::SetUp();
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    qo_test::TempDir dir_;
};

// A flag counts when a whole argument equals it, at any position. A value after "=", a single dash
// or a longer word does not match.
TEST_F(QobOptions, ExactWordsOnly) {
    struct Row {
        std::vector<const char *> args;
        const char *word;
        qo_value want;
    } rows[] = {
        {{"--clean"}, "--clean", 1},
        {{"x", "--dry-run", "y"}, "--dry-run", 1},
        {{"--clean=1"}, "--clean", 0},
        {{"-clean"}, "--clean", 0},
        {{"--cleaner"}, "--clean", 0},
        {{}, "--verbose", 0},
    };
    for (const auto &r : rows) EXPECT_EQ(flag_bool(list_of(r.args), W(r.word)), r.want) << r.word;
    // A zero in place of the argument list reads as no arguments.
    EXPECT_EQ(flag_bool(0, W("--clean")), 0);
}

// The value is what follows the first "=", so "--out==x" gives "=x" and "--out=" gives an empty
// text, not the default. The two-word form "--out build" is not recognised and leaves the default
// "dist".
TEST_F(QobOptions, ValuedOptionFirstOneArgumentFormWins) {
    struct Row {
        std::vector<const char *> args;
        const char *want;
    } rows[] = {
        {{"--out=build", "--out=other"}, "build"},
        {{"--out", "build"}, "dist"},
        {{"--out="}, ""},
        {{"--outdir=x"}, "dist"},
        {{"--out==x"}, "=x"},
        {{"--verbose", "--out=a b"}, "a b"},
        {{}, "dist"},
    };
    for (const auto &r : rows) {
        qo_value args = list_of(r.args);
        EXPECT_EQ(Str(flag_val(args, W("--out"), W("dist"))), r.want) << (r.args.empty() ? "" : r.args[0]);
    }
}

// Spaces before the keyword and extra spaces after it are accepted, but a tab after it is not, and
// the keyword is case-sensitive. A line with no closing quote is passed over, so the search goes
// on to "b.qo". An empty quoted value is valid and ends the search: package "" wins over the later
// "two". The defaults, "" for the entry and "out" for the package, apply when no line is valid.
TEST_F(QobManifest, EntryAndPackageTakeTheFirstValidDeclaration) {
    struct Row {
        const char *text;
        const char *entry;
        const char *package;
    } rows[] = {
        {"   entry \"main.qo\"   ", "main.qo", "out"},
        {"entry main.qo", "", "out"},
        {"Entry \"x.qo\"", "", "out"},
        {"entry \"a.qo\" # note", "a.qo", "out"},
        {"entry \"a.qo\nentry \"b.qo\"", "b.qo", "out"},
        {"entry\t\"a.qo\"", "", "out"},
        {"entry  \"a.qo\"", "a.qo", "out"},
        {"entry \"\"", "", "out"},
        {"package \"app\"\r\nentry \"m.qo\"\r\n", "m.qo", "app"},
        {"package \"one\"\npackage \"two\"", "", "one"},
        {"package \"\"\npackage \"two\"", "", ""},
        {"package app\npackage \"two\"", "", "two"},
        {"# entry \"no.qo\"\n  entry \"yes.qo\"", "yes.qo", "out"},
        {"", "", "out"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(Str(parse_manifest_entry(W(r.text))), r.entry) << r.text;
        EXPECT_EQ(Str(parse_manifest_name(W(r.text))), r.package) << r.text;
    }
    EXPECT_EQ(Str(parse_manifest_entry(0)), "");
    EXPECT_EQ(Str(parse_manifest_name(0)), "out");
}

// Unlike entry and package, this declaration may repeat and each valid line adds an item. Text
// after the closing quote is ignored. The unquoted c.c, the unclosed d.c and the capitalised
// C_source are dropped, while the empty value stays in the list as an empty item.
TEST_F(QobManifest, CSourcesKeepEveryValidValueInOrder) {
    qo_value got = parse_manifest_c_sources(
        W("c_source \"a.c\"\nc_source \"b.c\" trailing\nc_source c.c\nc_source \"d.c\n"
          "  c_source \"e.c\"\nC_source \"f.c\"\nc_source \"\""));
    EXPECT_EQ(StrItems(got), (std::vector<std::string>{"a.c", "b.c", "e.c", ""}));
    EXPECT_EQ(qo_list_len(parse_manifest_c_sources(W("entry \"m.qo\""))), 0);
}

// The folder is the text before the last slash, "." when there is no slash and empty for
// "/main.qo". One ".qo" ending is removed from the name and other endings stay, so "a.qo.qo" gives
// "a.qo" and "util.c" is unchanged. The new extension is then added to the path, without a "./" in
// front of a bare file name.
TEST_F(QobPaths, DirnameBasenameAndExtension) {
    struct Row {
        const char *path, *dir, *base, *qoh;
    } rows[] = {
        {"src/app/main.qo", "src/app", "main", "src/app/main.qoh"},
        {"main.qo", ".", "main", "main.qoh"},
        {"/main.qo", "", "main", "/main.qoh"},
        {"src/util.c", "src", "util.c", "src/util.c.qoh"},
        {"./lib/x", "./lib", "x", "./lib/x.qoh"},
        {"a.qo.qo", ".", "a.qo", "a.qo.qoh"},
        {"dir.qo/", "dir.qo", "", "dir.qo/.qoh"},
        {"", ".", "", ".qoh"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(Str(dirname_of(W(r.path))), r.dir) << r.path;
        EXPECT_EQ(Str(basename_noext(W(r.path))), r.base) << r.path;
        EXPECT_EQ(Str(path_with_ext(W(r.path), W(".qoh"))), r.qoh) << r.path;
    }
}

// The quoted form joins folder and path with "/" and adds no extension, so "x" gives "./x". The
// from form takes the text up to the next space, trims it and adds ".qo". That is why a second
// space after "from" leaves an empty name and no result, while a tab inside the name is kept. An
// empty result means the line is not an import. An empty folder still gets the slash, giving
// "/a.qo".
TEST_F(QobImports, ImportLines) {
    struct Row {
        const char *line, *dir, *want;
    } rows[] = {
        {"import \"lib/x.qo\"", "src", "src/lib/x.qo"},
        {"from util import f", "src", "src/util.qo"},
        {"from util", "src", ""},
        {"  \timport \"x.qo\"  ", ".", "./x.qo"},
        {"import \"x\"", ".", "./x"},
        {"import \"\"", ".", ""},
        {"import \"x.qo", ".", ""},
        {"import x.qo", ".", ""},
        {"importx \"x.qo\"", ".", ""},
        {"from  util import f", ".", ""},
        {"from util\timport f", ".", "./util\timport.qo"},
        {"from \tutil import f", ".", "./util.qo"},
        {"import \"a.qo\" as b # trailing", "", "/a.qo"},
        {"int x; // import \"no.qo\"", ".", ""},
        {"from util import f\r", "d", "d/util.qo"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(Str(parse_import_path(W(r.line), W(r.dir))), r.want) << r.line;
}

// Walks from the entry "a.qo" over the files given, and returns the order.
std::vector<std::string> walk_order(const qo_test::TempDir &dir,
                                    const std::vector<std::pair<const char *, const char *>> &files,
                                    std::vector<std::string> *visited = nullptr) {
    // The files are written under dir but the walk opens "a.qo" relative to the working directory,
    // so dir must be the folder the fixture moved into.
    for (const auto &f : files) dir.write(f.first, f.second);
    // Both lists start empty, and the walk returns them filled in one map under "visited" and
    // "order".
    qo_value m = walk_imports(W("a.qo"), qo_list_empty(), qo_list_empty());
    if (visited) *visited = StrItems(qo_map_get(m, W("visited")));
    return StrItems(qo_map_get(m, W("order")));
}

TEST_F(QobWalk, DependenciesFirstEachPathTextOnce) {
    std::vector<std::string> visited;
    EXPECT_EQ(walk_order(dir_, {{"a.qo", "import \"b.qo\"\nimport \"c.qo\"\n"}, {"b.qo", "import \"c.qo\"\n"},
                                {"c.qo", "int c;\n"}},
                         &visited),
              (std::vector<std::string>{"./c.qo", "./b.qo", "a.qo"}));
    EXPECT_EQ(visited, (std::vector<std::string>{"a.qo", "./b.qo", "./c.qo"}));
}

// Visited modules are compared by path text. The walk goes a.qo, ./b.qo, then ./a.qo, which is a
// new text for the same file. Its import of ./b.qo is already visited, so the cycle ends there and
// ./a.qo is the first to finish.
TEST_F(QobWalk, CycleReachesTheEntryAgainUnderAnotherText) {
    EXPECT_EQ(walk_order(dir_, {{"a.qo", "import \"b.qo\""}, {"b.qo", "import \"a.qo\""}}),
              (std::vector<std::string>{"./a.qo", "./b.qo", "a.qo"}));
}

TEST_F(QobWalk, MissingAndEmptyModulesAreVisitedButNotOrdered) {
    std::vector<std::string> visited;
    EXPECT_EQ(walk_order(dir_, {{"a.qo", "import \"gone.qo\"\nfrom empty import x\nfrom sub/m import y\n"},
                                {"empty.qo", ""},
                                {"sub/m.qo", "import \"n.qo\""},
                                {"sub/n.qo", "int n;"}},
                         &visited),
              (std::vector<std::string>{"./sub/n.qo", "./sub/m.qo", "a.qo"}));
    EXPECT_EQ(visited, (std::vector<std::string>{"a.qo", "./gone.qo", "./empty.qo", "./sub/m.qo", "./sub/n.qo"}));
}

// No file is written, so the entry itself cannot be read; it is still marked visited.
TEST_F(QobWalk, UnreadableEntryGivesAnEmptyOrder) {
    std::vector<std::string> visited;
    EXPECT_TRUE(walk_order(dir_, {}, &visited).empty());
    EXPECT_EQ(visited, (std::vector<std::string>{"a.qo"}));
}

TEST_F(QobWalk, OutOfDateTest) {
    dir_.write("m.qo", "int m;");
    EXPECT_EQ(file_is_newer(W("m.qo"), W("m.c")), 1) << "missing C file";
    dir_.write("m.c", "int m;");
    // Setting the file times by hand puts them a year apart, so the result does not hang on the
    // clock or on the file system's time resolution.
    ASSERT_EQ(std::system("touch -d '2001-01-01 00:00:00' m.qo && touch -d '2002-01-01 00:00:00' m.c"), 0);
    EXPECT_EQ(file_is_newer(W("m.qo"), W("m.c")), 0) << "C file newer";
    ASSERT_EQ(std::system("touch -d '2003-01-01 00:00:00' m.qo"), 0);
    EXPECT_EQ(file_is_newer(W("m.qo"), W("m.c")), 1) << "source newer";
    // A missing source cannot be newer: the C file stands.
    EXPECT_EQ(file_is_newer(W("gone.qo"), W("m.c")), 0);
    // Names that would be commands stay names.
    dir_.write("a b;touch X.qo", "int m;");
    // The source exists and the C file does not, so the answer is 1, as in the first check.
    EXPECT_EQ(file_is_newer(W("a b;touch X.qo"), W("$(touch Y).c")), 1);
    // Had the source name reached a shell unquoted, the part after the semicolon would have
    // created this file.
    EXPECT_NE(access("X.qo", F_OK), 0);
    EXPECT_NE(access("Y).c", F_OK), 0);
}

// Words made of letters, digits and the listed punctuation pass unchanged, which keeps the usual
// command lines readable. An empty word needs quotes or it would vanish from the command. Bytes
// outside ASCII are quoted too.
TEST_F(QobCommands, ShellWordsAreQuotedOnlyWhenNeeded) {
    struct Row {
        const char *in, *want;
    } rows[] = {
        {"dist/main.c", "dist/main.c"},
        {"/opt/rt/qo_runtime.c", "/opt/rt/qo_runtime.c"},
        {"a-b_c.d+e,f:g=h@i%j~k", "a-b_c.d+e,f:g=h@i%j~k"},
        {"", "''"},
        {"a b", "'a b'"},
        {"x.c; touch PWNED", "'x.c; touch PWNED'"},
        {"$(touch PWNED2)", "'$(touch PWNED2)'"},
        {"it's", "'it'\\''s'"},
        {"*.c", "'*.c'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const auto &r : rows) EXPECT_EQ(Str(_qob_shell_word(W(r.in))), r.want) << r.in;
}

// The shell hands a quoted word back byte for byte.
TEST_F(QobCommands, QuotedWordsSurviveTheShell) {
    // The values cover quotes, expansions, a backslash, a tab, a line feed, a lone quote and a
    // word that looks like an option.
    for (const char *v : {"it's 'quoted'", "$HOME `id` \"x\" \\n", "a\tb\nc", "'", "-n"}) {
        // printf with '%s' adds no line feed and leaves backslashes in its argument alone, so the
        // captured text can be compared exactly.
        qo_value echoed = exec_capture(_qob_cat("printf '%s' ", _qob_shell_word(W(v))));
        EXPECT_EQ(Str(echoed), v);
        // The value is an integer type holding the address of the captured text, which the caller
        // has to free, hence the cast back to a pointer.
        std::free((void *)(uintptr_t)echoed);
    }
}

// The $(...) parts are compared as text and not run, so this test needs no brew on the machine.
// The include folder /opt/rt comes from the path of the runtime source. The double space before
// "-I /opt/rt" is where the empty extra flags go. Libraries follow the sources, as linkers that
// read their arguments from left to right need.
TEST_F(QobCommands, BrewLinkCommandIsPinned) {
    qo_value cmd = _qob_link_command(list_of({"dist/main.c", "ext.c"}), W("dist/app"), W("/opt/rt/qo_runtime.c"),
                                     W("dist"), W(""), _QOB_ASK_BREW);
    EXPECT_EQ(Str(cmd),
              "cc -O2 -DHAVE_CURL $(cc --version 2>&1 | grep -q clang && printf -- '-fbracket-depth=1024' || true) "
              "$(brew --prefix openssl 2>/dev/null | xargs -I{} printf -- '-I{}/include' 2>/dev/null || true) "
              "$(brew --prefix liboqs 2>/dev/null | xargs -I{} printf -- '-I{}/include' 2>/dev/null || true)  "
              "-I /opt/rt -I dist dist/main.c ext.c /opt/rt/qo_runtime.c "
              "$(brew --prefix openssl 2>/dev/null | xargs -I{} printf -- '-L{}/lib' 2>/dev/null || true) "
              "$(brew --prefix liboqs 2>/dev/null | xargs -I{} printf -- '-L{}/lib -loqs' 2>/dev/null || true) "
              "-lcurl -lssl -lcrypto -lpthread -lm -o dist/app");
}

// The liboqs query first looks in lib/pkgconfig two levels above the runtime's folder. In the
// installed layout, where the runtime is in qo-compiler/runtime, that is the toolchain's own lib
// folder. The ${PKG_CONFIG_PATH:+...} part adds a colon and the old value when there is one. The
// extra flags go in unquoted, since they are several words, and this form also passes -rdynamic.
TEST_F(QobCommands, PkgConfigLinkCommandIsPinned) {
    qo_value cmd = _qob_link_command(list_of({"dist/main.c", "ext.c"}), W("dist/app"), W("/opt/rt/qo_runtime.c"),
                                     W("dist"), W("-include dist/qop-c-decls.h"), _QOB_ASK_PKG_CONFIG);
    EXPECT_EQ(Str(cmd),
              "cc -O2 -DHAVE_CURL $(cc --version 2>&1 | grep -q clang && printf -- '-fbracket-depth=1024' || true) "
              "$(pkg-config --cflags openssl 2>/dev/null || true) "
              "$(PKG_CONFIG_PATH=/opt/rt/../../lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} "
              "pkg-config --cflags liboqs 2>/dev/null || true) "
              "-include dist/qop-c-decls.h -I /opt/rt -I dist dist/main.c ext.c /opt/rt/qo_runtime.c "
              "$(pkg-config --libs openssl 2>/dev/null || true) "
              "$(PKG_CONFIG_PATH=/opt/rt/../../lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} "
              "pkg-config --libs liboqs 2>/dev/null || true) "
              "-lcurl -lssl -lcrypto -lpthread -lm -rdynamic -o dist/app");
}

// Folders, sources, runtime and output are each quoted by themselves, with -I and -o outside the
// quotes. The name holding "; touch PWNED" thus stays one argument and does not start a second
// command.
TEST_F(QobCommands, LinkCommandQuotesEveryValue) {
    qo_value cmd = _qob_link_command(list_of({"my out/main.c", "x.c; touch PWNED"}), W("my out/a b"),
                                     W("/r t/qo_runtime.c"), W("my out"), W(""), _QOB_ASK_BREW);
    std::string s = Str(cmd);
    EXPECT_NE(s.find(" -I '/r t' -I 'my out' 'my out/main.c' 'x.c; touch PWNED' '/r t/qo_runtime.c' "),
              std::string::npos)
        << s;
    EXPECT_NE(s.find(" -o 'my out/a b'"), std::string::npos) << s;
}

// Quoting does not help with a leading dash, as the compiler would still read the word as an
// option. A "./" in front names the same file and makes it a path.
TEST_F(QobCommands, LinkCommandNeverTakesAFileForAnOption) {
    qo_value cmd = _qob_link_command(list_of({"dist/main.c", "-wrapper", "-fplugin=x.so"}), W("dist/app"),
                                     W("/rt/qo_runtime.c"), W("dist"), W(""), _QOB_ASK_BREW);
    EXPECT_NE(Str(cmd).find(" dist/main.c ./-wrapper ./-fplugin=x.so /rt/qo_runtime.c "), std::string::npos)
        << Str(cmd);
}

TEST_F(QobCommands, RuntimeCompileAndObjectLinkArePinned) {
    EXPECT_EQ(Str(_qob_runtime_compile_command(W("/opt/rt/qo_runtime.c"), W("dist"), W(""))),
              "cc -O2 -DHAVE_CURL $(cc --version 2>&1 | grep -q clang && printf -- '-fbracket-depth=1024' || true) "
              "$(pkg-config --cflags openssl 2>/dev/null || true) "
              "$(PKG_CONFIG_PATH=/opt/rt/../../lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} "
              "pkg-config --cflags liboqs 2>/dev/null || true)  "
              "-I /opt/rt -I dist -c /opt/rt/qo_runtime.c");
    EXPECT_EQ(Str(_qob_link_object_command(list_of({"dist/main.c", "ext.c"}), W("dist/app"), W("/opt/rt/qo_runtime.c"),
                                           W("/c/qob/runtime-k-d.o"), W("dist"), W("-include dist/qop-c-decls.h"))),
              "cc -O2 -DHAVE_CURL $(cc --version 2>&1 | grep -q clang && printf -- '-fbracket-depth=1024' || true) "
              "$(pkg-config --cflags openssl 2>/dev/null || true) "
              "$(PKG_CONFIG_PATH=/opt/rt/../../lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} "
              "pkg-config --cflags liboqs 2>/dev/null || true) "
              "-include dist/qop-c-decls.h -I /opt/rt -I dist dist/main.c ext.c /c/qob/runtime-k-d.o "
              "$(pkg-config --libs openssl 2>/dev/null || true) "
              "$(PKG_CONFIG_PATH=/opt/rt/../../lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} "
              "pkg-config --libs liboqs 2>/dev/null || true) "
              "-lcurl -lssl -lcrypto -lpthread -lm -rdynamic -o dist/app");
    // Odd names reach the compiler as one word each.
    EXPECT_NE(Str(_qob_runtime_compile_command(W("/r t/qo_runtime.c"), W("my out"), W(""))).find(
                  " -I '/r t' -I 'my out' -c '/r t/qo_runtime.c'"),
              std::string::npos);
}

// The compiler's dependency output in make syntax, as gcc and clang escape
// it.
TEST_F(QobCommands, DependencyOutputGivesEveryFileItNames) {
    using Strings = std::vector<std::string>;
    struct Row {
        const char *text;
        Strings want;
    } rows[] = {
        {"o: rt/qo_runtime.c /usr/include/stdio.h \\\n /usr/include/x.h\n",
         {"rt/qo_runtime.c", "/usr/include/stdio.h", "/usr/include/x.h"}},
        {"o: a.c\r\n", {"a.c"}},
        {"o: my\\ tools/rt.c\tb.h", {"my tools/rt.c", "b.h"}},
        {"o: one\\\\ two", {"one\\", "two"}},
        {"o: one\\\\\\ two", {"one\\ two"}},
        {"o: x\\#y.h cost$$.h", {"x#y.h", "cost$.h"}},
        {"o: c:\\dir\\f.h $x", {"c:\\dir\\f.h", "$x"}},
        {"o: trailing\\", {"trailing\\"}},
        {"o:", {}},
        {"o:\n", {}},
        {"x.o: a.c", {}},
        {"", {}},
    };
    for (const auto &r : rows) EXPECT_EQ(StrItems(_qob_depfile_paths(W(r.text))), r.want) << r.text;
    EXPECT_EQ(qo_list_len(_qob_depfile_paths(0)), 0);
}

// Where the cache lives: only absolute paths count.
TEST_F(QobCommands, CacheFolder) {
    struct Row {
        const char *xdg, *home;  // null: unset
        const char *want;
    } rows[] = {
        {"/x/cache", "/h", "/x/cache/qob"},
        {"", "/h", "/h/.cache/qob"},
        {"rel/cache", "/h", "/h/.cache/qob"},
        {nullptr, "/h", "/h/.cache/qob"},
        {nullptr, "rel", ""},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
        {"/x", nullptr, "/x/qob"},
    };
    for (const auto &r : rows) {
        r.xdg ? setenv("XDG_CACHE_HOME", r.xdg, 1) : unsetenv("XDG_CACHE_HOME");
        r.home ? setenv("HOME", r.home, 1) : unsetenv("HOME");
        EXPECT_EQ(Str(_qob_cache_dir()), r.want) << (r.xdg ? r.xdg : "(unset)") << " " << (r.home ? r.home : "(unset)");
    }
}

// The clean command, run for real: generated files go, C sources named by
// the manifest stay whatever text names them, and nothing else is touched.
TEST_F(QobWalk, CleanSparesTheManifestsCSources) {
    for (const char *f : {"dist/main.c", "dist/main.qoh", "dist/keep.c", "dist/also.c", "dist/app", "dist/x.h"})
        dir_.write(f, "x");
    // The list spells one kept file as the folder listing would, another with a leading "./", and
    // names a third that does not exist. The command must match the first two to their files and
    // still exit with 0 despite the third.
    qo_value keep = list_of({"dist/keep.c", "./dist/also.c", "native/absent.c"});
    ASSERT_EQ(exec_command(_qob_clean_command(W("dist"), keep)), 0);
    for (const char *gone : {"dist/main.c", "dist/main.qoh"}) EXPECT_NE(access(gone, F_OK), 0) << gone;
    // The last two are not in the list; they survive because their names end in neither .c nor
    // .qoh.
    for (const char *kept : {"dist/keep.c", "dist/also.c", "dist/app", "dist/x.h"})
        EXPECT_EQ(access(kept, F_OK), 0) << kept;
}

// The folder is quoted but the patterns stay outside the quotes, or the shell would not expand
// them. With -f, a pattern that matches nothing is no error.
TEST_F(QobWalk, CleanCommandForms) {
    EXPECT_EQ(Str(_qob_clean_command(W("dist"), qo_list_empty())), "rm -f dist/*.c dist/*.qoh");
    EXPECT_EQ(Str(_qob_clean_command(W("my out"), qo_list_empty())), "rm -f 'my out'/*.c 'my out'/*.qoh");
    dir_.write("my out/a.c", "x");
    dir_.write("my out/a.qoh", "x");
    dir_.write("my out/k;x.c", "x");
    // Sparing a file must also work when both folder and file name hold characters special to the
    // shell.
    ASSERT_EQ(exec_command(_qob_clean_command(W("my out"), list_of({"my out/k;x.c"}))), 0);
    EXPECT_NE(access("my out/a.c", F_OK), 0);
    EXPECT_NE(access("my out/a.qoh", F_OK), 0);
    EXPECT_EQ(access("my out/k;x.c", F_OK), 0);
}

}  // namespace
