// Zones and calendars: interning, the object test, what a zone switch writes
// to TZ, and calendar times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "test_support.h"
#include "time/time_internal.h"

// Drives zones and calendars through the runtime's word-valued calls, then casts the returned
// words to structs to check their fields, or formats an instant and compares the text. A zone
// switch shows up as the value of TZ, which belongs to the whole process, as do the zone and
// calendar tables that the tests add to. Equal words mean the same interned object, so many checks
// compare words instead of contents. The local zone depends on the TZ a process starts with, so
// one test spawns this binary again with another environment, and a case that otherwise skips
// itself does the checking there.
extern char **environ;

using qo_test::Str;
using qo_test::W;

namespace {

constexpr int64_t kSec = 1000000000LL;
// Instants count nanoseconds from 1970 in UTC. A July date puts northern zones on summer time, so
// Paris reads 14:00 CEST.
constexpr int64_t kJuly = 1719835200LL * kSec;  // 2024-07-01T12:00:00Z

// A word is the object's address. The cast checks nothing, so pass a word known to be a zone.
qo_zone *Z(qo_value w) { return (qo_zone *)(uintptr_t)w; }
qo_calendar *C(qo_value w) { return (qo_calendar *)(uintptr_t)w; }

// The TZ value that applying z leaves behind.
std::string AppliedTz(const qo_zone *z) {
    // TZ is shared by the whole process, so the lock covers both the switch and the read. The text
    // is copied before unlocking because a later switch may replace what getenv points to.
    pthread_mutex_lock(&_qo_tz_mu);
    _qo_apply_zone(z);
    const char *tz = getenv("TZ");
    std::string s = tz ? tz : "<unset>";
    pthread_mutex_unlock(&_qo_tz_mu);
    return s;
}

// "HH:mm z" of the July instant in the Earth calendar of a zone.
std::string JulyIn(qo_value zone_word) {
    // The text is copied into a std::string before the request ends, since strings recorded during
    // the request are freed with it.
    qo_request_start();
    std::string s = Str(cal_format(in_calendar(kJuly, earth_calendar(zone_word)), W("HH:mm z")));
    qo_request_end();
    return s;
}

TEST(Zone, NamesFixedOffsetsAndTheirTzValues) {
    struct Case {
        const char *name;
        bool fixed;
        // Nanoseconds east of UTC. POSIX TZ strings count west as positive, so the sign flips:
        // +05:30 is 5 * 3600 + 30 * 60 = 19800 s and becomes "FIX-5:30".
        int64_t offset;
        const char *tz;
    } cases[] = {
        {"+05:30", true, 19800 * kSec, "FIX-5:30"},
        {"-08:00", true, -8 * 3600 * kSec, "FIX+8:00"},
        {"+00:00", true, 0, "FIX+0:00"},
        {"-00:30", true, -1800 * kSec, "FIX+0:30"},
        {"+05:30:45", true, 19800 * kSec, "FIX-5:30"},  // longer text: the whole name, the same offset
        {"+5:30", false, 0, "+5:30"},                  // five bytes: a named zone
        {"Europe/Paris", false, 0, "Europe/Paris"},
        {"UTC", false, 0, "UTC"},
        {"EST5EDT,M3.2.0,M11.1.0", false, 0, "EST5EDT,M3.2.0,M11.1.0"},
        {"a..b", false, 0, "a..b"},
    };
    for (const Case &c : cases) {
        qo_zone *z = Z(zone(W(c.name)));
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->magic, QO_ZONE_MAGIC);
        EXPECT_STREQ(z->name, c.name);
        EXPECT_EQ(z->fixed, c.fixed ? 1u : 0u) << c.name;
        EXPECT_EQ(z->offset, c.offset) << c.name;
        EXPECT_EQ(AppliedTz(z), c.tz) << c.name;
    }
}

// Two different UTC zones exist: the named one applies as "UTC", the fixed one as "UTC0", a POSIX
// string complete in itself.
TEST(Zone, NullAndEmptyAreTheNamedUtcZoneNotTheFixedOne) {
    qo_value a = zone(0), b = zone(W("")), u = zone_utc();
    EXPECT_EQ(a, b);
    EXPECT_NE(a, u);
    EXPECT_STREQ(Z(a)->name, "UTC");
    EXPECT_EQ(Z(a)->fixed, 0u);
    EXPECT_EQ(Z(u)->fixed, 1u);
    EXPECT_EQ(AppliedTz(Z(a)), "UTC");
    EXPECT_EQ(AppliedTz(Z(u)), "UTC0");
    EXPECT_EQ(zone(W("UTC")), a);
    EXPECT_EQ(zone_utc(), u);
}

