// Calendar formatting against the plain form it replaced: TZ written and
// tzset called before every conversion, and every field through snprintf.
// Both run over generated zones, instants (the daylight-saving nights of
// Europe/Paris among them) and patterns, and must agree to the byte.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <time.h>
#include <vector>

#include "test_support.h"
#include "time/time_internal.h"

using qo_test::Str;
using qo_test::W;

namespace {

// Each calendar time and pattern is formatted twice, once by cal_format and once by a slow
// reference written here, and the two texts are compared. Generators draw instants and patterns,
// and the tests pair them with calendars into a list of cases. ExpectSameTexts sends the whole
// list through the runtime first and only then through Plain, which picks PlainEarth or
// PlainPercent by calendar kind. That order matters because PlainEarth rewrites the process's TZ,
// which the runtime's own zone switches also use. Fixed seeds make a failing case repeatable with
// the same build.
constexpr int64_t kSec = 1000000000LL;

// TZ as the process started, taken before any test code runs.
const std::string kStartTz = [] {
    // Once a zone has been applied, getenv would return that zone, so the starting value has to be
    // copied now. A process started without TZ gets ":/etc/localtime".
    const char *tz = getenv("TZ");
    return std::string(tz ? tz : ":/etc/localtime");
}();

qo_zone *Z(qo_value w) { return (qo_zone *)(uintptr_t)w; }

// ---- the plain form --------------------------------------------------------

bool NameIsPath(const std::string &name) {
    // A leading '/' or ':' decides at once; otherwise the loop compares each part between slashes
    // with "..". "Asia/../Asia/Tokyo" is caught at its second part, while "a..b" is a single part
    // and passes. The last part is compared before the loop gives up, so a trailing "/.." counts
    // too.
    if (!name.empty() && (name[0] == '/' || name[0] == ':')) return true;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        if (name.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// The TZ value a zone stands for.
std::string TzOf(const qo_zone *z) {
    std::string name = z->name;
    // The fixed flag is tested along with the name, so a fixed zone that happens to be named LOCAL
    // falls through to the offset form below.
    if (!z->fixed && name == "LOCAL") return kStartTz;
    if (z->fixed && name == "UTC") return "UTC0";
    if (z->fixed) {
        // POSIX TZ strings count hours west of UTC, hence the negation. An offset of 19800 s gives
        // s = -19800 and the text "FIX-5:30"; offset 0 gives "FIX+0:00". Seconds beyond the whole
        // minute are dropped.
        long long s = -(long long)(z->offset / kSec);
        long long a = s < 0 ? -s : s;
        char buf[48];
        snprintf(buf, sizeof buf, "FIX%c%lld:%02lld", s < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
        return buf;
    }
    return NameIsPath(name) ? "UTC0" : name;
}

// fmt must hold exactly one conversion, and it must take a long long; every caller passes one of
// the "%lld" forms.
std::string Field(const char *fmt, long long v) {
    char f[64];
    snprintf(f, sizeof f, fmt, v);
    return f;
}

std::string PlainEarth(const qo_cal_time *ct, const std::string &pat) {
    int64_t secs;
    int ms;
    // The millisecond part is needed only to complete the call: no pattern letter prints it.
    _qo_instant_split(ct->instant, &secs, &ms);
    // localtime_r is not required to reread TZ, so tzset must follow setenv and come before the
    // conversion.
    setenv("TZ", TzOf(ct->cal->zone).c_str(), 1);
    tzset();
    time_t tt = (time_t)secs;
    struct tm tm;
    bool ok = localtime_r(&tt, &tm) != nullptr;
    // The abbreviation is copied because tm_zone points at storage the C library owns, and it is
    // cut to 15 bytes.
    std::string abbr = ok && tm.tm_zone ? std::string(tm.tm_zone).substr(0, 15) : "";
    // After a failed conversion the fields can't be relied on. Zeros keep tm_mon and tm_wday
    // inside the name tables below and print as year 1900, Jan, Sun, day 0.
    if (!ok) memset(&tm, 0, sizeof tm);

    std::string out;
    for (size_t i = 0; i < pat.size();) {
        if (pat[i] == '\'') {
            // Quoted text is copied as it stands, and without a closing quote it runs to the end
            // of the pattern. Two quotes in a row add no quote character: at 15:00, "'at' h
            // 'o''clock'" gives "at 3 oclock".
            size_t j = pat.find('\'', i + 1);
            if (j == std::string::npos) j = pat.size();
            out += pat.substr(i + 1, j - i - 1);
            i = j < pat.size() ? j + 1 : j;
            continue;
        }
        char c = pat[i];
        // A run of one repeated character is one field, and its length picks the form: H prints 9
        // as "9", while HH and longer runs print "09".
        size_t run = 1;
        while (i + run < pat.size() && pat[i + run] == c) run++;
        const char *num = run >= 2 ? "%02lld" : "%lld";
        long long year = tm.tm_year + 1900LL;
        static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        switch (c) {
        // Fewer than four y's give the last two digits, zero-padded even for a single y: 2004
        // prints as "04", and with yyyy as "2004".
        case 'y': out += run >= 4 ? Field("%04lld", year) : Field("%02lld", year % 100); break;
        case 'M': out += run >= 3 ? std::string(months[tm.tm_mon]) : Field(num, tm.tm_mon + 1); break;
        case 'd': out += Field(num, tm.tm_mday); break;
        case 'H': out += Field(num, tm.tm_hour); break;
        // Hours 0 and 12 both print as 12, and 13 prints as 1.
        case 'h': out += Field(num, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12); break;
        case 'm': out += Field(num, tm.tm_min); break;
        case 's': out += Field(num, tm.tm_sec); break;
        // For a, E and z the run length is ignored, so EEEE prints the same three letters as E.
        case 'a': out += tm.tm_hour < 12 ? "AM" : "PM"; break;
        case 'E': out += days[tm.tm_wday]; break;
        case 'z': out += abbr; break;
        // A character with no meaning here is copied as many times as it occurred.
        default: out.append(run, c);
        }
        i += run;
    }
    return out;
}

// The "%" sequences of Mars (keep_percent false) and of cycles.
std::string PlainPercent(const qo_cal_time *ct, const std::string &pat) {
    const qo_calendar *cal = ct->cal;
    bool mars = cal->kind == QO_CAL_MARS;
    // The divisor is always positive, so the division below can meet neither zero nor INT64_MIN /
    // -1.
    int64_t c = mars ? (cal->cycle > 0 ? cal->cycle : 88775244000000LL) : (cal->cycle < 2 ? 1 : cal->cycle);
    // Subtracting as unsigned makes the distance wrap where signed overflow would be undefined:
    // instant INT64_MIN with epoch INT64_MAX gives 1.
    int64_t e = (int64_t)((uint64_t)ct->instant - (uint64_t)cal->epoch);
    // C++ division truncates toward zero, but cycles before the epoch must count down, so this
    // floors. With e = -3 and c = 10 the count is -1, r is 7 and the phase is 0.7.
    long long count = e / c - (e % c != 0 && e < 0 ? 1 : 0);
    int64_t r = e % c < 0 ? e % c + c : e % c;
    double phase = (double)r / (double)c;
    struct Seq {
        const char *name;
        char what;  // 'n' count, '4' "%.4f", '2' "%.2f"
    };
    const std::vector<Seq> seqs = mars ? std::vector<Seq>{{"sol", 'n'}, {"d", 'n'}, {"phase", '4'}}
                                       : std::vector<Seq>{{"cycle", 'n'}, {"phase", '4'}, {"f", '2'}, {"d", 'n'}};
    std::string out;
    char f[64];
    for (size_t i = 0; i < pat.size();) {
        if (pat[i] != '%') {
            out += pat[i++];
            continue;
        }
        // A '%' that ends the pattern has nothing to name and is kept for both kinds.
        if (i + 1 == pat.size()) {
            out += '%';
            break;
        }
        const Seq *hit = nullptr;
        // Names match as prefixes, with no check on what follows: on Mars "%solar" prints the
        // count and then "ar".
        for (const Seq &s : seqs)
            if (!hit && pat.compare(i + 1, strlen(s.name), s.name) == 0) hit = &s;
        // Both characters are used up here, so the second '%' of "%%d" starts no sequence. Mars
        // drops the first and prints "%d"; cycles keep it and print "%%d".
        if (!hit) {
            if (!mars) out += '%';
            out += pat[i + 1];
            i += 2;
            continue;
        }
        if (hit->what == 'n')
            snprintf(f, sizeof f, "%lld", count);
        else
            snprintf(f, sizeof f, hit->what == '4' ? "%.4f" : "%.2f", phase);
        out += f;
        i += 1 + strlen(hit->name);
    }
    return out;
}

std::string Plain(qo_value ct_word, const std::string &pat) {
    const qo_cal_time *ct = (const qo_cal_time *)(uintptr_t)ct_word;
    // A no-cycle calendar ignores the pattern altogether. Relative calendars have no case of their
    // own and go through the percent form.
    switch (ct->cal->kind) {
    case QO_CAL_EARTH: return PlainEarth(ct, pat);
    case QO_CAL_NO_CYCLE: return "instant:" + std::to_string((long long)ct->instant);
    default: return PlainPercent(ct, pat);
    }
}

// ---- generated inputs --------------------------------------------------------

std::vector<qo_value> EarthZones() {
    std::vector<qo_value> z;
    // The list mixes half-hour and quarter-hour offsets, a half-hour daylight-saving step (Lord
    // Howe), a POSIX rule string, an unknown name, names that count as paths, and fixed offsets.
    for (const char *name : {"Europe/Paris", "Asia/Tokyo", "America/New_York", "Australia/Lord_Howe",
                             "Asia/Kathmandu", "America/St_Johns", "Pacific/Chatham", "UTC", "", "LOCAL",
                             "Nowhere/Atlantis", "EST5EDT,M3.2.0,M11.1.0", "/etc/localtime", "Asia/../Asia/Tokyo",
                             "+05:30", "-03:00", "+00:00", "+05:30:45", "-09:59"})
        z.push_back(zone(W(name)));
    z.push_back(zone_utc());
    z.push_back(zone_local());
    z.push_back(zone_offset(14, 0));
    z.push_back(zone_offset(-12, -45));
    // Ninety minutes are not carried into the name, "+00:90", but TzOf works from the offset of
    // 5400 s and gives "FIX-1:30".
    z.push_back(zone_offset(0, 90));
    z.push_back(zone_offset(INT32_MIN, INT32_MIN));
    return z;
}

int64_t AnInstant(std::mt19937_64 &rng) {
    // 2023 and 2024 changes of Europe/Paris, at 01:00 UTC.
    static const int64_t changes[] = {1679792400, 1698541200, 1711846800, 1729990800};
    // These sit on or beside zero, a millisecond, a second, a day and the ends of the range, where
    // truncating and flooring part ways.
    static const int64_t special[] = {0, -1, 1, -999999, -1000000, -1000000000, -1000000001, -1500000000,
                                      INT64_MIN, INT64_MAX, INT64_MIN + 1, 86400 * kSec - 1};
    // On average one draw in ten is an arbitrary 64-bit value, one comes from the special list,
    // three fall within three hours of a Paris change, and five are spread over two centuries.
    switch (rng() % 10) {
    case 0: return (int64_t)rng();
    case 1: return special[rng() % (sizeof special / sizeof special[0])];
    case 2:
    case 3:
    case 4: {
        int64_t s = changes[rng() % 4] + (int64_t)(rng() % 21601) - 10800;
        // The change times are themselves multiples of 900, so this can land on the change or
        // exactly one second before or after it.
        if (rng() % 2) s = s / 900 * 900 + (int64_t)(rng() % 3) - 1;  // quarter hours, one second either side
        return s * kSec + (int64_t)(rng() % 3 == 0 ? rng() % kSec : 0);
    }
    default: {
        // 1900 to 2100.
        int64_t s = -2208988800LL + (int64_t)(rng() % 6311433600ULL);
        return s * kSec + (int64_t)(rng() % kSec);
    }
    }
}

std::string AnEarthPattern(std::mt19937_64 &rng) {
    static const char fields[] = "yMdHhmsaEz";
    // None of these characters is a field, letters included, so they must come out unchanged.
    static const char others[] = " -:/.,QxT%0";
    std::string p;
    int parts = rng() % 20 == 0 ? 120 : 1 + (int)(rng() % 12);
    for (int k = 0; k < parts; k++) {
        switch (rng() % 8) {
        // The -1 leaves out the array's closing NUL, which would end the pattern early once it is
        // passed on as a C string.
        case 0: p.append(1 + rng() % 3, others[rng() % (sizeof others - 1)]); break;
        // The index stops at 3, so the quote in "at h'" is never drawn and the quoted text stays
        // closed. The letters a and h are fields outside quotes but must stay plain text inside
        // them.
        case 1: p += "'" + std::string(rng() % 5 == 0 ? 40 + rng() % 30 : rng() % 6, "at h'"[rng() % 4]) + "'"; break;
        case 2: p.append(rng() % 4 == 0 ? 33 + rng() % 20 : 1, others[rng() % (sizeof others - 1)]); break;
        default: p.append(1 + rng() % 5, fields[rng() % (sizeof fields - 1)]);
        }
    }
    if (rng() % 6 == 0) p += "'";
    // If the line above also added a quote, the two pair up as empty quoted text, and "unclosed
    // yyyy" is then read as fields.
    if (rng() % 8 == 0) p += "'unclosed yyyy";
    return p;
}

std::string APercentPattern(std::mt19937_64 &rng) {
    // Besides whole sequences there are cut-off ones such as "%pha" and overlong ones such as
    // "%dd", and a lone "%" can join with the token after it.
    static const char *const tokens[] = {"%sol", "%d",    "%phase", "%cycle", "%f", "%x",   "%%",    "%s",
                                         "%so",  "%pha",  "%c",     "%cy",    "ab", " ",    "%solar", "%dd",
                                         "%",    "%phas", "(",      ")"};
    std::string p;
    int parts = rng() % 20 == 0 ? 150 : (int)(rng() % 10);
    for (int k = 0; k < parts; k++) p += tokens[rng() % (sizeof tokens / sizeof tokens[0])];
    if (rng() % 4 == 0) p += "%";
    return p;
}

// ct holds a pointer that is read again in the second pass, so the calendar time must stay alive
// until ExpectSameTexts returns.
struct Case {
    qo_value ct;
    std::string pattern;
};

// The runtime over the whole sequence first (its own switches and repeats
// of one zone, with nothing else touching TZ), then the plain form.
void ExpectSameTexts(const std::vector<Case> &cases) {
    std::vector<std::string> got;
    for (const Case &c : cases) got.push_back(Str(cal_format(c.ct, W(c.pattern.c_str()))));
    for (size_t i = 0; i < cases.size(); i++) {
        const qo_cal_time *ct = (const qo_cal_time *)(uintptr_t)cases[i].ct;
        // A failed ASSERT leaves only this function, and the calling test carries on. The zone is
        // checked for null because a relative calendar has none.
        ASSERT_EQ(got[i], Plain(cases[i].ct, cases[i].pattern))
            << "case " << i << " pattern '" << cases[i].pattern << "' instant " << ct->instant << " zone '"
            << (ct->cal->zone ? ct->cal->zone->name : "") << "'";
    }
}

class CalFormatOracle : public qo_test::InArena {};

TEST_F(CalFormatOracle, EarthTextsMatchThePlainFormInEveryZone) {
    std::mt19937_64 rng(0x5eed2024);
    std::vector<qo_value> zones = EarthZones();
    // Comparing the stored TZ text first reports a wrong zone mapping by zone name, before it
    // shows up as differing texts.
    for (qo_value z : zones) EXPECT_EQ(std::string(Z(z)->tz), TzOf(Z(z))) << Z(z)->name;
    for (int batch = 0; batch < 12; batch++) {
        std::vector<Case> cases;
        qo_value cal = earth_calendar(zones[rng() % zones.size()]);
        for (int i = 0; i < 400; i++) {
            // Mostly runs in one zone (the common case), now and then another.
            if (rng() % 8 == 0) cal = earth_calendar(zones[rng() % zones.size()]);
            cases.push_back({in_calendar(AnInstant(rng), cal), AnEarthPattern(rng)});
        }
        ExpectSameTexts(cases);
        // The zones were made before the loop and are used again in the next batch, so they have
        // to outlive a request.
        qo_request_end();  // keep the recorded texts of one batch at a time
        qo_request_start();
    }
}

TEST_F(CalFormatOracle, ParisNightsOfChangeSecondBySecond) {
    qo_value paris = earth_calendar(zone(W("Europe/Paris")));
    std::vector<Case> cases;
    // Each change gets 201 instants, 37 seconds apart, and the change itself is the 101st. In
    // March the Paris clock jumps from 02:00 to 03:00; in October the hour from 02:00 comes twice,
    // and only z tells the two apart.
    for (int64_t change : {1711846800LL, 1729990800LL})
        for (int64_t s = change - 3700; s <= change + 3700; s += 37)
            cases.push_back({in_calendar(s * kSec, paris), "yyyy-MM-dd HH:mm:ss z E h a"});
    ExpectSameTexts(cases);
}

TEST_F(CalFormatOracle, MarsCycleRelativeAndNoCycleTextsMatchThePlainForm) {
    std::mt19937_64 rng(424242);
    // The cycle of 88775244000000 has the same length as the Mars one but treats unknown sequences
    // differently, so the two kinds can't be swapped unnoticed.
    std::vector<qo_value> cals = {mars_calendar(),
                                  cycle_calendar(0),
                                  cycle_calendar(2),
                                  cycle_calendar(3),
                                  cycle_calendar(10),
                                  cycle_calendar(7919),
                                  cycle_calendar(86400 * kSec),
                                  cycle_calendar(88775244000000LL),
                                  cycle_calendar(INT64_MAX),
                                  relative_calendar(0),
                                  relative_calendar(-123456789),
                                  relative_calendar(INT64_MIN),
                                  relative_calendar(INT64_MAX),
                                  no_cycle_calendar()};
    std::vector<Case> cases;
    // The pattern names every sequence of both kinds, so each calendar also meets names it doesn't
    // know, and it ends in a bare '%'.
    for (qo_value cal : cals)
        for (int64_t t : {INT64_MIN, INT64_MIN + 1, (int64_t)-1, (int64_t)0, INT64_MAX})
            cases.push_back({in_calendar(t, cal), "%sol|%d|%phase|%cycle|%f|%"});
    for (int i = 0; i < 6000; i++) {
        qo_value cal = cals[rng() % cals.size()];
        cases.push_back({in_calendar(AnInstant(rng), cal), APercentPattern(rng)});
    }
    ExpectSameTexts(cases);
}

// cal_format keeps, per thread, the pattern it read last: patterns used
// again and again, patterns changed in place in one buffer, and patterns
// on either side of the longest one it keeps must all give the texts of
// the plain form, and of the runtime's own reading without the plan.
TEST_F(CalFormatOracle, ReusedAndRewrittenPatternsGiveTheSameTexts) {
    std::mt19937_64 rng(0xca1f);
    std::vector<qo_value> zones = EarthZones();
    std::vector<std::string> patterns = {"yyyy-MM-dd HH:mm:ss z", "yyyy-MM-dd HH:mm:ss z E h a", "", "'", "''",
                                         "HH:mm", "yyyyy MMMM dddd hhhh aaaa EEEE zzzz", "'at' h 'o''clock'"};
    for (int i = 0; i < 24; i++) patterns.push_back(AnEarthPattern(rng));
    // Each length is tried as one long field, as plain text with a field in the last byte, and as
    // alternating fields and dashes.
    for (size_t n : {(size_t)63, (size_t)64, (size_t)65}) {
        patterns.push_back(std::string(n, 'd'));
        patterns.push_back(std::string(n - 1, '-') + "z");
        std::string fields;
        while (fields.size() < n) fields += "d-";
        patterns.push_back(fields.substr(0, n));  // 32 fields: more than the fixed text holds
    }
    std::vector<Case> cases;
    for (int i = 0; i < 3000; i++) {
        // Runs of one pattern, now and then another.
        const std::string &pat = patterns[rng() % 3 == 0 ? rng() % patterns.size() : i / 50 % patterns.size()];
        // The order in which function arguments are evaluated is left to the compiler, so the same
        // seed may pair instants and zones differently on another one.
        cases.push_back({in_calendar(AnInstant(rng), earth_calendar(zones[rng() % zones.size()])), pat});
    }
    ExpectSameTexts(cases);
    // The reference has just left TZ at the zone of its last Earth case, so the runtime also has
    // to cope with a value it didn't write.
    for (const Case &c : cases) {
        const qo_cal_time *ct = (const qo_cal_time *)(uintptr_t)c.ct;
        ASSERT_EQ(Str(cal_format(c.ct, W(c.pattern.c_str()))), Str(_qo_cal_format_read(ct, c.pattern.c_str())))
            << "pattern '" << c.pattern << "'";
    }

    // One buffer, rewritten between calls.
    qo_value paris = earth_calendar(zone(W("Europe/Paris")));
    qo_value t = in_calendar(1711846800LL * kSec, paris);
    char buf[80];
    // Neighbouring texts differ only in the last byte or are beginnings of one another, so neither
    // the address nor the opening bytes tell them apart.
    for (const char *p : {"yyyy-MM-dd", "yyyy-MM-dx", "HH:mm", "HH:mm:ss", "HH:m", "", "z", "zz'z'", "yyyy-MM-dd"}) {
        snprintf(buf, sizeof buf, "%s", p);
        EXPECT_EQ(Str(cal_format(t, W(buf))), Plain(t, p)) << p;
    }
    // Paris reads 03:00:00 at this instant, so 64 H's make one field, "03". Turning the last byte
    // into s leaves 63 H's and one s, "030".
    memset(buf, 'H', 64);
    buf[64] = '\0';
    EXPECT_EQ(Str(cal_format(t, W(buf))), Plain(t, buf));
    buf[63] = 's';
    EXPECT_EQ(Str(cal_format(t, W(buf))), Plain(t, buf));
}

}  // namespace
