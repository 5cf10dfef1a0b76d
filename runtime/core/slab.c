/*
 * slab.c - fixed-size slots carved from an address range the runtime owns.
 *
 * Programs hand runtime objects back as bare words, and a word may just as
 * well be an integer or a double. Objects that must be recognised from such
 * words live in a slab: one mmap reservation, committed in chunks and never
 * unmapped. A word is a slot only when it lies inside the committed part, on
 * a slot boundary; only then may its tag be read, and that read cannot fault.
 */
#include "core_internal.h"

#include <string.h>
#include <sys/mman.h>

/* gcc announces AddressSanitizer with a macro, clang with a feature test. */
#if defined(__SANITIZE_ADDRESS__)
#define SLAB_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLAB_LSAN 1
#endif
#endif
#ifdef SLAB_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#define SLAB_CHUNK (1u << 20)
#define SLAB_RESERVE_MIN (64ull << 20)

typedef struct slab_free {
    uint32_t tag; /* always 0 while free */
    uint32_t pad;
    struct slab_free *next;
} slab_free;

static void slab_reserve(qo_slab *s)
{
    for (size_t size = s->reserve_max; size >= SLAB_RESERVE_MIN; size /= 2) {
        void *p = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            s->reserved = size;
#ifdef SLAB_LSAN
            /* Objects in slots hold the only pointers to their arrays and
             * strings: let the leak checker see them. */
            __lsan_register_root_region(p, size);
#endif
            __atomic_store_n(&s->base, (uintptr_t)p, __ATOMIC_RELEASE);
            return;
        }
    }
    _qo_oom();
}

void *_qo_slab_alloc(qo_slab *s)
{
    void *slot;
    pthread_mutex_lock(&s->mu);
    if (s->free_list) {
        slab_free *f = s->free_list;
        s->free_list = f->next;
        slot = f;
    } else {
        if (!s->base)
            slab_reserve(s);
        if (s->bump + s->slot > s->committed) {
            if (s->committed + SLAB_CHUNK > s->reserved ||
                mprotect((void *)(s->base + s->committed), SLAB_CHUNK, PROT_READ | PROT_WRITE) != 0) {
                pthread_mutex_unlock(&s->mu);
                _qo_oom();
            }
            __atomic_store_n(&s->committed, s->committed + SLAB_CHUNK, __ATOMIC_RELEASE);
        }
        slot = (void *)(s->base + s->bump);
        s->bump += s->slot;
    }
    s->live++;
    pthread_mutex_unlock(&s->mu);
    memset(slot, 0, s->slot);
    return slot;
}

void _qo_slab_free(qo_slab *s, void *slot)
{
    slab_free *f = slot;
    memset(slot, 0, s->slot);
    pthread_mutex_lock(&s->mu);
    f->next = s->free_list;
    s->free_list = f;
    s->live--;
    pthread_mutex_unlock(&s->mu);
}

void *_qo_slab_slot(qo_slab *s, qo_value word)
{
    return _qo_slab_slot_sized(s, word, s->slot);
}

uint32_t _qo_slab_tag(qo_slab *s, qo_value word)
{
    void *p = _qo_slab_slot(s, word);
    return p ? __atomic_load_n((uint32_t *)p, __ATOMIC_ACQUIRE) : 0;
}

int64_t _qo_slab_live(qo_slab *s)
{
    pthread_mutex_lock(&s->mu);
    int64_t n = s->live;
    pthread_mutex_unlock(&s->mu);
    return n;
}
