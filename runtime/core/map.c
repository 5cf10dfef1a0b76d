/*
 * map.c - the reference-counted map from borrowed string keys to words,
 * in insertion order, first equal key winning; copy-on-write.
 *
 * A word that is not a live map handle reads as a null map.
 *
 * Programs read the header and its arrays, and may write them, so the
 * arrays stay the map. From QO_MAP_INDEX_MIN pairs on, a key index beside
 * the header (in the spare word of its slab slot) finds the first equal key
 * without a scan. The index remembers what it covers: the keys array it
 * was built over, how many pairs it has taken in, and the key pointer of
 * the last of them. It is trusted while the map still has that array and
 * at least that many pairs, the last of them holding that pointer; pairs
 * that a program appended behind its back are then scanned after it.
 * Otherwise (the array moved, pairs were dropped, the last one rewritten)
 * the map is read by scan until its next write, which takes appended pairs
 * in or rebuilds the index. A key pointer rewritten in place further down,
 * with the count and that last pointer as they were, is not seen: the index
 * watches the header, not every slot.
 *
 * Threads may read one map at once, as they always could, so a lookup
 * never changes an index. A map that has none (filled by a program, or
 * made by qo_map_new) gets its first from a lookup, once scans of it have
 * cost about what building one costs: the lookup builds it privately and
 * publishes it with one compare-and-swap, and a lookup that loses the race
 * frees its own. Writes own the map, and keep their index as they please.
 */
#include "core_internal.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

typedef struct map_ix {
    qo_key_index table;
    char **keys;      /* the keys array it covers */
    int64_t covered;  /* pairs 0 .. covered-1 are taken in */
    const char *last; /* keys[covered-1] when it was taken in */
} map_ix;

/* The slot word holds the index, or while there is none (scan credit << 1)
 * | 1: the pairs that lookups have compared so far. A map gets its index
 * once that reaches MAP_SCAN_CREDIT times its count, about the cost of
 * hashing every key once. */
#define MAP_SCAN_CREDIT 4

static uintptr_t *map_word(const qo_map *m)
{
    return &((qo_map_slot *)(uintptr_t)m)->index;
}

static map_ix *map_ix_get(const qo_map *m)
{
    uintptr_t w = __atomic_load_n(map_word(m), __ATOMIC_ACQUIRE);
    return w & 1 ? NULL : (map_ix *)w;
}

static void map_ix_set(qo_map *m, map_ix *x)
{
    __atomic_store_n(map_word(m), (uintptr_t)x, __ATOMIC_RELEASE);
}

static void map_ix_free(map_ix *x)
{
    if (!x)
        return;
    _qo_key_index_free(&x->table);
    free(x);
}

static void map_ix_drop(qo_map *m)
{
    map_ix_free(map_ix_get(m));
    map_ix_set(m, NULL);
}

/* Whether x still describes m's first x->covered pairs. */
static int map_ix_fits(const map_ix *x, const qo_map *m)
{
    return x->keys == m->keys && x->covered <= m->count &&
           (x->covered == 0 || m->keys[x->covered - 1] == x->last);
}

/* Whether position i, whose slot has the key pointer sk, holds key (of
 * length n). The keys array is the truth: a pointer that no longer stands
 * there (the program rewrote the slot) is not read, and the array's key is
 * compared instead. The compare of a confirmed pointer reads sk, not the
 * array's copy of it, so that the key's bytes are fetched in parallel with
 * the array instead of after it; the empty asm keeps the compiler from
 * taking the array's register for sk once it knows the two are equal. */
static inline __attribute__((always_inline)) int map_ix_holds(const qo_map *m, int64_t i, const char *sk,
                                                               const char *key, size_t n)
{
    const char *k = m->keys[i];
    if (__builtin_expect(k == sk, 1)) {
        __asm__("" : "+r"(sk));
        return _qo_str_equal_len(sk, key, n);
    }
    return k && _qo_str_equal_len(k, key, n);
}

