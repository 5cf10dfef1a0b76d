/*
 * rhythm.c - schedule expressions: trees of leaves (cycle start, cycle
 * phase, delay, weekday, weekday at a time, session start, event) joined by
 * and-nodes (the later of two) and or-nodes (the earlier), and the closed-
 * form answer to "when does this next fire after t".
 *
 * Trees may be deep (a fold of many and-nodes) and may share subtrees, so
 * the evaluator walks them with a stack of its own and computes each node
 * once per call.
 */
#include "time_internal.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

enum {
    RH_CYCLE_START = 1,
    RH_CYCLE_PHASE = 2,
    RH_DURATION = 3,
    RH_SESSION_START = 4,
    RH_EVENT = 5,
    RH_AND = 6,
    RH_OR = 7,
    RH_WEEKDAY = 8,
    RH_WEEKLY_AT = 9,
};

static qo_rhythm *rh_new(uint32_t kind)
{
    qo_rhythm *r = _qo_tobj_alloc();
    r->kind = kind;
    return r;
}

static qo_value rh_publish(qo_rhythm *r)
{
    _qo_tobj_publish(r, QO_RHYTHM_MAGIC);
    return QO_WORD(r);
}

qo_value rhythm_cycle_start(void) { return rh_publish(rh_new(RH_CYCLE_START)); }
qo_value rhythm_session_start(void) { return rh_publish(rh_new(RH_SESSION_START)); }

qo_value rhythm_cycle_phase(qo_value phase)
{
    qo_rhythm *r = rh_new(RH_CYCLE_PHASE);
    r->phase = _qo_bits_double(phase);
    return rh_publish(r);
}

qo_value rhythm_duration(qo_value d)
{
    qo_rhythm *r = rh_new(RH_DURATION);
    r->duration = d;
    return rh_publish(r);
}

qo_value rhythm_event(qo_value name)
{
    qo_rhythm *r = rh_new(RH_EVENT);
    r->event = _qo_plain_strdup(QO_STR(name));
    return rh_publish(r);
}

static qo_value rh_join(uint32_t kind, qo_value a, qo_value b)
{
    qo_rhythm *r = rh_new(kind);
    r->left = _qo_as_rhythm(a);
    r->right = _qo_as_rhythm(b);
    return rh_publish(r);
}

qo_value rhythm_and(qo_value a, qo_value b) { return rh_join(RH_AND, a, b); }
qo_value rhythm_or(qo_value a, qo_value b) { return rh_join(RH_OR, a, b); }

qo_value rhythm_weekly_at(qo_value wd, qo_value h, qo_value m)
{
    qo_rhythm *r = rh_new(RH_WEEKLY_AT);
    r->weekday = (int32_t)wd;
    r->hour = (int32_t)h;
    r->minute = (int32_t)m;
    return rh_publish(r);
}

qo_value rhythm_weekday(qo_value wd)
{
    qo_rhythm *r = rh_new(RH_WEEKDAY);
    r->weekday = (int32_t)wd;
    return rh_publish(r);
}

/* ---- leaves ---------------------------------------------------------------- */

typedef __int128 rh_wide;

/* A wide result as an instant; like all time arithmetic, it wraps. */
static int64_t rh_narrow(rh_wide v)
{
    return (int64_t)(uint64_t)(unsigned __int128)v;
}

