// The millisecond clock, instants, durations and ISO-8601 text.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <sys/time.h>
#include <time.h>

#include "test_support.h"
#include "time/time_internal.h"

using qo_test::Str;
using qo_test::W;

namespace {

// Tables of inputs with expected results pin down the clock, instant, duration and ISO-8601
// functions, while the clock reads and sleeps are checked against bounds. Two units are in play:
// the time_ functions count milliseconds, while instants and durations are signed 64-bit counts of
// nanoseconds. Unit conversions truncate toward zero, but text and calendar parts use floored
// seconds, so negative inputs appear throughout. Arithmetic that overflows wraps, whereas ISO text
// that doesn't fit reads as 0.
constexpr int64_t kSec = 1000000000LL;

class Clock : public qo_test::InArena {};

// A null format and "ISO" both give the fixed form with milliseconds. Times before 1970 floor to
// the second below: -1001 ms is second -2 plus 999 ms, hence 23:59:58.999.
TEST_F(Clock, TimeFormat) {
    struct Case {
        int64_t ms;
        const char *fmt;
        const char *want;
    } cases[] = {
        {0, nullptr, "1970-01-01T00:00:00.000Z"},
        {-1, "ISO", "1969-12-31T23:59:59.999Z"},
        {-1000, nullptr, "1969-12-31T23:59:59.000Z"},
        {-1001, nullptr, "1969-12-31T23:59:58.999Z"},
        {-86400000, nullptr, "1969-12-31T00:00:00.000Z"},
        {1709208000123, "ISO", "2024-02-29T12:00:00.123Z"},
        {0, "%Y", "1970"},
        {1709208000123, "%Y-%m-%d %H:%M:%S", "2024-02-29 12:00:00"},
        {-1, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},
        {0, "iso", "iso"},  // only the exact word is the ISO form
        {0, "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Str(time_format(c.ms, W(c.fmt))), c.want) << c.ms << " " << (c.fmt ? c.fmt : "null");

    // When the result doesn't fit, strftime returns 0 and leaves the buffer's contents
    // unspecified, so the answer is empty text, not a shortened one.
    std::string longfmt(300, 'x');  // more than the 255 bytes strftime may write
    EXPECT_EQ(Str(time_format(0, W(longfmt.c_str()))), "");
}

TEST(ClockParts, MapOfUtcPartsWithLiteralKeys) {
    struct Case {
        int64_t ms;
        int64_t parts[7];
    } cases[] = {
        {1500, {1970, 1, 1, 0, 0, 1, 500}},
        {-1, {1969, 12, 31, 23, 59, 59, 999}},
        {1709208000123, {2024, 2, 29, 12, 0, 0, 123}},
    };
    const char *keys[7] = {"year", "month", "day", "hour", "minute", "second", "ms"};
    for (const Case &c : cases) {
        // Built inside a request: the keys must survive its end.
        qo_request_start();
        qo_value m = time_to_parts(c.ms);
        qo_request_end();
        qo_map *map = (qo_map *)(uintptr_t)m;
        // This has to stop the test on failure, because the loop below indexes seven keys
        // directly.
        ASSERT_EQ(map->count, 7);
        for (int i = 0; i < 7; i++) {
            // The position of each key is checked as well as its value, so the order from year
            // down to ms is part of the result.
            EXPECT_STREQ(map->keys[i], keys[i]);
            EXPECT_EQ(qo_map_get(m, W(keys[i])), c.parts[i]) << c.ms << " " << keys[i];
        }
        // The map outlives the request it was built in, so the test has to release it.
        qo_release(m);
    }
}

TEST(ClockArithmetic, UnitsAddDiffAndParts) {
    struct Case {
        const char *unit;
        int64_t factor;
    } units[] = {{nullptr, 1}, {"ms", 1}, {"sec", 1000}, {"min", 60000}, {"hour", 3600000},
                 {"day", 86400000}, {"weeks", 1}, {"Sec", 1}, {"", 1}};
    // Units are matched exactly, and anything unknown counts as milliseconds: adding 2 "weeks" or
    // 2 "Sec" to 10 gives 12, while 2 "sec" gives 2010.
    for (const Case &u : units) {
        EXPECT_EQ(time_add(10, 2, W(u.unit)), 10 + 2 * u.factor) << (u.unit ? u.unit : "null");
        EXPECT_EQ(time_add(10, -3, W(u.unit)), 10 - 3 * u.factor);
    }
    // The result is the second argument minus the first, divided with truncation: -5999 ms is -5
    // seconds, where flooring would give -6.
    EXPECT_EQ(time_diff(0, 5999, W("sec")), 5);
    EXPECT_EQ(time_diff(0, -5999, W("sec")), -5);
    EXPECT_EQ(time_diff(5999, 0, W("sec")), -5);
    EXPECT_EQ(time_diff(0, 7200000, W("hour")), 2);
    EXPECT_EQ(time_diff(0, 7199999, W("hour")), 1);
    EXPECT_EQ(time_diff(3, 10, 0), 7);
    // The second argument is nanoseconds cut to whole milliseconds: 5 s and 1999999 ns give 5000 +
    // 1 = 5001, and the negated pair mirrors it.
    EXPECT_EQ(time_from_parts(5, 1999999), 5001);
    EXPECT_EQ(time_from_parts(-5, -1999999), -5001);
    // Wrapping, not trapping.
    EXPECT_EQ(time_add(INT64_MAX, 1, 0), INT64_MIN);
    // The true difference is 2^64 - 1, which wraps to -1.
    EXPECT_EQ(time_diff(INT64_MIN, INT64_MAX, 0), -1);
}

TEST(ClockRead, MatchesTheSystemClocks) {
    struct timeval before, after;
    // The reads under test are enclosed by two system reads. Both sides are cut to whole
    // milliseconds, so the order still holds, as long as nobody sets the clock back in between.
    gettimeofday(&before, nullptr);
    int64_t ms = time_now();
    int64_t utc = time_now_utc();
    gettimeofday(&after, nullptr);
    EXPECT_GE(ms, before.tv_sec * 1000LL + before.tv_usec / 1000);
    EXPECT_LE(utc, after.tv_sec * 1000LL + after.tv_usec / 1000);
    EXPECT_LE(ms, utc);

    struct timespec a, b;
    clock_gettime(CLOCK_REALTIME, &a);
    // Declarators in one statement are initialised from left to right, which is what makes the
    // check t1 <= t2 valid.
    int64_t t1 = qo_now_instant(), t2 = now(), secs = unix_timestamp();
    clock_gettime(CLOCK_REALTIME, &b);
    EXPECT_GE(t1, a.tv_sec * kSec + a.tv_nsec);
    EXPECT_LE(t1, t2);
    EXPECT_LE(t2, b.tv_sec * kSec + b.tv_nsec);
    EXPECT_GE(secs, a.tv_sec);
    EXPECT_LE(secs, b.tv_sec);
}

TEST(ClockSleep, NegativeSleepsNothingAndPositiveWaitsAtLeastAsLong) {
    // A steady clock is used so that a change of the wall clock can't disturb the measured waits.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sleep_secs(-5), 0);
    EXPECT_EQ(sleep_ms(-5), 0);
    EXPECT_EQ(qo_sleep_duration(-5 * kSec), 0);
    EXPECT_EQ(sleep_secs(0), 0);
    auto t1 = std::chrono::steady_clock::now();
    // The bound leaves room for a slow machine, yet a sleep_secs that dropped the minus sign would
    // take 5 seconds and fail.
    EXPECT_LT(t1 - t0, std::chrono::seconds(2));

    EXPECT_EQ(sleep_ms(1020), 0);  // {1 s, 20 ms}: both parts are slept
    auto t2 = std::chrono::steady_clock::now();
    // Only lower bounds are checked for real sleeps, because the scheduler may wake the thread
    // late by any amount.
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(1020));
    EXPECT_EQ(qo_sleep_duration(15 * 1000000LL), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t2, std::chrono::milliseconds(15));
}

TEST(Instant, ConversionsTruncateTowardZero) {
    struct Case {
        int64_t t;
        int64_t secs, millis;
    } cases[] = {
        {0, 0, 0},
        {-1, 0, 0},
        {999999999, 0, 999},
        {-999999999, 0, -999},
        {-1000000001, -1, -1000},
        {1500000000, 1, 1500},
    };
    // Instants and durations share one table because both convert alike. For -999999999 the
    // seconds are 0 and the milliseconds -999; flooring would give -1 and -1000.
    for (const Case &c : cases) {
        EXPECT_EQ(instant_to_unix_seconds(c.t), c.secs) << c.t;
        EXPECT_EQ(instant_to_unix_millis(c.t), c.millis) << c.t;
        EXPECT_EQ(duration_to_seconds(c.t), c.secs) << c.t;
        EXPECT_EQ(duration_to_millis(c.t), c.millis) << c.t;
        EXPECT_EQ(duration_to_nanos(c.t), c.t);
        EXPECT_EQ(duration_nanos(c.t), c.t);
        EXPECT_EQ(qo_duration_from_nanos(c.t), c.t);
    }
    EXPECT_EQ(unix_seconds(-3), -3 * kSec);
    EXPECT_EQ(unix_millis(-3), -3000000);
    EXPECT_EQ(duration_seconds(7), 7 * kSec);
    EXPECT_EQ(duration_millis(7), 7000000);
    // The product is taken as unsigned because signed overflow is undefined. Modulo 2^64 it comes
    // to -1000000000, so the largest second count reads as one second before the epoch.
    EXPECT_EQ(unix_seconds(INT64_MAX), (int64_t)((uint64_t)INT64_MAX * (uint64_t)kSec));
}

TEST(Instant, ArithmeticAndDivision) {
    EXPECT_EQ(qo_instant_add_dur(10, -15), -5);
    EXPECT_EQ(qo_instant_sub_dur(10, 15), -5);
    EXPECT_EQ(qo_instant_diff(10, 15), -5);
    EXPECT_EQ(qo_duration_add(INT64_MAX, 1), INT64_MIN);
    EXPECT_EQ(qo_duration_sub(INT64_MIN, 1), INT64_MAX);
    EXPECT_EQ(qo_duration_scale(-4, 3), -12);
    // Two divisions need an answer of their own. Dividing by 0 gives 0, and INT64_MIN / -1, whose
    // true result 2^63 doesn't fit, gives INT64_MIN back. The rest truncate, so -7 / 2 is -3.
    struct Case {
        int64_t d, k, want;
    } divs[] = {
        {7, 0, 0}, {-7, 2, -3}, {7, 2, 3}, {7, -1, -7}, {INT64_MIN, -1, INT64_MIN}, {INT64_MIN, 0, 0}, {-7, -2, 3},
    };
    for (const Case &c : divs)
        EXPECT_EQ(qo_duration_div(c.d, c.k), c.want) << c.d << " / " << c.k;
}

// Each operator runs on all 25 ordered pairs, for instants and durations alike, and must return
// exactly 1 or 0. An unsigned comparison would fail here, since it ranks -1 above 1.
TEST(Instant, ComparisonsOnSignedValues) {
    using Cmp = qo_value (*)(qo_value, qo_value);
    struct Op {
        Cmp instant, duration;
        bool (*want)(int64_t, int64_t);
    } ops[] = {
        {qo_instant_lt, qo_duration_lt, [](int64_t a, int64_t b) { return a < b; }},
        {qo_instant_le, qo_duration_le, [](int64_t a, int64_t b) { return a <= b; }},
        {qo_instant_gt, qo_duration_gt, [](int64_t a, int64_t b) { return a > b; }},
        {qo_instant_ge, qo_duration_ge, [](int64_t a, int64_t b) { return a >= b; }},
        {qo_instant_eq, qo_duration_eq, [](int64_t a, int64_t b) { return a == b; }},
        {qo_instant_ne, qo_duration_ne, [](int64_t a, int64_t b) { return a != b; }},
    };
    const int64_t values[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
    for (const Op &op : ops)
        for (int64_t a : values)
            for (int64_t b : values) {
                EXPECT_EQ(op.instant(a, b), op.want(a, b) ? 1 : 0) << a << " " << b;
                EXPECT_EQ(op.duration(a, b), op.want(a, b) ? 1 : 0) << a << " " << b;
            }
}

// The offset is subtracted to reach UTC, so 12:00 at +02:00 is two hours before leap. Fractions
// are scaled by their digits and cut at the millisecond: .05 is 50 ms and .123987 is 123 ms.
TEST(Iso8601, ParsesFieldsFractionsAndOffsets) {
    const int64_t leap = 1709208000LL * kSec;  // 2024-02-29T12:00:00Z
    // An offset that can't be read is ignored and the time taken as UTC, but text lacking the
    // seconds, or the time altogether, gives 0. Out-of-range months, days and hours carry over
    // into the next unit.
    struct Case {
        const char *text;
        int64_t want;
    } cases[] = {
        {"2024-02-29T12:00:00Z", leap},
        {"2024-02-29T12:00:00", leap},
        {"2024-02-29T12:00:00.5Z", leap + 500000000},
        {"2024-02-29T12:00:00.05Z", leap + 50000000},
        {"2024-02-29T12:00:00.123Z", leap + 123000000},
        {"2024-02-29T12:00:00.123987Z", leap + 123000000},
        {"2024-02-29T12:00:00.Z", leap},
        {"2024-02-29T12:00:00+02:00", leap - 2 * 3600 * kSec},
        {"2024-02-29T12:00:00+0200", leap - 2 * 3600 * kSec},
        {"2024-02-29T12:00:00+02", leap - 2 * 3600 * kSec},
        {"2024-02-29T12:00:00-05:30", leap + 5 * 3600 * kSec + 30 * 60 * kSec},
        {"2024-02-29T12:00:00.250+01:00", leap - 3600 * kSec + 250000000},
        {"2024-02-29T12:00:00.123456-00:30", leap + 1800 * kSec + 123000000},
        {"2024-02-29T12:00:00 +02:00", leap},  // not right after the seconds
        {"2024-02-29T12:00:00+2:00", leap},    // not two digits
        {"2024-02-29T12:00:00junk", leap},
        {"2024-2-9T1:2:3Z", 1707440523LL * kSec},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -kSec},  // a real second, not a failure
        {"1969-12-31T23:59:59.5Z", -500000000},
        {"1970-01-01T00:59:59+01:00", -kSec},
        {"2024-13-01T00:00:00Z", 1735689600LL * kSec},  // month 13 rolls into 2025
        {"2024-03-00T00:00:00Z", 1709164800LL * kSec},  // day 0 is 2024-02-29
        {"2024-01-01T24:00:00Z", 1704153600LL * kSec},
        {"1900-03-01T00:00:00Z", -2203891200LL * kSec},
        {"2024-02-29", 0},
        {"2024-02-29T12:00", 0},
        {"", 0},
        {"garbage", 0},
        {"99999999999-01-01T00:00:00Z", 0},
    };
    // The epoch itself also gives 0, so the result alone doesn't tell a caller whether the text
    // was readable.
    for (const Case &c : cases)
        EXPECT_EQ(instant_from_iso8601(W(c.text)), c.want) << c.text;
    EXPECT_EQ(instant_from_iso8601(0), 0);
}

// A 64-bit count of nanoseconds holds 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. Text outside it, and offsets that no zone
// has, read as text that does not parse, never as some other time.
TEST(Iso8601, OutOfRangeAndImpossibleOffsetsDoNotParse) {
    const int64_t leap = 1709208000LL * kSec;  // 2024-02-29T12:00:00Z
    const int64_t last = INT64_MAX / 1000000 * 1000000;  // the last whole millisecond
    // Division truncates toward zero, so both limits land inside the range. The lower one is
    // second -9223372037 plus 146 ms, and that second alone is already too early: 00:12:43Z must
    // fail while 00:12:43.146Z passes, so the range applies to the sum.
    const int64_t first = INT64_MIN / 1000000 * 1000000;  // the first whole millisecond
    // The limits hold for the time after the offset is applied: 00:47:16.854+01:00 on 12 April
    // 2262 is past the end as written but valid in UTC.
    struct Case {
        const char *text;
        int64_t want;
    } cases[] = {
        {"9999-12-31T23:59:59Z", 0},
        {"2608-10-20T01:04:33.709Z", 0},
        {"1000-01-01T00:00:00Z", 0},
        {"-2024-02-29T12:00:00Z", 0},
        {"2024-02-29T2000000000:00:00Z", 0},  // fields that normalise past 2262
        {"2262-04-11T23:47:16.854Z", last},
        {"2262-04-11T23:47:16.854775807Z", last},  // digits past the millisecond are dropped
        {"2262-04-11T23:47:16.855Z", 0},
        {"2262-04-11T23:47:17Z", 0},
        {"2262-04-12T00:47:16.854+01:00", last},
        {"2262-04-11T22:47:16.855-01:00", 0},
        {"2262-04-11T23:47:16.854-00:01", 0},
        {"1677-09-21T00:12:43.146Z", first},
        {"1677-09-21T00:12:44Z", -9223372036LL * kSec},
        {"1677-09-21T00:12:43.145Z", 0},
        {"1677-09-21T00:12:43.145224192Z", 0},  // read to the millisecond, .145: before the first
        {"1677-09-21T00:12:43Z", 0},
        {"1677-09-20T23:12:43.146-01:00", first},
        {"1677-09-21T01:12:43.145+01:00", 0},
        {"2024-02-29T12:00:00+23:59", leap - (23 * 3600 + 59 * 60) * kSec},
        {"2024-02-29T12:00:00-2359", leap + (23 * 3600 + 59 * 60) * kSec},
        {"2024-02-29T12:00:00+24:00", 0},
        {"2024-02-29T12:00:00-24", 0},
        {"2024-02-29T12:00:00+99:99", 0},
        {"2024-02-29T12:00:00+02:60", 0},
        {"2024-02-29T12:00:00.5-0260", 0},
        {"2024-02-29T12:00:00+0299", 0},
        {"2024-02-29T12:00:00+02:6", leap - 2 * 3600 * kSec},  // no minutes field: the hours alone
    };
    // Offsets run up to 23 hours and 59 minutes. Two minute digits above 59 reject the whole text,
    // while a single digit, as in +02:6, is no minutes field and leaves the two hours standing.
    for (const Case &c : cases)
        EXPECT_EQ(instant_from_iso8601(W(c.text)), c.want) << c.text;
}

class Iso8601Text : public qo_test::InArena {};

// The nanoseconds are first cut to milliseconds toward zero, and only then is the second floored.
// So -999999 becomes 0 and prints as the epoch, while -1500000000 is -1500 ms, or second -2 plus
// 500 ms, and prints as 23:59:58.500.
TEST_F(Iso8601Text, PrintsFlooredSecondsAndTruncatedMillis) {
    struct Case {
        int64_t t;
        const char *want;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1970-01-01T00:00:00.000Z"},
        {-999999, "1970-01-01T00:00:00.000Z"},
        {-1000000, "1969-12-31T23:59:59.999Z"},
        {-1500000000, "1969-12-31T23:59:58.500Z"},
        {1709208000500000001, "2024-02-29T12:00:00.500Z"},
        {INT64_MAX, "2262-04-11T23:47:16.854Z"},
        {INT64_MIN, "1677-09-21T00:12:43.146Z"},  // the sub-millisecond part drops toward zero
    };
    for (const Case &c : cases)
        EXPECT_EQ(Str(instant_to_iso8601(c.t)), c.want) << c.t;
}

TEST_F(Iso8601Text, RoundTripsEveryMillisecondInstant) {
    // The seed fixes the generator but not the values, because the standard leaves the method of
    // uniform_int_distribution to the library.
    std::mt19937_64 rng(20240229);
    std::uniform_int_distribution<int64_t> ms(-6000000000000LL, 6000000000000LL);  // about 1780..2160
    for (int i = 0; i < 2000; i++) {
        // The text carries three decimals, so only whole milliseconds can come back unchanged. The
        // product stays within 6 * 10^18, below the 64-bit limit of about 9.22 * 10^18.
        int64_t t = ms(rng) * 1000000;
        qo_value text = instant_to_iso8601(t);
        ASSERT_EQ(instant_from_iso8601(text), t) << Str(text);
    }
}

}  // namespace
