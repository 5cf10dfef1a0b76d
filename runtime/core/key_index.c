/*
 * key_index.c - the open-addressed table behind every string-keyed lookup
 * of the runtime: a key's keyed hash to the first position of that key in
 * its owner's array. The probe walk itself is inline in core_internal.h;
 * here is what changes the table's shape.
 */
#include "core_internal.h"

#include <stdlib.h>
#include <string.h>

#define KIX_MIN_SLOTS 32

static size_t kix_home(uint64_t slot, size_t mask)
{
    return (size_t)(slot >> 32) & mask;
}

int _qo_key_index_reserve_try(qo_key_index *ix, size_t more)
{
    size_t need;
    if (__builtin_add_overflow(ix->used, more, &need) || need > (size_t)QO_KEY_INDEX_MAX)
        return 0;
    size_t cap = ix->slots ? ix->mask + 1 : 0;
    if (need <= cap / 2)
        return 1;
    size_t n = cap ? cap : KIX_MIN_SLOTS;
    while (n / 2 < need)
        n *= 2; /* need <= 2^31, so n stays <= 2^32 */
    uint64_t *slots = calloc(n, sizeof *slots);
    if (!slots)
        return 0;
    /* Doubling keeps each run's order: an entry's new home is its old home
     * or that plus the old size, so re-placing in slot order stays linear. */
    for (size_t i = 0; i < cap; i++) {
        uint64_t s = ix->slots[i];
        if (!s)
            continue;
        size_t j = kix_home(s, n - 1);
        while (slots[j])
            j = (j + 1) & (n - 1);
        slots[j] = s;
    }
    free(ix->slots);
    ix->slots = slots;
    ix->mask = n - 1;
    return 1;
}

void _qo_key_index_reserve(qo_key_index *ix, size_t more)
{
    if (!_qo_key_index_reserve_try(ix, more))
        _qo_oom();
}

void _qo_key_index_remove(qo_key_index *ix, uint64_t hash, int64_t pos)
{
    if (!ix->slots)
        return;
    size_t mask = ix->mask;
    uint64_t want = (hash << 32) | (uint64_t)(pos + 1);
    size_t hole = (uint32_t)hash & mask;
    while (ix->slots[hole] && ix->slots[hole] != want)
        hole = (hole + 1) & mask;
    if (ix->slots[hole]) {
        /* Backward shift: every later entry of the run whose home does not
         * lie between the hole and itself moves into the hole, so no run
         * is broken and no tombstone is left. */
        for (size_t j = (hole + 1) & mask; ix->slots[j]; j = (j + 1) & mask) {
            size_t home = kix_home(ix->slots[j], mask);
            if (((j - home) & mask) >= ((j - hole) & mask)) {
                ix->slots[hole] = ix->slots[j];
                hole = j;
            }
        }
        ix->slots[hole] = 0;
        ix->used--;
    }
    for (size_t i = 0; i <= mask; i++) {
        uint64_t s = ix->slots[i];
        if (s && (int64_t)(uint32_t)s - 1 > pos)
            ix->slots[i] = s - 1;
    }
}

void _qo_key_index_clear(qo_key_index *ix)
{
    if (ix->slots)
        memset(ix->slots, 0, (ix->mask + 1) * sizeof *ix->slots);
    ix->used = 0;
}

void _qo_key_index_copy(qo_key_index *dst, const qo_key_index *src)
{
    *dst = *src;
    if (!src->slots)
        return;
    size_t bytes = (src->mask + 1) * sizeof *src->slots;
    dst->slots = _qo_xmalloc(bytes);
    memcpy(dst->slots, src->slots, bytes);
}

void _qo_key_index_free(qo_key_index *ix)
{
    free(ix->slots);
    ix->slots = NULL;
    ix->mask = 0;
    ix->used = 0;
}

int64_t _qo_key_index_probe_total(const qo_key_index *ix)
{
    int64_t total = 0;
    for (size_t i = 0; ix->slots && i <= ix->mask; i++)
        if (ix->slots[i])
            total += (int64_t)((i - kix_home(ix->slots[i], ix->mask)) & ix->mask) + 1;
    return total;
}
