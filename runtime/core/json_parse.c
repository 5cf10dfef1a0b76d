/*
 * json_parse.c - JSON text to words, lists and maps, and the one string
 * decoder that every JSON reader of the runtime shares.
 *
 * The grammar is lenient where the runtime's callers have always relied on
 * it (leading zeros, "-" alone, digits missing after "." or an exponent,
 * text after the first value), and strict about structure: a missing
 * separator or bracket, or nesting deeper than JP_MAX_DEPTH, is a syntax
 * error.
 *
 * One pass, no tree of its own: the members of an open container collect on
 * a value stack and become one list or map, sized exactly, when it closes.
 * Every string and container made is also noted in a log, so that a syntax
 * error, or a repeated key's dropped value, frees what was built instead of
 * leaking it with every malformed request body.
 */
#include "core_internal.h"

#include <stdlib.h>
#include <string.h>

/* ---- the string decoder ------------------------------------------------- */

/* Up to four hex digits at p (before q); their count, and in *v the value. */
static int jp_hex4(const char *p, const char *q, unsigned *v)
{
    unsigned x = 0;
    int n = 0;
    for (; n < 4 && p + n < q; n++) {
        int d = _qo_hex_value((unsigned char)p[n]);
        if (d < 0)
            break;
        x = x * 16 + (unsigned)d;
    }
    *v = x;
    return n;
}

/* After "\u" at p: four hex digits become the UTF-8 of their code point, a
 * high surrogate with "\u" and a low one behind it one 4-byte sequence.
 * Anything else (fewer digits, a lone surrogate, U+0000) becomes "?" and
 * consumes only the digits present. Returns the position behind what was
 * consumed. */
