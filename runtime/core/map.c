/*
 * map.c - the reference-counted map from borrowed string keys to words,
 * in insertion order, searched linearly; copy-on-write.
 *
 * A word that is not a live map handle reads as a null map.
 */
#include "core_internal.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* Neither array is initialised, so entries from count up to capacity hold garbage and must not be
   read. The new map carries one reference, which belongs to the caller. */
static qo_map *map_make(int64_t capacity)
{
    qo_map *m = _qo_container_alloc();
    m->keys = _qo_xmalloc(_qo_size_mul((size_t)capacity, sizeof(char *)));
    m->values = _qo_xmalloc(_qo_size_mul((size_t)capacity, sizeof(uint64_t)));
    m->capacity = capacity;
    m->count = 0;
    m->refcount = 1;
    m->tag = QO_MAP_TAG;
    return m;
}

/* Appends without looking for an equal key, which is the caller's job. A full map doubles, so a
   fifth entry takes capacity from 4 to 8. */
static void map_push(qo_map *m, const char *key, uint64_t value)
{
    if (m->count >= m->capacity) {
        int64_t cap = m->capacity <= 0 ? 4 : (int64_t)_qo_size_mul((size_t)m->capacity, 2);
        m->keys = _qo_xrealloc(m->keys, _qo_size_mul((size_t)cap, sizeof(char *)));
        m->values = _qo_xrealloc(m->values, _qo_size_mul((size_t)cap, sizeof(uint64_t)));
        m->capacity = cap;
    }
    /* Only the pointer is stored, so the key's text must outlive its use in the map. */
    m->keys[m->count] = (char *)key;
    m->values[m->count] = value;
    m->count++;
}

/* Ignores the refcount, so every holder of m sees the change. A null key matches no entry and is
   appended each time. */
qo_map *map_set_in_place(qo_map *m, const char *key, uint64_t value)
{
    if (key) {
        for (int64_t i = 0; i < m->count; i++) {
            if (m->keys[i] && strcmp(m->keys[i], key) == 0) {
                m->values[i] = value;
                return m;
            }
        }
    }
    map_push(m, key, value);
    return m;
}

qo_value qo_map_new(int64_t n, ...)
{
    if (n <= 0)
        return QO_WORD(map_make(4));
    qo_map *m = map_make(n >= 5 ? n : 4);
    va_list ap;
    va_start(ap, n);
    /* Pairs are stored without a duplicate check; if a key is given twice, lookups find the first
       one. */
    for (int64_t i = 0; i < n; i++) {
        m->keys[i] = QO_PTR(va_arg(ap, qo_value));
        m->values[i] = (uint64_t)va_arg(ap, qo_value);
    }
    va_end(ap);
    m->count = n;
    return QO_WORD(m);
}

qo_map *map_alloc(int64_t n)
{
    return map_make(n >= 5 ? n : 4);
}

/* A result of 0 can mean a missing key, a word that is no map, or a stored 0. */
qo_value qo_map_get(qo_value map, qo_value key)
{
    qo_map *m = _qo_as_map(map);
    if (!m || !key)
        return 0;
    for (int64_t i = 0; i < m->count; i++)
        if (m->keys[i] && strcmp(m->keys[i], QO_STR(key)) == 0)
            return (qo_value)m->values[i];
    return 0;
}

qo_value qo_get_field(qo_value record, qo_value field)
{
    return qo_map_get(record, field);
}

/* Callers must continue with the returned word: a shared map stays unchanged, keeps its refcount,
   and a new map with one reference comes back. */
qo_value qo_map_set(qo_value map, qo_value key, qo_value value)
{
    qo_map *m = _qo_as_map(map);
    if (!m)
        return 0;
    if (m->refcount <= 1)
        return QO_WORD(map_set_in_place(m, QO_STR(key), (uint64_t)value));
    /* Room for one more entry: 6 entries give capacity 7, so the set below never has to grow the
       copy. */
    qo_map *n = map_make(m->count < 4 ? 4 : (int64_t)_qo_size_add((size_t)m->count, 1));
    memcpy(n->keys, m->keys, (size_t)m->count * sizeof(char *));
    memcpy(n->values, m->values, (size_t)m->count * sizeof(uint64_t));
    n->count = m->count;
    return QO_WORD(map_set_in_place(n, QO_STR(key), (uint64_t)value));
}

qo_value qo_retain(qo_value word)
{
    if (_qo_is_container(word)) {
        /* Header layout is shared: the refcount follows the tag. */
        qo_list *c = QO_PTR(word);
        c->refcount++;
    }
    return word;
}

/* Dropping the last reference frees the arrays and the header, but neither the key strings nor any
   containers held as values. */
void qo_release(qo_value word)
{
    qo_list *l = _qo_as_list(word);
    qo_map *m = l ? NULL : _qo_as_map(word);
    uint32_t *rc = l ? &l->refcount : m ? &m->refcount : NULL;
    if (!rc || *rc == 0)
        return;
    if (--*rc != 0)
        return;
    if (l) {
        free(l->items);
        _qo_container_free(l);
    } else {
        free(m->keys);
        free(m->values);
        _qo_container_free(m);
    }
}

qo_value map_get(qo_value map, qo_value key) { return qo_map_get(map, key); }
qo_value map_set(qo_value map, qo_value key, qo_value value) { return qo_map_set(map, key, value); }
