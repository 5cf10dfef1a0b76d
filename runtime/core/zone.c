/*
 * zone.c - where list and map headers live.
 *
 * The handle test of qo_retain/qo_release (and every list or map accessor)
 * must never read memory at a word that is merely an integer. So every
 * container header is carved from one address range that the runtime owns:
 * a word is a handle only when it lies inside the committed part of that
 * range, on a slot boundary, and the slot carries a live tag. Only then is
 * anything read, and the range is never unmapped, so the read cannot fault.
 * Freed slots have their tag cleared, which turns a stale handle or a second
 * release into a no-op.
 */
#include "core_internal.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#define ZONE_SLOT 48u                 /* >= sizeof(qo_map), multiple of 16 */
#define ZONE_CHUNK (1u << 20)         /* committed 1 MiB at a time */
#define ZONE_RESERVE_MAX (64ull << 30)
#define ZONE_RESERVE_MIN (64ull << 20)

_Static_assert(sizeof(qo_list) <= ZONE_SLOT, "list header fits a slot");
_Static_assert(sizeof(qo_map) <= ZONE_SLOT, "map header fits a slot");

typedef struct zone_free {
    uint32_t tag; /* always 0 while free */
    uint32_t pad;
    struct zone_free *next;
} zone_free;

static pthread_mutex_t _zone_mu = PTHREAD_MUTEX_INITIALIZER;
static uintptr_t _zone_base;     /* set once, under _zone_mu */
static size_t _zone_reserved;
static size_t _zone_committed;   /* grows only; read without the lock */
static size_t _zone_bump;        /* next never-used offset */
static zone_free *_zone_free_list;
static int64_t _zone_live;       /* headers handed out and not yet freed */

static void zone_reserve(void)
{
    for (size_t size = ZONE_RESERVE_MAX; size >= ZONE_RESERVE_MIN; size /= 2) {
        void *p = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            _zone_reserved = size;
#if defined(__SANITIZE_ADDRESS__)
            /* Headers hold the only pointers to their arrays: let the leak
             * checker see them. */
            __lsan_register_root_region(p, size);
#endif
            __atomic_store_n(&_zone_base, (uintptr_t)p, __ATOMIC_RELEASE);
            return;
        }
    }
    _qo_oom();
}

/* Hands out a zeroed slot. */
void *_qo_zone_alloc(void)
{
    void *slot;
    pthread_mutex_lock(&_zone_mu);
    if (_zone_free_list) {
        slot = _zone_free_list;
        _zone_free_list = _zone_free_list->next;
    } else {
        if (!_zone_base)
            zone_reserve();
        if (_zone_bump + ZONE_SLOT > _zone_committed) {
            if (_zone_committed + ZONE_CHUNK > _zone_reserved ||
                mprotect((void *)(_zone_base + _zone_committed), ZONE_CHUNK, PROT_READ | PROT_WRITE) != 0) {
                pthread_mutex_unlock(&_zone_mu);
                _qo_oom();
            }
            __atomic_store_n(&_zone_committed, _zone_committed + ZONE_CHUNK, __ATOMIC_RELEASE);
        }
        slot = (void *)(_zone_base + _zone_bump);
        _zone_bump += ZONE_SLOT;
    }
    _zone_live++;
    pthread_mutex_unlock(&_zone_mu);
    memset(slot, 0, ZONE_SLOT);
    return slot;
}

void _qo_zone_free(void *slot)
{
    zone_free *f = slot;
    memset(slot, 0, ZONE_SLOT);
    pthread_mutex_lock(&_zone_mu);
    f->next = _zone_free_list;
    _zone_free_list = f;
    _zone_live--;
    pthread_mutex_unlock(&_zone_mu);
}

int64_t _qo_zone_live(void)
{
    pthread_mutex_lock(&_zone_mu);
    int64_t n = _zone_live;
    pthread_mutex_unlock(&_zone_mu);
    return n;
}

/* Reads the tag of the slot at word, or 0 when the word is no slot. */
static uint32_t zone_tag(qo_value word)
{
    uintptr_t base = __atomic_load_n(&_zone_base, __ATOMIC_ACQUIRE);
    uintptr_t off = (uintptr_t)word - base;
    if (!base || off >= __atomic_load_n(&_zone_committed, __ATOMIC_ACQUIRE) || off % ZONE_SLOT != 0)
        return 0;
    return __atomic_load_n((uint32_t *)(uintptr_t)word, __ATOMIC_RELAXED);
}

int _qo_is_container(qo_value word)
{
    uint32_t tag = zone_tag(word);
    return tag == QO_LIST_TAG || tag == QO_MAP_TAG;
}

qo_list *_qo_as_list(qo_value word)
{
    return zone_tag(word) == QO_LIST_TAG ? (qo_list *)QO_PTR(word) : NULL;
}

qo_map *_qo_as_map(qo_value word)
{
    return zone_tag(word) == QO_MAP_TAG ? (qo_map *)QO_PTR(word) : NULL;
}
