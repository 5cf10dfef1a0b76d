/*
 * civil.c - Gregorian dates to day counts, without the C library.
 *
 * timegm and mktime answer -1 both for a failure and for the real second
 * 1969-12-31T23:59:59Z, and their int fields overflow on extreme input. UTC
 * conversions are therefore computed here, in 64 bits, from the civil date.
 */
#include "time_internal.h"

#include <stdio.h>
#include <string.h>

int _qo_is_leap_year(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* Days from 1970-01-01 to year-month-day, month in 1..12 (the proleptic
 * Gregorian calendar, counted in 400-year eras of 146097 days). */
static int64_t civ_days_from_date(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = _qo_floor_div(y, 400);
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t _qo_civil_to_secs(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                          int64_t second)
{
    int64_t m0 = month - 1;
    int64_t y = year + _qo_floor_div(m0, 12);
    int64_t days = civ_days_from_date(y, _qo_floor_mod(m0, 12) + 1, 1) + (day - 1);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

void _qo_ms_split(int64_t ms, int64_t *secs, int *msfield)
{
    int64_t s = ms / 1000;
    int64_t r = ms % 1000;
    if (r < 0) {
        s--;
        r += 1000;
    }
    *secs = s;
    *msfield = (int)r;
}

void _qo_instant_split(int64_t t, int64_t *secs, int *ms)
{
    _qo_ms_split(t / 1000000, secs, ms);
}

void _qo_utc_tm(int64_t secs, struct tm *tm)
{
    time_t tt = (time_t)secs;
    if (!gmtime_r(&tt, tm))
        memset(tm, 0, sizeof *tm); /* beyond the C library's years: all fields 0 */
}

qo_value _qo_iso8601_text(int64_t secs, int msfield)
{
    struct tm tm;
    char buf[64];
    _qo_utc_tm(secs, &tm);
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msfield);
    return QO_WORD(_qo_strndup_rec(buf, n < 0 ? 0 : (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1));
}
