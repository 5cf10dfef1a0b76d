/*
 * str_build.c - strings that make new strings: joining, cutting, replacing,
 * case mapping, stripping, padding, repeating and reversing.
 *
 * Every result is a fresh recorded string, also where it equals the input.
 */
#include "core_internal.h"

#include <string.h>

/* Recorded copy of n bytes at p (an unchanged or cut result). */
static qo_value str_copy_n(const char *p, size_t n)
{
    return QO_WORD(_qo_strndup_rec(p, n));
}

/* Both words go through _qo_sv first, so the lengths and the copies use the same text pointers. */
qo_value qo_str_concat(qo_value a, qo_value b)
{
    const char *x = _qo_sv(a), *y = _qo_sv(b);
    size_t la = strlen(x), lb = strlen(y);
    /* The final NUL is written at index la + lb, so qo_strbuf must give room for one byte more
       than the length it is asked for; every builder here relies on that. */
    char *r = qo_strbuf(_qo_size_add(la, lb));
    memcpy(r, x, la);
    memcpy(r + la, y, lb);
    r[la + lb] = '\0';
    return QO_WORD(r);
}

qo_value str_concat(qo_value a, qo_value b) { return qo_str_concat(a, b); }

/* Offsets count bytes and end is exclusive. Both are clamped to the string, and a negative start
   means 0, not a distance from the end: "hello" with -2 and 3 gives "hel", with 4 and 99 gives
   "o". */
qo_value str_slice(qo_value s, qo_value start, qo_value end)
{
    if (!s)
        return QO_WORD(qo_strdup(""));
    int64_t n = (int64_t)strlen(QO_STR(s));
    int64_t a = start < 0 ? 0 : start;
    int64_t b = end > n ? n : end;
    /* Covers an empty string, a start past the end and a negative end; beyond it b - a is positive
       and fits the cast. */
    if (a >= b)
        return QO_WORD(qo_strdup(""));
    return str_copy_n(QO_STR(s) + a, (size_t)(b - a));
}

/* Works in two passes: the first counts matches to size the buffer exactly, the second copies the
   gaps and replacements into it. */
qo_value str_replace(qo_value s, qo_value pattern, qo_value replacement)
{
    /* An empty pattern must stop here: strstr would match it at once and p + lp would not advance.
       A null replacement leaves the text unchanged, while an empty one deletes the matches. */
    if (!s || !pattern || !replacement || !*QO_STR(pattern))
        return QO_WORD(qo_strdup(_qo_sv(s)));
    const char *src = QO_STR(s), *pat = QO_STR(pattern), *rep = QO_STR(replacement);
    size_t ls = strlen(src), lp = strlen(pat), lr = strlen(rep);

    size_t hits = 0;
    /* Must resume at p + lp just as the copy loop does, or the hits would not fit the size
       computed from them. "aaa" with "aa" replaced by "b" has one hit: 3 - 2 + 1 = 2 bytes, "ba". */
    for (const char *p = strstr(src, pat); p; p = strstr(p + lp, pat))
        hits++;
    /* ls - hits*lp + hits*lr, computed so that it cannot wrap. */
    size_t out = _qo_size_add(ls - hits * lp, _qo_size_mul(hits, lr));
    char *r = qo_strbuf(out);
    char *w = r;
    const char *from = src;
    for (const char *p = strstr(src, pat); p; p = strstr(from, pat)) {
        memcpy(w, from, (size_t)(p - from));
        w += p - from;
        memcpy(w, rep, lr);
        w += lr;
        from = p + lp;
    }
    /* What follows the last match; without a match from is still src, so this copies the whole
       string. */
    size_t tail = ls - (size_t)(from - src);
    memcpy(w, from, tail);
    w[tail] = '\0';
    return QO_WORD(r);
}

/* Maps byte for byte, so the result has the input's length and bytes that fail the class test are
   copied as they are. */
