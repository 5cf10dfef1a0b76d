// Calendar formatting: Earth patterns in fixed, UTC and named zones (with the
// daylight-saving changes pinned against the C library), Mars sols, cycles,
// relative and no-cycle calendars.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <time.h>

#include "test_support.h"
#include "time/time_internal.h"

using qo_test::Str;
using qo_test::W;

namespace {

constexpr int64_t kSec = 1000000000LL;
// 88,775.244 seconds in nanoseconds, which is 24 h 39 min 35.244 s.
constexpr int64_t kSol = 88775244000000LL;
constexpr int64_t kTuesday = 1709647629LL * kSec;  // 2024-03-05T14:07:09Z

class CalFormat : public qo_test::InArena {};

// Str turns a null result into "", so an expected "" does not tell a null word from an empty text.
std::string Fmt(int64_t t, qo_value cal, const char *pattern) {
    return Str(cal_format(in_calendar(t, cal), W(pattern)));
}

TEST_F(CalFormat, EarthPatternsInAFixedZone) {
    qo_value cal = earth_calendar(zone(W("+01:00")));
    // The zone is one hour ahead, so 14:07:09Z reads 15:07:09. Quotes switch literal text on and
    // off and are not printed, even when doubled: in "'o''clock" the second quote closes, the
    // third reopens, and the result is "oclock". An unclosed quote runs to the end. Run length
    // picks the form, with three y still giving 24 and four giving 2024.
    struct Case {
        const char *pattern;
        const char *want;
    } cases[] = {
        {"yyyy-MM-dd HH:mm:ss", "2024-03-05 15:07:09"},
        {"E d MMM yy, h:mm a", "Tue 5 Mar 24, 3:07 PM"},
        {"'at' HH'h'", "at 15h"},
        {"''HH", "15"},
        {"HH'", "15"},
        {"HH 'o''clock", "15 oclock"},
        {"'unclosed yyyy", "unclosed yyyy"},
        {"y|yy|yyy|yyyy|yyyyy", "24|24|24|2024|2024"},
        {"M|MM|MMM|MMMMM", "3|03|Mar|Mar"},
        {"d|dd|ddd", "5|05|05"},
        {"H|HH|h|hh|m|mm|s|ss", "15|15|3|03|7|07|9|09"},
        {"a|aa|E|EEEE|z|zz", "PM|PM|Tue|Tue|FIX|FIX"},
        {"Q-QQQ. /", "Q-QQQ. /"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Fmt(kTuesday, cal, c.pattern), c.want) << c.pattern;
    // A null pattern must give the same empty text as "".
    EXPECT_EQ(Str(cal_format(in_calendar(kTuesday, cal), 0)), "");
}

TEST_F(CalFormat, EarthTwelveHourClockAndUtcAbbreviation) {
    qo_value utc = earth_calendar(zone_utc());
    // Hours 0 and 12 both show as 12 and differ by AM and PM. Second 0 is a Thursday, so three
    // days later is a Sunday.
    struct Case {
        int64_t secs;
        const char *want;
    } cases[] = {
        {0, "12:00 AM Thu UTC"},
        {12 * 3600, "12:00 PM Thu UTC"},
        {11 * 3600 + 59 * 60, "11:59 AM Thu UTC"},
        {13 * 3600, "1:00 PM Thu UTC"},
        {3 * 86400, "12:00 AM Sun UTC"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Fmt(c.secs * kSec, utc, "h:mm a E z"), c.want) << c.secs;
    // A null zone name is expected to behave as UTC.
    EXPECT_EQ(Fmt(0, earth_calendar(zone(0)), "HH:mm z"), "00:00 UTC");
}

TEST_F(CalFormat, NegativeInstantsShowTheSecondOfTheIsoText) {
    qo_value utc = earth_calendar(zone_utc());
    const int64_t cases[] = {-1, -999999, -1000000, -500000000, -1000000000, -1000000001, -1500000000,
                             -86400 * kSec - 1};
    for (int64_t t : cases) {
        std::string iso = Str(instant_to_iso8601(t));
        // Takes the date and the time of day around the separator at index 10, leaving out the
        // fraction and what follows it.
        std::string want = iso.substr(0, 10) + " " + iso.substr(11, 8);
        EXPECT_EQ(Fmt(t, utc, "yyyy-MM-dd HH:mm:ss"), want) << t;
    }
    // These two values rule out simple rounding. Flooring to seconds would show -1 ns as 23:59:59,
    // and cutting toward zero would show -1.5 s as 23:59:59 and not 23:59:58.
    EXPECT_EQ(Fmt(-1, utc, "yyyy-MM-dd HH:mm:ss"), "1970-01-01 00:00:00");
    EXPECT_EQ(Fmt(-1500000000, utc, "yyyy-MM-dd HH:mm:ss"), "1969-12-31 23:59:58");
}

// What the C library itself says of t in a zone, read in this thread alone
// (the runtime sets TZ again before each of its own conversions).
std::string LibcText(const char *tz, int64_t secs) {
    setenv("TZ", tz, 1);
    // localtime_r is not required to read TZ again, so the change is applied explicitly.
    tzset();
    time_t tt = (time_t)secs;
    struct tm tm;
    localtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z %a", &tm);
    return buf;
}

TEST_F(CalFormat, ParisAcrossBothDaylightSavingChanges) {
    qo_value paris = earth_calendar(zone(W("Europe/Paris")));
    // In March the clock jumps from 01:59:59 to 03:00:00. In October the hour from 02:00 comes
    // twice, and just the abbreviation, CEST then CET, tells the two apart.
    struct Case {
        int64_t secs;
        const char *want;
    } pinned[] = {
        {1711846799, "2024-03-31 01:59:59 CET Sun"},
        {1711846800, "2024-03-31 03:00:00 CEST Sun"},
        {1729990799, "2024-10-27 02:59:59 CEST Sun"},
        {1729990800, "2024-10-27 02:00:00 CET Sun"},
        {1729994400, "2024-10-27 03:00:00 CET Sun"},
    };
    for (const auto &c : pinned) {
        EXPECT_EQ(Fmt(c.secs * kSec, paris, "yyyy-MM-dd HH:mm:ss z E"), c.want) << c.secs;
        // Holding the C library to the same text separates a problem in the system's zone data
        // from one in cal_format.
        EXPECT_EQ(LibcText("Europe/Paris", c.secs), c.want) << c.secs;
    }
    // Every quarter hour over the two nights, against the C library.
    for (int64_t change : {1711846800LL, 1729990800LL})
        for (int64_t s = change - 4 * 3600; s <= change + 4 * 3600; s += 900)
            EXPECT_EQ(Fmt(s * kSec, paris, "yyyy-MM-dd HH:mm:ss z E"), LibcText("Europe/Paris", s)) << s;
}

TEST_F(CalFormat, LongPatternsGrowTheBuffer) {
    qo_value cal = earth_calendar(zone(W("+01:00")));
    std::string pattern, want;
    // The output is longer than the pattern: 10,000 bytes of pattern become 20,000 bytes of text.
    for (int i = 0; i < 5000; i++) {
        pattern += "z-";
        want += "FIX-";
    }
    EXPECT_EQ(Fmt(kTuesday, cal, pattern.c_str()), want);
    std::string mars_pattern, mars_want;
    for (int i = 0; i < 3000; i++) {
        mars_pattern += "%d";
        mars_want += "-103896";
    }
    // The instant is one above the smallest int64 and lies about 103,895.77 sols before zero. Sols
    // round down, hence -103896. The 6,000 pattern bytes give 21,000 bytes of text.
    EXPECT_EQ(Fmt(-9223372036854775807LL, mars_calendar(), mars_pattern.c_str()), mars_want);
}

TEST_F(CalFormat, MarsSolsAndPhase) {
    qo_value mars = mars_calendar();
    // The phase is the part of the sol already passed, so half a sol before zero is sol -1 at
    // 0.5000. It is rounded to four places: 947116800 s is 10668 sols and 62497.008 s, or 0.70399,
    // shown as 0.7040. An unknown name loses its percent sign, a lone one at the end stays, and
    // "%solar" is read as "%sol" followed by "ar".
    struct Case {
        int64_t t;
        const char *pattern;
        const char *want;
    } cases[] = {
        {0, "Sol %sol (%phase)", "Sol 0 (0.0000)"},
        {kSol * 3 + kSol / 2, "Sol %sol (%phase)", "Sol 3 (0.5000)"},
        {-kSol / 2, "Sol %sol (%phase)", "Sol -1 (0.5000)"},
        {947116800LL * kSec, "%d/%phase", "10668/0.7040"},  // 2000-01-06T00:00:00Z
        {1709208000LL * kSec, "%sol %phase", "19253 0.2053"},  // 2024-02-29T12:00:00Z
        {0, "%x", "x"},
        {0, "%%", "%"},
        {0, "50%", "50%"},
        {0, "%s|%so|%p|%pha", "s|so|p|pha"},
        {kSol, "%solar", "1ar"},
        {0, "", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Fmt(c.t, mars, c.pattern), c.want) << c.pattern;
}

TEST_F(CalFormat, CycleRelativeAndNoCycle) {
    qo_value ten = cycle_calendar(10);
    // Cycles round down, so -5 with length 10 is cycle -1 at phase 0.5000, and -10 is cycle -1 at
    // phase 0. Unlike the Mars patterns, an unknown name here keeps its percent sign. The relative
    // calendar shows the distance from its base, 1500 - 1000 = 500, with phase 0. Without a cycle
    // the pattern is ignored, even an empty one.
    struct Case {
        int64_t t;
        qo_value cal;
        const char *pattern;
        const char *want;
    } cases[] = {
        {25, ten, "%cycle/%phase/%f/%q", "2/0.5000/0.50/%q"},
        {25, ten, "%d %", "2 %"},
        {-5, ten, "%cycle %phase", "-1 0.5000"},
        {-10, ten, "%cycle %f", "-1 0.00"},
        {25, ten, "%c%cy", "%c%cy"},
        {1500, relative_calendar(1000), "%cycle %phase %d", "500 0.0000 500"},
        {999, relative_calendar(1000), "%cycle", "-1"},
        {7, cycle_calendar(1), "%cycle %phase", "7 0.0000"},
        {123, no_cycle_calendar(), "%cycle whatever", "instant:123"},
        {-42, no_cycle_calendar(), "", "instant:-42"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Fmt(c.t, c.cal, c.pattern), c.want) << c.pattern;
}

}  // namespace
