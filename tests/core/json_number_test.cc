// JSON numbers: every number the parser reads must become exactly the word
// the C library gives for its text (strtod once a "." or an exponent
// appears, strtoll otherwise), bit for bit. Checked on every number of the
// benchmark documents, on generated hard cases (rounding midpoints and their
// neighbours, long digit strings, every power of ten the conversion knows,
// subnormals and the ends of the range), and the table of powers of five
// against exact arithmetic.
#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

extern "C" {
#include "core/json_pow5.h"
}

namespace {

// What the parser has always made of a number's whole text.
qo_value Oracle(const std::string &text) {
    if (text.find_first_of(".eE") != std::string::npos) {
        double d = strtod(text.c_str(), nullptr);
        qo_value w;
        memcpy(&w, &d, sizeof w);
        return w;
    }
    return (qo_value)strtoll(text.c_str(), nullptr, 10);
}

// The parser's word for exactly these bytes (from a heap block of their
// size, so a read past the number is caught); the whole text must be read.
qo_value Parsed(const std::string &text) {
    std::unique_ptr<char[]> exact(new char[text.size()]);
    memcpy(exact.get(), text.data(), text.size());
    jp_state st = {exact.get(), exact.get() + text.size(), 0};
    qo_value v = jp_parse_value(&st);
    EXPECT_EQ(st.error, 0) << text;
    EXPECT_EQ(st.cur, st.end) << text;
    return v;
}

// Compares every text; reports the first few that differ.
void ExpectAllMatch(const std::vector<std::string> &texts, const char *what) {
    size_t bad = 0;
    for (const std::string &t : texts) {
        qo_value got = Parsed(t), want = Oracle(t);
        if (got != want && ++bad <= 10)
            ADD_FAILURE() << what << ": " << t << " gave 0x" << std::hex << (uint64_t)got << ", strtod 0x"
                          << (uint64_t)want;
    }
    EXPECT_EQ(bad, 0u) << what << ": " << bad << " of " << texts.size() << " differ";
}

// The number tokens of a JSON text (outside strings).
std::vector<std::string> NumbersOf(const std::string &json) {
    std::vector<std::string> out;
    for (size_t i = 0; i < json.size();) {
        char c = json[i];
        if (c == '"') {
            for (i++; i < json.size() && json[i] != '"'; i++)
                if (json[i] == '\\') i++;
            i++;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i;
            while (j < json.size() && strchr("-+.eE0123456789", json[j]) && json[j]) j++;
            out.push_back(json.substr(i, j - i));
            i = j;
        } else {
            i++;
        }
    }
    return out;
}

TEST(JsonNumber, EveryNumberOfTheBenchmarkDocuments) {
    for (const char *name : {"canada.json", "twitter.json", "citm_catalog.json"}) {
        std::string text = qo_test::ReadFile(qo_test::TestData() + "/json/bench/" + name);
        ASSERT_FALSE(text.empty()) << name;
        std::vector<std::string> numbers = NumbersOf(text);
        ASSERT_GT(numbers.size(), 1000u) << name;
        ExpectAllMatch(numbers, name);
    }
}

// The exact decimal expansion of x, as few digits as it takes.
std::string Exact(long double x) {
    char buf[1024];
    snprintf(buf, sizeof buf, "%.800Le", x);
    std::string s = buf;
    size_t e = s.find('e');
    size_t last = s.find_last_not_of('0', e - 1);
    if (s[last] == '.') last--;
    return s.substr(0, last + 1) + s.substr(e);
}

std::string Rounded(long double x, int digits) {
    char buf[128];
    snprintf(buf, sizeof buf, "%.*Le", digits - 1, x);
    return buf;
}

double RandomFinite(std::mt19937_64 &rng) {
    for (;;) {
        uint64_t r = rng();
        double d;
        memcpy(&d, &r, sizeof d);
        if (std::isfinite(d)) return std::fabs(d);
    }
}

// Halfway between neighbouring doubles, the rounding is a tie, and just off
// it the last digit decides: the exact midpoints, the long double on either
// side of them, and the midpoints cut to 16 to 25 significant digits.
TEST(JsonNumber, MidpointsAndTheirNeighbours) {
    std::mt19937_64 rng(105);
    std::vector<std::string> texts;
    for (int i = 0; i < 6000; i++) {
        double d = i % 3 == 0 ? RandomFinite(rng) : (double)(rng() >> (rng() % 64)) * std::pow(10.0, (int)(rng() % 40) - 20);
        if (!std::isfinite(d) || d >= DBL_MAX) continue;
        long double mid = ((long double)d + (long double)std::nextafter(d, INFINITY)) / 2;
        texts.push_back(Exact(mid));
        texts.push_back(Exact(std::nextafterl(mid, 0)));
        texts.push_back(Exact(std::nextafterl(mid, INFINITY)));
        for (int digits : {16, 17, 18, 19, 20, 25}) texts.push_back(Rounded(mid, digits));
        texts.push_back("-" + Rounded(mid, 19));
    }
    ExpectAllMatch(texts, "midpoints");
}

// Up to 19 significant digits at every decimal exponent the conversion has
// a power of five for, and a little beyond on both sides.
TEST(JsonNumber, EveryPowerOfTen) {
    std::mt19937_64 rng(308);
    std::vector<std::string> texts;
    for (int q = JN_Q_MIN - 30; q <= JN_Q_MAX + 30; q++) {
        for (int k = 0; k < 40; k++) {
            int digits = 1 + (int)(rng() % 19);
            std::string m;
            for (int j = 0; j < digits; j++) m += (char)('0' + (j == 0 ? 1 + rng() % 9 : rng() % 10));
            if (k % 5 == 0) m = std::string(digits, '9');
            texts.push_back(m + "e" + std::to_string(q));
            // The same value with its point inside the digits.
            size_t point = rng() % (m.size() + 1);
            std::string whole = point ? m.substr(0, point) : "0";
            texts.push_back(whole + "." + m.substr(point) + "e" + std::to_string(q + (int)(m.size() - point)));
        }
    }
    ExpectAllMatch(texts, "powers of ten");
}

// Long digit strings: the 19 leading significant digits and the rest,
// leading zeros before and after the point, trailing zeros, and digits
// that only just make a difference.
TEST(JsonNumber, LongDigitStrings) {
    std::mt19937_64 rng(19);
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; i++) {
        int digits = 15 + (int)(rng() % 40);
        std::string m;
        for (int j = 0; j < digits; j++) m += (char)('0' + rng() % 10);
        switch (i % 5) {
        case 0: m = std::string(rng() % 30, '0') + m; break;
        case 1: m = m.substr(0, 19) + std::string(rng() % 30, '0'); break;
        case 2: m = m.substr(0, 19) + std::string(rng() % 30, '0') + "1"; break;
        case 3: m = m.substr(0, 18) + std::string(1 + rng() % 30, '9'); break;
        default: break;
        }
        size_t point = rng() % (m.size() + 1);
        std::string t = m.substr(0, point) + "." + m.substr(point);
        if (t[0] == '.') t = "0" + t;
        if (rng() % 2) t += (rng() % 2 ? "e" : "E") + std::to_string((int)(rng() % 700) - 350);
        if (rng() % 4 == 0) t = "-" + t;
        texts.push_back(t);
    }
    ExpectAllMatch(texts, "long digit strings");
}