static rh_wide rh_floor_div(rh_wide a, rh_wide b)
{
    rh_wide q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

/* The start of the cycle that holds t. */
static rh_wide rh_cycle_start(int64_t t, int64_t c, int64_t epoch)
{
    return (rh_wide)epoch + rh_floor_div((rh_wide)t - epoch, c) * c;
}

/* The cycle's point at phase, moved on by whole cycles until it lies after
 * t (phases in [0, 1) need at most one). */
static int64_t rh_phase_next(double phase, int64_t t, int64_t c, int64_t epoch)
{
    rh_wide start = rh_cycle_start(t, c, epoch);
    /* phase * c truncated; where that is no number or no 64-bit one, or
     * lands outside the instants, the phase counts as the cycle start. */
    double off = phase * (double)c;
    rh_wide p = start;
    if (isfinite(off) && fabs(off) < 9.2e18) {
        rh_wide q = start + (int64_t)off;
        if (q >= INT64_MIN && q <= INT64_MAX)
            p = q;
    }
    if (p <= t)
        p += (rh_floor_div((rh_wide)t - p, c) + 1) * c;
    return rh_narrow(p);
}

/* mktime in zone as an instant; 0 when the C library cannot represent the
 * time or the instant would not fit. */
static int rh_mktime_ns(const qo_zone *zone, struct tm *tm, int64_t *ns)
{
    int64_t x;
    tm->tm_isdst = -1;
    if (!_qo_zone_mktime(zone, tm, &x) || x > INT64_MAX / QO_NS_PER_SEC || x < INT64_MIN / QO_NS_PER_SEC)
        return 0;
    *ns = x * QO_NS_PER_SEC;
    return 1;
}

/* Next midnight (kind 8) or h:m (kind 9) of a weekday in an Earth zone;
 * where the C library fails, one cycle after t. */
static int64_t rh_weekday_next(const qo_rhythm *r, int64_t t, const qo_calendar *cal, int64_t c)
{
    struct tm tm;
    int64_t x;
    if (!_qo_zone_localtime(cal->zone, t / QO_NS_PER_SEC, &tm, NULL, NULL))
        return _qo_wrap_add(t, c);
    int target = r->weekday == 7 ? 0 : (r->weekday >= 1 && r->weekday <= 6) ? r->weekday : 1;
    tm.tm_mday += (target - tm.tm_wday + 7) % 7;
    tm.tm_sec = 0;
    tm.tm_hour = r->kind == RH_WEEKLY_AT ? r->hour : 0;
    tm.tm_min = r->kind == RH_WEEKLY_AT ? r->minute : 0;
    if (!rh_mktime_ns(cal->zone, &tm, &x))
        return _qo_wrap_add(t, c);
    /* The week after is enough for ordinary times of day. A time far before
     * its day (hour -1000) is still behind t a week on, so it steps on by the
     * whole weeks between, by the wall clock; a daylight-saving shift can
     * leave it one week short, never more, hence the bounded retries. */
    int64_t weeks = 1;
    for (int tries = 0; t >= x; tries++) {
        if (tries == 4)
            return _qo_wrap_add(t, c);
        tm.tm_mday += (int)(7 * weeks);
        if (!rh_mktime_ns(cal->zone, &tm, &x))
            return _qo_wrap_add(t, c);
        weeks = (t / QO_NS_PER_SEC - x / QO_NS_PER_SEC) / (7 * 86400);
        if (weeks < 1)
            weeks = 1;
    }
    return x;
}

/* The next firing of a leaf (any node but and/or) after t. */
static int64_t rh_leaf_next(const qo_rhythm *r, int64_t t, const qo_calendar *cal, int64_t c)
{
    switch (r->kind) {
    case RH_CYCLE_START:
        return rh_narrow(rh_cycle_start(t, c, cal->epoch) + c);
    case RH_CYCLE_PHASE:
        return rh_phase_next(r->phase, t, c, cal->epoch);
    case RH_DURATION:
        return _qo_wrap_add(t, r->duration < 2 ? 1 : r->duration);
    case RH_WEEKDAY:
    case RH_WEEKLY_AT:
        if (cal->kind == QO_CAL_EARTH)
            return rh_weekday_next(r, t, cal, c);
        return _qo_wrap_add(t, c);
    default: /* session start, event */
        return t;
    }
}

/* ---- and/or trees ----------------------------------------------------------- */

/* Values of the nodes computed so far in one evaluation, by node address
 * (open addressing; never more than half full). */
typedef struct rh_memo {
    const qo_rhythm **keys;
    int64_t *vals;
    size_t cap, count;
} rh_memo;

static size_t rh_hash(const qo_rhythm *r, size_t cap)
{
    uint64_t h = (uint64_t)(uintptr_t)r / QO_TOBJ_SLOT;
    h *= 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 20) & (cap - 1);
}

static int rh_memo_find(const rh_memo *m, const qo_rhythm *r, int64_t *val)
{
    for (size_t i = rh_hash(r, m->cap);; i = (i + 1) & (m->cap - 1)) {
        if (!m->keys[i])
            return 0;
        if (m->keys[i] == r) {
            *val = m->vals[i];
            return 1;
        }
    }
}