// The minutes take the sign of the hours: -3 and 30 give -(10800 + 1800) = -12600 s, and -1 and
// -15 give -4500 s. With zero hours the sign of the minutes decides, as in "-00:30".
TEST(Zone, OffsetZonesInternWithTheirText) {
    struct Case {
        int64_t h, m;
        const char *name;
        int64_t offset;
    } cases[] = {
        {-3, 30, "-03:30", -12600 * kSec},
        {0, -30, "-00:30", -1800 * kSec},
        {5, 30, "+05:30", 19800 * kSec},
        {0, 90, "+00:90", 5400 * kSec},  // minutes are not reduced
        {-1, -15, "-01:15", -4500 * kSec},
    };
    for (const Case &c : cases) {
        qo_zone *z = Z(zone_offset(c.h, c.m));
        EXPECT_STREQ(z->name, c.name);
        EXPECT_EQ(z->fixed, 1u);
        EXPECT_EQ(z->offset, c.offset) << c.name;
    }
    // Both routes must agree on text, fixed flag and offset, or the same offset would exist as two
    // objects.
    EXPECT_EQ(zone_offset(5, 30), zone(W("+05:30")));
    EXPECT_EQ(zone_offset(-3, 30), zone(W("-03:30")));
    // Extreme hours: the name is cut to 15 bytes and nothing overflows.
    qo_zone *big = Z(zone_offset(INT32_MIN, INT32_MIN));
    EXPECT_EQ(strlen(big->name), 15u);
    // The hours take eleven bytes and the colon one, which leaves room for three digits of the
    // minutes.
    EXPECT_EQ(std::string(big->name), std::string("-2147483648:214"));
}

// A leading slash, a leading colon or a ".." path component makes the zone apply as "UTC0". Dots
// inside a component do not count: "a..b" above keeps its own TZ value.
TEST(Zone, NamesThatWouldOpenFilesConvertAsUtc) {
    const char *paths[] = {
        "/usr/share/zoneinfo/Asia/Tokyo",
        ":/usr/share/zoneinfo/Asia/Tokyo",
        ":Asia/Tokyo",
        "../zoneinfo/Asia/Tokyo",
        "Asia/../Asia/Tokyo",
        "Asia/Tokyo/..",
        "..",
    };
    // Shows that the zone database does supply Tokyo, so the 12:00 UTC results below come from the
    // refused name and not from missing data.
    EXPECT_EQ(JulyIn(zone(W("Asia/Tokyo"))), "21:00 JST");  // the control
    for (const char *p : paths) {
        EXPECT_EQ(AppliedTz(Z(zone(W(p)))), "UTC0") << p;
        EXPECT_EQ(JulyIn(zone(W(p))), "12:00 UTC") << p;
    }
}

TEST(Zone, LocalAndNullRestoreTheStartValueAndNeverUnset) {
    const char *start = getenv("TZ");  // nothing has switched zones yet in this process
    // Copied before the first switch, as the getenv pointer may not outlive a change of TZ. The
    // fallback is the file glibc reads when TZ is unset.
    std::string want = start ? start : ":/etc/localtime";
    // Moving to another zone first makes the restore visible; otherwise TZ might simply have been
    // left alone.
    EXPECT_EQ(AppliedTz(Z(zone(W("Europe/Paris")))), "Europe/Paris");
    EXPECT_EQ(AppliedTz(Z(zone_local())), want);
    EXPECT_EQ(AppliedTz(Z(zone(W("Asia/Tokyo")))), "Asia/Tokyo");
    EXPECT_EQ(AppliedTz(nullptr), want);
    EXPECT_EQ(Z(zone(W("LOCAL"))), Z(zone_local()));
    // A fixed zone that happens to be called LOCAL is just an offset.
    EXPECT_EQ(AppliedTz(_qo_zone_intern("LOCAL", 1, 3600 * kSec)), "FIX-1:00");
}

// A switch to the zone TZ already holds writes nothing; whatever the
// program itself did to TZ since the last switch is seen, because the test
// reads TZ as it is.
TEST(ZoneSwitch, FollowsWhatTheProgramDidToTz) {
    qo_value paris = zone(W("Europe/Paris"));
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");  // TZ already right: left as it is

    setenv("TZ", "Asia/Tokyo", 1);  // set and loaded by the program
    tzset();
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");
    EXPECT_STREQ(getenv("TZ"), "Europe/Paris");

    setenv("TZ", "Asia/Tokyo", 1);  // set, not loaded
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");

    unsetenv("TZ");
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");
    EXPECT_STREQ(getenv("TZ"), "Europe/Paris");
    EXPECT_EQ(JulyIn(zone(W("Asia/Tokyo"))), "21:00 JST");
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");
}