TEST(JsonNumber, RangeEndsAndForms) {
    std::vector<std::string> texts = {
        // Around the smallest subnormal, the smallest normal and the largest double.
        "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
        "2.47032822920623272e-324", "1e-324", "3e-324", "5e-324", "1e-320", "2.2250738585072011e-308",
        "2.2250738585072012e-308", "2.2250738585072014e-308", "2.225073858507201136057409796709131975934819546351645648e-308",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791.9999999",
        "1e308", "1e309", "-1e309", "1e-400", "-1e-400", "1e-342", "1e-343", "9.999999999999999999e-343",
        // Exact ties and the integers around 2^53 and 2^64.
        "9007199254740993", "9007199254740993.0", "9007199254740992.5", "9007199254740993.5",
        "9007199254740995.0", "18446744073709551615.0", "18446744073709551616.0", "18446744073709551617.0",
        "9999999999999999999.0", "10000000000000000000.0", "99999999999999999999.0",
        // Classic hard decimals.
        "0.1", "0.2", "0.3", "2.2250738585072e-308", "7.3177701707893310e+15", "8.41e21", "8.41e22",
        "5e-324", "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126", "4.35679832e-310",
        // The lenient forms: digits missing around the point or after the
        // exponent, signs, leading zeros, exponents out of all range.
        "1.", "1.e5", "-.5", "-.", "-e5", "-.e5", "-.5e", "1e", "1E+", "1e-", "0.", "-0.0", "-0e99",
        "0e-99999", "00012.50", "-0000.000", "1e+0005", "1e0000000000000000000000000000000000001",
        "1e99999999999999999999", "-1e99999999999999999999", "1e-99999999999999999999",
        "0.0000000000000000000000000000000000000000000000001e49", "123456789012345678901234567890e-10",
        // Integers keep their own rules: exact to 18 digits, strtoll beyond.
        "-", "0", "-0", "007", "123456789012345678", "1234567890123456789", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "99999999999999999999999",
        "000000000000000000000000042",
    };
    ExpectAllMatch(texts, "range ends and forms");
}

