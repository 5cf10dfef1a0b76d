/*
 * str_format.c - filling "{name}" placeholders of a template from a map.
 */
#include "core_internal.h"

#include <string.h>

#define FMT_NAME_MAX 255

/* The value of the first pair whose key is exactly the n bytes at name. */
static qo_value fmt_lookup(const qo_map *m, const char *name, size_t n)
{
    for (int64_t i = 0; i < m->count; i++) {
        const char *k = m->keys[i];
        if (k && strncmp(k, name, n) == 0 && k[n] == '\0')
            return (qo_value)m->values[i];
    }
    return 0;
}

/* Plain string, always (also the "" for a null template). Inserted text is
 * never scanned again. */
qo_value str_format(qo_value tmpl, qo_value map)
{
    if (!tmpl)
        return QO_WORD(_qo_plain_empty());
    const char *p = QO_STR(tmpl);
    const qo_map *m = _qo_as_map(map);
    jb_buf t;
    jb_init(&t);
    /* Once a "{" finds no "}" behind it, no later one will. */
    int closed_ahead = 1;
    while (*p) {
        const char *open = strchr(p, '{');
        if (!open) {
            jb_puts(&t, p);
            break;
        }
        jb_putn(&t, p, (size_t)(open - p));
        const char *close = closed_ahead ? strchr(open + 1, '}') : NULL;
        if (!close) {
            closed_ahead = 0;
            jb_putc(&t, *open);
            p = open + 1;
            continue;
        }
        size_t n = (size_t)(close - open - 1);
        qo_value v = (n <= FMT_NAME_MAX && m) ? fmt_lookup(m, open + 1, n) : 0;
        if (v == 0)
            jb_putn(&t, open, n + 2);
        else if (qo_looks_like_str(v))
            jb_puts(&t, QO_STR(v));
        else
            jb_printf(&t, "%lld", (long long)v);
        p = close + 1;
    }
    return QO_WORD(t.data);
}