static qo_value str_map_case(qo_value s, int upper)
{
    if (!s)
        return QO_WORD(qo_strdup(""));
    const char *src = QO_STR(s);
    size_t n = strlen(src);
    char *r = qo_strbuf(n);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)src[i];
        if (upper && _qo_is_lower(c))
            c = (unsigned char)(c - 'a' + 'A');
        else if (!upper && _qo_is_upper(c))
            c = (unsigned char)(c - 'A' + 'a');
        r[i] = (char)c;
    }
    r[n] = '\0';
    return QO_WORD(r);
}

qo_value str_to_upper(qo_value s) { return str_map_case(s, 1); }
qo_value str_upper(qo_value s) { return str_map_case(s, 1); }
qo_value str_to_lower(qo_value s) { return str_map_case(s, 0); }
qo_value str_lower(qo_value s) { return str_map_case(s, 0); }

/* Byte membership: white space when set is null, else the bytes of set. */
typedef struct strip_set {
    /* One flag for each byte value. Index it with an unsigned char, since a negative char would
       reach before the array. */
    unsigned char in[256];
} strip_set;

static void strip_set_init(strip_set *st, const char *set)
{
    /* Callers pass an uninitialised local, so the flags must be cleared before single entries are
       set. */
    memset(st->in, 0, sizeof st->in);
    if (!set) {
        for (int c = 0; c < 256; c++)
            st->in[c] = (unsigned char)_qo_is_space((unsigned char)c);
        return;
    }
    for (const unsigned char *p = (const unsigned char *)set; *p; p++)
        st->in[*p] = 1;
}

static qo_value str_strip_with(const char *s, const strip_set *st, int lead, int trail)
{
    size_t a = 0, b = strlen(s);
    if (lead)
        while (a < b && st->in[(unsigned char)s[a]])
            a++;
    /* Stopping at a keeps b - a from wrapping when every byte is stripped: for three spaces a
       reaches 3, b stays 3 and the result is empty. */
    if (trail)
        while (b > a && st->in[(unsigned char)s[b - 1]])
            b--;
    return str_copy_n(s + a, b - a);
}

static qo_value str_strip_space(qo_value s, int lead, int trail)
{
    if (!s)
        return QO_WORD(qo_strdup(""));
    strip_set st;
    strip_set_init(&st, NULL);
    return str_strip_with(QO_STR(s), &st, lead, trail);
}

qo_value str_trim(qo_value s) { return str_strip_space(s, 1, 1); }
qo_value str_lstrip(qo_value s) { return str_strip_space(s, 1, 0); }
qo_value str_rstrip(qo_value s) { return str_strip_space(s, 0, 1); }

/* The set is a collection of bytes, not a substring: "xyaxbyx" with "xy" gives "axb", as the inner
   x is kept. An empty set strips nothing and does not fall back to white space. */
qo_value str_strip_chars(qo_value s, qo_value set)
{
    if (!s || !set || !*QO_STR(set))
        return QO_WORD(qo_strdup(_qo_sv(s)));
    strip_set st;
    strip_set_init(&st, QO_STR(set));
    return str_strip_with(QO_STR(s), &st, 1, 1);
}

qo_value str_strip_prefix(qo_value s, qo_value prefix)
{
    if (!s || !prefix)
        return QO_WORD(qo_strdup(_qo_sv(s)));
    const char *src = QO_STR(s), *pre = QO_STR(prefix);
    size_t lp = strlen(pre);
    /* Removes the prefix once only, so "aab" without "a" is "ab". strncmp stops at the NUL of a
       shorter src. */
    if (lp && strncmp(src, pre, lp) == 0)
        return QO_WORD(qo_strdup(src + lp));
    return QO_WORD(qo_strdup(src));
}

qo_value str_strip_suffix(qo_value s, qo_value suffix)
{
    if (!s || !suffix)
        return QO_WORD(qo_strdup(_qo_sv(s)));
    const char *src = QO_STR(s), *suf = QO_STR(suffix);
    size_t ls = strlen(src), lx = strlen(suf);
    /* The length test must come before memcmp, because ls - lx would wrap for a suffix longer than
       the string. */
    if (lx && lx <= ls && memcmp(src + ls - lx, suf, lx) == 0)
        return str_copy_n(src, ls - lx);
    return QO_WORD(qo_strdup(src));
}