TEST(ZoneSwitch, ReadsTheTextOfAnEntryThatTheProgramPut) {
    static char entry[] = "TZ=Europe/Paris";
    ASSERT_EQ(putenv(entry), 0);
    tzset();
    qo_value paris = zone(W("Europe/Paris"));
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");
    EXPECT_EQ(getenv("TZ"), entry + 3);  // already the zone: not written again

    // The same entry, rewritten in place and loaded by the program: the
    // switch compares the text, not the entry it saw last time.
    strcpy(entry, "TZ=Asia/Tokyo");
    tzset();
    EXPECT_EQ(JulyIn(paris), "14:00 CEST");
    EXPECT_STREQ(getenv("TZ"), "Europe/Paris");
    EXPECT_NE(getenv("TZ"), entry + 3);
}

TEST(Zone, InterningReturnsTheSameObjectAndStopsAtAFullTable) {
    qo_value first = zone(W("Zone/0"));
    EXPECT_EQ(zone(W("Zone/0")), first);
    int stored = _qo_zone_count;
    // The loop ends on the table count, not on i, because the number of zones already stored
    // varies; i just supplies new names.
    for (int i = 1; _qo_zone_count < QO_TIME_TABLE_MAX; i++)
        zone(W(("Zone/" + std::to_string(i)).c_str()));
    EXPECT_GT(_qo_zone_count, stored);
    EXPECT_EQ(_qo_zone_count, QO_TIME_TABLE_MAX);

    qo_value a = zone(W("Zone/extra")), b = zone(W("Zone/extra"));
    EXPECT_NE(a, b);  // unstored: each request makes another
    EXPECT_STREQ(Z(a)->name, "Zone/extra");
    EXPECT_EQ(_qo_zone_count, QO_TIME_TABLE_MAX);
    EXPECT_EQ(zone(W("Zone/0")), first);  // stored zones are still found

    // Each fresh zone is another pointer, so its calendar is another too.
    qo_value ca = earth_calendar(zone(W("Zone/extra"))), cb = earth_calendar(zone(W("Zone/extra")));
    EXPECT_NE(ca, cb);
    EXPECT_STREQ(C(ca)->zone->name, "Zone/extra");
    // Calendars are matched by zone pointer and live in a table of their own, which still needs a
    // free place here although the zone table is full.
    EXPECT_EQ(earth_calendar(a), earth_calendar(a));  // the same unstored zone: the same calendar
}

TEST(Calendar, ConstructorsInternWhatTheyStore) {
    qo_value paris = zone(W("Europe/Paris"));
    qo_value e = earth_calendar(paris);
    EXPECT_EQ(earth_calendar(paris), e);
    EXPECT_EQ(C(e)->magic, QO_CALENDAR_MAGIC);
    EXPECT_EQ(C(e)->kind, (uint32_t)QO_CAL_EARTH);
    EXPECT_EQ(C(e)->zone, Z(paris));
    EXPECT_EQ(C(e)->cycle, 86400 * kSec);
    EXPECT_EQ(C(e)->epoch, 0);

    EXPECT_EQ(earth_calendar_default(), earth_calendar(zone_local()));
    EXPECT_EQ(earth_calendar(12345), earth_calendar(zone_local()));  // not a zone: LOCAL

    qo_value m = mars_calendar();
    EXPECT_EQ(mars_calendar(), m);
    EXPECT_EQ(C(m)->kind, (uint32_t)QO_CAL_MARS);
    EXPECT_STREQ(C(m)->zone->name, "MTC");
    EXPECT_EQ(C(m)->zone->fixed, 1u);
    // 88775.244 s in nanoseconds, that is 24 h 39 min 35.244 s.
    EXPECT_EQ(C(m)->cycle, 88775244000000LL);

    // Lengths below 1 are raised to 1, so a cycle calendar does not end up with the 0 that marks a
    // calendar without a cycle.
    EXPECT_EQ(cycle_calendar(0), cycle_calendar(1));
    EXPECT_EQ(cycle_calendar(-7), cycle_calendar(1));
    EXPECT_EQ(C(cycle_calendar(1))->cycle, 1);
    EXPECT_EQ(C(cycle_calendar(10))->cycle, 10);
    EXPECT_NE(cycle_calendar(10), cycle_calendar(2));

    EXPECT_EQ(no_cycle_calendar(), no_cycle_calendar());
    EXPECT_EQ(C(no_cycle_calendar())->cycle, 0);
    qo_value r = relative_calendar(1000);
    EXPECT_EQ(relative_calendar(1000), r);
    EXPECT_NE(relative_calendar(1001), r);
    EXPECT_EQ(C(r)->epoch, 1000);
    // Code that reads a calendar's zone must allow for null here.
    EXPECT_EQ(C(r)->zone, nullptr);
}