// Integers of every length, with and without leading zeros and sign.
TEST(JsonNumber, Integers) {
    std::mt19937_64 rng(64);
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; i++) {
        std::string t = (rng() % 2 ? "-" : "") + std::string(rng() % 3 == 0 ? rng() % 5 : 0, '0');
        int digits = 1 + (int)(rng() % 24);
        for (int j = 0; j < digits; j++) t += (char)('0' + rng() % 10);
        texts.push_back(t);
    }
    ExpectAllMatch(texts, "integers");
}

// Numbers inside documents end where their text ends, whatever follows.
TEST(JsonNumber, InsideContainers) {
    std::string text = "[1.5,-2e3 ,0.1]";
    jp_state st = {text.data(), text.data() + text.size(), 0};
    jp_allocs made;
    qo_value v = _jp_parse_value_tracked(&st, &made);
    ASSERT_EQ(st.error, 0);
    ASSERT_EQ(qo_list_len(v), 3);
    EXPECT_EQ(qo_list_get(v, 0), Oracle("1.5"));
    EXPECT_EQ(qo_list_get(v, 1), Oracle("-2e3"));
    EXPECT_EQ(qo_list_get(v, 2), Oracle("0.1"));
    _jp_allocs_free(&made);
}

// ---- the table of powers of five, against exact arithmetic --------------

// Unsigned integers of any size, 32-bit limbs, least significant first.
using Big = std::vector<uint32_t>;

Big Mul(const Big &a, const Big &b) {
    Big r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); j++) {
            uint64_t t = (uint64_t)a[i] * b[j] + r[i + j] + carry;
            r[i + j] = (uint32_t)t;
            carry = t >> 32;
        }
        r[i + b.size()] = (uint32_t)carry;
    }
    while (r.size() > 1 && r.back() == 0) r.pop_back();
    return r;
}

Big Pow(uint32_t base, int n) {
    Big r = {1};
    for (int i = 0; i < n; i++) r = Mul(r, {base});
    return r;
}

Big FromU128(uint64_t hi, uint64_t lo) { return {(uint32_t)lo, (uint32_t)(lo >> 32), (uint32_t)hi, (uint32_t)(hi >> 32)}; }

int Compare(Big a, Big b) {
    while (a.size() > 1 && a.back() == 0) a.pop_back();
    while (b.size() > 1 && b.back() == 0) b.pop_back();
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Entry q is t = floor(5^q * 2^s) with 2^127 <= t < 2^128: so, with s
// fixed by that range, t * 2^-s <= 5^q < (t + 1) * 2^-s, compared in
// integers by moving the powers of two and of five across.
TEST(JsonNumber, PowersOfFiveTable) {
    for (int q = JN_Q_MIN; q <= JN_Q_MAX; q++) {
        uint64_t hi = JN_POW5[q - JN_Q_MIN][0], lo = JN_POW5[q - JN_Q_MIN][1];
        ASSERT_TRUE(hi >> 63) << q;
        Big t = FromU128(hi, lo);
        uint64_t lo1 = lo + 1, hi1 = hi + (lo1 == 0);
        Big t1 = FromU128(hi1, lo1);
        if (hi1 == 0) t1.push_back(1);  // t + 1 == 2^128
        Big p5 = Pow(5, q < 0 ? -q : q);
        int bits = 0;
        for (Big x = p5; Compare(x, {0}) != 0;) {  // bit length of 5^|q|
            bits++;
            uint64_t rem = 0;
            for (size_t i = x.size(); i-- > 0;) {
                uint64_t cur = (rem << 32) | x[i];
                x[i] = (uint32_t)(cur >> 1);
                rem = cur & 1;
            }
        }
        if (q >= 0 && bits <= 128) {
            // Exact: 5^q shifted up to bit 127.
            EXPECT_EQ(Compare(Mul(p5, Pow(2, 128 - bits)), t), 0) << q;
        } else if (q >= 0) {
            // Truncated: t * 2^(bits - 128) <= 5^q < (t + 1) * 2^(bits - 128).
            Big scale = Pow(2, bits - 128);
            EXPECT_LE(Compare(Mul(t, scale), p5), 0) << q;
            EXPECT_GT(Compare(Mul(t1, scale), p5), 0) << q;
        } else {
            // 5^q = 1 / 5^|q| ~ t / 2^(127 + bits).
            Big two = Pow(2, 127 + bits);
            EXPECT_LE(Compare(Mul(t, p5), two), 0) << q;
            EXPECT_GT(Compare(Mul(t1, p5), two), 0) << q;
        }
    }
}

}  // namespace
