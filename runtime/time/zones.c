/*
 * zones.c - interned time zones and the switch that points the C library's
 * local-time conversions at one of them.
 *
 * The C library resolves local time through the process-wide TZ variable,
 * so a conversion in a zone is "set TZ, tzset, convert", where the first two
 * steps are skipped while TZ already holds the zone. _qo_tz_mu is held
 * across those steps (and while the zone abbreviation is copied out), so a
 * conversion never runs under another thread's zone. Interning has a lock of
 * its own, _qo_time_table_mu, which is never taken while _qo_tz_mu is held.
 *
 * Other threads read the environment without any lock of ours (getenv in
 * the core, libcurl, the C library itself), and removing a variable moves
 * the entries after it. So TZ, once written, is only ever overwritten:
 * "LOCAL" sets it back to the value the process started with, or, when the
 * process started without one, to the system's default zone file, which the
 * C library reads for an unset TZ anyway.
 */
#include "time_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

pthread_mutex_t _qo_time_table_mu = PTHREAD_MUTEX_INITIALIZER;
qo_zone *_qo_zone_table[QO_TIME_TABLE_MAX];
int _qo_zone_count;
qo_calendar *_qo_cal_table[QO_TIME_TABLE_MAX];
int _qo_cal_count;

pthread_mutex_t _qo_tz_mu = PTHREAD_MUTEX_INITIALIZER;

/* What "LOCAL" applies: TZ as the process started, taken before main (or
 * at the first zone made, should one come earlier) and never changed. */
static char *_qo_tz_start;
#define TZ_SYSTEM_DEFAULT ":/etc/localtime"

__attribute__((constructor)) static void tz_capture_start(void)
{
    if (_qo_tz_start)
        return;
    const char *tz = getenv("TZ");
    _qo_tz_start = _qo_plain_strdup(tz ? tz : TZ_SYSTEM_DEFAULT);
}

/* A name that the C library would open as a file path of its own choosing:
 * absolute, ":"-prefixed, or climbing out of the zone database with "..". */
static int tz_name_is_path(const char *name)
{
    if (name[0] == '/' || name[0] == ':')
        return 1;
    for (const char *p = name; *p;) {
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return 1;
        p += len;
        if (*p == '/')
            p++;
    }
    return 0;
}

/* The TZ value that applying a zone writes, made once with the zone. */
static const char *tz_value_of(const char *name, int fixed, int64_t offset)
{
    if (!fixed && strcmp(name, "LOCAL") == 0)
        return _qo_tz_start;
    if (fixed && strcmp(name, "UTC") == 0)
        return "UTC0";
    if (fixed) {
        /* POSIX counts west of UTC as positive; seconds of the offset are
         * dropped. */
        char fix[48];
        int64_t east = offset / QO_NS_PER_SEC;
        uint64_t a = east < 0 ? 0 - (uint64_t)east : (uint64_t)east;
        snprintf(fix, sizeof fix, "FIX%c%llu:%02llu", east > 0 ? '-' : '+', (unsigned long long)(a / 3600),
                 (unsigned long long)(a % 3600 / 60));
        return _qo_plain_strdup(fix);
    }
    return tz_name_is_path(name) ? "UTC0" : name;
}

qo_zone *_qo_zone_intern(const char *name, int fixed, int64_t offset)
{
    if (!name)
        name = "";
    pthread_mutex_lock(&_qo_time_table_mu);
    for (int i = 0; i < _qo_zone_count; i++) {
        qo_zone *z = _qo_zone_table[i];
        if (z->fixed == (uint32_t)fixed && z->offset == offset && strcmp(z->name ? z->name : "", name) == 0) {
            pthread_mutex_unlock(&_qo_time_table_mu);
            return z;
        }
    }
    qo_zone *z = _qo_tobj_alloc();
    z->name = _qo_plain_strdup(name);
    z->fixed = (uint32_t)fixed;
    z->offset = offset;
    tz_capture_start();
    z->tz = tz_value_of(z->name, fixed, offset);
    _qo_tobj_publish(z, QO_ZONE_MAGIC);
    /* A full table is no error: the zone is handed out unstored. */
    if (_qo_zone_count < QO_TIME_TABLE_MAX)
        _qo_zone_table[_qo_zone_count++] = z;
    pthread_mutex_unlock(&_qo_time_table_mu);
    return z;
}

qo_value zone(qo_value name)
{
    const char *s = _qo_sv(name);
    if (!*s)
        return QO_WORD(_qo_zone_intern("UTC", 0, 0));
    /* "+hh:mm" and longer: a fixed offset, its four digit places taken as
     * digits without testing them. */
    if ((s[0] == '+' || s[0] == '-') && strlen(s) > 5 && s[3] == ':') {
        int64_t hours = 10 * (s[1] - '0') + (s[2] - '0');
        int64_t minutes = 10 * (s[4] - '0') + (s[5] - '0');
        int64_t ns = (hours * 3600 + minutes * 60) * QO_NS_PER_SEC;
        return QO_WORD(_qo_zone_intern(s, 1, s[0] == '-' ? -ns : ns));
    }
    return QO_WORD(_qo_zone_intern(s, 0, 0));
}

