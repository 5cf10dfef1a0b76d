/*
 * text_buf.c - the growing heap text behind the plain results of
 * str_format, list_join and the command captures.
 *
 * It starts at 64 bytes and doubles whenever the next append would leave no
 * room for the NUL. Growth past the cap, or an allocation that fails, ends
 * the process with the out-of-memory message.
 */
#include "core_internal.h"

#include <stdio.h>
#include <string.h>

void _qo_text_init(qo_text *t)
{
    t->data = _qo_xmalloc(64);
    t->data[0] = '\0';
    t->len = 0;
    t->cap = 64;
}

static void text_reserve(qo_text *t, size_t more)
{
    size_t need = _qo_size_add(_qo_size_add(t->len, more), 1);
    if (need <= t->cap)
        return;
    if (need > _QO_TEXT_MAX)
        _qo_oom();
    size_t cap = t->cap;
    while (cap < need)
        cap *= 2;
    t->data = _qo_xrealloc(t->data, cap);
    t->cap = cap;
}

void _qo_text_add(qo_text *t, const char *p, size_t n)
{
    if (n == 0)
        return;
    text_reserve(t, n);
    memcpy(t->data + t->len, p, n);
    t->len += n;
    t->data[t->len] = '\0';
}

void _qo_text_add_str(qo_text *t, const char *s)
{
    _qo_text_add(t, s, strlen(s));
}

void _qo_text_add_int(qo_text *t, int64_t v)
{
    char num[24];
    int n = snprintf(num, sizeof num, "%lld", (long long)v);
    _qo_text_add(t, num, (size_t)n);
}

char *_qo_plain_empty(void)
{
    char *e = _qo_xmalloc(1);
    e[0] = '\0';
    return e;
}
