// Zone switching from many threads at once (formatting, resolving local
// times and weekday rhythms): every thread must get its own zone's answer,
// never another thread's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "time/time_internal.h"

using qo_test::Str;
using qo_test::W;

namespace {

constexpr int64_t kJuly = 1719835200LL * 1000000000LL;  // 2024-07-01T12:00:00Z

struct ZoneCase {
    const char *name;  // "" for the fixed UTC zone
    const char *want;  // "yyyy-MM-dd HH:mm z" of kJuly
};

const ZoneCase kZones[16] = {
    {"Europe/Paris", "2024-07-01 14:00 CEST"},     {"Asia/Tokyo", "2024-07-01 21:00 JST"},
    {"America/New_York", "2024-07-01 08:00 EDT"},  {"America/Los_Angeles", "2024-07-01 05:00 PDT"},
    {"Australia/Sydney", "2024-07-01 22:00 AEST"}, {"Asia/Kolkata", "2024-07-01 17:30 IST"},
    {"Europe/London", "2024-07-01 13:00 BST"},     {"Asia/Shanghai", "2024-07-01 20:00 CST"},
    {"Europe/Moscow", "2024-07-01 15:00 MSK"},     {"Asia/Dubai", "2024-07-01 16:00 +04"},
    {"Pacific/Auckland", "2024-07-02 00:00 NZST"}, {"America/Chicago", "2024-07-01 07:00 CDT"},
    {"Asia/Kathmandu", "2024-07-01 17:45 +0545"},  {"+05:30", "2024-07-01 17:30 FIX"},
    {"-03:00", "2024-07-01 09:00 FIX"},            {"", "2024-07-01 12:00 UTC"},
};

TEST(ZoneThreads, SixteenThreadsFormatInTheirOwnZones) {
    std::atomic<int> mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const ZoneCase &zc : kZones) {
        threads.emplace_back([&zc, &mismatches, &go] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 150; i++) {
                qo_request_start();
                // Interning from every thread too, on every round.
                qo_value z = *zc.name ? zone(W(zc.name)) : zone_utc();
                qo_value cal = earth_calendar(z);
                std::string got = Str(cal_format(in_calendar(kJuly, cal), W("yyyy-MM-dd HH:mm z")));
                if (got != zc.want)
                    mismatches++;
                // Local noon resolved in the zone, and the next Monday 09:00
                // there, both switch zones as well.
                qo_value noon = zoned(local_date(2024, 7, 1), local_time(12, 0, 0, 0), cal);
                if (Str(cal_format(noon, W("yyyy-MM-dd HH:mm"))) != "2024-07-01 12:00")
                    mismatches++;
                qo_value monday = rhythm_next_after(rhythm_weekly_at(1, 9, 0), kJuly, cal);
                if (monday <= kJuly || Str(cal_format(in_calendar(monday, cal), W("E HH:mm"))) != "Mon 09:00")
                    mismatches++;
                qo_request_end();
            }
        });
    }
    go = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Each name was interned once, whatever the interleaving.
    for (const ZoneCase &zc : kZones) {
        if (*zc.name) {
            EXPECT_EQ(zone(W(zc.name)), zone(W(zc.name)));
        }
    }
}

// cal_format keeps the pattern it read last per thread: threads formatting
// with different patterns at once never see each other's.
TEST(ZoneThreads, ThreadsKeepTheirOwnPatterns) {
    qo_value paris = earth_calendar(zone(W("Europe/Paris")));
    qo_value t = in_calendar(1729990800LL * 1000000000LL, paris);
    const char *const pats[4] = {"yyyy-MM-dd HH:mm:ss z", "HH 'h' mm", "E d MMM yyyy", "hh:mm a z"};
    const char *const want[4] = {"2024-10-27 02:00:00 CET", "02 h 00", "Sun 27 Oct 2024", "02:00 AM CET"};
    std::atomic<int> wrong{0};
    qo_test::RunTogether(4, [&](int k) {
        qo_request_start();
        for (int i = 0; i < 2000; i++) {
            int which = (k + (i % 7 == 0)) % 4;
            if (Str(cal_format(t, W(pats[which]))) != want[which]) wrong++;
            if (i % 256 == 255) {
                qo_request_end();
                qo_request_start();
            }
        }
        qo_request_end();
    });
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
