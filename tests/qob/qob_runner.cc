#include "qob_runner.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "test_support.h"

namespace qob_test {

namespace {

// qob keeps the runtime's object under $XDG_CACHE_HOME: every process that
// runs it through these helpers starts with a cache folder of its own, so
// that no test writes into the user's; a test may set or unset the variable.
struct PrivateCache {
    qo_test::TempDir dir;
    PrivateCache() { setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1); }
} private_cache;

}  // namespace

std::string Quote(const std::string &s) {
    std::string r = "'";
    // A single quote cannot stand inside single quotes, so it closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

QobRun Shell(const std::string &dir, const std::string &command, const std::string &path_first) {
    std::string full = "cd " + Quote(dir) + " && ";
    if (!path_first.empty()) full += "PATH=" + Quote(path_first) + ":\"$PATH\" ";
    full += command;
    QobRun r;
    std::fflush(nullptr);
    FILE *p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal has no exit code and gives -1, the same value as when popen fails.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

QobRun Qob(const std::string &dir, const std::vector<std::string> &args, const std::string &path_first) {
    std::string command = Quote(QOB_BINARY);
    for (const auto &a : args) command += " " + Quote(a);
    return Shell(dir, command, path_first);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void WriteScript(const std::string &path, const std::string &body) {
    // The stream is a temporary that closes at the end of this statement, so the body is written
    // out before the file becomes executable.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    chmod(path.c_str(), 0755);
}

}  // namespace qob_test
