// Reading span handles back: the runtime's own reader against the plain
// form it must agree with, sscanf with "%63[^:]:%31[^:]:%lld:%1023[^\n]"
// followed by the id check, on many generated handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "otlp_support.h"

namespace {

bool LowerHex(const char *s, size_t n) {
    if (strlen(s) != n) return false;
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    return true;
}

// The oracle.
bool PlainParse(const std::string &h, otlp_span_fields *f) {
    char trace[64], span[32];
    long long start;
    if (sscanf(h.c_str(), "%63[^:]:%31[^:]:%lld:%1023[^\n]", trace, span, &start, f->name) != 4) return false;
    if (!LowerHex(trace, 32) || !LowerHex(span, 16)) return false;
    memcpy(f->trace_id, trace, 33);
    memcpy(f->span_id, span, 17);
    f->start = start;
    return true;
}

// Handles built from fields that sit near every edge of the format.
class HandleGen {
public:
    explicit HandleGen(unsigned seed) : rng_(seed) {}

    std::string Next() {
        if (Pick(8) == 0) return Noise();
        std::string h = Id(32) + Sep() + Id(16) + Sep() + Start() + Sep() + Name();
        return h;
    }

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    char HexDigit() { return "0123456789abcdef"[Pick(16)]; }
    std::string Sep() { return Pick(20) == 0 ? std::string(Pick(2) ? "" : "::") : ":"; }

    std::string Id(size_t n) {
        std::string s;
        size_t len = Pick(4) ? n : std::vector<size_t>{0, 1, n - 1, n + 1, 63, 64, 70}[Pick(7)];
        for (size_t i = 0; i < len; i++) s += HexDigit();
        if (!s.empty() && Pick(10) == 0) s[Pick(s.size())] = "AFgz \"\n"[Pick(7)];
        return s;
    }

    std::string Start() {
        static const char *edges[] = {"0", "-0", "+17", " 42", "\t\n-9", "1700000000000000000", "9223372036854775807",
                                      "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                                      "99999999999999999999999", "-", "+", "", " ", "12x", "0x1f", "--1", "- 1"};
        if (Pick(3)) return std::to_string((long long)(rng_() % 2000000000000000000ULL));
        return edges[Pick(sizeof edges / sizeof edges[0])];
    }

    std::string Name() {
        static const char *edges[] = {"", "x", "a:b:c", "line\nfeed", "\n", "trailing\n", " spaced ", "q\"uote"};
        if (Pick(6) == 0) return std::string(std::vector<size_t>{1022, 1023, 1024, 1500}[Pick(4)], 'n');
        return edges[Pick(sizeof edges / sizeof edges[0])];
    }

    std::string Noise() {
        static const char alphabet[] = "0123456789abcdefA:: -+\n\tx";
        std::string s;
        size_t len = Pick(120);
        for (size_t i = 0; i < len; i++) s += alphabet[Pick(sizeof alphabet - 1)];
        return s;
    }

    std::mt19937_64 rng_;
};

TEST(SpanHandles, TheReaderAgreesWithThePlainFormOnGeneratedHandles) {
    HandleGen gen(20261231);
    int accepted = 0;
    for (int i = 0; i < 200000; i++) {
        std::string h = gen.Next();
        otlp_span_fields want{}, got{};
        bool w = PlainParse(h, &want);
        bool g = otlp_parse_handle(h.c_str(), &got) != 0;
        ASSERT_EQ(g, w) << "handle: " << otlp_test::json(h).dump();
        if (!w) continue;
        accepted++;
        ASSERT_STREQ(got.trace_id, want.trace_id);
        ASSERT_STREQ(got.span_id, want.span_id);
        ASSERT_EQ(got.start, want.start) << otlp_test::json(h).dump();
        ASSERT_STREQ(got.name, want.name);
    }
    // Both outcomes are well represented.
    EXPECT_GT(accepted, 40000);
    EXPECT_LT(accepted, 160000);
}

}  // namespace
