/*
 * clock.c - the millisecond wall clock: reading it, formatting it in UTC,
 * its parts and unit arithmetic, and sleeping.
 */
#include "time_internal.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>

qo_value time_now(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return _qo_wrap_add(_qo_wrap_mul(tv.tv_sec, 1000), tv.tv_usec / 1000);
}

qo_value time_now_utc(void) { return time_now(); }

qo_value time_format(qo_value ms, qo_value fmt)
{
    int64_t secs;
    int msfield;
    _qo_ms_split(ms, &secs, &msfield);
    if (!fmt || strcmp(QO_STR(fmt), "ISO") == 0)
        return _qo_iso8601_text(secs, msfield);
    struct tm tm;
    char buf[256];
    _qo_utc_tm(secs, &tm);
    size_t n = strftime(buf, sizeof buf, QO_STR(fmt), &tm);
    return QO_WORD(_qo_strndup_rec(buf, n));
}

qo_value time_to_parts(qo_value ms)
{
    int64_t secs;
    int msfield;
    struct tm tm;
    _qo_ms_split(ms, &secs, &msfield);
    _qo_utc_tm(secs, &tm);
    /* Literal keys: the map stays valid after the request that made it. */
    return qo_map_new(7, QO_WORD("year"), (qo_value)tm.tm_year + 1900, QO_WORD("month"), (qo_value)tm.tm_mon + 1,
                      QO_WORD("day"), (qo_value)tm.tm_mday, QO_WORD("hour"), (qo_value)tm.tm_hour,
                      QO_WORD("minute"), (qo_value)tm.tm_min, QO_WORD("second"), (qo_value)tm.tm_sec,
                      QO_WORD("ms"), (qo_value)msfield);
}

qo_value time_from_parts(qo_value sec, qo_value ns)
{
    return _qo_wrap_add(_qo_wrap_mul(sec, 1000), ns / 1000000);
}

/* Milliseconds per unit; unknown units and null count as "ms". */
static int64_t clk_unit_factor(qo_value unit)
{
    static const struct {
        const char *name;
        int64_t ms;
    } units[] = {{"ms", 1}, {"sec", 1000}, {"min", 60000}, {"hour", 3600000}, {"day", 86400000}};
    if (!unit)
        return 1;
    for (size_t i = 0; i < sizeof units / sizeof units[0]; i++)
        if (strcmp(QO_STR(unit), units[i].name) == 0)
            return units[i].ms;
    return 1;
}

qo_value time_add(qo_value ms, qo_value n, qo_value unit)
{
    return _qo_wrap_add(ms, _qo_wrap_mul(n, clk_unit_factor(unit)));
}

qo_value time_diff(qo_value a, qo_value b, qo_value unit)
{
    return _qo_wrap_sub(b, a) / clk_unit_factor(unit);
}

/* One nanosleep; a signal that interrupts it ends the sleep early. */
static qo_value clk_sleep(int64_t secs, int64_t nanos)
{
    struct timespec ts = {(time_t)secs, (long)nanos};
    nanosleep(&ts, NULL);
    return 0;
}

qo_value sleep_secs(qo_value s)
{
    return clk_sleep(s < 0 ? 0 : s, 0);
}

qo_value sleep_ms(qo_value ms)
{
    if (ms < 0)
        ms = 0;
    return clk_sleep(ms / 1000, (ms % 1000) * 1000000);
}

qo_value qo_sleep_duration(qo_value d)
{
    if (d < 0)
        d = 0;
    return clk_sleep(d / QO_NS_PER_SEC, d % QO_NS_PER_SEC);
}
