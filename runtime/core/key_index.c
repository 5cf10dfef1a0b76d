/*
 * key_index.c - the open-addressed table behind every string-keyed lookup
 * of the runtime: a key's keyed hash to the first position of that key in
 * its owner's array. The probe walk itself is inline in core_internal.h;
 * here is what changes the table's shape.
 */
#include "core_internal.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define KIX_MIN_SLOTS 32

/* Where a table's memory comes from, by its size:
 *
 * - below KIX_SPARE_MIN bytes, the heap, as any small block;
 * - from there to below KIX_HUGE, the heap too, but a freed table is kept
 *   as the spare of its size (one per size, at most about 2 MiB in all)
 *   for the next table of that size: a map of some thousand keys made and
 *   dropped again and again would otherwise give its memory back to the
 *   system each time and fault every page of it in anew, which costs far
 *   more than clearing the spare;
 * - from KIX_HUGE on, a mapping of its own, aligned so that the system may
 *   back it with huge pages: a lookup in so big a table misses the cache
 *   anyway, and should not miss the TLB on top of it, and huge pages fault
 *   in a few times per table, not once per 4 KiB. */
#define KIX_SPARE_MIN ((size_t)64 << 10)
#define KIX_HUGE ((size_t)2 << 20)
#define KIX_SPARE_SIZES 5 /* 64 KiB .. 1 MiB */
_Static_assert(KIX_SPARE_MIN << KIX_SPARE_SIZES == KIX_HUGE, "one spare per size below the mapped ones");

static pthread_mutex_t _kix_spare_mu = PTHREAD_MUTEX_INITIALIZER;
static qo_key_slot *_kix_spare[KIX_SPARE_SIZES];

static size_t kix_home(uint64_t bits, size_t mask)
{
    return (size_t)(bits >> 32) & mask;
}

/* The spare size class of a table of n slots, or -1 for none. */
static int kix_spare_class(size_t n)
{
    size_t bytes = n * sizeof(qo_key_slot);
    if (bytes < KIX_SPARE_MIN || bytes >= KIX_HUGE)
        return -1;
    return __builtin_ctzll(bytes) - __builtin_ctzll(KIX_SPARE_MIN);
}

/* A zeroed table of n slots (a power of two), or null. */
static qo_key_slot *kix_table_new(size_t n)
{
    size_t bytes = n * sizeof(qo_key_slot);
    int c = kix_spare_class(n);
    if (c >= 0) {
        pthread_mutex_lock(&_kix_spare_mu);
        qo_key_slot *spare = _kix_spare[c];
        _kix_spare[c] = NULL;
        pthread_mutex_unlock(&_kix_spare_mu);
        if (spare) {
            memset(spare, 0, bytes);
            return spare;
        }
    }
    if (bytes < KIX_HUGE)
        return calloc(n, sizeof(qo_key_slot));
    /* bytes is a multiple of KIX_HUGE: map one more to align the table. */
    char *p = mmap(NULL, bytes + KIX_HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return NULL;
    char *a = (char *)(((uintptr_t)p + KIX_HUGE - 1) & ~(uintptr_t)(KIX_HUGE - 1));
    if (a > p)
        munmap(p, (size_t)(a - p));
    munmap(a + bytes, (size_t)(p + KIX_HUGE - a));
#ifdef MADV_HUGEPAGE
    madvise(a, bytes, MADV_HUGEPAGE); /* advice only: without it, small pages */
#endif
    return (qo_key_slot *)a;
}

static void kix_table_free(qo_key_slot *slots, size_t n)
{
    if (!slots)
        return;
    size_t bytes = n * sizeof(qo_key_slot);
    if (bytes >= KIX_HUGE) {
        munmap(slots, bytes);
        return;
    }
    int c = kix_spare_class(n);
    if (c >= 0) {
        pthread_mutex_lock(&_kix_spare_mu);
        qo_key_slot *old = _kix_spare[c];
        _kix_spare[c] = slots;
        pthread_mutex_unlock(&_kix_spare_mu);
        slots = old;
    }
    free(slots);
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
        n *= 2; /* need < 2^31, so n stays <= 2^32 */
    qo_key_slot *slots = kix_table_new(n);
    if (!slots)
        return 0;
    /* Doubling keeps each run's order: an entry's new home is its old home
     * or that plus the old size, so re-placing in slot order stays linear. */
    for (size_t i = 0; i < cap; i++) {
        qo_key_slot e = ix->slots[i];
        if (!e.bits)
            continue;
        size_t j = kix_home(e.bits, n - 1);
        while (slots[j].bits)
            j = (j + 1) & (n - 1);
        slots[j] = e;
    }
    kix_table_free(ix->slots, cap);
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
    while (ix->slots[hole].bits && ix->slots[hole].bits != want)
        hole = (hole + 1) & mask;
    if (ix->slots[hole].bits) {
        /* Backward shift: every later entry of the run whose home does not
         * lie between the hole and itself moves into the hole, so no run
         * is broken and no tombstone is left. */
        for (size_t j = (hole + 1) & mask; ix->slots[j].bits; j = (j + 1) & mask) {
            size_t home = kix_home(ix->slots[j].bits, mask);
            if (((j - home) & mask) >= ((j - hole) & mask)) {
                ix->slots[hole] = ix->slots[j];
                hole = j;
            }
        }
        ix->slots[hole] = (qo_key_slot){0, NULL};
        ix->used--;
    }
    for (size_t i = 0; i <= mask; i++) {
        uint64_t b = ix->slots[i].bits;
        if (b && (int64_t)(uint32_t)b - 1 > pos)
            ix->slots[i].bits = b - 1;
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
    size_t n = src->mask + 1;
    dst->slots = kix_table_new(n);
    if (!dst->slots)
        _qo_oom();
    memcpy(dst->slots, src->slots, n * sizeof *src->slots);
}

void _qo_key_index_free(qo_key_index *ix)
{
    kix_table_free(ix->slots, ix->slots ? ix->mask + 1 : 0);
    ix->slots = NULL;
    ix->mask = 0;
    ix->used = 0;
}

int64_t _qo_key_index_probe_total(const qo_key_index *ix)
{
    int64_t total = 0;
    for (size_t i = 0; ix->slots && i <= ix->mask; i++)
        if (ix->slots[i].bits)
            total += (int64_t)((i - kix_home(ix->slots[i].bits, ix->mask)) & ix->mask) + 1;
    return total;
}
