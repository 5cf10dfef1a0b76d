/*
 * list.c - the reference-counted list of words, copy-on-write.
 *
 * A word that is not a live list handle reads as a null list, so a stray
 * integer or string handed to a list function is never dereferenced.
 */
#include "core_internal.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static uint64_t *list_items_alloc(int64_t capacity)
{
    return _qo_xmalloc(_qo_size_mul((size_t)capacity, sizeof(uint64_t)));
}

/* A list header with the given capacity, count 0, refcount 1. */
static qo_list *list_make(int64_t capacity)
{
    qo_list *l = _qo_container_alloc();
    l->items = list_items_alloc(capacity);
    l->capacity = capacity;
    l->count = 0;
    l->refcount = 1;
    l->tag = QO_LIST_TAG;
    return l;
}

qo_list *list_alloc(int64_t n)
{
    return list_make(n >= 5 ? n : 4);
}

static void list_grow(qo_list *l)
{
    int64_t cap = l->capacity <= 0 ? 4 : (int64_t)_qo_size_mul((size_t)l->capacity, 2);
    l->items = _qo_xrealloc(l->items, _qo_size_mul((size_t)cap, sizeof(uint64_t)));
    l->capacity = cap;
}

qo_value qo_list_empty(void)
{
    return QO_WORD(list_make(4));
}

qo_value qo_list_new(int64_t n, ...)
{
    if (n <= 0)
        return qo_list_empty();
    qo_list *l = list_alloc(n);
    va_list ap;
    va_start(ap, n);
    for (int64_t i = 0; i < n; i++)
        l->items[i] = (uint64_t)va_arg(ap, qo_value);
    va_end(ap);
    l->count = n;
    return QO_WORD(l);
}

qo_value qo_list_len(qo_value list)
{
    qo_list *l = _qo_as_list(list);
    return l ? l->count : 0;
}

qo_value qo_list_get(qo_value list, qo_value index)
{
    qo_list *l = _qo_as_list(list);
    if (!l || index < 0 || index >= l->count)
        return 0;
    return (qo_value)l->items[index];
}

qo_value qo_list_append(qo_value list, qo_value item)
{
    qo_list *l = _qo_as_list(list);
    if (!l) {
        qo_list *n = list_make(4);
        n->items[0] = (uint64_t)item;
        n->count = 1;
        return QO_WORD(n);
    }
    if (l->refcount <= 1) {
        if (l->count >= l->capacity)
            list_grow(l);
        l->items[l->count++] = (uint64_t)item;
        return list;
    }
    /* Shared: a copy sized exactly for the new item, so the next append on it
     * grows by doubling. The shared list is left as it was. */
    int64_t count = (int64_t)_qo_size_add((size_t)l->count, 1);
    qo_list *n = list_make(l->count < 4 ? 4 : count);
    memcpy(n->items, l->items, (size_t)l->count * sizeof(uint64_t));
    n->items[l->count] = (uint64_t)item;
    n->count = count;
    return QO_WORD(n);
}

qo_value qo_list_clone(qo_value list)
{
    qo_list *l = _qo_as_list(list);
    if (!l)
        return qo_list_empty();
    int64_t cap = l->capacity <= 0 ? 4 : l->capacity;
    if (l->count > cap)
        cap = l->count;
    if (cap < 5)
        cap = 4;
    qo_list *n = list_make(cap);
    if (l->count > 0)
        memcpy(n->items, l->items, (size_t)l->count * sizeof(uint64_t));
    n->count = l->count;
    return QO_WORD(n);
}

qo_value list_set(qo_value list, qo_value index, qo_value item)
{
    qo_list *l = _qo_as_list(list);
    if (l && index >= 0 && index < l->count)
        l->items[index] = (uint64_t)item;
    return list;
}

qo_value list_push_front(qo_value list, qo_value item)
{
    qo_value out = qo_list_append(list, item);
    qo_list *l = _qo_as_list(out);
    memmove(l->items + 1, l->items, (size_t)(l->count - 1) * sizeof(uint64_t));
    l->items[0] = (uint64_t)item;
    return out;
}

qo_value list_range(qo_value a, qo_value b)
{
    if (a >= b)
        return qo_list_empty();
    /* b - a may not fit in a signed count: such a list cannot exist. */
    uint64_t n = (uint64_t)b - (uint64_t)a;
    if (n > (uint64_t)INT64_MAX)
        _qo_oom();
    qo_list *l = list_alloc((int64_t)n);
    for (uint64_t i = 0; i < n; i++)
        l->items[i] = (uint64_t)a + i;
    l->count = (int64_t)n;
    return QO_WORD(l);
}

/* Aliases called by compiled code. */
qo_value list_push(qo_value list, qo_value item) { return qo_list_append(list, item); }
qo_value native_list_append(qo_value list, qo_value item) { return qo_list_append(list, item); }
qo_value append(qo_value list, qo_value item) { return qo_list_append(list, item); }
qo_value native_list_empty(void) { return qo_list_empty(); }
qo_value native_list_clone(qo_value list) { return qo_list_clone(list); }
qo_value native_list_len(qo_value list) { return qo_list_len(list); }
qo_value len(qo_value list) { return qo_list_len(list); }
qo_value native_list_get(qo_value list, qo_value index) { return qo_list_get(list, index); }
qo_value get(qo_value list, qo_value index) { return qo_list_get(list, index); }
