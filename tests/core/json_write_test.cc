// The JSON text buffer, the two escapers, the error object and the JSON text
// of one word. Output is checked byte for byte where the bytes are fixed and
// with an independent parser where only the meaning is.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::S;
using qo_test::Str;
using qo_test::W;

namespace {

class JsonWrite : public qo_test::InArena {};

std::string Emit(const std::string &s) {
    jb_buf b;
    jb_init(&b);
    jb_emit_escaped(&b, s.c_str());
    std::string out(b.data, (size_t)b.len);
    free(b.data);
    return out;
}

std::string EscapeAlloc(const char *s) {
    char *e = json_escape_alloc(s);
    std::string out = e;
    free(e);
    return out;
}

std::string Hex4(int c) {
    char buf[8];
    snprintf(buf, sizeof buf, "\\u%04x", c);
    return buf;
}

TEST(JsonBuffer, GrowsByDoublingAndStaysTerminated) {
    jb_buf b;
    jb_init(&b);
    EXPECT_EQ(b.cap, 64);
    EXPECT_EQ(b.len, 0);
    EXPECT_EQ(b.data[0], '\0');
    std::string want;
    for (int i = 0; i < 300; i++) {
        std::string piece = std::to_string(i) + ",";
        jb_puts(&b, piece.c_str());
        want += piece;
        ASSERT_LT(b.len, b.cap);
        ASSERT_EQ(b.data[b.len], '\0');
        // 64 times a power of two, and no bigger than needed.
        ASSERT_EQ(b.cap % 64, 0);
        ASSERT_EQ(b.cap & (b.cap - 1), 0);
        ASSERT_TRUE(b.cap == 64 || b.cap / 2 < b.len + 1);
    }
    EXPECT_EQ(std::string(b.data, (size_t)b.len), want);
    jb_putc(&b, 'x');
    jb_printf(&b, "[%0200d]", 7);
    EXPECT_EQ((size_t)b.len, want.size() + 1 + 202);
    EXPECT_EQ(b.data[b.len - 2], '7');
    free(b.data);
}

int TryPrintf(jb_buf *b, size_t max, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int ok = jb_try_vprintf(b, max, fmt, ap);
    va_end(ap);
    return ok;
}

// The try forms grow like the plain writers up to the cap they are given,
// the text and its NUL included; what would pass it leaves the buffer as it
// was (a cut format attempt included) and answers 0.
TEST(JsonBuffer, TryFormsStopAtTheirCapAndKeepTheText) {
    jb_buf b;
    ASSERT_EQ(jb_try_init(&b), 1);
    std::string want;
    for (int i = 0; i < 97; i++) {
        ASSERT_EQ(jb_try_putn(&b, "x", 1, 100), 1);
        want += 'x';
    }
    ASSERT_EQ(TryPrintf(&b, 100, "%d", 42), 1);
    want += "42";
    EXPECT_EQ(b.cap, 100);  // doubling stops at the cap
    const char *data = b.data;
    struct {
        const char *what;
        int ok;
    } refused[] = {
        {"a byte past the cap", jb_try_putn(&b, "y", 1, 100)},
        {"a format past the cap", TryPrintf(&b, 100, "%s", "yz")},
        {"a size that would wrap", jb_try_putn(&b, "y", SIZE_MAX, 1000)},
        {"a cap above the core's", jb_try_putn(&b, "y", JB_TEXT_MAX, SIZE_MAX)},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(r.ok, 0) << r.what;
        EXPECT_EQ(std::string(b.data, (size_t)b.len), want) << r.what;
        EXPECT_EQ(b.data[b.len], '\0') << r.what;
        EXPECT_EQ(b.data, data) << r.what;
        EXPECT_EQ(b.cap, 100) << r.what;
    }
    // Under a higher cap the same buffer grows on, and a format longer than
    // the free room is written whole.
    ASSERT_EQ(TryPrintf(&b, 1000, "[%0290d]", 7), 1);
    want += "[" + std::string(289, '0') + "7]";
    EXPECT_EQ(std::string(b.data, (size_t)b.len), want);
    EXPECT_EQ(b.cap, 400);
    free(b.data);
}

TEST(JsonEscape, EveryByteByBothEscapers) {
    for (int c = 1; c < 256; c++) {
        std::string in(1, (char)c);
        std::string quoting, splicing;
        switch (c) {
        case '"': quoting = splicing = "\\\""; break;
        case '\\': quoting = splicing = "\\\\"; break;
        case '\b': quoting = "\\b"; splicing = Hex4(c); break;
        case '\f': quoting = "\\f"; splicing = Hex4(c); break;
        case '\t': quoting = splicing = "\\t"; break;
        case '\n': quoting = splicing = "\\n"; break;
        case '\r': quoting = splicing = "\\r"; break;
        default: quoting = splicing = c < 0x20 ? Hex4(c) : in;
        }
        EXPECT_EQ(Emit(in), "\"" + quoting + "\"") << "byte " << c;
        EXPECT_EQ(EscapeAlloc(in.c_str()), splicing) << "byte " << c;
    }
}

TEST(JsonEscape, LongTextsAndNull) {
    std::string in;
    for (int i = 0; i < 5000; i++) in += (char)(1 + i % 255);
    // Whatever its bytes, the quoted form reads back as the same text.
    std::string ascii;
    for (int i = 0; i < 5000; i++) ascii += (char)(1 + i % 127);
    EXPECT_EQ(nlohmann::json::parse(Emit(ascii)).get<std::string>(), ascii);
    EXPECT_EQ(nlohmann::json::parse("\"" + EscapeAlloc(ascii.c_str()) + "\"").get<std::string>(), ascii);
    EXPECT_EQ(nlohmann::json::parse(Emit("h\xc3\xa9llo \xf0\x9f\x98\x80")).get<std::string>(),
              "h\xc3\xa9llo \xf0\x9f\x98\x80");
    EXPECT_GT(EscapeAlloc(in.c_str()).size(), in.size());
    // A null string gives a plain "", which the caller frees like any other.
    char *e = json_escape_alloc(nullptr);
    EXPECT_STREQ(e, "");
    free(e);
    EXPECT_EQ(Emit(""), "\"\"");
}

TEST_F(JsonWrite, ErrorObject) {
    EXPECT_STREQ(pq_error(nullptr), "{\"error\":\"unknown error\"}");
    EXPECT_STREQ(pq_error("bad \"x\""), "{\"error\":\"bad \\\"x\\\"\"}");
    EXPECT_EQ(Str(http_error_json(W("line\nbreak\x01"))), "{\"error\":\"line\\nbreak\\u0001\"}");
    EXPECT_EQ(Str(http_error_json(0)), "{\"error\":\"unknown error\"}");
    std::string big(10000, '"');
    auto j = nlohmann::json::parse(pq_error(big.c_str()));
    EXPECT_EQ(j["error"].get<std::string>(), big);
}

TEST(JsonStringify, Words) {
    static const char quote[] = "a\"b";
    static const char ctl[] = "\x01x";  // not a string word: an integer
    qo_value list = qo_list_empty();
    struct Row {
        qo_value w;
        const char *want;
    } rows[] = {
        {0, "null"},
        {42, "42"},
        {-7, "-7"},
        {INT64_MIN, "-9223372036854775808"},
        {W(quote), "\"a\\\"b\""},
        {W(""), "\"\""},
        {W("tab\there"), "\"tab\\there\""},
    };
    for (const Row &r : rows) {
        char *s = (char *)S(json_stringify(r.w));
        EXPECT_STREQ(s, r.want);
        free(s);
    }
    // A list handle is no string: its number comes out.
    char *s = (char *)S(json_stringify(list));
    EXPECT_EQ(std::string(s), std::to_string(list));
    free(s);
    s = (char *)S(json_stringify(W(ctl)));
    EXPECT_EQ(std::string(s), std::to_string(W(ctl)));
    free(s);
    qo_release(list);
}

}  // namespace
