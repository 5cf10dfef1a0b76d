/*
 * str_join.c - list items, strings and integers alike, joined into one text.
 */
#include "core_internal.h"

/* Plain string, always (also the "" for a null or empty list). An item of 0
 * adds nothing but keeps its separator; words below 2^32 are integers
 * without any read. */
qo_value list_join(qo_value list, qo_value sep)
{
    const qo_list *l = _qo_as_list(list);
    jb_buf t;
    jb_init(&t);
    if (!l)
        return QO_WORD(t.data);
    const char *s = _qo_sv(sep);
    for (int64_t i = 0; i < l->count; i++) {
        if (i > 0)
            jb_puts(&t, s);
        qo_value item = (qo_value)l->items[i];
        if (item == 0)
            continue;
        if (qo_looks_like_str(item))
            jb_puts(&t, QO_STR(item));
        else
            jb_printf(&t, "%lld", (long long)item);
    }
    return QO_WORD(t.data);
}

qo_value str_join(qo_value list, qo_value sep) { return list_join(list, sep); }
