/*
 * instant.c - nanosecond instants and durations: the clock, conversions,
 * arithmetic, comparisons and ISO-8601 text.
 *
 * Both are plain signed 64-bit words; arithmetic wraps and divisions
 * truncate toward zero.
 */
#include "time_internal.h"

#include <limits.h>
#include <sys/time.h>
#include <time.h>

/* Instants count nanoseconds from the Unix epoch, so most operations here are one wrapping step on
   a 64-bit word, and conversions only scale by a power of ten. Parsing does the real work:
   instant_from_iso8601 reads six integers with fixed separators, then an optional fraction and
   offset, and combines them through _qo_civil_to_secs. The helpers write their outputs only on
   success, which lets callers try one form after another. */
qo_value qo_now_instant(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
        return _qo_wrap_add(_qo_wrap_mul(ts.tv_sec, QO_NS_PER_SEC), ts.tv_nsec);
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return _qo_wrap_add(_qo_wrap_mul(tv.tv_sec, QO_NS_PER_SEC), _qo_wrap_mul(tv.tv_usec, 1000));
}

qo_value now(void) { return qo_now_instant(); }
qo_value unix_timestamp(void) { return qo_now_instant() / QO_NS_PER_SEC; }
qo_value unix_seconds(qo_value s) { return _qo_wrap_mul(s, QO_NS_PER_SEC); }
qo_value unix_millis(qo_value ms) { return _qo_wrap_mul(ms, 1000000); }
/* Truncation differs from the ISO text before 1970: -1500000000 ns gives -1 here, while
   instant_to_iso8601 shows second -2 with 500 ms. */
qo_value instant_to_unix_seconds(qo_value t) { return t / QO_NS_PER_SEC; }
qo_value instant_to_unix_millis(qo_value t) { return t / 1000000; }

qo_value qo_duration_from_nanos(qo_value n) { return n; }
qo_value duration_nanos(qo_value n) { return n; }
qo_value duration_seconds(qo_value s) { return _qo_wrap_mul(s, QO_NS_PER_SEC); }
qo_value duration_millis(qo_value ms) { return _qo_wrap_mul(ms, 1000000); }
qo_value duration_to_seconds(qo_value d) { return d / QO_NS_PER_SEC; }
qo_value duration_to_millis(qo_value d) { return d / 1000000; }
qo_value duration_to_nanos(qo_value d) { return d; }

qo_value qo_instant_add_dur(qo_value t, qo_value d) { return _qo_wrap_add(t, d); }
qo_value qo_instant_sub_dur(qo_value t, qo_value d) { return _qo_wrap_sub(t, d); }
qo_value qo_instant_diff(qo_value a, qo_value b) { return _qo_wrap_sub(a, b); }
qo_value qo_duration_add(qo_value a, qo_value b) { return _qo_wrap_add(a, b); }
qo_value qo_duration_sub(qo_value a, qo_value b) { return _qo_wrap_sub(a, b); }
qo_value qo_duration_scale(qo_value d, qo_value k) { return _qo_wrap_mul(d, k); }

qo_value qo_duration_div(qo_value d, qo_value k)
{
    /* Division by zero is defined as 0 instead of trapping. */
    if (k == 0)
        return 0;
    if (k == -1)
        return _qo_wrap_sub(0, d); /* INT64_MIN / -1 would trap */
    return d / k;
}

qo_value qo_instant_lt(qo_value a, qo_value b) { return a < b; }
qo_value qo_instant_le(qo_value a, qo_value b) { return a <= b; }
qo_value qo_instant_gt(qo_value a, qo_value b) { return a > b; }
qo_value qo_instant_ge(qo_value a, qo_value b) { return a >= b; }
qo_value qo_instant_eq(qo_value a, qo_value b) { return a == b; }
qo_value qo_instant_ne(qo_value a, qo_value b) { return a != b; }
qo_value qo_duration_lt(qo_value a, qo_value b) { return a < b; }
qo_value qo_duration_le(qo_value a, qo_value b) { return a <= b; }
qo_value qo_duration_gt(qo_value a, qo_value b) { return a > b; }
qo_value qo_duration_ge(qo_value a, qo_value b) { return a >= b; }
qo_value qo_duration_eq(qo_value a, qo_value b) { return a == b; }
qo_value qo_duration_ne(qo_value a, qo_value b) { return a != b; }

/* ---- ISO-8601 ------------------------------------------------------------ */

