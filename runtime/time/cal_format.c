/*
 * cal_format.c - calendar times as text, with a pattern language for each
 * kind of calendar: Earth fields ("yyyy-MM-dd HH:mm"), Mars sols ("%sol"),
 * cycle counts ("%cycle"), and a fixed form for the calendar without cycles.
 *
 * Numbers are written by hand rather than with a printf call per field:
 * text in one zone should cost about what localtime_r and strftime cost,
 * and a printf call is most of what a field would cost.
 */
#include "time_internal.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Each formatter scans its pattern once and appends to a qo_text, which calf_finish records as the
   result. cal_format picks the formatter by the calendar's kind: Earth times become broken-down
   local time, rendered by runs of equal letters, while Mars, cycle and relative times are reduced
   to a count and a phase that calf_percent substitutes. The two name tables are indexed by tm_mon
   and tm_wday, so they must start at January and Sunday. */
const char *const _qo_month_short[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const _qo_weekday_short[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

/* Writes v in decimal at out with at least width characters, zeros after
 * the sign, as printf's "%0*lld" would, without a terminator; returns the
 * length (at most 20 for a width of at most 4). */
static size_t calf_int_text(char out[24], int64_t v, int width)
{
    char digits[20];
    uint64_t a = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    size_t n = 0, len = 0;
    do {
        digits[n++] = (char)('0' + a % 10);
        a /= 10;
    } while (a);
    if (v < 0)
        out[len++] = '-';
    for (size_t k = n + len; k < (size_t)width; k++)
        out[len++] = '0';
    while (n)
        out[len++] = digits[--n];
    return len;
}

/* The text being made. It collects in a fixed buffer, written through a
 * plain pointer that the formatter keeps (w below), and moves on into a
 * growing one only when a long result fills that, so that a field costs a
 * few stores rather than a call. */
#define CALF_FIXED 256
#define CALF_FIELD_MAX 32 /* the most one field writes: a number, a name, a zone */
typedef struct calf_out {
    jb_buf more; /* more.data stays null until fixed fills */
    char fixed[CALF_FIXED];
} calf_out;

/* Moves fixed up to w on into more; returns the new w. */
static char *calf_spill(calf_out *o, char *w)
{
    if (!o->more.data)
        jb_init(&o->more);
    jb_putn(&o->more, o->fixed, (size_t)(w - o->fixed));
    return o->fixed;
}

/* w, or the start of fixed after a spill: CALF_FIELD_MAX bytes fit there. */
static inline char *calf_room(calf_out *o, char *w)
{
    return w > o->fixed + CALF_FIXED - CALF_FIELD_MAX ? calf_spill(o, w) : w;
}

/* Appends n bytes at p; returns the new w. */
static char *calf_put(calf_out *o, char *w, const char *p, size_t n)
{
    if (n > CALF_FIELD_MAX) {
        w = calf_spill(o, w);
        jb_putn(&o->more, p, n);
        return w;
    }
    w = calf_room(o, w);
    memcpy(w, p, n);
    return w + n;
}

/* The number at w, as calf_int_text writes it; returns its end. The
 * fields of a date (and years of four digits) take the short ways. */
static inline char *calf_num(char *w, int64_t v, int width)
{
    if (v >= 0 && v < 100 && width <= 2) {
        if (v >= 10 || width == 2)
            *w++ = (char)('0' + v / 10);
        *w++ = (char)('0' + v % 10);
        return w;
    }
    if (v >= 1000 && v < 10000 && width <= 4) {
        w[0] = (char)('0' + v / 1000);
        w[1] = (char)('0' + v / 100 % 10);
        w[2] = (char)('0' + v / 10 % 10);
        w[3] = (char)('0' + v % 10);
        return w + 4;
    }
    return w + calf_int_text(w, v, width);
}

/* The recorded result, the text ending at w. */
static qo_value calf_finish(calf_out *o, char *w)
{
    if (!o->more.data)
        return QO_WORD(_qo_strndup_rec(o->fixed, (size_t)(w - o->fixed)));
    calf_spill(o, w);
    return QO_WORD(qo_arena_record(o->more.data));
}

/* ---- Earth --------------------------------------------------------------- */

/* The field of a run of run bytes equal to c, written at w (which has room
 * for CALF_FIELD_MAX bytes); returns its end, or null when c has no field. */
static char *calf_earth_field(char *w, char c, size_t run, const struct tm *tm, const char *abbr,
                              size_t abbr_len)
{
    int width = run >= 2 ? 2 : 1;
    int64_t year = (int64_t)tm->tm_year + 1900;
    switch (c) {
    case 'y': return run >= 4 ? calf_num(w, year, 4) : calf_num(w, year % 100, 2);
    case 'M':
        if (run < 3)
            return calf_num(w, (int64_t)tm->tm_mon + 1, width);
        memcpy(w, _qo_month_short[(unsigned)tm->tm_mon % 12], 3);
        return w + 3;
    case 'd': return calf_num(w, tm->tm_mday, width);
    case 'H': return calf_num(w, tm->tm_hour, width);
    case 'h': return calf_num(w, tm->tm_hour % 12 == 0 ? 12 : tm->tm_hour % 12, width);
    case 'm': return calf_num(w, tm->tm_min, width);
    case 's': return calf_num(w, tm->tm_sec, width);
    case 'a':
        memcpy(w, tm->tm_hour < 12 ? "AM" : "PM", 2);
        return w + 2;
    case 'E':
        memcpy(w, _qo_weekday_short[(unsigned)tm->tm_wday % 7], 3);
        return w + 3;
    case 'z':
        memcpy(w, abbr, abbr_len);
        return w + abbr_len;
    default: return NULL;
    }
}

/* The next piece of an Earth pattern, at pat + *i (not its end), moving *i
 * past it: quoted text (up to the next quote, or to the end) gives 0 with
 * its bytes in *p and *n; anything else is a run of *n bytes equal to the
 * byte returned, from *p. */
static char calf_next(const char *pat, size_t *i, const char **p, size_t *n)
{
    size_t at = *i;
    if (pat[at] == '\'') {
        size_t j = at + 1;
        while (pat[j] && pat[j] != '\'')
            j++;
        *p = pat + at + 1;
        *n = j - at - 1;
        *i = pat[j] ? j + 1 : j;
        return 0;
    }
    size_t run = 1;
    while (pat[at + run] == pat[at])
        run++;
    *p = pat + at;
    *n = run;
    *i = at + run;
    return pat[at];
}

/* The text of pat for tm, read from the pattern as it goes. */
static qo_value calf_earth_read(const char *pat, const struct tm *tm, const char *abbr, size_t abbr_len)
{
    calf_out o;
    o.more.data = NULL;
    char *w = o.fixed;
    for (size_t i = 0; pat[i];) {
        const char *p;
        size_t run;
        char c = calf_next(pat, &i, &p, &run);
        if (!c) {
            w = calf_put(&o, w, p, run);
            continue;
        }
        w = calf_room(&o, w);
        char *end = calf_earth_field(w, c, run, tm, abbr, abbr_len);
        if (end) {
            w = end;
        } else if (run <= CALF_FIELD_MAX) {
            /* A byte with no field stands for itself. */
            for (size_t k = 0; k < run; k++)
                *w++ = c;
        } else {
            w = calf_put(&o, w, p, run);
        }
    }
    return calf_finish(&o, w);
}

/* A pattern read once into steps, kept per thread for the pattern used
 * last: programs format with one pattern again and again, and finding its
 * runs and quotes costs more than writing its fields. A step is literal
 * bytes, a number field (an int of struct tm at off, plus add, in at least
 * width digits), or another field (its letter and run, runs past 4
 * counting as 4). The plan is used only when its longest text fits the
 * fixed buffer: a field writes at most CALF_STEP_MAX bytes (11 for a
 * number taken from an int, 15 for the zone's abbreviation). */
#define CALF_PLAN_PATTERN 64
#define CALF_STEP_MAX 16
#define CALF_COPY 8 /* literals are copied in words of this many bytes */
enum { CALF_LIT, CALF_NUM, CALF_FIELD };
typedef struct calf_step {
    uint8_t kind;
    char field;      /* CALF_FIELD: the letter */
    uint8_t a, b;    /* CALF_LIT: offset and length in lit; CALF_NUM: off and width; CALF_FIELD: run */
    int32_t add;     /* CALF_NUM */
} calf_step;
typedef struct calf_plan {
    int kept; /* pat holds a pattern, len bytes long */
    int fits; /* its steps never write more than CALF_FIXED bytes */
    size_t len, nsteps;
    char pat[CALF_PLAN_PATTERN + 1];
    char lit[CALF_PLAN_PATTERN + CALF_COPY];
    calf_step steps[CALF_PLAN_PATTERN];
} calf_plan;
static _Thread_local calf_plan calf_plan_tl;

/* Appends n literal bytes, joined to a literal step just before. */
static void calf_plan_lit(calf_plan *p, size_t *nlit, const char *b, size_t n)
{
    if (!n)
        return;
    calf_step *last = p->nsteps ? &p->steps[p->nsteps - 1] : NULL;
    if (!last || last->kind != CALF_LIT) {
        last = &p->steps[p->nsteps++];
        memset(last, 0, sizeof *last);
        last->kind = CALF_LIT;
        last->a = (uint8_t)*nlit;
    }
    memcpy(p->lit + *nlit, b, n);
    *nlit += n;
    last->b = (uint8_t)(last->b + n);
}

/* The step of a run of c, as calf_earth_field writes it; 0 when c has no
 * field. */
static int calf_plan_field(calf_step *s, char c, size_t run)
{
    memset(s, 0, sizeof *s);
    s->kind = CALF_NUM;
    s->b = run >= 2 ? 2 : 1;
    switch (c) {
    case 'y':
        if (run < 4)
            break; /* the year modulo 100 */
        s->a = (uint8_t)offsetof(struct tm, tm_year);
        s->add = 1900;
        s->b = 4;
        return 1;
    case 'M':
        if (run >= 3)
            break;
        s->a = (uint8_t)offsetof(struct tm, tm_mon);
        s->add = 1;
        return 1;
    case 'd': s->a = (uint8_t)offsetof(struct tm, tm_mday); return 1;
    case 'H': s->a = (uint8_t)offsetof(struct tm, tm_hour); return 1;
    case 'm': s->a = (uint8_t)offsetof(struct tm, tm_min); return 1;
    case 's': s->a = (uint8_t)offsetof(struct tm, tm_sec); return 1;
    case 'h':
    case 'a':
    case 'E':
    case 'z': break;
    default: return 0;
    }
    s->kind = CALF_FIELD;
    s->field = c;
    s->a = (uint8_t)(run > 4 ? 4 : run);
    s->b = 0;
    return 1;
}

/* Reads pat (len bytes, at most CALF_PLAN_PATTERN) into p. */
static void calf_plan_make(calf_plan *p, const char *pat, size_t len)
{
    size_t nlit = 0, bound = 0;
    p->nsteps = 0;
    for (size_t i = 0; pat[i];) {
        const char *b;
        size_t run;
        char c = calf_next(pat, &i, &b, &run);
        if (c && calf_plan_field(&p->steps[p->nsteps], c, run)) {
            p->nsteps++;
            bound += CALF_STEP_MAX;
        } else {
            calf_plan_lit(p, &nlit, b, run);
        }
    }
    memcpy(p->pat, pat, len + 1);
    p->len = len;
    p->fits = bound + nlit <= CALF_FIXED;
    p->kept = 1;
}

/* The fields of ct's local time, and its zone's abbreviation (abbr_len
 * bytes). The second shown is the one the ISO-8601 text shows, also before
 * 1970 with a fraction. */
static void calf_local(const qo_cal_time *ct, struct tm *tm, char abbr[16], size_t *abbr_len)
{
    int64_t secs;
    int ms;
    *abbr_len = 0;
    _qo_instant_split(ct->instant, &secs, &ms);
    if (!_qo_zone_localtime(ct->cal->zone, secs, tm, abbr, abbr_len))
        memset(tm, 0, sizeof *tm);
}

static qo_value calf_earth(const qo_cal_time *ct, const char *pat)
{
    struct tm tm;
    char abbr[16];
    size_t abbr_len;
    calf_local(ct, &tm, abbr, &abbr_len);

    calf_plan *p = &calf_plan_tl;
    if (!p->kept || !_qo_str_equal_len(pat, p->pat, p->len)) {
        size_t len = strnlen(pat, CALF_PLAN_PATTERN + 1);
        if (len > CALF_PLAN_PATTERN)
            return calf_earth_read(pat, &tm, abbr, abbr_len);
        calf_plan_make(p, pat, len);
    }
    if (!p->fits)
        return calf_earth_read(pat, &tm, abbr, abbr_len);
    char out[CALF_FIXED + CALF_COPY];
    char *w = out;
    for (size_t k = 0; k < p->nsteps; k++) {
        const calf_step *s = &p->steps[k];
        if (s->kind == CALF_NUM) {
            int v;
            memcpy(&v, (const char *)&tm + s->a, sizeof v);
            w = calf_num(w, (int64_t)v + s->add, s->b);
        } else if (s->kind == CALF_LIT) {
            for (size_t c = 0; c < s->b; c += CALF_COPY)
                memcpy(w + c, p->lit + s->a + c, CALF_COPY);
            w += s->b;
        } else {
            w = calf_earth_field(w, s->field, s->a, &tm, abbr, abbr_len);
        }
    }
    return QO_WORD(_qo_strndup_rec(out, (size_t)(w - out)));
}

/* The text calf_earth gives, read from the pattern without a plan. */
qo_value _qo_cal_format_read(const qo_cal_time *ct, const char *pat)
{
    struct tm tm;
    char abbr[16];
    size_t abbr_len;
    calf_local(ct, &tm, abbr, &abbr_len);
    return calf_earth_read(pat, &tm, abbr, abbr_len);
}

/* ---- Mars and cycles: "%" sequences --------------------------------------- */

enum { CALF_COUNT, CALF_PHASE4, CALF_PHASE2 };

/* One "%" sequence and the value it stands for. Names match as prefixes in table order, so a name
   that begins another must come after the longer one. */
typedef struct calf_seq {
    const char *name; /* what follows the "%" */
    int what;
} calf_seq;

/* Copies pat, replacing each "%name" of seqs. Any other "%x" gives x alone,
 * or "%x" when keep_percent; a final "%" stays. */
static qo_value calf_percent(const char *pat, const calf_seq *seqs, size_t nseq, int keep_percent,
                             int64_t count, double phase)
{
    calf_out o;
    o.more.data = NULL;
    char *w = o.fixed;
    for (size_t i = 0; pat[i];) {
        if (pat[i] != '%') {
            size_t n = strcspn(pat + i, "%");
            w = calf_put(&o, w, pat + i, n);
            i += n;
            continue;
        }
        if (!pat[i + 1]) {
            w = calf_put(&o, w, "%", 1);
            break;
        }
        const calf_seq *hit = NULL;
        for (size_t k = 0; k < nseq && !hit; k++)
            if (strncmp(pat + i + 1, seqs[k].name, strlen(seqs[k].name)) == 0)
                hit = &seqs[k];
        if (!hit) {
            w = calf_put(&o, w, pat + i + (keep_percent ? 0 : 1), keep_percent ? 2 : 1);
            i += 2;
            continue;
        }
        w = calf_room(&o, w);
        if (hit->what == CALF_COUNT)
            w = calf_num(w, count, 1);
        else
            /* The phase keeps the C library's decimal rounding (ties to
             * even on the exact binary value, in the current rounding
             * mode); a value in [0, 1] takes 6 bytes at the most. */
            w += snprintf(w, CALF_FIELD_MAX, hit->what == CALF_PHASE4 ? "%.4f" : "%.2f", phase);
        i += 1 + strlen(hit->name);
    }
    return calf_finish(&o, w);
}

/* Cycle count floor(e / c) and phase (e mod c) / c of an instant. */
static void calf_cycles(const qo_cal_time *ct, int64_t c, int64_t *count, double *phase)
{
    int64_t e = _qo_wrap_sub(ct->instant, ct->cal->epoch);
    *count = _qo_floor_div(e, c);
    *phase = (double)_qo_floor_mod(e, c) / (double)c;
}

static qo_value calf_mars(const qo_cal_time *ct, const char *pat)
{
    static const calf_seq seqs[] = {{"sol", CALF_COUNT}, {"d", CALF_COUNT}, {"phase", CALF_PHASE4}};
    int64_t sol;
    double phase;
    calf_cycles(ct, ct->cal->cycle > 0 ? ct->cal->cycle : QO_MARS_SOL_NS, &sol, &phase);
    return calf_percent(pat, seqs, sizeof seqs / sizeof seqs[0], 0, sol, phase);
}

qo_value _qo_format_cycle(const qo_cal_time *ct, const char *pattern)
{
    static const calf_seq seqs[] = {
        {"cycle", CALF_COUNT}, {"phase", CALF_PHASE4}, {"f", CALF_PHASE2}, {"d", CALF_COUNT}};
    int64_t count;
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
        char buf[32] = "instant:";
        size_t n = 8 + calf_int_text(buf + 8, c->instant, 1);
        return QO_WORD(_qo_strndup_rec(buf, n));
    }
    default: return QO_WORD(_qo_strndup_rec("", 0));
    }
}