TEST(Calendar, TableStopsAtSixtyFour) {
    for (int64_t len = 2; _qo_cal_count < QO_TIME_TABLE_MAX; len++)
        cycle_calendar(len);
    EXPECT_EQ(_qo_cal_count, QO_TIME_TABLE_MAX);
    // The length must be one that is not stored yet. The loop counts up from 2 and stops at a full
    // table, so it cannot have come near this value.
    qo_value a = cycle_calendar(1000003), b = cycle_calendar(1000003);
    EXPECT_NE(a, b);
    EXPECT_EQ(C(a)->cycle, 1000003);
    EXPECT_EQ(cycle_calendar(2), cycle_calendar(2));
    EXPECT_EQ(_qo_cal_count, QO_TIME_TABLE_MAX);
}

TEST(CalendarTime, PairsAnInstantWithACalendar) {
    qo_value mars = mars_calendar();
    qo_value ct = in_calendar(-5, mars);
    EXPECT_EQ(cal_to_instant(ct), -5);
    qo_cal_time *c = (qo_cal_time *)(uintptr_t)ct;
    EXPECT_EQ(c->magic, QO_CAL_TIME_MAGIC);
    EXPECT_EQ(c->cal, C(mars));
    EXPECT_NE(in_calendar(-5, mars), ct);  // never interned

    qo_value moved = cal_in(ct, cycle_calendar(10));
    EXPECT_EQ(cal_to_instant(moved), -5);
    EXPECT_EQ(((qo_cal_time *)(uintptr_t)moved)->cal, C(cycle_calendar(10)));
    // A word that is no calendar falls back to the local Earth calendar, whereas a word that is no
    // calendar time, as on the next line, gives 0.
    EXPECT_EQ(((qo_cal_time *)(uintptr_t)cal_in(ct, 7))->cal, C(earth_calendar(zone_local())));
    EXPECT_EQ(cal_in(7, mars), 0);

    // The clock is read before and after, so the instant made in between must lie within the two
    // readings.
    int64_t before = qo_now_instant();
    qo_value n = now_in(0);
    EXPECT_GE(cal_to_instant(n), before);
    EXPECT_LE(cal_to_instant(n), qo_now_instant());
    EXPECT_EQ(((qo_cal_time *)(uintptr_t)n)->cal, C(earth_calendar(zone_local())));
}

// The phase comes back as the bits of a double in an integer word. Copying the bytes recovers it;
// a numeric cast would convert the bit pattern as if it were a count.
double Phase(qo_value ct) {
    double d;
    qo_value w = cal_cycle_phase(ct);
    memcpy(&d, &w, sizeof d);
    return d;
}

TEST(CalendarTime, CyclePhase) {
    const int64_t six = 6 * 3600 * kSec;  // 06:00 UTC on 1970-01-01
    // The instant is 06:00 UTC, a quarter of the day. Paris clocks show 08:00 then, which would
    // give 0.333, so the phase follows UTC whatever the calendar's zone.
    for (const char *z : {"Europe/Paris", "Asia/Tokyo", "+05:30"})
        EXPECT_DOUBLE_EQ(Phase(in_calendar(kJuly - 6 * 3600 * kSec, earth_calendar(zone(W(z))))), 0.25) << z;
    EXPECT_DOUBLE_EQ(Phase(in_calendar(six, earth_calendar(zone_utc()))), 0.25);
    // Instants before 1970 wrap upwards: -6 h is 18:00 of the day before, 0.75, and below, -3 in a
    // cycle of 10 is position 7.
    EXPECT_DOUBLE_EQ(Phase(in_calendar(-six, earth_calendar(zone_utc()))), 0.75);
    EXPECT_DOUBLE_EQ(Phase(in_calendar(-3, cycle_calendar(10))), 0.7);
    EXPECT_DOUBLE_EQ(Phase(in_calendar(25, cycle_calendar(10))), 0.5);
    EXPECT_DOUBLE_EQ(Phase(in_calendar(88775244000000LL * 3 + 88775244000000LL / 2, mars_calendar())), 0.5);
    EXPECT_EQ(Phase(in_calendar(123456, relative_calendar(1000))), 0.0);
    // Compared as bits because this is a quiet NaN, which is unequal even to itself.
    EXPECT_EQ(cal_cycle_phase(in_calendar(5, no_cycle_calendar())), (qo_value)0x7FF8000000000000LL);
    EXPECT_EQ(cal_cycle_phase(12345), 0);
}

