// Local dates, times of day and date-times, and resolving them in calendars.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <time.h>

#include "test_support.h"
#include "time/time_internal.h"

using qo_test::W;

namespace {

// Tests dates, times of day and date-times alone, then resolves them to instants through a
// calendar. A date is the address of a struct marked by a magic word, while a time of day is a
// bare count of nanoseconds and carries no mark. zoned joins a date, a time and a calendar, and
// cal_to_instant turns the result into nanoseconds since 1970. Expected answers come from fixed
// tables or from the C library, through gmtime_r for day counting and mktime for zones.
constexpr int64_t kSec = 1000000000LL;
constexpr int64_t kHour = 3600 * kSec;
// Always 24 hours, unlike a day in a zone, which has 23 or 25 when the clocks change.
constexpr int64_t kDay = 24 * kHour;

struct Ymd {
    int64_t y, m, d;
};

// Reads through the public getters, so the comparisons built on it cover those getters too.
Ymd Fields(qo_value date) {
    return {local_date_year(date), local_date_month(date), local_date_day(date)};
}

::testing::AssertionResult IsDate(qo_value date, Ymd want) {
    Ymd got = Fields(date);
    if (got.y == want.y && got.m == want.m && got.d == want.d)
        return ::testing::AssertionSuccess();
    // The failure carries both dates, since EXPECT_TRUE alone would report only a false condition.
    return ::testing::AssertionFailure() << got.y << "-" << got.m << "-" << got.d << " instead of " << want.y << "-"
                                         << want.m << "-" << want.d;
}

TEST(LocalDate, StoresFieldsAsGiven) {
    // No field is checked or rolled over on construction; month 13 and day 40 come back unchanged.
    qo_value d = local_date(2024, 13, 40);
    qo_local_date *p = (qo_local_date *)(uintptr_t)d;
    EXPECT_EQ(p->magic, QO_LOCAL_DATE_MAGIC);
    EXPECT_TRUE(IsDate(d, {2024, 13, 40}));
    EXPECT_TRUE(IsDate(local_date(((int64_t)1 << 32) + 5, -1, 0), {5, -1, 0}));  // 32-bit fields
    // Two calls give two objects, so comparing the words compares identity. Equal fields are what
    // qo_local_date_eq looks at.
    EXPECT_NE(local_date(2024, 1, 1), local_date(2024, 1, 1));
    // Null, two plain numbers and an object of another type must all be recognised as no date, and
    // each getter then answers 0.
    for (qo_value w : {(qo_value)0, (qo_value)7, (qo_value)65536, (qo_value)mars_calendar()}) {
        EXPECT_EQ(local_date_year(w), 0);
        EXPECT_EQ(local_date_month(w), 0);
        EXPECT_EQ(local_date_day(w), 0);
    }
}

TEST(LocalDate, AddingWholeDays) {
    // The duration counts in whole days cut toward zero, so 23 h move nothing and -36 h move one
    // day back. Rows around February cover leap years: 1900 has no 29 February, 2000 has one. For
    // month 13, day 5 plus 30 is 35, less the 30 days of that month leaves day 5 of January 2025.
    struct Case {
        Ymd from;
        int64_t dur;
        Ymd want;
    } cases[] = {
        {{2024, 1, 31}, kDay, {2024, 2, 1}},
        {{2024, 1, 31}, 29 * kDay, {2024, 2, 29}},
        {{2024, 1, 31}, 30 * kDay, {2024, 3, 1}},
        {{2023, 1, 31}, 29 * kDay, {2023, 3, 1}},
        {{2024, 3, 1}, -kDay, {2024, 2, 29}},
        {{2024, 3, 10}, -15 * kDay, {2024, 2, 24}},
        {{2024, 1, 1}, -kDay, {2023, 12, 31}},
        {{2024, 12, 31}, kDay, {2025, 1, 1}},
        {{2024, 5, 17}, 23 * kHour, {2024, 5, 17}},
        {{2024, 5, 17}, -23 * kHour, {2024, 5, 17}},
        {{2024, 5, 17}, -36 * kHour, {2024, 5, 16}},
        {{2024, 5, 17}, 0, {2024, 5, 17}},
        {{2024, 1, 1}, 366 * kDay, {2025, 1, 1}},
        {{2023, 1, 1}, 365 * kDay, {2024, 1, 1}},
        {{1900, 2, 28}, kDay, {1900, 3, 1}},
        {{2000, 2, 28}, kDay, {2000, 2, 29}},
        {{1970, 1, 1}, 100000 * kDay, {2243, 10, 17}},
        {{1970, 1, 1}, -100000 * kDay, {1696, 3, 17}},
        // A month outside 1..12 counts as 30 days and steps on from there.
        {{2024, 13, 5}, 30 * kDay, {2025, 1, 5}},
        {{2024, 0, 5}, -5 * kDay, {2023, 12, 31}},
        {{2024, -3, 29}, 2 * kDay, {2024, -2, 1}},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(IsDate(qo_local_date_add_dur(local_date(c.from.y, c.from.m, c.from.d), c.dur), c.want))
            << c.from.y << "-" << c.from.m << "-" << c.from.d << " + " << c.dur / kHour << " h";
    EXPECT_EQ(qo_local_date_add_dur(12345, kDay), 12345);  // not a date: the argument back
}

TEST(LocalDate, AddingDaysAgreesWithTheCalendarOfTheCLibrary) {
    std::mt19937_64 rng(7);
    // Start times are seconds since 1970 and may be negative, so dates before the epoch are drawn
    // as well.
    std::uniform_int_distribution<int64_t> start(-4000000000LL, 8000000000LL);  // about 1843..2223
    std::uniform_int_distribution<int64_t> days(-20000, 20000);
    for (int i = 0; i < 3000; i++) {
        time_t s = (time_t)start(rng);
        struct tm a;
        // gmtime_r works in UTC, where each day has 86400 seconds, so adding n * 86400 moves
        // exactly n calendar days.
        gmtime_r(&s, &a);
        int64_t n = days(rng);
        time_t e = s + (time_t)n * 86400;
        struct tm b;
        gmtime_r(&e, &b);
        // tm counts years from 1900 and months from 0, hence the two corrections. 20000 days are
        // about 1.7e18 ns and still fit in 64 bits.
        qo_value got = qo_local_date_add_dur(local_date(a.tm_year + 1900, a.tm_mon + 1, a.tm_mday), n * kDay);
        ASSERT_TRUE(IsDate(got, {b.tm_year + 1900, b.tm_mon + 1, b.tm_mday})) << n << " days";
    }
}

TEST(LocalDate, CompareByYearMonthDay) {
    // The year decides first, then the month, then the day: 29 February comes before 1 March
    // although 29 is larger than 1.
    struct Case {
        Ymd a, b;
        int lt, eq;
    } cases[] = {
        {{2024, 2, 29}, {2024, 3, 1}, 1, 0},
        {{2024, 3, 1}, {2024, 2, 29}, 0, 0},
        {{2023, 12, 31}, {2024, 1, 1}, 1, 0},
        {{2024, 5, 5}, {2024, 5, 5}, 0, 1},
        {{2024, 5, 4}, {2024, 5, 5}, 1, 0},
        {{-1, 12, 31}, {0, 1, 1}, 1, 0},
    };
    for (const Case &c : cases) {
        qo_value a = local_date(c.a.y, c.a.m, c.a.d), b = local_date(c.b.y, c.b.m, c.b.d);
        EXPECT_EQ(qo_local_date_lt(a, b), c.lt);
        EXPECT_EQ(qo_local_date_eq(a, b), c.eq);
    }
    qo_value d = local_date(2024, 1, 1);
    // With an operand that is no date both comparisons answer 0, even for two nulls. A 0 from the
    // less-than test therefore does not prove that the first date is equal or later.
    EXPECT_EQ(qo_local_date_eq(d, 0), 0);
    EXPECT_EQ(qo_local_date_eq(0, 0), 0);
    EXPECT_EQ(qo_local_date_lt(0, d), 0);
    EXPECT_EQ(qo_local_date_lt(d, 99999), 0);
}

TEST(LocalTime, BuildingAndReadingTimesOfDay) {
    // A time is the plain sum of its parts, and each getter cuts toward zero. 90 minutes read back
    // as 1 h 30 min, and a negative time carries the minus sign in every nonzero part.
    struct Case {
        int64_t h, m, s, ns;
        int64_t want, hour, minute, second, nanos;
    } cases[] = {
        {15, 7, 9, 5, 54429000000005LL, 15, 7, 9, 5},
        {25, 0, 0, 0, 90000000000000LL, 25, 0, 0, 0},  // not reduced
        {0, 90, 0, 0, 5400000000000LL, 1, 30, 0, 0},
        {-1, -2, -3, -4, -3723000000004LL, -1, -2, -3, -4},
        {0, 0, 0, -1, -1, 0, 0, 0, -1},
    };
    for (const Case &c : cases) {
        int64_t t = local_time(c.h, c.m, c.s, c.ns);
        EXPECT_EQ(t, c.want);
        EXPECT_EQ(local_time_hour(t), c.hour) << t;
        EXPECT_EQ(local_time_minute(t), c.minute) << t;
        EXPECT_EQ(local_time_second(t), c.second) << t;
        EXPECT_EQ(local_time_nanos(t), c.nanos) << t;
    }
}

TEST(LocalTime, AddingGoesAroundTheClock) {
    // The sum is reduced to 0 up to one day, never negative: 0 less 1 ns is the last nanosecond of
    // the day. For INT64_MAX plus 1 the sum first wraps to INT64_MIN and is reduced after that.
    struct Case {
        int64_t t, d, want;
    } cases[] = {
        {23 * kHour, 2 * kHour, 1 * kHour},
        {kHour / 2, -kHour, 23 * kHour + kHour / 2},
        {0, -1, kDay - 1},
        {0, 3 * kDay, 0},
        {INT64_MAX, 1, (int64_t)(((__int128)INT64_MIN % kDay + kDay) % kDay)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qo_local_time_add_dur(c.t, c.d), c.want) << c.t << " + " << c.d;
}

TEST(LocalDateTime, PairsADateWithATime) {
    qo_value d = local_date(2024, 3, 5);
    qo_value dt = local_datetime(d, 42);
    qo_local_datetime *p = (qo_local_datetime *)(uintptr_t)dt;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->magic, QO_LOCAL_DATETIME_MAGIC);
    // The date-time points at the very date it was given and holds no copy.
    EXPECT_EQ(p->date, (qo_local_date *)(uintptr_t)d);
    EXPECT_EQ(p->time, 42);
    EXPECT_EQ(local_datetime(0, 42), 0);
    EXPECT_EQ(local_datetime(dt, 42), 0);  // a date-time is not a date
}

// The instant the C library gives for a wall-clock time in a zone.
int64_t LibcMktime(const char *tz, int y, int mo, int d, int h, int mi, int s) {
    // TZ belongs to the whole process and stays set after the return. tzset makes the C library
    // take up the new value.
    setenv("TZ", tz, 1);
    tzset();
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 leaves it to mktime to find out whether daylight saving applies; 0 would force standard
    // time.
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm) * kSec;
}

int64_t Zoned(Ymd d, int64_t time, qo_value cal) {
    qo_value ct = zoned(local_date(d.y, d.m, d.d), time, cal);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // void functions.
    EXPECT_NE(ct, 0);
    return cal_to_instant(ct);
}

TEST(Zoned, ResolvesWallClockTimeInTheCalendarsZone) {
    // 15:07:09 at +01:00 is 14:07:09Z. The cycle and Mars calendars read the same fields as UTC
    // and land an hour later; Tokyo, at +09:00, lands eight hours earlier.
    const int64_t tuesday = 1709647629LL * kSec;  // 2024-03-05T14:07:09Z
    int64_t t = local_time(15, 7, 9, 0);
    qo_value plus1 = earth_calendar(zone(W("+01:00")));
    EXPECT_EQ(Zoned({2024, 3, 5}, t, plus1), tuesday);
    EXPECT_EQ(Zoned({2024, 3, 5}, t, cycle_calendar(10)), tuesday + kHour);
    EXPECT_EQ(Zoned({2024, 3, 5}, t, mars_calendar()), tuesday + kHour);
    EXPECT_EQ(Zoned({2024, 3, 5}, t + 123456789, plus1), tuesday + 123456789);
    EXPECT_EQ(Zoned({2024, 3, 5}, t, earth_calendar(zone(W("Asia/Tokyo")))), tuesday - 8 * kHour);

    qo_value ct = zoned(local_date(2024, 3, 5), t, plus1);
    EXPECT_EQ(((qo_cal_time *)(uintptr_t)ct)->cal, (qo_calendar *)(uintptr_t)plus1);
    qo_value fallback = zoned(local_date(2024, 3, 5), t, 777);
    // Pointers are compared, so this also needs earth_calendar to return the same object for the
    // same zone.
    EXPECT_EQ(((qo_cal_time *)(uintptr_t)fallback)->cal, (qo_calendar *)(uintptr_t)earth_calendar(zone_local()));
    EXPECT_EQ(zoned(0, t, plus1), 0);
    EXPECT_EQ(zoned(local_datetime(local_date(2024, 3, 5), t), t, plus1), 0);

    // Fields out of range roll over, on Earth and elsewhere alike.
    EXPECT_EQ(Zoned({2024, 13, 1}, 0, cycle_calendar(10)), 1735689600LL * kSec);
    EXPECT_EQ(Zoned({2024, 13, 1}, 0, earth_calendar(zone_utc())), 1735689600LL * kSec);
    // Day 0 of March is 29 February, and 25:00 on it is 1 March 01:00.
    EXPECT_EQ(Zoned({2024, 3, 0}, local_time(25, 0, 0, 0), earth_calendar(zone_utc())),
              (1709164800LL + 25 * 3600) * kSec);
}

TEST(Zoned, TheSecondBeforeTheEpochIsARealSecond) {
    // mktime returns -1 both for failure and for this very second, so the result alone cannot tell
    // the two apart.
    int64_t t = local_time(23, 59, 59, 0);
    EXPECT_EQ(Zoned({1969, 12, 31}, t, earth_calendar(zone_utc())), -kSec);
    EXPECT_EQ(Zoned({1969, 12, 31}, t, cycle_calendar(10)), -kSec);
    EXPECT_EQ(Zoned({1970, 1, 1}, local_time(0, 59, 59, 0), earth_calendar(zone(W("+01:00")))), -kSec);
    EXPECT_EQ(Zoned({1969, 12, 31}, t + 500, earth_calendar(zone_utc())), -kSec + 500);
}

TEST(Zoned, YearsBeyondTheCLibraryGiveNullWithoutOverflow) {
    // Moving such a year or month to the C library's bases, 1900 and 0, would overflow a 32-bit
    // int. The expected answer is null.
    EXPECT_EQ(zoned(local_date(INT32_MIN, INT32_MIN, 1), 0, earth_calendar(zone_utc())), 0);
    EXPECT_EQ(zoned(local_date(INT32_MAX, 12, INT32_MAX), 0, earth_calendar(zone_utc())), 0);  // mktime fails
    // Away from Earth the conversion is plain arithmetic and always answers.
    EXPECT_NE(zoned(local_date(INT32_MIN, INT32_MIN, INT32_MIN), INT64_MIN, cycle_calendar(10)), 0);
    EXPECT_NE(zoned(local_date(INT32_MAX, INT32_MAX, INT32_MAX), INT64_MAX, relative_calendar(5)), 0);
}

TEST(Zoned, ParisAcrossDaylightSavingChangesFollowsTheCLibrary) {
    qo_value paris = earth_calendar(zone(W("Europe/Paris")));
    struct Case {
        Ymd d;
        int h, m;
    } cases[] = {
        {{2024, 3, 30}, 2, 30}, {{2024, 3, 31}, 1, 59}, {{2024, 3, 31}, 3, 0},  {{2024, 3, 31}, 3, 30},
        {{2024, 10, 27}, 1, 59}, {{2024, 10, 27}, 3, 0}, {{2024, 10, 27}, 12, 0}, {{2024, 10, 28}, 2, 30},
    };
    for (const Case &c : cases) {
        int64_t got = Zoned(c.d, local_time(c.h, c.m, 0, 0), paris);
        EXPECT_EQ(got, LibcMktime("Europe/Paris", (int)c.d.y, (int)c.d.m, (int)c.d.d, c.h, c.m, 0))
            << c.d.m << "/" << c.d.d << " " << c.h << ":" << c.m;
    }
    // The clocks change at 1711846800 and 1729990800, both 01:00Z. 01:30 in winter time is 00:30Z,
    // half an hour before the spring change; 03:30 in summer time is 01:30Z, half an hour after
    // it.
    EXPECT_EQ(Zoned({2024, 3, 31}, local_time(1, 30, 0, 0), paris), (1711846800LL - 1800) * kSec);
    EXPECT_EQ(Zoned({2024, 3, 31}, local_time(3, 30, 0, 0), paris), (1711846800LL + 1800) * kSec);
    EXPECT_EQ(Zoned({2024, 10, 27}, local_time(3, 30, 0, 0), paris), (1729990800LL + 5400) * kSec);
    // 02:30 is missing in spring and doubled in autumn: the C library picks
    // one reading or the other.
    int64_t gap = Zoned({2024, 3, 31}, local_time(2, 30, 0, 0), paris);
    // Read as winter time, 02:30 is 01:30Z, half an hour after the change; read as summer time it
    // is 00:30Z, half an hour before.
    EXPECT_TRUE(gap == (1711846800LL + 1800) * kSec || gap == (1711846800LL - 1800) * kSec) << gap;
    int64_t twice = Zoned({2024, 10, 27}, local_time(2, 30, 0, 0), paris);
    EXPECT_TRUE(twice == (1729990800LL - 1800) * kSec || twice == (1729990800LL + 1800) * kSec) << twice;
}

}  // namespace
