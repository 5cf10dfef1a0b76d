// Fuzzes qo_html_sanitize and checks on every input what its output promises
// a browser:
//   - the call returns (a string, never null);
//   - the output reads as text and tags only: "<" always starts a tag,
//     quotes and ">" never stand bare in text, every tag is closed;
//   - no opening tag of a script-like container survives, whatever the
//     policy says, and no void element gets a closing tag;
//   - the output is balanced, so it cannot change the page it is placed in:
//     every closing tag ends the innermost element still open, and none is
//     open at the end;
//   - with a known policy, every tag and attribute is one that it lists;
//   - every URL-carrying attribute, decoded as a browser decodes it, is
//     relative or uses http, https or mailto.
//
// Input: a first byte below 4 picks one of the fixed policies and the rest
// is the HTML; otherwise the first line is taken as the policy text itself
// (then only the policy-independent checks apply).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qo_runtime.h"

namespace {

using Tags = std::map<std::string, std::set<std::string>>;

// CheckAttr looks names up here and runs UrlSafe on the values of those it finds. Two of them,
// srcset and ping, hold lists of URLs and are split first.
const std::set<std::string> kUrlAttrs = {"src",  "href",       "action", "formaction", "xlink:href",
                                         "poster", "cite",     "background", "longdesc", "data",
                                         "codebase", "ping",   "srcset"};
// An opening tag of any of these fails even where the policy lists it; the third fixed policy
// lists script, style and svg, so that this rule gets exercised.
const std::set<std::string> kDangerous = {"script",   "style",    "iframe",   "object", "embed",   "form",
                                          "noscript", "noembed",  "template", "svg",    "math",    "frame",
                                          "frameset", "applet",   "audio",    "video",  "source",  "track"};
// These names are kept off the stack of open elements, and a closing tag for one is a failure. The
// names embed, source and track are in kDangerous too, so their opening tags fail before voidness
// matters.
const std::set<std::string> kVoid = {"area", "base", "br",    "col",  "embed",  "hr",    "img",
                                     "input", "link", "meta", "param", "source", "track", "wbr"};

// One policy in two forms that must agree: the table the checks look names up in, and the JSON
// text handed to the sanitizer. MakePolicy derives the second from the first.
struct Policy {
    Tags tags;
    std::string json;
};

// Writes {"a": {"href", "title"}} as {"a":["href","title"]}, and an empty table as {}. Names go in
// unescaped, so they must hold no quote or backslash.
Policy MakePolicy(const Tags &tags) {
    std::string j = "{";
    for (const auto &t : tags) {
        // A length above 1 means that an entry already follows the opening brace.
        if (j.size() > 1) j += ",";
        j += "\"" + t.first + "\":[";
        bool first = true;
        for (const auto &a : t.second) {
            j += (first ? "\"" : ",\"") + a + "\"";
            first = false;
        }
        j += "]";
    }
    return {tags, j + "}"};
}

// Built once and kept for the whole process, so the fuzz entry point may hold a pointer into an
// element. The index is the input's first byte: reordering or adding policies changes what saved
// inputs mean.
const std::vector<Policy> &Policies() {
    static const std::vector<Policy> p = {
        MakePolicy({{"p", {}}, {"a", {"href", "title"}}, {"img", {"src"}}, {"b", {}}}),
        MakePolicy({}),
        MakePolicy({{"a", {"href", "title", "ping", "xlink:href"}},
                    {"img", {"src", "srcset", "alt", "longdesc"}},
                    {"x", {"href", "src", "action", "formaction", "xlink:href", "poster", "cite", "background",
                           "longdesc", "data", "codebase", "ping", "srcset", "style", "onclick"}},
                    {"script", {"src"}}, {"style", {}}, {"svg", {}}, {"br", {}}, {"p", {"class"}}}),
        MakePolicy({{"div", {"id", "class"}}, {"span", {}}, {"table", {"background"}}, {"blockquote", {"cite"}},
                    {"button", {"formaction"}}, {"q", {"cite"}}, {"video", {"poster"}}}),
    };
    return p;
}

// Aborts so that the fuzzer records the input as a crash. Since it never returns, code after a
// failed check may rely on that check, as CheckOutput does before it calls back() and at().
[[noreturn]] void Fail(const char *what, const std::string &in, const std::string &out) {
    std::fprintf(stderr, "html_sanitize invariant broken: %s\ninput:  %s\noutput: %s\n", what, in.c_str(),
                 out.c_str());
    std::abort();
}

std::string Lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char, which bytes from 0x80 up may be.
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// ---- decoding as a browser does inside an attribute value ----------------

const std::map<std::string, std::string> &NamedRefs() {
    // Keys carry their semicolon where they have one, and a name that is also valid without it has
    // a second entry. A name missing from this table stays as literal text in Decode.
    static const std::map<std::string, std::string> m = {
        {"AMP", "&"},     {"AMP;", "&"},   {"DiacriticalGrave;", "`"}, {"GT", ">"},     {"GT;", ">"},
        {"Hat;", "^"},    {"LT", "<"},     {"LT;", "<"},     {"NewLine;", "\n"}, {"QUOT", "\""},
        {"QUOT;", "\""},  {"Tab;", "\t"},  {"UnderBar;", "_"}, {"VerticalLine;", "|"}, {"amp", "&"},
        {"amp;", "&"},    {"apos;", "'"},  {"ast;", "*"},    {"bsol;", "\\"},  {"colon;", ":"},
        {"comma;", ","},  {"commat;", "@"}, {"dollar;", "$"}, {"equals;", "="}, {"excl;", "!"},
        {"fjlig;", "fj"}, {"grave;", "`"}, {"gt", ">"},      {"gt;", ">"},     {"lbrace;", "{"},
        {"lbrack;", "["}, {"lcub;", "{"},  {"lowbar;", "_"}, {"lpar;", "("},   {"lsqb;", "["},
        {"lt", "<"},      {"lt;", "<"},    {"midast;", "*"}, {"num;", "#"},    {"percnt;", "%"},
        {"period;", "."}, {"plus;", "+"},  {"quest;", "?"},  {"quot", "\""},   {"quot;", "\""},
        {"rbrace;", "}"}, {"rbrack;", "]"}, {"rcub;", "}"},  {"rpar;", ")"},   {"rsqb;", "]"},
        {"semi;", ";"},   {"sol;", "/"},   {"verbar;", "|"}, {"vert;", "|"},
    };
    return m;
}

// Expects a code point up to 0x10FFFF that is no surrogate; Decode replaces the others beforehand.
// For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// Makes a single pass and never rescans what it has produced: "&amp;colon;" becomes "&colon;", not
// ":".
std::string Decode(const std::string &v) {
    // HTML reads numeric references 0x80 to 0x9F as windows-1252, so "&#128;" means U+20AC. The
    // index is the number minus 0x80; entries equal to their own number have no mapping there.
    static const uint32_t c1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                    0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::string out;
    size_t i = 0;
    while (i < v.size()) {
        if (v[i] != '&') {
            out += v[i++];
            continue;
        }
        if (i + 1 < v.size() && v[i + 1] == '#') {
            size_t j = i + 2;
            bool hex = j < v.size() && (v[j] == 'x' || v[j] == 'X');
            if (hex) j++;
            size_t start = j;
            uint64_t cp = 0;
            while (j < v.size() && (hex ? std::isxdigit((unsigned char)v[j]) : std::isdigit((unsigned char)v[j]))) {
                unsigned char ch = (unsigned char)v[j];
                int d = std::isdigit(ch) ? ch - '0' : std::tolower(ch) - 'a' + 10;
                // Once past 0x10FFFF the value stops growing, so a long run of digits cannot wrap
                // around to a valid character. The remaining digits are still consumed, and the
                // whole reference becomes U+FFFD.
                if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + (uint64_t)d;
                j++;
            }
            // Without a digit, as in "&#;" or "&#x;", this is no reference, and the ampersand is
            // copied literally at the end of the loop.
            if (j > start) {
                // The semicolon is optional after a number: "&#58" and "&#58;" both decode to a
                // colon.
                if (j < v.size() && v[j] == ';') j++;
                if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                if (cp >= 0x80 && cp <= 0x9F) cp = c1[cp - 0x80];
                AppendUtf8(out, (uint32_t)cp);
                i = j;
                continue;
            }
        } else {
            std::string best;
            // The longest name wins, so "&lt;" takes "lt;" and leaves no stray semicolon behind.
            for (const auto &r : NamedRefs())
                if (r.first.size() > best.size() && v.compare(i + 1, r.first.size(), r.first) == 0) best = r.first;
            size_t after = i + 1 + best.size();
            // In an attribute value, a name without its semicolon does not count when "=" or an
            // alphanumeric follows. In "?a=1&lt=2" the "&lt" therefore stays as it is.
            bool legacy_blocked = !best.empty() && best.back() != ';' && after < v.size() &&
                                  (v[after] == '=' || std::isalnum((unsigned char)v[after]));
            if (!best.empty() && !legacy_blocked) {
                out += NamedRefs().at(best);
                i = after;
                continue;
            }
        }
        out += v[i++];
    }
    return out;
}

// A URL as the URL standard reads its scheme.
bool UrlSafe(const std::string &u) {
    // Leading control characters and spaces are dropped before the scheme is read, so they cannot
    // hide one.
    size_t b = 0;
    while (b < u.size() && (unsigned char)u[b] <= 0x20) b++;
    // Tabs and line breaks are removed wherever they stand, so a scheme name split by a tab is
    // still recognised as one word.
    std::string t;
    for (size_t i = b; i < u.size(); i++)
        if (u[i] != '\t' && u[i] != '\n' && u[i] != '\r') t += u[i];
    if (t.empty() || !std::isalpha((unsigned char)t[0])) return true;
    size_t k = 1;
    while (k < t.size() && (std::isalnum((unsigned char)t[k]) || t[k] == '+' || t[k] == '-' || t[k] == '.')) k++;
    // The scheme must run unbroken up to the colon. "a/b:c" stops at the slash, has no scheme and
    // counts as relative.
    if (k == t.size() || t[k] != ':') return true;
    std::string scheme = Lower(t.substr(0, k));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// HTML's own whitespace set, which unlike isspace leaves out the vertical tab.
bool AsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The URLs of a list attribute, split as a browser splits them.
std::vector<std::string> ListUrls(const std::string &v, bool srcset) {
    std::vector<std::string> urls;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (AsciiSpace(v[i]) || (srcset && v[i] == ','))) i++;
        size_t b = i;
        while (i < v.size() && !AsciiSpace(v[i])) i++;
        std::string url = v.substr(b, i - b);
        if (!srcset) {
            if (!url.empty()) urls.push_back(url);
            continue;
        }
        // A comma at the end of a srcset URL ends that candidate, so no descriptor follows:
        // "a.png, b.png 2x" gives a.png and b.png. A comma inside the word, as in "a,b", belongs
        // to the URL.
        bool ended = !url.empty() && url.back() == ',';
        while (!url.empty() && url.back() == ',') url.pop_back();
        if (!url.empty()) urls.push_back(url);
        if (ended) continue;
        // Skips the descriptors up to the next comma; one inside parentheses does not end the
        // candidate.
        bool in_parens = false;
        while (i < v.size() && (in_parens || v[i] != ',')) {
            if (v[i] == '(') in_parens = true;
            if (v[i] == ')') in_parens = false;
            i++;
        }
    }
    return urls;
}