TEST(ObjectTest, WordsThatAreNotObjectsAreNeverRead) {
    qo_value local = earth_calendar(zone_local());
    qo_value real = in_calendar(42, mars_calendar());
    qo_value unpublished = (qo_value)(uintptr_t)_qo_tobj_alloc();
    // A faithful copy of a real calendar time, elsewhere in memory.
    alignas(64) unsigned char copy[64];
    // Aligned like a real slot and equal in content, the copy can be told apart just by its
    // address.
    memcpy(copy, (void *)(uintptr_t)real, sizeof copy);
    const qo_value forged[] = {
        0,
        1,
        65535,
        65536,
        (qo_value)1 << 40,                 // unmapped
        (qo_value)0x7fff00000000LL,        // unmapped, high
        -1,
        INT64_MIN,
        (qo_value)(uintptr_t)copy,          // carries the tag, but not ours
        real + 8,                           // inside a real object
        unpublished,                        // a slot of ours that holds no object
    };
    qo_request_start();
    for (qo_value w : forged) {
        EXPECT_EQ(cal_to_instant(w), 0) << w;
        EXPECT_EQ(Str(cal_format(w, W("yyyy"))), "") << w;
        EXPECT_EQ(cal_cycle_phase(w), 0) << w;
        EXPECT_EQ(cal_in(w, mars_calendar()), 0) << w;
        EXPECT_EQ(earth_calendar(w), local) << w;
        EXPECT_EQ(((qo_cal_time *)(uintptr_t)in_calendar(1, w))->cal, C(local)) << w;
    }
    qo_request_end();
    // The real object must still be accepted, or refusing everything would pass the loop above.
    EXPECT_EQ(cal_to_instant(real), 42);
}

// Re-runs this binary's child case with TZ=Asia/Tokyo set from the start.
TEST(LocalZone, ProcessStartedInTokyoKeepsTokyoAsLocal) {
    std::vector<std::string> env_strings;
    // The inherited TZ is left out because getenv could find it ahead of the one added below.
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "TZ=", 3) != 0)
            env_strings.push_back(*e);
    qo_test::TempDir dir;
    // The child also exits with 0 when its case is skipped or the filter matches nothing, so the
    // marker file is what proves that it ran to the end.
    std::string marker = dir.file("child-ran");
    env_strings.push_back("TZ=Asia/Tokyo");
    env_strings.push_back("QO_TIME_TOKYO_CHILD=" + marker);
    std::vector<char *> envp;
    // These pointers refer into env_strings, which must not grow or go away before the spawn.
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=LocalZoneChild.*";
    char exe[] = "/proc/self/exe";
    char *argv[] = {exe, filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has a meaning just for a child that exited normally, so a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(qo_test::ReadFile(marker), "done");
}

TEST(LocalZoneChild, LocalStaysTokyoAfterOtherZones) {
    const char *marker = getenv("QO_TIME_TOKYO_CHILD");
    if (!marker)
        GTEST_SKIP() << "runs as the child of LocalZone.ProcessStartedInTokyoKeepsTokyoAsLocal";
    EXPECT_EQ(JulyIn(zone_local()), "21:00 JST");
    EXPECT_EQ(JulyIn(zone(W("Europe/Paris"))), "14:00 CEST");
    EXPECT_EQ(JulyIn(zone_utc()), "12:00 UTC");
    EXPECT_EQ(JulyIn(zone(W("America/New_York"))), "08:00 EDT");
    // Repeats the first check after three other zones, to show that the start value survives the
    // switches.
    EXPECT_EQ(JulyIn(zone_local()), "21:00 JST");
    EXPECT_EQ(JulyIn(12345), "21:00 JST");  // not a zone: LOCAL
    EXPECT_EQ(AppliedTz(nullptr), "Asia/Tokyo");
    // Written last. A failed EXPECT above does not prevent it, so the parent checks the exit
    // status as well.
    FILE *f = fopen(marker, "w");
    ASSERT_NE(f, nullptr);
    fputs("done", f);
    fclose(f);
}

}  // namespace