/* The first position whose key equals key (of length n, hash h), by an
 * index that fits; -1 when it has none. The walk ends at the empty slot
 * where key belongs. (A null key never entered the index; the test only
 * keeps a key nulled behind its back from being read.) */
static inline __attribute__((always_inline)) int64_t map_ix_find(const map_ix *x, const qo_map *m, const char *key,
                                                                  size_t n, uint64_t h, qo_key_probe *p)
{
    for (int64_t i = _qo_key_probe_start(&x->table, h, p); i >= 0; i = _qo_key_probe_next(p))
        if (map_ix_holds(m, i, p->key, key, n))
            return i;
    return -1;
}

/* The first position from `from` on whose key equals key, by scan. */
static int64_t map_scan(const qo_map *m, const char *key, int64_t from)
{
    for (int64_t i = from; i < m->count; i++) {
        const char *k = m->keys[i];
        if (k && k[0] == key[0] && strcmp(k, key) == 0)
            return i;
    }
    return -1;
}

/* Takes pairs covered .. count-1 in: each key not yet in the index gets its
 * position, a later equal key none. */
static void map_ix_take(map_ix *x, const qo_map *m)
{
    _qo_key_index_reserve(&x->table, (size_t)(m->count - x->covered));
    for (int64_t i = x->covered; i < m->count; i++) {
        const char *k = m->keys[i];
        if (!k)
            continue;
        qo_key_probe p;
        size_t n;
        uint64_t h = _qo_hash_str_len_inline(k, &n);
        if (map_ix_find(x, m, k, n, h, &p) < 0)
            _qo_key_probe_put(&x->table, &p, i, k);
    }
    x->keys = m->keys;
    x->covered = m->count;
    x->last = m->count ? m->keys[m->count - 1] : NULL;
}

/* A new index over all of m's pairs. */
static map_ix *map_ix_build(const qo_map *m)
{
    map_ix *x = _qo_xmalloc(sizeof *x);
    *x = (map_ix){{NULL, 0, 0}, m->keys, 0, NULL};
    map_ix_take(x, m);
    return x;
}

static int map_indexable(const qo_map *m)
{
    return m->count >= QO_MAP_INDEX_MIN && m->count < QO_KEY_INDEX_MAX;
}

/* A lookup that scanned `compared` pairs of a map without an index adds
 * them to its credit, and builds the index when the credit is spent. */