static void rh_memo_init(rh_memo *m, size_t cap)
{
    m->cap = cap;
    m->count = 0;
    m->keys = _qo_xmalloc(_qo_size_mul(cap, sizeof *m->keys));
    memset(m->keys, 0, cap * sizeof *m->keys);
    m->vals = _qo_xmalloc(_qo_size_mul(cap, sizeof *m->vals));
}

static void rh_memo_put(rh_memo *m, const qo_rhythm *r, int64_t val)
{
    if (2 * (m->count + 1) > m->cap) {
        rh_memo old = *m;
        rh_memo_init(m, _qo_size_mul(old.cap, 2));
        for (size_t i = 0; i < old.cap; i++)
            if (old.keys[i])
                rh_memo_put(m, old.keys[i], old.vals[i]);
        free(old.keys);
        free(old.vals);
    }
    size_t i = rh_hash(r, m->cap);
    while (m->keys[i])
        i = (i + 1) & (m->cap - 1);
    m->keys[i] = r;
    m->vals[i] = val;
    m->count++;
}

int64_t _qo_next_after(const qo_rhythm *root, int64_t t, const qo_calendar *cal)
{
    int64_t c = cal->cycle > 0 ? cal->cycle : QO_NS_PER_DAY;
    if (!root)
        return t;
    if (root->kind != RH_AND && root->kind != RH_OR)
        return rh_leaf_next(root, t, cal, c);

    /* Post-order walk: a node is finished once both operands have values.
     * Each node is pushed at most once per parent edge, so the stack holds
     * at most one entry per edge of the tree plus the root. */
    rh_memo memo;
    rh_memo_init(&memo, 64);
    size_t cap = 64, top = 0;
    const qo_rhythm **stack = _qo_xmalloc(cap * sizeof *stack);
    stack[top++] = root;
    while (top) {
        const qo_rhythm *n = stack[top - 1];
        int64_t v, lv = t, rv = t;
        if (rh_memo_find(&memo, n, &v)) {
            top--;
            continue;
        }
        if (n->kind != RH_AND && n->kind != RH_OR) {
            rh_memo_put(&memo, n, rh_leaf_next(n, t, cal, c));
            top--;
            continue;
        }
        int ready = 1;
        const qo_rhythm *ops[2] = {n->left, n->right};
        int64_t *vals[2] = {&lv, &rv};
        for (int k = 0; k < 2; k++) {
            if (!ops[k] || rh_memo_find(&memo, ops[k], vals[k]))
                continue;
            if (top == cap) {
                cap = _qo_size_mul(cap, 2);
                stack = _qo_xrealloc(stack, _qo_size_mul(cap, sizeof *stack));
            }
            stack[top++] = ops[k];
            ready = 0;
        }
        if (!ready)
            continue;
        rh_memo_put(&memo, n, n->kind == RH_AND ? (lv > rv ? lv : rv) : (lv < rv ? lv : rv));
        top--;
    }
    int64_t result = t;
    rh_memo_find(&memo, root, &result);
    free(stack);
    free(memo.keys);
    free(memo.vals);
    return result;
}

qo_value rhythm_next_after(qo_value r, qo_value t, qo_value cal)
{
    qo_rhythm *node = _qo_as_rhythm(r);
    if (!node)
        return t;
    return _qo_next_after(node, t, _qo_cal_or_local(cal));
}

qo_value rhythm_matches(qo_value r, qo_value ct)
{
    qo_rhythm *node = _qo_as_rhythm(r);
    qo_cal_time *c = _qo_as_cal_time(ct);
    if (!node || !c)
        return 0;
    int64_t len = c->cal->cycle > 0 ? c->cal->cycle : QO_NS_PER_DAY;
    int64_t e = _qo_floor_mod(_qo_wrap_sub(c->instant, c->cal->epoch), len);
    if (node->kind == RH_CYCLE_START)
        return e == 0;
    if (node->kind == RH_CYCLE_PHASE)
        return fabs((double)e / (double)len - node->phase) < 0.001;
    return 0;
}