/* A decimal integer as scanf's %d reads one (white space, a sign, digits);
 * 0 when there is none or it does not fit an int. */
static int inst_read_int(const char **pp, int *out)
{
    /* Work on a copy, so that the caller's position stays put when no integer is read. */
    const char *p = *pp;
    while (_qo_is_space((unsigned char)*p))
        p++;
    int neg = *p == '-';
    if (*p == '+' || *p == '-')
        p++;
    if (!_qo_is_digit((unsigned char)*p))
        return 0;
    int64_t v = 0;
    for (; _qo_is_digit((unsigned char)*p); p++) {
        v = v * 10 + (*p - '0');
        /* Checking after each digit stops v long before 64 bits overflow. INT_MAX + 1 passes for
           now because its negation is INT_MIN; without a minus sign it is rejected below. */
        if (v > (int64_t)INT_MAX + 1)
            return 0;
    }
    v = neg ? -v : v;
    if (v > INT_MAX)
        return 0;
    *out = (int)v;
    *pp = p;
    return 1;
}

/* Two decimal digits, exactly. */
static int inst_two_digits(const char *p, int *out)
{
    /* The first test fails on a terminator, so p[1] is not read past the end of the text. */
    if (!_qo_is_digit((unsigned char)p[0]) || !_qo_is_digit((unsigned char)p[1]))
        return 0;
    *out = (p[0] - '0') * 10 + (p[1] - '0');
    return 1;
}

/* Reads the seconds east of UTC of a "+hh:mm", "+hhmm" or "+hh" suffix (or
 * "-") into *secs; "Z", no suffix or anything else reads as 0. Returns 0 for
 * hours above 23 or minutes above 59, which no offset has, else 1. */
static int inst_offset_secs(const char *p, int64_t *secs)
{
    int hh, mm = 0;
    *secs = 0;
    if ((*p != '+' && *p != '-') || !inst_two_digits(p + 1, &hh))
        return 1;
    const char *q = p + 3;
    if (!(*q == ':' && inst_two_digits(q + 1, &mm)))
        inst_two_digits(q, &mm);
    if (hh > 23 || mm > 59)
        return 0;
    *secs = (int64_t)hh * 3600 + (int64_t)mm * 60;
    if (*p == '-')
        *secs = -*secs;
    return 1;
}

/* secs * 10^9 + ms * 10^6 in *t; 0 when it does not fit 64 bits. Before
 * 1970 the millisecond part is borrowed from the seconds first, so the
 * product alone cannot overflow for the earliest instants that fit. */
static int inst_from_parts(int64_t secs, int64_t ms, int64_t *t)
{
    int64_t sub = ms * 1000000;
    if (secs < 0 && sub > 0) {
        secs++;
        sub -= QO_NS_PER_SEC;
    }
    return !__builtin_mul_overflow(secs, QO_NS_PER_SEC, t) && !__builtin_add_overflow(*t, sub, t);
}

qo_value instant_from_iso8601(qo_value text)
{
    if (!text)
        return 0;
    const char *p = QO_STR(text);
    static const char seps[] = "--T::";
    int f[6];
    for (int i = 0; i < 6; i++) {
        if (i > 0 && *p++ != seps[i - 1])
            return 0;
        if (!inst_read_int(&p, &f[i]))
            return 0;
    }
    /* One to three fraction digits are milliseconds; later ones are dropped. */
    int64_t ms = 0;
    if (*p == '.' && _qo_is_digit((unsigned char)p[1])) {
        p++;
        int scale = 100;
        for (; _qo_is_digit((unsigned char)*p); p++) {
            ms += (*p - '0') * scale;
            scale /= 10;
        }
    }
    /* An impossible offset, or an instant outside the years a 64-bit count
     * of nanoseconds holds (1677 to 2262), reads like text that does not
     * parse rather than as some other time. */
    int64_t offset, t;
    if (!inst_offset_secs(p, &offset) ||
        !inst_from_parts(_qo_civil_to_secs(f[0], f[1], f[2], f[3], f[4], f[5]) - offset, ms, &t))
        return 0;
    return t;
}

qo_value instant_to_iso8601(qo_value t)
{
    int64_t secs;
    int ms;
    /* Digits below a millisecond are dropped, so parsing the text again need not give t back. */
    _qo_instant_split(t, &secs, &ms);
    return _qo_iso8601_text(secs, ms);
}
