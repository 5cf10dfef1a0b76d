/*
 * json_write.c - the two string escapers, the error object and the JSON
 * text of one word, all written into the core's growing text (jb_buf).
 */
#include "core_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
