/*
 * qoc - a stand-in for the language's compiler, so that qob can be used and
 * tested end to end.
 *
 *     qoc --emit-header SRC
 *
 * Its language is C: the module's lines pass through unchanged, except its
 * import lines, which become an #include of the imported module's generated
 * C file (qob writes every module's C file into one output folder, where the
 * includer lies too). Each module is wrapped in an include guard, so only the
 * entry module's C file needs linking: a whole-program build. The C goes to
 * standard output, diagnostics to standard error, and the module's header
 * (SRC less ".qo", plus ".qoh") is left beside the source.
 */
#include "qob_internal.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

qo_value word(const std::string &s) { return _qob_word(s.c_str()); }

/* s as the body of a C string literal. */
std::string c_literal(const std::string &s)
{
    std::string r;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += (char)c;
        } else if (c < 32 || c == 127) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            r += esc;
        } else {
            r += (char)c;
        }
    }
    return r;
}

/* The include-guard name of a module: lower-case letters are raised and
 * digits kept, every other byte becomes "_" and two hex digits, so that no
 * two module names ("my-util" and "my_util", "Util" and "util") share one
 * guard and lose a module's code to the other's. */
std::string guard_of(const std::string &base)
{
    std::string g = "QO_MODULE_";
    for (unsigned char c : base) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            g += (char)std::toupper(c);
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "_%02X", c);
            g += esc;
        }
    }
    return g;
}

/* The whole file into *out; false when it cannot be opened or read. */
bool read_source(const std::string &path, std::string *out)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

struct Module {
    std::string c;        /* the generated C */
    std::string header;   /* the .qoh text */
    std::string error;    /* non-empty when the source cannot be compiled */
};

Module compile(const std::string &src, const std::string &source)
{
    Module m;
    std::string base = _qob_text(basename_noext(word(src)));
    qo_value dir = dirname_of(word(src));
    std::string guard = guard_of(base);
    m.c = "#include \"qo_runtime.h\"\n#ifndef " + guard + "\n#define " + guard + "\n#line 1 \"" +
          c_literal(src) + "\"\n";
    m.header = "/* the interface of module " + base + " */\n";
    size_t start = 0;
    for (int number = 1; start < source.size(); number++) {
        size_t end = source.find('\n', start);
        std::string line = source.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? source.size() : end + 1;
        qo_value dep = parse_import_path(word(line), dir);
        if (str_len(dep) == 0) {
            m.c += line + "\n";
            continue;
        }
        std::string dep_base = _qob_text(basename_noext(dep));
        if (dep_base.find('"') != std::string::npos) {
            m.error = src + ":" + std::to_string(number) + ": cannot include a module whose name holds '\"'";
            return m;
        }
        m.c += "#include \"" + dep_base + ".c\"\n";
        m.header += "#include \"" + dep_base + ".qoh\"\n";
    }
    m.c += "#endif /* " + guard + " */\n";
    return m;
}

int run(int argc, char **argv)
{
    if (argc != 3 || std::strcmp(argv[1], "--emit-header") != 0) {
        std::fprintf(stderr, "usage: qoc --emit-header SRC\n");
        return 1;
    }
    std::string src = argv[2];
    std::string source;
    if (!read_source(src, &source)) {
        std::fprintf(stderr, "qoc: cannot read %s\n", src.c_str());
        return 1;
    }
    Module m = compile(src, source);
    if (!m.error.empty()) {
        std::fprintf(stderr, "qoc: %s\n", m.error.c_str());
        return 1;
    }
    std::string header_path = _qob_text(path_with_ext(word(src), _qob_word(".qoh")));
    std::ofstream header(header_path, std::ios::binary | std::ios::trunc);
    header << m.header;
    header.close();
    if (!header) {
        std::fprintf(stderr, "qoc: cannot write %s\n", header_path.c_str());
        return 1;
    }
    if (std::fwrite(m.c.data(), 1, m.c.size(), stdout) != m.c.size() || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "qoc: cannot write the generated C\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    qo_request_start();
    int status = run(argc, argv);
    qo_request_end();
    return status;
}