qo_value zone_utc(void) { return QO_WORD(_qo_zone_intern("UTC", 1, 0)); }
qo_value zone_local(void) { return QO_WORD(_qo_zone_intern("LOCAL", 0, 0)); }

qo_value zone_offset(qo_value h, qo_value m)
{
    int64_t hh = (int32_t)h, mm = (int32_t)m;
    int neg = hh < 0 || mm < 0;
    int64_t ah = hh < 0 ? -hh : hh, am = mm < 0 ? -mm : mm;
    char name[32];
    snprintf(name, sizeof name, "%c%02lld:%02lld", neg ? '-' : '+', (long long)ah, (long long)am);
    name[15] = '\0'; /* names are at most 15 bytes */
    /* Minutes are not reduced modulo 60; extreme hours wrap like all time
     * arithmetic. */
    int64_t ns = _qo_wrap_mul(ah * 3600 + am * 60, QO_NS_PER_SEC);
    return QO_WORD(_qo_zone_intern(name, 1, neg ? _qo_wrap_sub(0, ns) : ns));
}

/* Where TZ's entry stood when the environment was last searched: the
 * array, the slot and the entry (all under _qo_tz_mu). getenv walks every
 * variable on each call; while the array, the slot's pointer and the entry's
 * "TZ=" are all as they were, the entry is still TZ's, since setenv, putenv,
 * unsetenv, clearenv and a program's own array each change one of them, and
 * the value itself is read afresh, so text written into the entry is seen. */
static char **_qo_tz_env;
static size_t _qo_tz_slot;
static char *_qo_tz_entry;

/* The value of TZ now, or null when it is unset. */
static const char *tz_current(void)
{
    char **env = environ;
    if (env && env == _qo_tz_env && env[_qo_tz_slot] == _qo_tz_entry && strncmp(_qo_tz_entry, "TZ=", 3) == 0)
        return _qo_tz_entry + 3;
    _qo_tz_env = NULL;
    for (size_t i = 0; env && env[i]; i++) {
        if (strncmp(env[i], "TZ=", 3) == 0) {
            _qo_tz_env = env;
            _qo_tz_slot = i;
            _qo_tz_entry = env[i];
            return env[i] + 3;
        }
    }
    return NULL;
}

void _qo_apply_zone(const qo_zone *z)
{
    tz_capture_start(); /* for the null zone */
    const char *tz = z ? z->tz : _qo_tz_start;
    /* Most calls ask for the zone of the call before, and then there is
     * nothing to do: setenv would cost an allocation and the environment's
     * lock, and tzset would find the rules it loaded for that value. The
     * test reads TZ as it is now, not a note of what was last written here,
     * so that whatever the program set, put or unset since is seen. (A
     * program that makes the C library load another zone and then writes TZ
     * back without calling tzset leaves the library's rules behind TZ, for
     * its own localtime_r as for this switch.) */
    const char *cur = tz_current();
    if (cur && strcmp(cur, tz) == 0)
        return;
    setenv("TZ", tz, 1);
    tzset();
}

int _qo_zone_localtime(const qo_zone *zone, int64_t secs, struct tm *out, char abbr[16], size_t *abbr_len)
{
    time_t tt = (time_t)secs;
    pthread_mutex_lock(&_qo_tz_mu);
    _qo_apply_zone(zone);
    int ok = localtime_r(&tt, out) != NULL;
    if (abbr) {
        /* Copied out while the lock is held: another zone switch may free
         * the C library's copy. */
        const char *a = ok && out->tm_zone ? out->tm_zone : "";
        size_t n = 0;
        for (; n < 15 && a[n]; n++)
            abbr[n] = a[n];
        abbr[n] = '\0';
        if (abbr_len)
            *abbr_len = n;
    }
    pthread_mutex_unlock(&_qo_tz_mu);
    return ok;
}

int _qo_zone_mktime(const qo_zone *zone, struct tm *tm, int64_t *secs)
{
    /* mktime leaves the fields alone when it fails, so a weekday that stays
     * out of range tells a failure from the real second -1. */
    tm->tm_wday = -1;
    pthread_mutex_lock(&_qo_tz_mu);
    _qo_apply_zone(zone);
    time_t r = mktime(tm);
    pthread_mutex_unlock(&_qo_tz_mu);
    if (r == (time_t)-1 && tm->tm_wday == -1)
        return 0;
    *secs = (int64_t)r;
    return 1;
}