static void map_scan_paid(const qo_map *m, int64_t compared)
{
    uintptr_t w = __atomic_load_n(map_word(m), __ATOMIC_RELAXED);
    if ((w && !(w & 1)) || !map_indexable(m))
        return;
    uintptr_t credit = (w >> 1) + (uintptr_t)compared;
    if (credit < (uintptr_t)m->count * MAP_SCAN_CREDIT) {
        __atomic_compare_exchange_n(map_word(m), &w, credit << 1 | 1, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        return;
    }
    map_ix *x = map_ix_build(m);
    if (!__atomic_compare_exchange_n(map_word(m), &w, (uintptr_t)x, 0, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        map_ix_free(x);
}

/* The first position whose key equals key, or -1. Changes no index. */
static inline __attribute__((always_inline)) int64_t map_find(const qo_map *m, const char *key)
{
    const map_ix *x = map_ix_get(m);
    if (x) {
        if (!map_ix_fits(x, m))
            return map_scan(m, key, 0);
        qo_key_probe p;
        size_t n;
        uint64_t h = _qo_hash_str_len_inline(key, &n);
        int64_t i = map_ix_find(x, m, key, n, h, &p);
        return i >= 0 || x->covered >= m->count ? i : map_scan(m, key, x->covered);
    }
    int64_t i = map_scan(m, key, 0);
    if (m->count >= QO_MAP_INDEX_MIN)
        map_scan_paid(m, i < 0 ? m->count : i + 1);
    return i;
}

/* For a write: m's index brought up to its arrays, rebuilt when they
 * changed behind its back, made once the map has reached the index size;
 * null for a map that is written by scan. */
static map_ix *map_ix_sync(qo_map *m)
{
    map_ix *x = map_ix_get(m);
    if (!map_indexable(m)) {
        if (x)
            map_ix_drop(m);
        return NULL;
    }
    if (!x) {
        x = map_ix_build(m);
        map_ix_set(m, x);
        return x;
    }
    if (!map_ix_fits(x, m)) {
        _qo_key_index_clear(&x->table);
        x->covered = 0;
    }
    if (x->covered < m->count)
        map_ix_take(x, m);
    return x;
}

void _qo_map_adopt_index(qo_map *m, qo_key_index *ix)
{
    map_ix_drop(m);
    map_ix *x = _qo_xmalloc(sizeof *x);
    *x = (map_ix){*ix, m->keys, m->count, m->count ? m->keys[m->count - 1] : NULL};
    map_ix_set(m, x);
}

const qo_key_index *_qo_map_index(qo_value map)
{
    qo_map *m = _qo_as_map(map);
    map_ix *x = m ? map_ix_get(m) : NULL;
    return x && map_ix_fits(x, m) ? &x->table : NULL;
}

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

qo_map *map_set_in_place(qo_map *m, const char *key, uint64_t value)
{
    map_ix *x = map_ix_sync(m);
    if (!x) {
        int64_t i = key ? map_scan(m, key, 0) : -1;
        if (i >= 0)
            m->values[i] = value;
        else
            map_push(m, key, value);
        return m;
    }
    if (key) {
        qo_key_probe p;
        size_t n;
        uint64_t h = _qo_hash_str_len_inline(key, &n);
        _qo_key_index_reserve(&x->table, 1);
        int64_t i = map_ix_find(x, m, key, n, h, &p);
        if (i >= 0) {
            m->values[i] = value;
            return m;
        }
        map_push(m, key, value);
        _qo_key_probe_put(&x->table, &p, m->count - 1, key);
    } else {
        map_push(m, key, value);
    }
    x->keys = m->keys;
    x->covered = m->count;
    x->last = key;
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

qo_value qo_map_get(qo_value map, qo_value key)
{
    qo_map *m = _qo_as_map(map);
    if (!m || !key)
        return 0;
    int64_t i = map_find(m, QO_STR(key));
    return i < 0 ? 0 : (qo_value)m->values[i];
}

qo_value qo_get_field(qo_value record, qo_value field)
{
    return qo_map_get(record, field);
}

qo_value qo_map_set(qo_value map, qo_value key, qo_value value)
{
    qo_map *m = _qo_as_map(map);
    if (!m)
        return 0;
    if (m->refcount <= 1)
        return QO_WORD(map_set_in_place(m, QO_STR(key), (uint64_t)value));
    qo_map *n = map_make(m->count < 4 ? 4 : (int64_t)_qo_size_add((size_t)m->count, 1));
    memcpy(n->keys, m->keys, (size_t)m->count * sizeof(char *));
    memcpy(n->values, m->values, (size_t)m->count * sizeof(uint64_t));
    n->count = m->count;
    /* The copy starts from the shared map's index where it still fits, and
     * the write takes in what it does not cover; the shared map's own index
     * is only read, as another holder may be reading it too. */
    const map_ix *x = map_ix_get(m);
    if (x && map_ix_fits(x, m) && map_indexable(m)) {
        map_ix *c = _qo_xmalloc(sizeof *c);
        _qo_key_index_copy(&c->table, &x->table);
        c->keys = n->keys;
        c->covered = x->covered;
        c->last = x->last;
        map_ix_set(n, c);
    }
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
        map_ix_drop(m);
        free(m->keys);
        free(m->values);
        _qo_container_free(m);
    }
}

qo_value map_get(qo_value map, qo_value key) { return qo_map_get(map, key); }
qo_value map_set(qo_value map, qo_value key, qo_value value) { return qo_map_set(map, key, value); }
