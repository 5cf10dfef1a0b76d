/*
 * local_date.c - wall-clock values of no zone: local dates (year, month,
 * day), times of day in nanoseconds, date-times pairing the two, day
 * arithmetic on dates, and resolving a date and time in a calendar.
 *
 * Dates are stored as given and never validated; a month outside 1..12
 * counts as 30 days wherever a month's length is needed.
 */
#include "time_internal.h"

#include <limits.h>
#include <string.h>

#define LD_NS_PER_MIN (60 * QO_NS_PER_SEC)
#define LD_NS_PER_HOUR (3600 * QO_NS_PER_SEC)

int _qo_days_in_month(int64_t year, int64_t month)
{
    static const int dim[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 30;
    return month == 2 && _qo_is_leap_year(year) ? 29 : dim[month - 1];
}

static qo_local_date *ld_new(int32_t year, int32_t month, int32_t day)
{
    qo_local_date *d = _qo_tobj_alloc();
    d->year = year;
    d->month = month;
    d->day = day;
    _qo_tobj_publish(d, QO_LOCAL_DATE_MAGIC);
    return d;
}

qo_value local_date(qo_value year, qo_value month, qo_value day)
{
    return QO_WORD(ld_new((int32_t)year, (int32_t)month, (int32_t)day));
}

qo_value local_time(qo_value h, qo_value m, qo_value s, qo_value ns)
{
    int64_t t = _qo_wrap_mul(h, LD_NS_PER_HOUR);
    t = _qo_wrap_add(t, _qo_wrap_mul(m, LD_NS_PER_MIN));
    t = _qo_wrap_add(t, _qo_wrap_mul(s, QO_NS_PER_SEC));
    return _qo_wrap_add(t, ns);
}

qo_value local_datetime(qo_value date, qo_value time)
{
    qo_local_date *d = _qo_as_local_date(date);
    if (!d)
        return 0;
    qo_local_datetime *dt = _qo_tobj_alloc();
    dt->date = d;
    dt->time = time;
    _qo_tobj_publish(dt, QO_LOCAL_DATETIME_MAGIC);
    return QO_WORD(dt);
}

qo_value local_date_year(qo_value date)
{
    qo_local_date *d = _qo_as_local_date(date);
    return d ? d->year : 0;
}

qo_value local_date_month(qo_value date)
{
    qo_local_date *d = _qo_as_local_date(date);
    return d ? d->month : 0;
}

qo_value local_date_day(qo_value date)
{
    qo_local_date *d = _qo_as_local_date(date);
    return d ? d->day : 0;
}

qo_value local_time_hour(qo_value t) { return t / LD_NS_PER_HOUR; }
qo_value local_time_minute(qo_value t) { return (int32_t)(t / LD_NS_PER_MIN) % 60; }
qo_value local_time_second(qo_value t) { return t / QO_NS_PER_SEC - (t / LD_NS_PER_MIN) * 60; }
qo_value local_time_nanos(qo_value t) { return t % QO_NS_PER_SEC; }

/* The month after (year, month): month 12 and above go to January of the
 * next year. Years wrap like every 32-bit field here. */
static void ld_next_month(int32_t *year, int32_t *month)
{
    if (*month >= 12) {
        *month = 1;
        *year = (int32_t)((uint32_t)*year + 1u);
    } else {
        *month += 1;
    }
}

/* The month before: month 1 and below go to December of the previous year. */
static void ld_prev_month(int32_t *year, int32_t *month)
{
    if (*month <= 1) {
        *month = 12;
        *year = (int32_t)((uint32_t)*year - 1u);
    } else {
        *month -= 1;
    }
}

qo_value qo_local_date_add_dur(qo_value date, qo_value dur)
{
    qo_local_date *d = _qo_as_local_date(date);
    if (!d)
        return date;
    int32_t year = d->year, month = d->month;
    int64_t day = d->day;
    int64_t n = dur / QO_NS_PER_DAY;
    if (n > 0) {
        int64_t len = _qo_days_in_month(year, month);
        if (day + n <= len) {
            day += n;
        } else {
            n -= len - day + 1;
            ld_next_month(&year, &month);
            day = 1;
            while (n > 0) {
                len = _qo_days_in_month(year, month);
                if (n < len) {
                    day = n + 1;
                    break;
                }
                n -= len;
                ld_next_month(&year, &month);
            }
        }
    } else if (n < 0) {
        while (day + n <= 0) {
            n += day;
            ld_prev_month(&year, &month);
            day = _qo_days_in_month(year, month);
        }
        day += n;
    }
    return QO_WORD(ld_new(year, month, (int32_t)day));
}

qo_value qo_local_time_add_dur(qo_value t, qo_value d)
{
    return _qo_floor_mod(_qo_wrap_add(t, d), QO_NS_PER_DAY);
}

qo_value qo_local_date_lt(qo_value a, qo_value b)
{
    qo_local_date *x = _qo_as_local_date(a), *y = _qo_as_local_date(b);
    if (!x || !y)
        return 0;
    if (x->year != y->year)
        return x->year < y->year;
    if (x->month != y->month)
        return x->month < y->month;
    return x->day < y->day;
}

qo_value qo_local_date_eq(qo_value a, qo_value b)
{
    qo_local_date *x = _qo_as_local_date(a), *y = _qo_as_local_date(b);
    return x && y && x->year == y->year && x->month == y->month && x->day == y->day;
}

qo_value zoned(qo_value date, qo_value time, qo_value cal)
{
    qo_local_date *d = _qo_as_local_date(date);
    if (!d)
        return 0;
    qo_calendar *c = _qo_cal_or_local(cal);
    int32_t hour = (int32_t)local_time_hour(time);
    int32_t minute = (int32_t)local_time_minute(time);
    int32_t second = (int32_t)local_time_second(time);
    int64_t secs;
    if (c->kind == QO_CAL_EARTH) {
        /* Months are folded into years first, as mktime itself would, so
         * that no field of the broken-down time overflows. */
        int64_t m0 = (int64_t)d->month - 1;
        int64_t tm_year = (int64_t)d->year + _qo_floor_div(m0, 12) - 1900;
        if (tm_year < INT_MIN || tm_year > INT_MAX)
            return 0;
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = (int)tm_year;
        tm.tm_mon = (int)_qo_floor_mod(m0, 12);
        tm.tm_mday = d->day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        if (!_qo_zone_mktime(c->zone, &tm, &secs))
            return 0;
    } else {
        secs = _qo_civil_to_secs(d->year, d->month, d->day, hour, minute, second);
    }
    int64_t t = _qo_wrap_add(_qo_wrap_mul(secs, QO_NS_PER_SEC), time % QO_NS_PER_SEC);
    return QO_WORD(_qo_cal_time_new(t, c));
}
