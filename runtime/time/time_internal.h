/*
 * time_internal.h - what the files of the time library share: the tagged
 * objects, their owned allocation range, the interning tables, the zone
 * switch and the civil-date arithmetic. Nothing here is public.
 */
#ifndef QO_TIME_INTERNAL_H
#define QO_TIME_INTERNAL_H

#include "../core/core_internal.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- tagged objects ---------------------------------------------------- */

#define QO_ZONE_MAGIC 0xE12017E0u
#define QO_CALENDAR_MAGIC 0xE1CA1EDDu
#define QO_CAL_TIME_MAGIC 0xE1CA1747u
#define QO_LOCAL_DATE_MAGIC 0xE1DA7E00u
#define QO_LOCAL_DATETIME_MAGIC 0xE1DA7E1Du
#define QO_RHYTHM_MAGIC 0xE1287A11u

typedef struct qo_zone {
    uint32_t magic;
    char *name;     /* heap copy, never freed */
    uint32_t fixed; /* 1 fixed offset, 0 named */
    int64_t offset; /* ns east of UTC; 0 for named zones */
    const char *tz; /* the TZ value that applying it writes, made with it */
} qo_zone;

enum { QO_CAL_EARTH = 1, QO_CAL_MARS = 2, QO_CAL_CYCLE = 3, QO_CAL_NO_CYCLE = 4, QO_CAL_RELATIVE = 5 };

typedef struct qo_calendar {
    uint32_t magic;
    uint32_t kind;
    qo_zone *zone;  /* Earth and Mars only */
    int64_t cycle;  /* ns; 0 for no-cycle and relative */
    int64_t epoch;  /* the origin of a relative calendar, else 0 */
} qo_calendar;

typedef struct qo_cal_time {
    uint32_t magic;
    int64_t instant;
    qo_calendar *cal;
} qo_cal_time;

typedef struct qo_local_date {
    uint32_t magic;
    int32_t year;
    int32_t month;
    int32_t day;
} qo_local_date;

typedef struct qo_local_datetime {
    uint32_t magic;
    qo_local_date *date;
    int64_t time;
} qo_local_datetime;

typedef struct qo_rhythm {
    uint32_t magic;
    uint32_t kind;    /* 1..9 */
    double phase;     /* kind 2 */
    int64_t duration; /* kind 3 */
    int32_t weekday;  /* kinds 8, 9 */
    int32_t hour;     /* kind 9 */
    int32_t minute;   /* kind 9 */
    char *event;      /* kind 5, heap copy */
    struct qo_rhythm *left, *right; /* kinds 6, 7 */
} qo_rhythm;

/* Every tagged time object lives in one address range that the library
 * owns, one fixed slot each, and is never freed. A word is an object only
 * when it is a slot of that range whose tag matches, so testing a word never
 * reads memory outside the range. */
#define QO_TOBJ_SLOT 64u

/* A zeroed slot; the caller fills it and then publishes it with its tag. */
void *_qo_tobj_alloc(void);
void _qo_tobj_publish(void *obj, uint32_t magic);
/* The object at word when it is a published slot with that tag, else null. */
void *_qo_tobj_get(qo_value word, uint32_t magic);

static inline qo_zone *_qo_as_zone(qo_value w) { return (qo_zone *)_qo_tobj_get(w, QO_ZONE_MAGIC); }
static inline qo_calendar *_qo_as_calendar(qo_value w) { return (qo_calendar *)_qo_tobj_get(w, QO_CALENDAR_MAGIC); }
static inline qo_cal_time *_qo_as_cal_time(qo_value w) { return (qo_cal_time *)_qo_tobj_get(w, QO_CAL_TIME_MAGIC); }
static inline qo_local_date *_qo_as_local_date(qo_value w) { return (qo_local_date *)_qo_tobj_get(w, QO_LOCAL_DATE_MAGIC); }
static inline qo_rhythm *_qo_as_rhythm(qo_value w) { return (qo_rhythm *)_qo_tobj_get(w, QO_RHYTHM_MAGIC); }


/* ---- interning tables --------------------------------------------------- */

#define QO_TIME_TABLE_MAX 64

/* Guards both tables. Never taken while _qo_tz_mu is held. */
extern pthread_mutex_t _qo_time_table_mu;
extern qo_zone *_qo_zone_table[QO_TIME_TABLE_MAX];
extern int _qo_zone_count;
extern qo_calendar *_qo_cal_table[QO_TIME_TABLE_MAX];
extern int _qo_cal_count;

/* The stored zone equal in (fixed, offset, name), or a new one (stored while
 * the table has room). A null name reads as "". */