static const char *jp_unicode(const char *p, const char *q, char **out)
{
    unsigned cp, lo;
    int n = jp_hex4(p, q, &cp);
    p += n;
    if (n == 4 && cp >= 0xD800 && cp <= 0xDBFF && q - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
        jp_hex4(p + 2, q, &lo) == 4 && lo >= 0xDC00 && lo <= 0xDFFF) {
        *out += _qo_utf8_put(*out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        return p + 6;
    }
    if (n < 4 || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
        *(*out)++ = '?';
    else
        *out += _qo_utf8_put(*out, cp);
    return p;
}

/* The high bit of each zero byte of x, exact up to the first one (little
 * endian: the lowest set bit marks the first zero byte). */
static inline uint64_t jp_zero_byte(uint64_t x)
{
    return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

/* Where the string body at p ends: its closing quote, or the end of the
 * text when it is not closed. A backslash takes the byte after it into the
 * string. The text ends at end, or with nul_ends at its NUL (end unused),
 * which a backslash does not escape. *escaped tells whether a backslash was
 * met. */
static inline __attribute__((always_inline)) const char *
jp_string_end(const char *p, const char *end, int nul_ends, int *escaped)
{
    *escaped = 0;
    while (nul_ends || p < end) {
        /* Eight bytes at a time to the next quote or backslash, where the
         * end is known (a NUL-terminated text may end inside a word). */
        if (!nul_ends) {
            while (end - p >= 8) {
                uint64_t x;
                memcpy(&x, p, 8);
                uint64_t hit = jp_zero_byte(x ^ 0x2222222222222222ull) | jp_zero_byte(x ^ 0x5C5C5C5C5C5C5C5Cull);
                if (hit) {
                    p += __builtin_ctzll(hit) >> 3;
                    break;
                }
                p += 8;
            }
            if (p >= end)
                break;
        }
        unsigned char c = (unsigned char)*p;
        if (c == '"')
            return p;
        if (c == '\\') {
            *escaped = 1;
            if (nul_ends ? p[1] == '\0' : end - p < 2)
                return nul_ends ? p + 1 : end;
            p += 2;
            continue;
        }
        if (nul_ends && c == '\0')
            return p;
        p++;
    }
    return end;
}

/* Decodes the raw body [p, q) into out, which has room for q - p bytes (no
 * escape decodes longer than it is written). Returns the decoded length. */
static size_t jp_decode(const char *p, const char *q, char *out)
{
    char *o = out;
    while (p < q) {
        if (*p != '\\') {
            *o++ = *p++;
            continue;
        }
        if (q - p < 2) { /* a backslash at the very end stays one */
            *o++ = *p++;
            break;
        }
        char x = p[1];
        p += 2;
        switch (x) {
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': p = jp_unicode(p, q, &o); break;
        default: *o++ = x; break;
        }
    }
    return (size_t)(o - out);
}

/* Plain heap copy of the decoded body [p, q). */
static char *jp_decode_alloc(const char *p, const char *q, int escaped)
{
    size_t raw = (size_t)(q - p);
    char *out = _qo_xmalloc(_qo_size_add(raw, 1));
    size_t n = raw;
    if (escaped)
        n = jp_decode(p, q, out);
    else
        memcpy(out, p, raw);
    out[n] = '\0';
    return out;
}

char *_jp_read_string_nul(const char *p, const char **after)
{
    int escaped;
    const char *q = jp_string_end(p, NULL, 1, &escaped);
    *after = q;
    return jp_decode_alloc(p, q, escaped);
}

char *jp_parse_string_raw(jp_state *st)
{
    if (st->cur >= st->end || *st->cur != '"') {
        st->error = 1;
        return _qo_plain_empty();
    }
    int escaped;
    const char *p = st->cur + 1;
    const char *q = jp_string_end(p, st->end, 0, &escaped);
    char *s = jp_decode_alloc(p, q, escaped);
    if (q < st->end) {
        st->cur = q + 1;
    } else {
        st->cur = st->end;
        st->error = 1;
    }
    return s;
}

/* ---- the value parser --------------------------------------------------- */

/* Above these, a text is too large to parse (the log and stack would need
 * more than 64 GiB). */
#define JP_STACK_MAX ((size_t)1 << 33)

/* Words per member on the value stack: key, value, the key's log index,
 * the key's length. */
#define JP_MEMBER 4

typedef struct jp_ctx {
    jp_state *st;
    int error;
    int depth;
    /* Every string (even word) and container (word | 1) made, in order. */
    uintptr_t *log;
    size_t nlog, caplog;
    /* Words of the open containers: the items of arrays, JP_MEMBER words
     * per member of objects. */
    uint64_t *stack;
    size_t nstack, capstack;
    uintptr_t log0[64];
    uint64_t stack0[64];
} jp_ctx;

static void jp_grow(void **arr, size_t *cap, void *inline_buf, size_t need)
{
    size_t n = *cap;
    while (n < need)
        n = _qo_size_mul(n, 2);
    if (n > JP_STACK_MAX)
        _qo_oom();
    size_t bytes = _qo_size_mul(n, 8);
    if (*arr == inline_buf) {
        void *h = _qo_xmalloc(bytes);
        memcpy(h, inline_buf, *cap * 8);
        *arr = h;
    } else {
        *arr = _qo_xrealloc(*arr, bytes);
    }
    *cap = n;
}

static void jp_note(jp_ctx *c, uintptr_t entry)
{
    if (c->nlog == c->caplog)
        jp_grow((void **)&c->log, &c->caplog, c->log0, c->nlog + 1);
    c->log[c->nlog++] = entry;
}

static void jp_push(jp_ctx *c, uint64_t w)
{
    if (c->nstack == c->capstack)
        jp_grow((void **)&c->stack, &c->capstack, c->stack0, c->nstack + 1);
    c->stack[c->nstack++] = w;
}

/* Frees what log entries [from, to) made, and forgets them. */
static void jp_free_entries(uintptr_t *log, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++) {
        uintptr_t e = log[i];
        if (e & 1)
            qo_release((qo_value)(e & ~(uintptr_t)1));
        else
            free((void *)e);
        log[i] = 0;
    }
}

static void jp_free_logged(jp_ctx *c, size_t from, size_t to)
{
    jp_free_entries(c->log, from, to);
}

static void jp_fail(jp_ctx *c)
{
    c->error = 1;
}

static inline void jp_skip_ws(jp_state *st)
{
    st->cur = _qo_json_skip_ws(st->cur, st->end);
}

static qo_value jp_value(jp_ctx *c);

/* A decoded string of this parse; with len, also its length up to the NUL
 * (a member key). */
static __attribute__((noinline)) char *jp_string(jp_ctx *c, size_t *len)
{
    char *s = jp_parse_string_raw(c->st);
    jp_note(c, (uintptr_t)s);
    if (c->st->error)
        jp_fail(c);
    if (len)
        *len = strlen(s);
    return s;
}

/* Kept out of line, like the other leaves below, so that each level of
 * nesting costs the recursion only a small frame. */
static __attribute__((noinline)) qo_value jp_number(jp_ctx *c)
{
    return _jp_read_number(c->st->cur, c->st->end, &c->st->cur);
}

/* After a member of an array or object: 1 when a "," follows (another
 * member comes), else 0 with the closing bracket consumed or the error set. */
static int jp_next_member(jp_ctx *c, char close)
{
    jp_state *st = c->st;
    jp_skip_ws(st);
    if (st->cur < st->end && *st->cur == ',') {
        st->cur++;
        return 1;
    }
    if (st->cur < st->end && *st->cur == close)
        st->cur++;
    else
        jp_fail(c);
    return 0;
}

static qo_value jp_array(jp_ctx *c)
{
    jp_state *st = c->st;
    size_t base = c->nstack;
    st->cur++;
    jp_skip_ws(st);
    if (st->cur < st->end && *st->cur == ']') {
        st->cur++;
    } else {
        for (;;) {
            qo_value v = jp_value(c);
            if (c->error)
                break;
            jp_push(c, (uint64_t)v);
            if (jp_next_member(c, ']'))
                continue;
            break;
        }
    }
    if (c->error) {
        c->nstack = base;
        return 0;
    }
    size_t n = c->nstack - base;
    qo_list *l = list_alloc((int64_t)n);
    if (n)
        memcpy(l->items, c->stack + base, n * sizeof(uint64_t));
    l->count = (int64_t)n;
    c->nstack = base;
    jp_note(c, (uintptr_t)l | 1);
    return QO_WORD(l);
}

/* The map of the n members on the stack at base: keys in order of first
 * appearance, each with its last value. A repeated key's string and the
 * values it replaced are freed. Objects of QO_MAP_INDEX_MIN members or more
 * find their repeats through a key index, which the map keeps for its own
 * lookups when it has that many pairs; its hash is keyed, so that no text
 * can choose keys that make an object cost more than linear time. Smaller
 * objects compare lengths, then bytes. */
static __attribute__((noinline)) qo_value jp_make_map(jp_ctx *c, size_t base, size_t n)
{
    qo_map *m = map_alloc((int64_t)n);
    const uint64_t *mem = c->stack + base;
    size_t log_end = c->nlog;
    /* For each stored pair: the member whose value it holds. */
    size_t holder_local[QO_MAP_INDEX_MIN];
    size_t *holder = n <= QO_MAP_INDEX_MIN ? holder_local : _qo_xmalloc(_qo_size_mul(n, sizeof(size_t)));
    int indexed = n >= QO_MAP_INDEX_MIN;
    qo_key_index ix = {NULL, 0, 0};
    if (indexed)
        _qo_key_index_reserve(&ix, n);
    int64_t count = 0;
    for (size_t i = 0; i < n; i++) {
        const uint64_t *e = mem + JP_MEMBER * i;
        char *key = (char *)(uintptr_t)e[0];
        size_t len = (size_t)e[3];
        int64_t at = -1;
        qo_key_probe p;
        if (indexed) {
            for (int64_t j = _qo_key_probe_start(&ix, _qo_hash_bytes(key, len), &p); j >= 0;
                 j = _qo_key_probe_next(&p)) {
                if (strcmp(m->keys[j], key) == 0) {
                    at = j;
                    break;
                }
            }
        } else {
            for (int64_t j = 0; j < count; j++) {
                if (mem[JP_MEMBER * holder[j] + 3] == len && memcmp(m->keys[j], key, len) == 0) {
                    at = j;
                    break;
                }
            }
        }
        if (at < 0) {
            if (indexed)
                _qo_key_probe_put(&ix, &p, count);
            m->keys[count] = key;
            m->values[count] = e[1];
            holder[count] = i;
            count++;
            continue;
        }
        /* A repeat: drop the earlier value and this key string. */
        size_t k = holder[at];
        size_t from = (size_t)mem[JP_MEMBER * k + 2] + 1;
        size_t to = k + 1 < n ? (size_t)mem[JP_MEMBER * (k + 1) + 2] : log_end;
        jp_free_logged(c, from, to);
        jp_free_logged(c, (size_t)e[2], (size_t)e[2] + 1);
        m->values[at] = e[1];
        holder[at] = i;
    }
    m->count = count;
    if (holder != holder_local)
        free(holder);
    /* Repeats may have left fewer pairs than an index is kept for. */
    if (indexed && count >= QO_MAP_INDEX_MIN)
        _qo_map_adopt_index(m, &ix);
    else
        _qo_key_index_free(&ix);
    return QO_WORD(m);
}

static qo_value jp_object(jp_ctx *c)
{
    jp_state *st = c->st;
    size_t base = c->nstack;
    st->cur++;
    jp_skip_ws(st);
    if (st->cur < st->end && *st->cur == '}') {
        st->cur++;
    } else {
        for (;;) {
            jp_skip_ws(st);
            size_t len;
            char *key = jp_string(c, &len);
            size_t key_log = c->nlog - 1;
            if (c->error)
                break;
            jp_skip_ws(st);
            if (st->cur >= st->end || *st->cur != ':') {
                jp_fail(c);
                break;
            }
            st->cur++;
            qo_value v = jp_value(c);
            if (c->error)
                break;
            jp_push(c, (uint64_t)(uintptr_t)key);
            jp_push(c, (uint64_t)v);
            jp_push(c, (uint64_t)key_log);
            jp_push(c, (uint64_t)len);
            if (jp_next_member(c, '}'))
                continue;
            break;
        }
    }
    if (c->error) {
        c->nstack = base;
        return 0;
    }
    qo_value m = jp_make_map(c, base, (c->nstack - base) / JP_MEMBER);
    c->nstack = base;
    jp_note(c, (uintptr_t)m | 1);
    return m;
}

static int jp_literal(jp_state *st, const char *word, size_t n)
{
    if ((size_t)(st->end - st->cur) < n || memcmp(st->cur, word, n) != 0)
        return 0;
    st->cur += n;
    return 1;
}

static qo_value jp_value(jp_ctx *c)
{
    jp_state *st = c->st;
    jp_skip_ws(st);
    if (st->cur >= st->end) {
        jp_fail(c);
        return 0;
    }
    qo_value v = 0;
    switch (*st->cur) {
    case '"':
        return QO_WORD(jp_string(c, NULL));
    case '[':
    case '{':
        if (c->depth >= JP_MAX_DEPTH) {
            jp_fail(c);
            return 0;
        }
        c->depth++;
        v = *st->cur == '[' ? jp_array(c) : jp_object(c);
        c->depth--;
        return v;
    case 't':
        if (jp_literal(st, "true", 4))
            return 1;
        break;
    case 'f':
        if (jp_literal(st, "false", 5))
            return 0;
        break;
    case 'n':
        if (jp_literal(st, "null", 4))
            return 0;
        break;
    default:
        if (*st->cur == '-' || _qo_is_digit((unsigned char)*st->cur))
            return jp_number(c);
        break;
    }
    jp_fail(c);
    return 0;
}

static qo_value jp_parse(jp_state *st, jp_allocs *made)
{
    /* An error left by the caller's earlier calls must not fail this one. */
    int before = st->error;
    st->error = 0;
    jp_ctx c;
    c.st = st;
    c.error = 0;
    c.depth = 0;
    c.log = c.log0;
    c.nlog = 0;
    c.caplog = sizeof c.log0 / sizeof c.log0[0];
    c.stack = c.stack0;
    c.nstack = 0;
    c.capstack = sizeof c.stack0 / sizeof c.stack0[0];
    qo_value v = jp_value(&c);
    if (c.error) {
        jp_free_logged(&c, 0, c.nlog);
        c.nlog = 0;
        v = 0;
    }
    st->error = before | c.error;
    if (made) {
        made->items = NULL;
        made->count = c.nlog;
        if (c.nlog && c.log == c.log0) {
            made->items = _qo_xmalloc(c.nlog * sizeof(uintptr_t));
            memcpy(made->items, c.log0, c.nlog * sizeof(uintptr_t));
        } else if (c.nlog) {
            made->items = c.log;
            c.log = c.log0;
        }
    }
    if (c.log != c.log0)
        free(c.log);
    if (c.stack != c.stack0)
        free(c.stack);
    return v;
}

qo_value jp_parse_value(jp_state *st)
{
    return jp_parse(st, NULL);
}

qo_value _jp_parse_value_tracked(jp_state *st, jp_allocs *made)
{
    return jp_parse(st, made);
}

char *_jp_allocs_take_string(jp_allocs *made, qo_value w)
{
    /* From the end: a caller mostly wants a late member's value. */
    for (size_t i = made->count; i-- > 0;) {
        if (made->items[i] == (uintptr_t)w && !(made->items[i] & 1)) {
            made->items[i] = 0;
            return QO_PTR(w);
        }
    }
    return NULL;
}

void _jp_allocs_free(jp_allocs *made)
{
    if (made->items)
        jp_free_entries(made->items, 0, made->count);
    free(made->items);
    made->items = NULL;
    made->count = 0;
}

qo_value json_parse(qo_value text)
{
    if (!text)
        return 0;
    const char *t = QO_STR(text);
    jp_state st = {t, t + strlen(t), 0};
    qo_value v = jp_parse_value(&st);
    return st.error ? 0 : v;
}
