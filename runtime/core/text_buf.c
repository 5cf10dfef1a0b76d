/*
 * text_buf.c - jb_buf, the growing text behind everything the runtime
 * writes piece by piece: JSON, number text, joins, templates, command
 * captures, calendar text, HTTP heads and response bodies.
 *
 * One policy for all of them: 64 bytes at first, doubled whenever the next
 * append would leave no room for the NUL, and never past a hard cap, the
 * core's JB_TEXT_MAX or a lower one that a caller of the try forms names.
 * The plain writers end the process with the out-of-memory message when the
 * text cannot grow; the try forms answer 0 and leave the buffer untouched.
 */
#include "core_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define JB_FIRST 64

int jb_try_init(jb_buf *b)
{
    b->data = malloc(JB_FIRST);
    if (!b->data)
        return 0;
    b->data[0] = '\0';
    b->len = 0;
    b->cap = JB_FIRST;
    return 1;
}

void jb_init(jb_buf *b)
{
    if (!jb_try_init(b))
        _qo_oom();
}

/* Room for more bytes and the NUL within max bytes: 1, or 0 with the buffer
 * unchanged. The cap is checked before anything else, so a length near it
 * can never wrap the sums below. */
static int jb_room(jb_buf *b, size_t more, size_t max)
{
    size_t len = (size_t)b->len;
    if (max > JB_TEXT_MAX)
        max = JB_TEXT_MAX;
    if (len >= max || more > max - len - 1)
        return 0;
    size_t need = len + more + 1;
    size_t cap = (size_t)b->cap;
    if (need <= cap)
        return 1;
    if (cap == 0)
        cap = JB_FIRST;
    while (cap < need)
        cap = cap > max / 2 ? max : cap * 2;
    char *data = realloc(b->data, cap);
    if (!data)
        return 0;
    b->data = data;
    b->cap = (int64_t)cap;
    return 1;
}

static void jb_append(jb_buf *b, const char *p, size_t n)
{
    memcpy(b->data + b->len, p, n);
    b->len += (int64_t)n;
    b->data[b->len] = '\0';
}

int jb_try_putn(jb_buf *b, const char *p, size_t n, size_t max)
{
    if (!jb_room(b, n, max))
        return 0;
    jb_append(b, p, n);
    return 1;
}

void jb_putn(jb_buf *b, const char *p, size_t n)
{
    if (n >= (size_t)(b->cap - b->len) && !jb_room(b, n, JB_TEXT_MAX))
        _qo_oom();
    jb_append(b, p, n);
}

void jb_putc(jb_buf *b, char c)
{
    jb_putn(b, &c, 1);
}

void jb_puts(jb_buf *b, const char *s)
{
    jb_putn(b, s, strlen(s));
}

int jb_try_vprintf(jb_buf *b, size_t max, const char *fmt, va_list ap)
{
    /* Formatted straight into the free room; only a text that does not fit
     * is formatted a second time, after the buffer has grown. */
    va_list again;
    va_copy(again, ap);
    size_t room = (size_t)(b->cap - b->len);
    int n = vsnprintf(b->data + b->len, room, fmt, ap);
    int ok = 1;
    if (n >= 0 && (size_t)n >= room) {
        ok = jb_room(b, (size_t)n, max);
        if (ok)
            vsnprintf(b->data + b->len, (size_t)n + 1, fmt, again);
    }
    va_end(again);
    if (ok && n > 0)
        b->len += n;
    /* A cut or failed attempt may have written into the free room. */
    b->data[b->len] = '\0';
    return ok;
}

void jb_printf(jb_buf *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ok = jb_try_vprintf(b, JB_TEXT_MAX, fmt, ap);
    va_end(ap);
    if (!ok)
        _qo_oom();
}
