/*
 * cal_format.c - calendar times as text, with a pattern language for each
 * kind of calendar: Earth fields ("yyyy-MM-dd HH:mm"), Mars sols ("%sol"),
 * cycle counts ("%cycle"), and a fixed form for the calendar without cycles.
 */
#include "time_internal.h"

#include <stdio.h>
#include <string.h>

const char *const _qo_month_short[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const _qo_weekday_short[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

/* Appends what snprintf left in a 64-byte field buffer. */
static void calf_put_field(jb_buf *b, const char *field, int n)
{
    jb_putn(b, field, n < 0 ? 0 : n < 64 ? (size_t)n : 63);
}

static void calf_putf(jb_buf *b, const char *fmt, long long v)
{
    char field[64];
    calf_put_field(b, field, snprintf(field, sizeof field, fmt, v));
}

static void calf_put_phase(jb_buf *b, const char *fmt, double phase)
{
    char field[64];
    calf_put_field(b, field, snprintf(field, sizeof field, fmt, phase));
}

/* The text itself becomes the recorded result. */
static qo_value calf_finish(jb_buf *b)
{
    return QO_WORD(qo_arena_record(b->data));
}

/* ---- Earth --------------------------------------------------------------- */

static void calf_earth_field(jb_buf *b, char c, size_t run, const struct tm *tm, const char *abbr)
{
    const char *num = run >= 2 ? "%02lld" : "%lld";
    int hour12 = tm->tm_hour % 12 == 0 ? 12 : tm->tm_hour % 12;
    switch (c) {
    case 'y':
        if (run >= 4)
            calf_putf(b, "%04lld", (long long)tm->tm_year + 1900);
        else
            calf_putf(b, "%02lld", ((long long)tm->tm_year + 1900) % 100);
        return;
    case 'M':
        if (run >= 3)
            jb_putn(b, _qo_month_short[(unsigned)tm->tm_mon % 12], 3);
        else
            calf_putf(b, num, (long long)tm->tm_mon + 1);
        return;
    case 'd': calf_putf(b, num, tm->tm_mday); return;
    case 'H': calf_putf(b, num, tm->tm_hour); return;
    case 'h': calf_putf(b, num, hour12); return;
    case 'm': calf_putf(b, num, tm->tm_min); return;
    case 's': calf_putf(b, num, tm->tm_sec); return;
    case 'a': jb_putn(b, tm->tm_hour < 12 ? "AM" : "PM", 2); return;
    case 'E': jb_putn(b, _qo_weekday_short[(unsigned)tm->tm_wday % 7], 3); return;
    case 'z': jb_puts(b, abbr); return;
    default:
        for (size_t i = 0; i < run; i++)
            jb_putc(b, c);
    }
}

static qo_value calf_earth(const qo_cal_time *ct, const char *pat)
{
    /* The second shown is the one the ISO-8601 text shows, also before
     * 1970 with a fraction. */
    int64_t secs;
    int ms;
    struct tm tm;
    char abbr[16];
    _qo_instant_split(ct->instant, &secs, &ms);
    if (!_qo_zone_localtime(ct->cal->zone, secs, &tm, abbr))
        memset(&tm, 0, sizeof tm);

    jb_buf b;
    jb_init(&b);
    for (size_t i = 0; pat[i];) {
        if (pat[i] == '\'') {
            /* Literal text up to the next quote, or to the end. */
            size_t j = i + 1;
            while (pat[j] && pat[j] != '\'')
                j++;
            jb_putn(&b, pat + i + 1, j - i - 1);
            i = pat[j] ? j + 1 : j;
            continue;
        }
        size_t run = 1;
        while (pat[i + run] == pat[i])
            run++;
        calf_earth_field(&b, pat[i], run, &tm, abbr);
        i += run;
    }
    return calf_finish(&b);
}

/* ---- Mars and cycles: "%" sequences --------------------------------------- */

enum { CALF_COUNT, CALF_PHASE4, CALF_PHASE2 };

typedef struct calf_seq {
    const char *name; /* what follows the "%" */
    int what;
} calf_seq;

/* Copies pat, replacing each "%name" of seqs. Any other "%x" gives x alone,
 * or "%x" when keep_percent; a final "%" stays. */
static qo_value calf_percent(const char *pat, const calf_seq *seqs, size_t nseq, int keep_percent,
                             long long count, double phase)
{
    jb_buf b;
    jb_init(&b);
    for (size_t i = 0; pat[i];) {
        if (pat[i] != '%') {
            jb_putc(&b, pat[i++]);
            continue;
        }
        if (!pat[i + 1]) {
            jb_putc(&b, '%');
            break;
        }
        const calf_seq *hit = NULL;
        for (size_t k = 0; k < nseq && !hit; k++)
            if (strncmp(pat + i + 1, seqs[k].name, strlen(seqs[k].name)) == 0)
                hit = &seqs[k];
        if (!hit) {
            jb_putn(&b, pat + i + (keep_percent ? 0 : 1), keep_percent ? 2 : 1);
            i += 2;
            continue;
        }
        if (hit->what == CALF_COUNT)
            jb_printf(&b, "%lld", count);
        else
            calf_put_phase(&b, hit->what == CALF_PHASE4 ? "%.4f" : "%.2f", phase);
        i += 1 + strlen(hit->name);
    }
    return calf_finish(&b);
}

/* Cycle count floor(e / c) and phase (e mod c) / c of an instant. */
static void calf_cycles(const qo_cal_time *ct, int64_t c, long long *count, double *phase)
{
    int64_t e = _qo_wrap_sub(ct->instant, ct->cal->epoch);
    *count = _qo_floor_div(e, c);
    *phase = (double)_qo_floor_mod(e, c) / (double)c;
}

static qo_value calf_mars(const qo_cal_time *ct, const char *pat)
{
    static const calf_seq seqs[] = {{"sol", CALF_COUNT}, {"d", CALF_COUNT}, {"phase", CALF_PHASE4}};
    long long sol;
    double phase;
    calf_cycles(ct, ct->cal->cycle > 0 ? ct->cal->cycle : QO_MARS_SOL_NS, &sol, &phase);
    return calf_percent(pat, seqs, sizeof seqs / sizeof seqs[0], 0, sol, phase);
}

qo_value _qo_format_cycle(const qo_cal_time *ct, const char *pattern)
{
    static const calf_seq seqs[] = {
        {"cycle", CALF_COUNT}, {"phase", CALF_PHASE4}, {"f", CALF_PHASE2}, {"d", CALF_COUNT}};
    long long count;
    double phase;
    calf_cycles(ct, ct->cal->cycle < 2 ? 1 : ct->cal->cycle, &count, &phase);
    return calf_percent(pattern, seqs, sizeof seqs / sizeof seqs[0], 1, count, phase);
}

qo_value cal_format(qo_value ct, qo_value pattern)
{
    qo_cal_time *c = _qo_as_cal_time(ct);
    if (!c)
        return QO_WORD(_qo_strndup_rec("", 0));
    const char *pat = _qo_sv(pattern);
    switch (c->cal->kind) {
    case QO_CAL_EARTH: return calf_earth(c, pat);
    case QO_CAL_MARS: return calf_mars(c, pat);
    case QO_CAL_CYCLE:
    case QO_CAL_RELATIVE: return _qo_format_cycle(c, pat);
    case QO_CAL_NO_CYCLE: {
        char buf[64];
        int n = snprintf(buf, sizeof buf, "instant:%lld", (long long)c->instant);
        return QO_WORD(_qo_strndup_rec(buf, (size_t)n));
    }
    default: return QO_WORD(_qo_strndup_rec("", 0));
    }
}