qo_value str_char_at(qo_value s, qo_value index)
{
    char one[2] = {0, 0};
    /* The sign is tested before the cast to size_t. Out of range, one stays all zero and the
       result is "". */
    if (s && index >= 0 && (size_t)index < strlen(QO_STR(s)))
        one[0] = QO_STR(s)[index];
    return QO_WORD(qo_strdup(one));
}

qo_value str_repeat(qo_value s, qo_value n)
{
    if (!s || !*QO_STR(s) || n <= 0)
        return QO_WORD(qo_strdup(""));
    const char *src = QO_STR(s);
    size_t l = strlen(src);
    /* The product is formed through _qo_size_mul before any copy; the plain offsets below stay
       within it. "ab" three times is copied to 0, 2 and 4, with the NUL at 6. */
    char *r = qo_strbuf(_qo_size_mul(l, (uint64_t)n));
    for (int64_t i = 0; i < n; i++)
        memcpy(r + (size_t)i * l, src, l);
    r[(size_t)n * l] = '\0';
    return QO_WORD(r);
}

/* Length of the UTF-8 sequence announced by a lead byte (1 for anything
 * that is no lead byte). */
static size_t utf8_seq_len(unsigned char c)
{
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0)
        return 2;
    if ((c & 0xF0) == 0xE0)
        return 3;
    if ((c & 0xF8) == 0xF0)
        return 4;
    /* Continuation bytes and values from 0xF8 up count as one byte, so the loop in str_reverse
       always moves on. */
    return 1;
}

qo_value str_reverse(qo_value s)
{
    if (!s)
        return QO_WORD(qo_strdup(""));
    const char *src = QO_STR(s);
    size_t n = strlen(src);
    char *r = qo_strbuf(n);
    size_t i = 0;
    while (i < n) {
        size_t k = utf8_seq_len((unsigned char)src[i]);
        if (k > n - i)
            k = n - i; /* a truncated sequence takes only what remains */
        /* Each sequence keeps its inner byte order and lands mirrored from the end. For bytes 61
           C3 A9, 61 goes to offset 2 and the pair C3 A9 to offset 0. */
        memcpy(r + n - i - k, src + i, k);
        i += k;
    }
    r[n] = '\0';
    return QO_WORD(r);
}

/* The common body of str_pad_left and str_pad_right. */
qo_value str_pad(qo_value s, qo_value width, qo_value pad, int left)
{
    const char *src = _qo_sv(s);
    /* A null or empty pad becomes one space, which also keeps i % lp from dividing by zero. */
    const char *p = (pad && *QO_STR(pad)) ? QO_STR(pad) : " ";
    int64_t ls = (int64_t)strlen(src);
    /* Width counts bytes and does not cut longer text. Zero and negative widths end here too, so
       fill is at least 1 below. */
    if (ls >= width)
        return QO_WORD(qo_strdup(src));
    size_t lp = strlen(p);
    size_t fill = (size_t)(width - ls);
    char *r = qo_strbuf((uint64_t)width);
    char *padding = left ? r : r + ls;
    /* The pad text starts at its first byte on either side and may be cut: "7" to width 4 with
       "ab" gives "aba7" on the left and "7aba" on the right. */
    for (size_t i = 0; i < fill; i++)
        padding[i] = p[i % lp];
    memcpy(left ? r + fill : r, src, (size_t)ls);
    r[width] = '\0';
    return QO_WORD(r);
}

qo_value str_pad_left(qo_value s, qo_value width, qo_value pad) { return str_pad(s, width, pad, 1); }
qo_value str_pad_right(qo_value s, qo_value width, qo_value pad) { return str_pad(s, width, pad, 0); }
