/*
 * str_search.c - tests, searches, counts and whole-string class predicates.
 *
 * Searches run left to right without overlap. A null string or pattern
 * answers no: 0, -1 or an empty list.
 */
#include "core_internal.h"

#include <string.h>

qo_value str_eq(qo_value a, qo_value b)
{
    /* Two nulls are equal, but null and "" are not. */
    if (!a || !b)
        return !a && !b;
    return strcmp(QO_STR(a), QO_STR(b)) == 0;
}

qo_value str_starts_with(qo_value s, qo_value prefix)
{
    if (!s || !prefix)
        return 0;
    size_t lp = strlen(QO_STR(prefix));
    /* An empty prefix compares zero bytes and so matches any non-null string. */
    return strncmp(QO_STR(s), QO_STR(prefix), lp) == 0;
}

qo_value str_ends_with(qo_value s, qo_value suffix)
{
    if (!s || !suffix)
        return 0;
    size_t ls = strlen(QO_STR(s)), lx = strlen(QO_STR(suffix));
    /* The length test keeps ls - lx from wrapping before memcmp reads there. */
    return lx <= ls && memcmp(QO_STR(s) + ls - lx, QO_STR(suffix), lx) == 0;
}

qo_value str_len(qo_value s) { return s ? (qo_value)strlen(QO_STR(s)) : 0; }
qo_value str_count_bytes(qo_value s) { return str_len(s); }

qo_value str_contains(qo_value s, qo_value pattern)
{
    /* strstr finds an empty pattern at offset 0, so this answers 1 and str_index_of 0, whereas
       str_count answers 0. */
    return s && pattern && strstr(QO_STR(s), QO_STR(pattern)) != NULL;
}

qo_value str_index_of(qo_value s, qo_value pattern)
{
    if (!s || !pattern)
        return -1;
    const char *p = strstr(QO_STR(s), QO_STR(pattern));
    return p ? (qo_value)(p - QO_STR(s)) : -1;
}

/* Calls visit for every non-overlapping occurrence; returns the count. A
 * null or empty pattern has no occurrences. */
static int64_t str_scan(qo_value s, qo_value pattern, void (*visit)(void *, int64_t), void *ctx)
{
    if (!s || !pattern || !*QO_STR(pattern))
        return 0;
    const char *src = QO_STR(s), *pat = QO_STR(pattern);
    size_t lp = strlen(pat);
    int64_t n = 0;
    /* Offsets are in bytes, and each search resumes behind the whole match: "aa" in "aaaa" is
       visited at 0 and 2, not at 1. */
    for (const char *p = strstr(src, pat); p; p = strstr(p + lp, pat)) {
        if (visit)
            visit(ctx, (int64_t)(p - src));
        n++;
    }
    return n;
}

static void keep_last(void *ctx, int64_t off) { *(int64_t *)ctx = off; }

qo_value str_last_index_of(qo_value s, qo_value pattern)
{
    /* Stays -1 unless keep_last runs. The last match is that of the left-to-right scan, so "aa" in
       "aaa" gives 0, not 1. */
    int64_t last = -1;
    str_scan(s, pattern, keep_last, &last);
    return last;
}

static void push_offset(void *ctx, int64_t off)
{
    /* The context is the caller's list variable; each append's return value is stored back, so the
       next append and the final return use the current list. */
    qo_value *list = ctx;
    *list = qo_list_append(*list, off);
}

qo_value str_index_of_all(qo_value s, qo_value pattern)
{
    qo_value list = qo_list_empty();
    str_scan(s, pattern, push_offset, &list);
    return list;
}

qo_value str_count(qo_value s, qo_value pattern)
{
    return str_scan(s, pattern, NULL, NULL);
}

qo_value str_find_chars(qo_value s, qo_value set)
{
    if (!s || !set || !*QO_STR(set))
        return -1;
    /* strcspn returns the string's length when no byte of the set occurs, so finding the NUL at i
       means no hit. */
    size_t i = strcspn(QO_STR(s), QO_STR(set));
    return QO_STR(s)[i] ? (qo_value)i : -1;
}

qo_value str_char_code(qo_value s, qo_value index)
{
    if (!s || index < 0 || (size_t)index >= strlen(QO_STR(s)))
        return 0;
    /* The cast keeps bytes from 0x80 up positive. A result of 0 means null or out of range, as the
       text holds no zero byte. */
    return (unsigned char)QO_STR(s)[index];
}

qo_value str_count_chars(qo_value s)
{
    int64_t n = 0;
    if (s)
        for (const unsigned char *p = (const unsigned char *)QO_STR(s); *p; p++)
            n += (*p & 0xC0) != 0x80;
    return n;
}

qo_value str_count_lines(qo_value s)
{
    if (!s)
        return 0;
    const char *p = QO_STR(s), *tail = p;
    int64_t n = 0;
    for (; *p; p++)
        if (*p == '\n') {
            n++;
            tail = p + 1;
        }
    /* Adds a last line that has no line feed: "a\nb" gives 1 + 1 = 2, "a\n" gives 1 and "" gives
       0. */
    return n + (*tail != '\0');
}

qo_value str_count_words(qo_value s)
{
    int64_t n = 0;
    /* Starting as if after a space lets a word at the very first byte count, since words are
       counted where a space turns into a non-space. */
    int prev_space = 1;
    if (s)
        for (const unsigned char *p = (const unsigned char *)QO_STR(s); *p; p++) {
            int sp = _qo_is_space(*p);
            n += !sp && prev_space;
            prev_space = sp;
        }
    return n;
}

static int64_t count_class(qo_value s, int (*in)(unsigned char))
{
    int64_t n = 0;
    if (s)
        for (const unsigned char *p = (const unsigned char *)QO_STR(s); *p; p++)
            n += in(*p) != 0;
    return n;
}

qo_value str_count_letters(qo_value s) { return count_class(s, _qo_is_alpha); }
qo_value str_count_digits(qo_value s) { return count_class(s, _qo_is_digit); }

/* 1 when s is non-empty and every byte is in the class. */
static qo_value all_in_class(qo_value s, int (*in)(unsigned char))
{
    if (!s || !*QO_STR(s))
        return 0;
    for (const unsigned char *p = (const unsigned char *)QO_STR(s); *p; p++)
        if (!in(*p))
            return 0;
    return 1;
}

qo_value is_letter(qo_value s) { return all_in_class(s, _qo_is_alpha); }
qo_value is_digit(qo_value s) { return all_in_class(s, _qo_is_digit); }
qo_value is_alphanumeric(qo_value s) { return all_in_class(s, _qo_is_alnum); }
qo_value is_whitespace(qo_value s) { return all_in_class(s, _qo_is_space); }
qo_value is_punctuation(qo_value s) { return all_in_class(s, _qo_is_punct); }
qo_value is_uppercase(qo_value s) { return all_in_class(s, _qo_is_upper); }
qo_value is_lowercase(qo_value s) { return all_in_class(s, _qo_is_lower); }
