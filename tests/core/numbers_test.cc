// Integers, doubles as bit patterns, and their text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "test_support.h"

using qo_test::Str;
using qo_test::W;

namespace {

using NumText = qo_test::InArena;

// Doubles travel through the runtime as their raw 64 bits in an integer word. Copying the bytes
// keeps the exact pattern, where a cast would convert the number: D(2.5) must not become 2.
qo_value D(double d) {
    qo_value w;
    std::memcpy(&w, &d, 8);
    return w;
}
// The reverse of D. Copying bytes, not reading through a cast pointer, keeps this within the
// aliasing rules, so a word survives D and F with its bits unchanged.
double F(qo_value w) {
    double d;
    std::memcpy(&d, &w, 8);
    return d;
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Bits compared as 64-bit words, with the expected double shown on failure.
#define EXPECT_BITS(got, want_double) \
    EXPECT_EQ((uint64_t)(got), (uint64_t)D(want_double)) << F(got) << " vs " << (want_double)

// INT64_MIN is the hard row, because its magnitude 2^63 does not fit a signed 64-bit word, so
// plain negation cannot produce its digits. A boolean is a test against zero, so 2 and -1 both
// read as true.
TEST_F(NumText, IntegersAndBooleans) {
    EXPECT_EQ(Str(int_to_str(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(Str(native_int_to_str(INT64_MAX)), "9223372036854775807");
    EXPECT_EQ(Str(int_to_str(0)), "0");
    EXPECT_EQ(Str(bool_to_str(2)), "true");
    EXPECT_EQ(Str(bool_to_str(-1)), "true");
    EXPECT_EQ(Str(bool_to_str(0)), "false");
}

// Reading skips leading whitespace (\v and \f included), takes an optional sign and then decimal
// digits, and stops at the first other byte. No digits give 0, and "0x1f" stops after its "0". One
// past either end of the range sticks at that end instead of wrapping.
TEST(Numbers, StrToIntSaturates) {
    struct Row {
        const char *s;
        qo_value want;
    } rows[] = {
        {"  17abc", 17},          {"-12", -12},
        {"+5", 5},                {"abc", 0},
        {"", 0},                  {"\v\f 3", 3},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
        {"0x1f", 0},
    };
    for (const Row &r : rows) EXPECT_EQ(str_to_int(W(r.s)), r.want) << r.s;
    // A null string reads as 0, the same as text without digits.
    EXPECT_EQ(str_to_int(0), 0);
}

// Same reading rules as str_to_int, except that text without a digit after the blanks and sign
// gives the caller's fallback, here 7. Trailing junk is no failure ("42px" is 42), a parsed "0"
// stays 0, and overflow saturates instead of falling back.
TEST(Numbers, ParseIntWithFallback) {
    struct Row {
        const char *s;
        qo_value want;
    } rows[] = {
        {" \t42", 42}, {"abc", 7},  {"", 7},     {"-12x", -12}, {"\v", 7},   {" \r\n\t", 7},
        {"42px", 42},  {"-", 7},    {"+", 7},    {"0", 0},      {"007", 7},  {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},    {" \v5", 5},   {"\f", 7},
    };
    // The input is printed escaped, so rows made of tabs and other control bytes can be told apart
    // in a failure message.
    for (const Row &r : rows) EXPECT_EQ(parse_int(W(r.s), 7), r.want) << testing::PrintToString(r.s);
    // Null takes the fallback too, where str_to_int would answer 0.
    EXPECT_EQ(parse_int(0, -3), -3);
}

TEST(Numbers, AbsMaxMin) {
    EXPECT_EQ(qo_abs(-5), 5);
    EXPECT_EQ(qo_abs(5), 5);
    // 2^63 has no positive 64-bit form, so this one input comes back negative. The next line shows
    // that its neighbour is already ordinary.
    EXPECT_EQ(qo_abs(INT64_MIN), INT64_MIN);
    EXPECT_EQ(qo_abs(INT64_MIN + 1), INT64_MAX);
    EXPECT_EQ(qo_max(-1, 1), 1);
    EXPECT_EQ(qo_min(-1, 1), -1);
    EXPECT_EQ(qo_max(INT64_MIN, INT64_MAX), INT64_MAX);
    EXPECT_EQ(qo_min(INT64_MIN, INT64_MAX), INT64_MIN);
}

// Conversion cuts toward zero and saturates. The bound needs care: INT64_MAX is not a double, and
// 2^63 is the nearest one, so 2^63 itself must already saturate while 2^63 - 1024, the next double
// down, converts exactly. NaN becomes 0.
TEST(Numbers, FloatToIntLimits) {
    struct Row {
        double x;
        qo_value want;
    } rows[] = {
        {-2.9, -2},
        {2.9, 2},
        {-0.0, 0},
        {1e300, INT64_MAX},
        {-1e300, INT64_MIN},
        {kInf, INT64_MAX},
        {-kInf, INT64_MIN},
        {kNaN, 0},
        {-kNaN, 0},
        {9223372036854775808.0, INT64_MAX},
        {-9223372036854775808.0, INT64_MIN},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
    };
    for (const Row &r : rows) EXPECT_EQ(float_to_int(D(r.x)), r.want) << r.x;
    // 2^63 - 1 needs 63 significant bits and a double has 53, so it rounds up to 2^63. Large
    // integers therefore do not survive the trip through a float.
    EXPECT_BITS(int_to_float(INT64_MAX), 9223372036854775808.0);
    EXPECT_BITS(int_to_float(-3), -3.0);
}

TEST(Numbers, StrToFloat) {
    EXPECT_BITS(str_to_float(W("2.5")), 2.5);
    EXPECT_BITS(str_to_float(W("0x1p-2")), 0.25);
    EXPECT_BITS(str_to_float(W("-inf")), -kInf);
    // NaN has many bit patterns, so it is checked by kind and not with EXPECT_BITS.
    EXPECT_TRUE(std::isnan(F(str_to_float(W("nan")))));
    EXPECT_BITS(str_to_float(W("junk")), 0.0);
    EXPECT_EQ(str_to_float(0), 0);
}

// float_to_str gives six significant digits, with an exponent for large values. format_float
// treats negative decimals as 0 and rounds an exact tie to the even digit, so 2.5 gives "2" and
// 1.25 gives "1.2". The rows hold finished results, which must stay valid until the loop reads
// them.
TEST_F(NumText, FloatText) {
    struct Row {
        qo_value got;
        const char *want;
    } rows[] = {
        {float_to_str(D(3.14159265)), "3.14159"},
        {float_to_str(D(1e20)), "1e+20"},
        {float_to_str(D(0.0001)), "0.0001"},
        {float_to_str(D(kInf)), "inf"},
        {float_to_str(D(-kInf)), "-inf"},
        {float_to_str(D(kNaN)), "nan"},
        {format_float(D(3.14159), 2), "3.14"},
        {format_float(D(3.14159), -1), "3"},
        {format_float(D(2.5), 0), "2"},
        {format_float(D(-kInf), 3), "-inf"},
        // only the low 32 bits count: 2^32 + 1 is one digit
        {format_float(D(1.25), (qo_value)((1ll << 32) + 1)), "1.2"},
    };
    for (const Row &r : rows) EXPECT_EQ(Str(r.got), r.want);
    // Decimals stop at 30: asking for 99 gives the same text as asking for 30.
    EXPECT_EQ(Str(format_float(D(3.14159), 99)), Str(format_float(D(3.14159), 30)));
}

TEST_F(NumText, FormatFloatIsNeverCut) {
    // 1e300 with 30 decimals is 332 bytes of text.
    std::string want = "1" + std::string(300, '0');
    std::string got = Str(format_float(D(1e300), 30));
    // 1e300 has 301 digits before the point, then the point and 30 decimals: 332 bytes.
    ASSERT_EQ(got.size(), 301u + 1 + 30);
    EXPECT_EQ(got.substr(0, 1), "1");
    char ref[400];
    std::snprintf(ref, sizeof ref, "%.30f", 1e300);
    EXPECT_EQ(got, ref);
    // The longest integer part a double can have: 309 digits and the minus sign.
    EXPECT_EQ(Str(format_float(D(-1.7976931348623157e308), 0)).size(), 310u);
}

// Ties go away from zero after scaling: 0.125 * 100 is 12.5, giving 13 and 0.13. The scaled double
// decides: 1.005 * 100 is just under 100.5 and drops to 1.0, while 2.675 * 100 is 267.5 and rises
// to 2.68. Negative places act as 0, and a negative zero comes back positive, which the bit
// comparison would otherwise reject.
TEST(Numbers, DecimalRound) {
    struct Row {
        double x;
        qo_value places;
        double want;
    } rows[] = {
        {2.675, 2, 2.68},
        {1.005, 2, 1.0},
        {0.125, 2, 0.13},
        {-1.5, 0, -2.0},
        {1.5, 0, 2.0},
        {-0.125, 2, -0.13},
        {1.23456, 20, 1.23456},
        {1.23456, 15, 1.23456},
        {1.26, -3, 1.0},
        {-0.0, 2, 0.0},
        {0.0, 5, 0.0},
        {4503599627370497.5, 0, 4503599627370498.0},
        // from |x| * 10^places >= 2^53 on, x comes back as it is (the scaled
        // step would move these by an ulp, or overflow)
        {33382460.583645135, 13, 33382460.583645135},
        {-33382460.583645135, 13, -33382460.583645135},
        {71807732187121984.0, 10, 71807732187121984.0},
        {1e300, 15, 1e300},
        {-1e300, 15, -1e300},
        {1.7976931348623157e308, 2, 1.7976931348623157e308},
        {123456.789, 15, 123456.789},
        {kInf, 2, kInf},
        {-kInf, 2, -kInf},
    };
    for (const Row &r : rows) EXPECT_BITS(decimal_round(D(r.x), r.places), r.want) << " x=" << r.x;
    EXPECT_TRUE(std::isnan(F(decimal_round(D(kNaN), 2))));
}

TEST(Numbers, Arithmetic) {
    // The expected sum is computed in double as well, since 0.1 + 0.2 is not the double nearest
    // 0.3.
    EXPECT_BITS(float_add(D(0.1), D(0.2)), 0.1 + 0.2);
    EXPECT_BITS(float_sub(D(1.0), D(3.0)), -2.0);
    EXPECT_BITS(float_mul(D(1.5), D(-4.0)), -6.0);
    EXPECT_BITS(float_div(D(1.0), D(4.0)), 0.25);
    // Division by zero answers the word 0, which is also +0.0, instead of infinity. Negative zero
    // counts as zero, and the divisor decides before the dividend, so NaN / 0 is 0 too.
    EXPECT_EQ(float_div(D(1.0), D(0.0)), 0);
    EXPECT_EQ(float_div(D(1.0), D(-0.0)), 0);
    EXPECT_EQ(float_div(D(kNaN), D(0.0)), 0);
    // A NaN divisor is not equal to zero, so the ordinary division runs and NaN comes out.
    EXPECT_TRUE(std::isnan(F(float_div(D(0.0), D(kNaN)))));
    EXPECT_BITS(float_div(D(1.0), D(kInf)), 0.0);
}

// The five operators are checked separately because NaN breaks their symmetry: gte is not the
// opposite of lt, as both are 0 for NaN. Negative and positive zero are equal here although their
// bits differ.
TEST(Numbers, Comparisons) {
    struct Row {
        double a, b;
        int gt, lt, eq, gte, lte;
    } rows[] = {
        {1.0, 1.0, 0, 0, 1, 1, 1},
        {2.0, 1.0, 1, 0, 0, 1, 0},
        {-0.0, 0.0, 0, 0, 1, 1, 1},
        {kNaN, kNaN, 0, 0, 0, 0, 0},
        {kNaN, 1.0, 0, 0, 0, 0, 0},
        {-kInf, 1.0, 0, 1, 0, 0, 1},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(float_gt(D(r.a), D(r.b)), r.gt) << r.a << " " << r.b;
        EXPECT_EQ(float_lt(D(r.a), D(r.b)), r.lt) << r.a << " " << r.b;
        EXPECT_EQ(float_eq(D(r.a), D(r.b)), r.eq) << r.a << " " << r.b;
        EXPECT_EQ(float_gte(D(r.a), D(r.b)), r.gte) << r.a << " " << r.b;
        EXPECT_EQ(float_lte(D(r.a), D(r.b)), r.lte) << r.a << " " << r.b;
    }
}

TEST(Numbers, MathFunctions) {
    EXPECT_EQ((uint64_t)math_pi(), 0x400921FB54442D18ull);
    EXPECT_BITS(math_sqrt(D(2.0)), std::sqrt(2.0));
    EXPECT_BITS(math_log(D(10.0)), std::log(10.0));
    // Two names for the natural logarithm, held to identical bits.
    EXPECT_EQ(math_ln(D(10.0)), math_log(D(10.0)));
    EXPECT_BITS(math_exp(D(1.0)), std::exp(1.0));
    EXPECT_BITS(math_sin(D(0.5)), std::sin(0.5));
    EXPECT_BITS(math_cos(D(0.5)), std::cos(0.5));
    EXPECT_TRUE(std::isnan(F(math_sqrt(D(-1.0)))));
}

}  // namespace