qo_zone *_qo_zone_intern(const char *name, int fixed, int64_t offset);
/* The same for calendars, on (kind, zone pointer, cycle, epoch). */
qo_calendar *_qo_cal_intern(uint32_t kind, qo_zone *zone, int64_t cycle, int64_t epoch);
/* The calendar at word, or the Earth calendar of the LOCAL zone. */
qo_calendar *_qo_cal_or_local(qo_value word);
/* New calendar time of t in cal. */
qo_cal_time *_qo_cal_time_new(int64_t t, qo_calendar *cal);
/* Recorded text of a cycle or relative calendar time in pattern. */
qo_value _qo_format_cycle(const qo_cal_time *ct, const char *pattern);
/* Recorded text of an Earth calendar time in pattern, read from the
 * pattern without the per-thread plan cal_format keeps (the tests hold the
 * two to the same texts). */
qo_value _qo_cal_format_read(const qo_cal_time *ct, const char *pattern);

extern const char *const _qo_month_short[12];
extern const char *const _qo_weekday_short[7];

/* ---- zone switching ------------------------------------------------------ */

/* Held across every TZ switch and the local-time conversion that follows
 * it, so no other thread's switch can come in between. */
extern pthread_mutex_t _qo_tz_mu;

/* Points the C library's local time at zone (null and "LOCAL" give the
 * process's own zone): TZ is written and tzset called unless TZ already
 * holds the zone's value. The caller holds _qo_tz_mu. */
void _qo_apply_zone(const qo_zone *zone);
/* localtime_r of secs in zone, with the zone abbreviation (at most 15 bytes,
 * "" when there is none) copied into abbr when it is not null, and its
 * length into *abbr_len when that is not null. 0 when the conversion
 * fails. */
int _qo_zone_localtime(const qo_zone *zone, int64_t secs, struct tm *out, char abbr[16], size_t *abbr_len);
/* mktime of tm (tm_isdst as given) in zone; 1 with *secs and tm normalised,
 * or 0 when the time cannot be represented (the second -1 is a real one). */
int _qo_zone_mktime(const qo_zone *zone, struct tm *tm, int64_t *secs);

/* ---- arithmetic ---------------------------------------------------------- */

#define QO_NS_PER_SEC 1000000000LL
#define QO_NS_PER_DAY 86400000000000LL
#define QO_MARS_SOL_NS 88775244000000LL /* 88775.244 s */

/* Two's-complement arithmetic that wraps instead of overflowing. */
static inline int64_t _qo_wrap_add(int64_t a, int64_t b) { return (int64_t)((uint64_t)a + (uint64_t)b); }
static inline int64_t _qo_wrap_sub(int64_t a, int64_t b) { return (int64_t)((uint64_t)a - (uint64_t)b); }
static inline int64_t _qo_wrap_mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }


/* Floor division and the non-negative remainder, for b > 0. */
static inline int64_t _qo_floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
static inline int64_t _qo_floor_mod(int64_t a, int64_t b)
{
    int64_t r = a % b;
    return r < 0 ? r + b : r;
}

/* 1 for a Gregorian leap year. */
int _qo_is_leap_year(int64_t year);
/* Seconds since the epoch of a UTC civil time; every field is taken as given
 * and normalised the way timegm does (month 13 is January of the next year),
 * without any failure value. */
int64_t _qo_civil_to_secs(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                          int64_t second);
/* Splits an ms time into floored seconds and a millisecond field in 0..999
 * (-1 ms is 23:59:59.999 of 1969-12-31). */
void _qo_ms_split(int64_t ms, int64_t *secs, int *msfield);
/* Splits an instant the way its ISO-8601 text shows it: the sub-millisecond
 * part is dropped toward zero, then split as an ms time. */
void _qo_instant_split(int64_t t, int64_t *secs, int *ms);
/* gmtime_r of secs; every field 0 where the C library has no answer. */
void _qo_utc_tm(int64_t secs, struct tm *tm);
/* Recorded "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" text of secs and msfield. */
qo_value _qo_iso8601_text(int64_t secs, int msfield);

/* Length of a month: February 29 days in leap years, 30 for a month
 * outside 1..12. */
int _qo_days_in_month(int64_t year, int64_t month);

/* ---- rhythms ------------------------------------------------------------ */

/* When the rhythm tree at node (null fires at t itself) next fires after t
 * in cal. */
int64_t _qo_next_after(const qo_rhythm *node, int64_t t, const qo_calendar *cal);

#ifdef __cplusplus
}
#endif

#endif /* QO_TIME_INTERNAL_H */