void CheckAttr(const std::string &name, const std::string &value, const std::string &in, const std::string &out) {
    if (!kUrlAttrs.count(name)) return;
    // References are decoded before the list is split, because an encoded space or comma separates
    // URLs just as a literal one does.
    std::string d = Decode(value);
    std::vector<std::string> urls{d};
    if (name == "srcset" || name == "ping") urls = ListUrls(d, name == "srcset");
    for (const auto &u : urls)
        if (!UrlSafe(u)) Fail("a kept URL attribute has a scheme outside http, https, mailto", in, out);
}

// Reads the output strictly from left to right as text and tags. With tags null, the policy checks
// are skipped and the structural and URL checks still apply.
void CheckOutput(const std::string &in, const std::string &out, const Tags *tags) {
    std::vector<std::string> open;  // the elements opened and not closed, innermost last
    size_t i = 0;
    while (i < out.size()) {
        char c = out[i];
        // Quotes around attribute values are consumed by the tag branch below, so this sees text
        // only.
        if (c == '>' || c == '"' || c == '\'') Fail("a bare quote or '>' in text", in, out);
        if (c != '<') {
            i++;
            continue;
        }
        bool closing = i + 1 < out.size() && out[i + 1] == '/';
        size_t b = i + 1 + (closing ? 1 : 0), e = b;
        while (e < out.size() && (std::isalnum((unsigned char)out[e]) || std::strchr("-:_", out[e]))) e++;
        std::string name = out.substr(b, e - b);
        // This also rejects comments and doctypes: in "<!--" the name is empty.
        if (name.empty() || !std::isalpha((unsigned char)name[0]) || Lower(name) != name)
            Fail("'<' that starts no lower-case tag name", in, out);
        if (tags && !tags->count(name)) Fail("a tag outside the policy", in, out);
        if (closing) {
            if (e >= out.size() || out[e] != '>') Fail("a closing tag with more than its name", in, out);
            if (kVoid.count(name)) Fail("a closing tag of a void element", in, out);
            if (open.empty() || open.back() != name) Fail("a closing tag of no innermost open element", in, out);
            open.pop_back();
            i = e + 1;
            continue;
        }
        if (kDangerous.count(name)) Fail("an opening tag of a dangerous container", in, out);
        i = e;
        // Exactly one space is expected before each attribute. A second one yields an empty
        // attribute name, which a known policy rejects.
        while (i < out.size() && out[i] == ' ') {
            size_t nb = ++i;
            while (i < out.size() && out[i] != '=' && out[i] != ' ' && out[i] != '>') i++;
            std::string attr = out.substr(nb, i - nb);
            // The call to at() cannot throw, as the tag name was found in the policy above.
            if (tags && !tags->at(name).count(attr)) Fail("an attribute outside the policy", in, out);
            if (i < out.size() && out[i] == '=') {
                if (i + 1 >= out.size() || out[i + 1] != '"') Fail("an unquoted attribute value", in, out);
                size_t vb = i + 2, ve = out.find('"', vb);
                if (ve == std::string::npos) Fail("an unterminated attribute value", in, out);
                std::string value = out.substr(vb, ve - vb);
                if (value.find_first_of("<>") != std::string::npos) Fail("a bare '<' or '>' in a value", in, out);
                CheckAttr(attr, value, in, out);
                i = ve + 1;
            } else {
                // An attribute without "=" is checked as an empty value, which has no scheme and
                // passes.
                CheckAttr(attr, "", in, out);
            }
        }
        // The self-closing form "<br/>" fails here, since the slash is neither a space nor the end
        // of the tag.
        if (i >= out.size() || out[i] != '>') Fail("a tag that does not end where its attributes do", in, out);
        if (!kVoid.count(name)) open.push_back(name);
        i++;
    }
    if (!open.empty()) Fail("an element left open at the end", in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes((const char *)data, size);
    std::string html, policy;
    const Tags *tags = nullptr;
    // The runtime reads NUL-terminated strings: the HTML and the policy stop
    // at their first NUL (a byte that picks a fixed policy is not text).
    if (!bytes.empty() && (unsigned char)bytes[0] < Policies().size()) {
        const Policy &p = Policies()[(unsigned char)bytes[0]];
        policy = p.json;
        tags = &p.tags;
        // Going through c_str() cuts the HTML at its first NUL, so the checks see the same text as
        // the sanitizer.
        html = bytes.substr(1).c_str();
    } else {
        bytes = bytes.c_str();
        // Without a newline the whole input is the policy and the HTML is empty; an empty input
        // ends up here as well. Since tags stays null, such a policy need not be valid JSON.
        size_t nl = bytes.find('\n');
        policy = bytes.substr(0, nl);
        html = nl == std::string::npos ? "" : bytes.substr(nl + 1);
    }
    qo_request_start();
    qo_value r = qo_html_sanitize((qo_value)(uintptr_t)html.c_str(), (qo_value)(uintptr_t)policy.c_str());
    if (!r) Fail("null result", html, "");
    CheckOutput(html, (const char *)(uintptr_t)r, tags);
    qo_request_end();
    return 0;
}
