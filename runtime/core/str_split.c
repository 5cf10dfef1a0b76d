/*
 * str_split.c - strings into lists of pieces: on a separator, on line ends
 * and into single bytes.
 *
 * Pieces are recorded strings; the single bytes of str_split_chars are
 * plain heap strings that the caller owns.
 */
#include "core_internal.h"

#include <stdlib.h>
#include <string.h>

/* s cut at its first max_splits occurrences of sep (max_splits < 0: all),
 * the rest as the last piece. */
static qo_value split_on(const char *s, const char *sep, int64_t max_splits)
{
    qo_value list = qo_list_empty();
    size_t lsep = strlen(sep);
    const char *from = s;
    for (const char *p; max_splits != 0 && (p = strstr(from, sep)) != NULL; from = p + lsep) {
        list = qo_list_append(list, QO_WORD(_qo_strndup_rec(from, (size_t)(p - from))));
        if (max_splits > 0)
            max_splits--;
    }
    return qo_list_append(list, QO_WORD(_qo_strndup_rec(from, strlen(from))));
}

static qo_value split_whole(const char *s)
{
    return qo_list_append(qo_list_empty(), QO_WORD(qo_strdup(s)));
}

qo_value str_split(qo_value s, qo_value sep)
{
    if (!s)
        return qo_list_empty();
    if (!sep || !*QO_STR(sep))
        return split_whole(QO_STR(s));
    return split_on(QO_STR(s), QO_STR(sep), -1);
}

qo_value str_split_n(qo_value s, qo_value sep, qo_value n)
{
    if (!s || n <= 0)
        return qo_list_empty();
    if (!sep || !*QO_STR(sep) || n == 1)
        return split_whole(QO_STR(s));
    return split_on(QO_STR(s), QO_STR(sep), n - 1);
}

qo_value str_split_lines(qo_value s)
{
    if (!s)
        return qo_list_empty();
    const char *src = QO_STR(s);
    qo_value list = qo_list_empty();
    const char *start = src;
    for (const char *p = src;; p++) {
        if (*p != '\n' && *p != '\0')
            continue;
        size_t n = (size_t)(p - start);
        if (n > 0 && start[n - 1] == '\r')
            n--;
        /* A final line feed does not open an empty last line. */
        int trailing = *p == '\0' && p > src && p == start && p[-1] == '\n';
        if (!trailing)
            list = qo_list_append(list, QO_WORD(_qo_strndup_rec(start, n)));
        if (*p == '\0')
            return list;
        start = p + 1;
    }
}

/* Items are plain heap strings; an item that cannot be allocated is null. */
qo_value str_split_chars(qo_value s)
{
    qo_value list = qo_list_empty();
    if (!s)
        return list;
    for (const char *p = QO_STR(s); *p; p++) {
        char *one = malloc(2);
        if (one) {
            one[0] = *p;
            one[1] = '\0';
        }
        list = qo_list_append(list, QO_WORD(one));
    }
    return list;
}

qo_value native_string_chars(qo_value s) { return str_split_chars(s); }
