/*
 * json_write.c - the JSON text buffer, the two string escapers, the error
 * object and the JSON text of one word.
 *
 * Every JSON view, request body and response envelope of the runtime is
 * written into a jb_buf. Its growth is the core's growing text (64 bytes at
 * first, doubling, a hard cap, the out-of-memory exit), so there is one
 * buffer policy for the whole runtime.
 */
#include "core_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void jb_init(jb_buf *b)
{
    qo_text t;
    _qo_text_init(&t);
    b->data = t.data;
    b->len = 0;
    b->cap = (int64_t)t.cap;
}

void jb_putn(jb_buf *b, const char *p, size_t n)
{
    if ((size_t)b->len + n < (size_t)b->cap) {
        memcpy(b->data + b->len, p, n);
        b->len += (int64_t)n;
        b->data[b->len] = '\0';
        return;
    }
    qo_text t = {b->data, (size_t)b->len, (size_t)b->cap};
    _qo_text_add(&t, p, n);
    b->data = t.data;
    b->len = (int64_t)t.len;
    b->cap = (int64_t)t.cap;
}

void jb_putc(jb_buf *b, char c)
{
    jb_putn(b, &c, 1);
}

void jb_puts(jb_buf *b, const char *s)
{
    jb_putn(b, s, strlen(s));
}

void jb_printf(jb_buf *b, const char *fmt, ...)
{
    char small[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return; /* an encoding error of the format: nothing to append */
    if ((size_t)n < sizeof small) {
        jb_putn(b, small, (size_t)n);
        return;
    }
    char *big = _qo_xmalloc((size_t)n + 1);
    va_start(ap, fmt);
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    jb_putn(b, big, (size_t)n);
    free(big);
}

/* The escape of byte c, or null when it is written unchanged. The quoting
 * escaper (short_bf) writes backspace and form feed as "\b" and "\f"; the
 * splicing one writes them as \u escapes. */
const char *_qo_json_escape_of(unsigned char c, int short_bf, char hex[8])
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\b': if (short_bf) return "\\b"; break;
    case '\f': if (short_bf) return "\\f"; break;
    default:
        if (c >= 0x20)
            return NULL;
    }
    snprintf(hex, 8, "\\u%04x", c);
    return hex;
}

static void jw_escape_into(jb_buf *b, const char *s, int short_bf)
{
    const char *run = s;
    char hex[8];
    for (const unsigned char *p = (const unsigned char *)s;; p++) {
        if (*p >= 0x20 && *p != '"' && *p != '\\')
            continue;
        jb_putn(b, run, (size_t)((const char *)p - run));
        if (*p == 0)
            return;
        jb_puts(b, _qo_json_escape_of(*p, short_bf, hex));
        run = (const char *)p + 1;
    }
}

void jb_emit_escaped(jb_buf *b, const char *s)
{
    jb_putc(b, '"');
    jw_escape_into(b, s, 1);
    jb_putc(b, '"');
}

void jb_emit_word(jb_buf *b, qo_value w)
{
    if (w == 0)
        jb_puts(b, "null");
    else if (qo_looks_like_str(w))
        jb_emit_escaped(b, QO_STR(w));
    else
        jb_printf(b, "%lld", (long long)w);
}

char *json_escape_alloc(const char *s)
{
    jb_buf b;
    jb_init(&b);
    if (s)
        jw_escape_into(&b, s, 0);
    return b.data;
}

char *pq_error(const char *message)
{
    char *esc = json_escape_alloc(message ? message : "unknown error");
    size_t n = _qo_size_add(strlen(esc), 16);
    char *out = qo_strbuf(n);
    snprintf(out, n + 1, "{\"error\":\"%s\"}", esc);
    free(esc);
    return out;
}

qo_value http_error_json(qo_value message)
{
    return QO_WORD(pq_error(QO_STR(message)));
}

qo_value json_stringify(qo_value w)
{
    jb_buf b;
    jb_init(&b);
    jb_emit_word(&b, w);
    return QO_WORD(b.data);
}
