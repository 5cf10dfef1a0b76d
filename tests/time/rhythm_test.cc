// Rhythms: each leaf kind, and/or trees (deep and shared), weekday rhythms
// across daylight-saving changes, matching, and the "always after t"
// property over random trees, calendars and times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pthread.h>
#include <random>
#include <set>
#include <string>
#include <time.h>

#include "test_support.h"
#include "time/time_internal.h"

using qo_test::W;

namespace {

// Checks when a rhythm fires next after a time t, and whether a moment in a calendar matches it.
// Leaves are built first, joined by and/or nodes that point at their operands, and then asked
// through Next with a calendar, which supplies the cycle length or the zone. The central rule is
// that leaves driven by time answer strictly after t, while session starts, events and words that
// are no rhythm answer t itself. Expected values come from tables, from a weekly search written
// with mktime, and from a property that must hold for random trees.
constexpr int64_t kSec = 1000000000LL;
constexpr int64_t kDay = 86400 * kSec;
// The cycle of the Mars calendar, 88775.244 seconds. It is even, so half a sol in the phase checks
// is exact.
constexpr int64_t kSol = 88775244000000LL;

// Copies the bits of the double into the word, as the constructor expects. A plain cast would
// convert the number instead and turn 0.25 into 0.
qo_value Phase(double p) {
    qo_value w;
    memcpy(&w, &p, sizeof w);
    return w;
}

qo_value Next(qo_value r, int64_t t, qo_value cal) { return rhythm_next_after(r, t, cal); }

TEST(Rhythm, ConstructorsStoreTheirFields) {
    // R only reinterprets the word and checks nothing, so it may be given real rhythms alone.
    auto R = [](qo_value w) { return (qo_rhythm *)(uintptr_t)w; };
    qo_value d = rhythm_duration(5);
    EXPECT_EQ(R(d)->magic, QO_RHYTHM_MAGIC);
    EXPECT_EQ(R(d)->kind, 3u);
    EXPECT_EQ(R(d)->duration, 5);
    EXPECT_EQ(R(rhythm_cycle_start())->kind, 1u);
    // 0.25 is exact in binary, so comparing with == is sound here.
    EXPECT_EQ(R(rhythm_cycle_phase(Phase(0.25)))->phase, 0.25);
    EXPECT_EQ(R(rhythm_session_start())->kind, 4u);
    EXPECT_STREQ(R(rhythm_event(W("deploy")))->event, "deploy");
    // A null name is stored as the empty text, so the field can be read as a string in either
    // case.
    EXPECT_STREQ(R(rhythm_event(0))->event, "");
    qo_value w = rhythm_weekly_at(2, 9, 30);
    EXPECT_EQ(R(w)->kind, 9u);
    EXPECT_EQ(R(w)->weekday, 2);
    EXPECT_EQ(R(w)->hour, 9);
    EXPECT_EQ(R(w)->minute, 30);
    EXPECT_EQ(R(rhythm_weekday(7))->weekday, 7);
    qo_value a = rhythm_and(d, 12345);
    EXPECT_EQ(R(a)->kind, 6u);
    // The node keeps the operand's own address. Subtrees can therefore be shared, which the deep
    // tree test builds on.
    EXPECT_EQ(R(a)->left, R(d));
    EXPECT_EQ(R(a)->right, nullptr);  // not a rhythm: stored as absent
    EXPECT_EQ(R(rhythm_or(mars_calendar(), d))->left, nullptr);
}

TEST(Rhythm, CycleStartAndPhaseOnACycleCalendar) {
    qo_value ten = cycle_calendar(10);
    qo_value start = rhythm_cycle_start(), half = rhythm_cycle_phase(Phase(0.5));
    // A point exactly at t does not count: 30 leads to 40. Negative times need a floored cycle
    // number: -11 lies in the cycle from -20 to -10, so the next start is -10, and -7 lies in the
    // one from -10 to 0, whose middle is -5.
    struct Case {
        qo_value r;
        int64_t t, want;
    } cases[] = {
        {start, 25, 30}, {start, 30, 40}, {start, -5, 0}, {start, -10, 0}, {start, -11, -10}, {start, 0, 10},
        {half, 25, 35},  {half, 24, 25},  {half, -7, -5}, {half, -5, 5},   {half, 0, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Next(c.r, c.t, ten), c.want) << c.t;
    // Cycles here are counted from the origin 1000 rather than from 0. Standing on the origin
    // gives the next day, and one nanosecond before it gives the origin.
    EXPECT_EQ(Next(start, 1000, relative_calendar(1000)), 1000 + kDay);  // no cycle: one day
    EXPECT_EQ(Next(start, 999, relative_calendar(1000)), 1000);
    EXPECT_EQ(Next(start, 5, no_cycle_calendar()), kDay);
    EXPECT_EQ(Next(start, 5, mars_calendar()), kSol);
    EXPECT_EQ(Next(half, -1, mars_calendar()), kSol / 2);
    EXPECT_EQ(Next(half, -kSol / 2 - 1, mars_calendar()), -kSol / 2);
}

TEST(Rhythm, PhasesOutsideTheUnitIntervalStillFireAfterT) {
    qo_value hundred = cycle_calendar(100);
    const double inf = std::numeric_limits<double>::infinity();
    // The point is the start of the cycle around t plus phase times length, moved on by whole
    // cycles while it is not after t. For -1.5 and t = 10 that is -150, -50, then 50. Phases that
    // are not finite or too large for a 64-bit count use the next cycle start.
    struct Case {
        double phase;
        int64_t t, want;
    } cases[] = {
        {-0.25, 10, 75},   // the point a quarter before the next start
        {-1.5, 10, 50},    // whole cycles are added until it passes t
        {-7.0, 10, 100},
        {2.5, 10, 250},    // ahead of t already: unchanged
        {1.0, 99, 100},
        {std::nan(""), 10, 100},  // no number: the cycle start
        {inf, 10, 100},
        {-inf, 10, 100},
        {1e300, 10, 100},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Next(rhythm_cycle_phase(Phase(c.phase)), c.t, hundred), c.want) << c.phase;
    // In range as a number of nanoseconds but beyond the last instant.
    const int64_t t = 1709208000LL * kSec;
    // 100000 days are 8.64e18 ns, which fits in 64 bits, but adding t at about 1.7e18 passes the
    // limit of 9.2e18. The answer falls back to the next UTC midnight.
    EXPECT_EQ(Next(rhythm_cycle_phase(Phase(100000.0)), t, earth_calendar(zone_utc())), (t / kDay + 1) * kDay);
}

TEST(Rhythm, DurationsSessionsEventsAndTrees) {
    qo_value cal = cycle_calendar(10);
    const int64_t t = 1234567;
    qo_value d5 = rhythm_duration(5 * kSec), d9 = rhythm_duration(9 * kSec);
    // A duration below 1 counts as 1, which keeps the answer after t. An and node takes the later
    // of its two answers and an or node the earlier, so an absent operand, which answers t, is
    // outvoted in an and but wins in an or.
    struct Case {
        qo_value r;
        int64_t want;
    } cases[] = {
        {rhythm_duration(0), t + 1},
        {rhythm_duration(1), t + 1},
        {rhythm_duration(-3), t + 1},
        {rhythm_duration(2), t + 2},
        {d5, t + 5 * kSec},
        {rhythm_session_start(), t},
        {rhythm_event(W("x")), t},
        {rhythm_and(d5, d9), t + 9 * kSec},
        {rhythm_or(d5, d9), t + 5 * kSec},
        {rhythm_or(d5, 42), t},        // the absent operand fires at t
        {rhythm_and(d5, 42), t + 5 * kSec},
        {rhythm_and(0, 0), t},
        {rhythm_or(rhythm_and(d5, d9), rhythm_cycle_start()), 1234570},
        {rhythm_and(rhythm_or(d5, d9), rhythm_and(rhythm_cycle_start(), rhythm_duration(3))), t + 5 * kSec},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Next(c.r, t, cal), c.want);
    EXPECT_EQ(Next(12345, t, cal), t);  // not a rhythm
    EXPECT_EQ(Next(mars_calendar(), t, cal), t);
}

TEST(Rhythm, ACalendarThatIsNoneIsEarthLocal) {
    // Neither 999 nor 0 is a calendar, and both must behave like Earth in the local zone. The
    // expected side asks that calendar directly, so the test holds whatever zone the machine uses.
    qo_value local = earth_calendar(zone_local());
    const int64_t t = 1709208000LL * kSec + 5;
    qo_value start = rhythm_cycle_start(), monday = rhythm_weekday(1);
    EXPECT_EQ(Next(start, t, 999), Next(start, t, local));
    EXPECT_EQ(Next(monday, t, 0), Next(monday, t, local));
}

TEST(Rhythm, WeekdaysInAFixedZone) {
    qo_value cal = earth_calendar(zone(W("+00:00")));
    const int64_t monday_0929 = 1709544540LL * kSec + 59 * kSec;  // 2024-03-04T09:29:59Z
    const int64_t monday_0930 = 1709544600LL * kSec;
    const int64_t wednesday_noon = 1709726400LL * kSec;  // 2024-03-06T12:00:00Z
    // Days run from 1 for Monday to 7 for Sunday, and other numbers mean Monday. Asked exactly at
    // Monday 09:30, the rhythm moves a full week on, to 1709544600 + 604800 = 1710149400.
    struct Case {
        qo_value r;
        int64_t t, want;
    } cases[] = {
        {rhythm_weekly_at(1, 9, 30), monday_0929, monday_0930},
        {rhythm_weekly_at(1, 9, 30), monday_0930, 1710149400LL * kSec},
        {rhythm_weekly_at(1, 9, 30), monday_0930 - 1, monday_0930},
        {rhythm_weekday(7), wednesday_noon, 1710028800LL * kSec},  // Sunday 2024-03-10
        {rhythm_weekday(0), wednesday_noon, 1710115200LL * kSec},  // other values: Monday
        {rhythm_weekday(8), wednesday_noon, 1710115200LL * kSec},
        {rhythm_weekday(3), wednesday_noon, 1710288000LL * kSec},  // today's midnight is past
        {rhythm_weekly_at(1, 25, 0), monday_0930, 1709600400LL * kSec},  // 25:00 is Tuesday 01:00
    };
    for (const Case &c : cases)
        EXPECT_EQ(Next(c.r, c.t, cal), c.want) << c.t;
    // +05:30: Monday 09:30 local is 04:00Z.
    EXPECT_EQ(Next(rhythm_weekly_at(1, 9, 30), monday_0929 - 6 * 3600 * kSec, earth_calendar(zone(W("+05:30")))),
              monday_0930 - 5 * 3600 * kSec - 1800 * kSec);
}

TEST(Rhythm, WeekdaysElsewhereAddOneCycle) {
    // These calendars have no weekdays, so one cycle is added to t itself without aligning to a
    // cycle start. A calendar with no cycle of its own uses one day.
    const int64_t t = -123456789;
    EXPECT_EQ(Next(rhythm_weekday(3), t, mars_calendar()), t + kSol);
    EXPECT_EQ(Next(rhythm_weekly_at(3, 1, 2), t, cycle_calendar(10)), t + 10);
    EXPECT_EQ(Next(rhythm_weekday(3), t, no_cycle_calendar()), t + kDay);
    EXPECT_EQ(Next(rhythm_weekday(3), t, relative_calendar(77)), t + kDay);
}

TEST(Rhythm, WeekdayTimesTooFarOutFallBackToOneCycle) {
    qo_value utc = earth_calendar(zone_utc());
    // INT32_MAX hours are about 7.7e21 ns and INT32_MAX minutes about 1.3e20, both past the 9.2e18
    // an instant can hold. The fallback of one day still lies after t.
    const int64_t t = 1709208000LL * kSec;
    EXPECT_EQ(Next(rhythm_weekly_at(1, INT32_MAX, 0), t, utc), t + kDay);
    EXPECT_EQ(Next(rhythm_weekly_at(1, INT32_MIN, 0), t, utc), t + kDay);
    EXPECT_EQ(Next(rhythm_weekly_at(1, 0, INT32_MAX), t, utc), t + kDay);
}

TEST(Rhythm, WeekdayTimesMoreThanAWeekBeforeTheDayStillFireAfterT) {
    qo_value utc = earth_calendar(zone_utc());
    const int64_t thursday_noon = 1709208000LL * kSec;  // 2024-02-29T12:00:00Z
    // One extra week does not always reach past t. 1000 hours are six weeks less 8 hours, so after
    // six weeks are added the answer is Monday 08:00; 110 hours need only one.
    struct Case {
        int h, m;
        int64_t want;
    } cases[] = {
        {-1000, 0, 1709539200LL * kSec},     // Monday 00:00 less 1000 h is a Monday 08:00
        {0, -100000, 1709558400LL * kSec},   // ... less 100000 min a Monday 13:20
        {-110, 0, 1709719200LL * kSec},      // the week after is enough: Wednesday 2024-03-06T10:00Z
        {-24 * 7 * 30, 0, 1709510400LL * kSec},  // exactly 30 weeks back: the coming Monday 00:00
    };
    for (const Case &c : cases) {
        int64_t got = Next(rhythm_weekly_at(1, c.h, c.m), thursday_noon, utc);
        EXPECT_EQ(got, c.want) << c.h << ":" << c.m;
        EXPECT_GT(got, thursday_noon) << c.h << ":" << c.m;
    }
}

// The C library's own answer for a weekday rhythm in a zone, step by step.
int64_t LibcWeekly(const char *tz, int wd, int h, int m, int64_t t) {
    setenv("TZ", tz, 1);
    tzset();
    // The division cuts toward zero, which equals flooring for the times passed here, as they are
    // all after 1970.
    time_t s = (time_t)(t / kSec);
    struct tm tm;
    localtime_r(&s, &tm);
    // tm_wday counts Sunday as 0, while the rhythm calls it 7.
    int target = wd == 7 ? 0 : wd;
    // Adding 7 before the remainder keeps the step within 0 to 6. From Friday, 5, to Monday, 1, it
    // is (1 - 5 + 7) % 7 = 3 days.
    tm.tm_mday += (target - tm.tm_wday + 7) % 7;
    // Hours and minutes may lie far outside the clock's range; mktime carries them over into the
    // date.
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    int64_t x = (int64_t)mktime(&tm) * kSec;
    while (x <= t) {  // the first weekly occurrence after t, by the wall clock
        tm.tm_mday += 7;
        // mktime has written its own finding into tm_isdst, so it is reset before each call.
        // Stepping the day field rather than adding 604800 seconds keeps the wall-clock time when
        // the week spans a change and lasts 167 or 169 hours.
        tm.tm_isdst = -1;
        x = (int64_t)mktime(&tm) * kSec;
    }
    return x;
}

TEST(Rhythm, WeekdaysInParisAcrossDaylightSavingChanges) {
    qo_value paris = earth_calendar(zone(W("Europe/Paris")));
    const int64_t spring_sat = 1711800000LL * kSec;  // 2024-03-30T12:00:00Z
    const int64_t autumn_sat = 1729944000LL * kSec;  // 2024-10-26T12:00:00Z
    // Pinned: Monday midnight and Sunday 09:00 after each change.
    EXPECT_EQ(Next(rhythm_weekday(1), spring_sat, paris), 1711922400LL * kSec);  // 2024-03-31T22:00Z
    EXPECT_EQ(Next(rhythm_weekday(1), autumn_sat, paris), 1730070000LL * kSec);  // 2024-10-27T23:00Z
    EXPECT_EQ(Next(rhythm_weekly_at(7, 9, 0), spring_sat, paris), 1711868400LL * kSec);
    EXPECT_EQ(Next(rhythm_weekly_at(7, 9, 0), autumn_sat, paris), 1730016000LL * kSec);
    // Every hour over both weeks, against the C library.
    struct Rule {
        // None of these times ends up between 02:00 and 03:00 on a Sunday, where the C library may
        // choose either reading. The last two start weeks before their day and must be carried
        // forward again.
        int wd, h, m;
    } rules[] = {{7, 3, 0}, {7, 1, 59}, {1, 0, 0}, {6, 23, 30}, {7, 0, 0}, {7, 4, 15}, {7, -500, 30}, {1, 2, -20000}};
    for (int64_t base : {spring_sat, autumn_sat})
        for (const Rule &r : rules)
            for (int64_t t = base - 7 * kDay; t <= base + 2 * kDay; t += 3600 * kSec) {
                int64_t got = Next(rhythm_weekly_at(r.wd, r.h, r.m), t, paris);
                // An ASSERT stops at the first difference; the loops make 217 hourly checks for
                // each rule and season.
                ASSERT_EQ(got, LibcWeekly("Europe/Paris", r.wd, r.h, r.m, t))
                    << r.wd << " " << r.h << ":" << r.m << " @" << t;
                ASSERT_GT(got, t);
            }
    // Sunday 02:30 does not exist on 2024-03-31 and exists twice on
    // 2024-10-27. Which reading mktime takes depends on its history; the
    // week after is counted from the time it normalised to. The answer is
    // always one of these, and after t.
    const std::set<int64_t> spring_ok = {
        1711848600LL * kSec,  // 03:30 CEST
        1711845000LL * kSec,  // 01:30 CET
        1712449800LL * kSec,  // a week on: 02:30 CEST
        1712453400LL * kSec,  // a week on from 03:30
        1712446200LL * kSec,  // a week on from 01:30
    };
    const std::set<int64_t> autumn_ok = {
        1729989000LL * kSec,  // 02:30 CEST
        1729992600LL * kSec,  // 02:30 CET
        1730597400LL * kSec,  // a week on: 02:30 CET
    };
    // Quarter-hour steps from Saturday noon to Sunday noon UTC pass over the change at 01:00Z, so
    // the question is asked before and after the doubtful time.
    for (int64_t t = spring_sat; t < spring_sat + kDay; t += 900 * kSec) {
        int64_t got = Next(rhythm_weekly_at(7, 2, 30), t, paris);
        EXPECT_GT(got, t);
        EXPECT_EQ(spring_ok.count(got), 1u) << got;
    }
    for (int64_t t = autumn_sat; t < autumn_sat + kDay; t += 900 * kSec) {
        int64_t got = Next(rhythm_weekly_at(7, 2, 30), t, paris);
        EXPECT_GT(got, t);
        EXPECT_EQ(autumn_ok.count(got), 1u) << got;
    }
}

TEST(Rhythm, MatchesCycleStartsAndPhases) {
    qo_value ten = cycle_calendar(10000);
    qo_value start = rhythm_cycle_start();
    // The cycle is 10000 long here, so one nanosecond is a phase of 0.0001. A phase matches with
    // some slack: 0.2504 passes for a quarter and 0.2511 does not. A cycle start has no such
    // slack, as 20001 already fails.
    qo_value quarter = rhythm_cycle_phase(Phase(0.25));
    struct Case {
        qo_value r;
        int64_t t;
        qo_value cal;
        int want;
    } cases[] = {
        {start, 20000, ten, 1},
        {start, -10000, ten, 1},
        {start, 20001, ten, 0},
        {quarter, 2504, ten, 1},
        {quarter, 2511, ten, 0},
        {quarter, -7496, ten, 1},  // 0.2504 of the cycle before 0
        {start, 2 * kDay, earth_calendar(zone(W("Asia/Tokyo"))), 1},  // UTC midnight, whatever the zone
        {start, 1000, relative_calendar(1000), 1},
        {start, 1000 + kDay, relative_calendar(1000), 1},
        {quarter, kSol * 5 + kSol / 4, mars_calendar(), 1},
        {rhythm_duration(5), 0, ten, 0},
        {rhythm_weekday(1), 0, ten, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rhythm_matches(c.r, in_calendar(c.t, c.cal)), c.want) << c.t;
    EXPECT_EQ(rhythm_matches(12345, in_calendar(0, ten)), 0);
    EXPECT_EQ(rhythm_matches(start, 0), 0);
    // A calendar by itself is no moment in a calendar, so the answer is 0, as for a null.
    EXPECT_EQ(rhythm_matches(start, ten), 0);
}

// Runs fn on a thread with a small stack, so that recursion over a deep tree
// would crash it.
void OnSmallStack(void (*fn)()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    // The function pointer travels through the thread's void pointer and is cast back inside. A
    // failed ASSERT leaves only this helper, so the caller still goes on to its own checks.
    ASSERT_EQ(pthread_create(&th, &attr, [](void *f) -> void * { ((void (*)())f)(); return nullptr; }, (void *)fn), 0);
    // Joining makes the thread's writes visible to the caller and ends all use of the stack before
    // the attributes are destroyed.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

// A lambda passed as a plain function pointer cannot capture, so the answers leave the thread
// through this global. It is read only after the join.
int64_t g_deep_results[4];

TEST(Rhythm, DeepAndSharedTreesWithoutRecursion) {
    OnSmallStack([] {
        qo_value cal = cycle_calendar(10);
        qo_value d5 = rhythm_duration(5);
        qo_value left = rhythm_duration(9), right = rhythm_duration(9), ors = rhythm_duration(1);
        // The trees lean left and right in turn, so a walk that loops on one side and recurses on
        // the other is caught too.
        for (int i = 0; i < 200000; i++) {
            left = rhythm_and(left, d5);   // the largest value sits at the bottom
            right = rhythm_and(d5, right);
            ors = rhythm_or(ors, d5);
        }
        // Both operands of each new node are the same node, so a walk has to answer each node
        // once. Following every path would not finish.
        qo_value shared = rhythm_duration(3);
        for (int i = 0; i < 200; i++)
            shared = rhythm_and(shared, shared);  // 2^200 paths, 201 nodes
        g_deep_results[0] = Next(left, 100, cal);
        g_deep_results[1] = Next(right, 100, cal);
        g_deep_results[2] = Next(ors, 100, cal);
        g_deep_results[3] = Next(shared, 100, cal);
    });
    // From 100, the and chains give the longest duration, 100 + 9, the or chain the shortest, 100
    // + 1, and the shared tree its only leaf, 100 + 3.
    EXPECT_EQ(g_deep_results[0], 109);
    EXPECT_EQ(g_deep_results[1], 109);
    EXPECT_EQ(g_deep_results[2], 101);
    EXPECT_EQ(g_deep_results[3], 103);
}

// Random trees of the leaves that time fires (all but session starts and
// events), over every kind of calendar.
class RandomRhythms {
public:
    explicit RandomRhythms(uint64_t seed) : rng_(seed) {}

    // At depth 0 only the five leaf kinds can be drawn, which ends the recursion. C++ leaves the
    // order of the two Tree arguments open, so the same seed may grow different trees under
    // another compiler.
    qo_value Tree(int depth) {
        std::uniform_int_distribution<int> pick(0, depth > 0 ? 6 : 4);
        switch (pick(rng_)) {
        case 0: return rhythm_cycle_start();
        case 1: return rhythm_cycle_phase(Phase(PhaseValue()));
        // The range reaches below 1 on purpose, to cover durations that must be raised to one
        // nanosecond.
        case 2: return rhythm_duration(std::uniform_int_distribution<int64_t>(-5, 3 * kDay)(rng_));
        case 3: return rhythm_weekday(std::uniform_int_distribution<int>(-1, 9)(rng_));
        case 4:
            // The hours and minutes reach many weeks back, so the search often has to add several
            // weeks before it passes t.
            return rhythm_weekly_at(std::uniform_int_distribution<int>(-1, 9)(rng_),
                                    std::uniform_int_distribution<int>(-3000, 50)(rng_),
                                    std::uniform_int_distribution<int>(-70000, 130)(rng_));
        case 5: return rhythm_and(Tree(depth - 1), Tree(depth - 1));
        default: return rhythm_or(Tree(depth - 1), Tree(depth - 1));
        }
    }

    qo_value Calendar() {
        switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
        case 0: return cycle_calendar(10);
        case 1: return cycle_calendar(7777);
        // With a cycle of one nanosecond each instant is a cycle start, and the next one is simply
        // t + 1.
        case 2: return cycle_calendar(1);
        case 3: return earth_calendar(zone_utc());
        case 4: return earth_calendar(zone(W("Europe/Paris")));
        case 5: return earth_calendar(zone(W("+05:30")));
        case 6: return mars_calendar();
        case 7: return relative_calendar(-1000000000000000000LL);
        case 8: return relative_calendar(12345);
        default: return no_cycle_calendar();
        }
    }

    int64_t Time() {
        // One draw in four falls within two days of a change, which an even draw over the whole
        // range would rarely hit.
        if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0)  // near the Paris changes of 2024
            return (std::uniform_int_distribution<int>(0, 1)(rng_) ? 1711846800LL : 1729990800LL) * kSec +
                   std::uniform_int_distribution<int64_t>(-2 * kDay, 2 * kDay)(rng_);
        // The limits leave about 6e18 ns before the last instant, so ordinary steps from t do not
        // overflow.
        return std::uniform_int_distribution<int64_t>(-3000000000000000000LL, 3000000000000000000LL)(rng_);
    }

private:
    // One draw in six is no number and another is as large as a million cycles, far enough on a
    // long cycle to leave the 64-bit range. The rest stay near the unit interval.
    double PhaseValue() {
        switch (std::uniform_int_distribution<int>(0, 5)(rng_)) {
        case 0: return std::nan("");
        case 1: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        default: return std::uniform_real_distribution<double>(-3, 3)(rng_);
        }
    }

    // All draws share this generator, so adding or removing one anywhere changes every case that
    // follows.
    std::mt19937_64 rng_;
};

TEST(RhythmProperty, NextIsAfterTAndAskingAgainMovesForward) {
    RandomRhythms gen(20240331);
    for (int i = 0; i < 1500; i++) {
        // Depth 3 allows up to eight leaves. Session starts and events stay out of the trees
        // because they answer t itself, which would fail the strict checks below.
        qo_value r = gen.Tree(3);
        qo_value cal = gen.Calendar();
        int64_t t = gen.Time();
        int64_t first = Next(r, t, cal);
        ASSERT_GT(first, t) << "case " << i;
        // The first answer becomes the new t, so a rhythm that kept returning the same point would
        // be caught here.
        int64_t second = Next(r, first, cal);
        ASSERT_GT(second, first) << "case " << i;
    }
}

}  // namespace
