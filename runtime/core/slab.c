/*
 * slab.c - fixed-size slots carved from an address range the runtime owns.
 *
 * Programs hand runtime objects back as bare words, and a word may just as
 * well be an integer or a double. Objects that must be recognised from such
 * words live in a slab: one mmap reservation, committed in chunks and never
 * unmapped. A word is a slot only when it lies inside the committed part, on
 * a slot boundary; only then may its tag be read, and that read cannot fault.
 *
 * Parsing a document makes and frees containers by the ten thousand, and a
 * lock per slot costs about as much as the rest of making one. So each
 * thread keeps free slots of its own, per slab, in two chains of at most
 * SLAB_BATCH: it allocates from and frees onto the first, and only when
 * both are empty or both full does it take the lock, to move one whole
 * chain from or to the slab. A thread's chains go back to the slab when it
 * ends. The live count is kept per thread too (each thread writes only its
 * own) and summed on demand, so it stays exact without a lock per slot.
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
/* Slots in a chain that moves between a thread and the slab, and the number
 * of slabs a thread keeps chains for (the runtime has two). */
#define SLAB_BATCH 32
#define SLAB_CACHES 4

/* A free slot. The slab's free slots are a list of chains: the head of
 * each carries the next chain and its length. */
typedef struct slab_free {
    uint32_t tag; /* always 0 while free */
    uint32_t pad;
    struct slab_free *next;       /* the next slot of the chain */
    struct slab_free *next_chain; /* heads only */
    size_t length;                /* heads only */
} slab_free;
_Static_assert(sizeof(slab_free) <= 32, "a free slot's links fit the smallest slot");

typedef struct slab_cache {
    qo_slab *slab; /* set under _slab_threads_mu */
    slab_free *cur, *spare;
    size_t ncur, nspare;
    int64_t live; /* slots this thread handed out less those it took back */
} slab_cache;

typedef struct slab_thread {
    slab_cache caches[SLAB_CACHES];
    struct slab_thread *prev, *next; /* the registry, under _slab_threads_mu */
    int registered, ended;
} slab_thread;

static __thread slab_thread _tl_slab;
/* Every thread with caches, so that live counts can be summed. */
static pthread_mutex_t _slab_threads_mu = PTHREAD_MUTEX_INITIALIZER;
static slab_thread *_slab_threads;
static pthread_key_t _slab_exit_key;
static int _slab_exit_ok;
static pthread_once_t _slab_exit_once = PTHREAD_ONCE_INIT;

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

/* Puts the chain of n slots at head on the slab's list. Caller holds s->mu. */
static void slab_put_chain(qo_slab *s, slab_free *head, size_t n)
{
    head->next_chain = s->free_list;
    head->length = n;
    s->free_list = head;
}

/* One never-used slot, or null when the range is exhausted. Caller holds
 * s->mu. */
static void *slab_bump(qo_slab *s)
{
    if (!s->base)
        slab_reserve(s);
    if (s->bump + s->slot > s->committed) {
        if (s->committed + SLAB_CHUNK > s->reserved ||
            mprotect((void *)(s->base + s->committed), SLAB_CHUNK, PROT_READ | PROT_WRITE) != 0)
            return NULL;
        __atomic_store_n(&s->committed, s->committed + SLAB_CHUNK, __ATOMIC_RELEASE);
    }
    void *slot = (void *)(s->base + s->bump);
    s->bump += s->slot;
    return slot;
}

/* A chain of free slots taken from the slab, in *n its length: a freed one,
 * else up to SLAB_BATCH new ones. Ends the process when there is none. */
static slab_free *slab_take_chain(qo_slab *s, size_t *n)
{
    slab_free *head = NULL;
    size_t count = 0;
    pthread_mutex_lock(&s->mu);
    if (s->free_list) {
        head = s->free_list;
        s->free_list = head->next_chain;
        count = head->length;
    } else {
        for (slab_free *f; count < SLAB_BATCH && (f = slab_bump(s)); count++) {
            f->next = head;
            head = f;
        }
    }
    pthread_mutex_unlock(&s->mu);
    if (!head)
        _qo_oom();
    *n = count;
    return head;
}

/* One free slot for a thread without a cache: the head of the first chain,
 * whose rest stays on the slab, or a new one. */
static slab_free *slab_take_one(qo_slab *s)
{
    pthread_mutex_lock(&s->mu);
    slab_free *f = s->free_list;
    if (f && f->length > 1) {
        slab_free *rest = f->next;
        rest->next_chain = f->next_chain;
        rest->length = f->length - 1;
        s->free_list = rest;
    } else if (f) {
        s->free_list = f->next_chain;
    } else {
        f = slab_bump(s);
    }
    pthread_mutex_unlock(&s->mu);
    if (!f)
        _qo_oom();
    return f;
}

static void slab_live_add(int64_t *live, int64_t d)
{
    /* Only the owning thread writes; others read while summing. */
    __atomic_store_n(live, *live + d, __ATOMIC_RELAXED);
}

/* At thread exit: the chains go back to their slabs, the live counts into
 * the slabs' own, and the thread leaves the registry. */
static void slab_thread_exit(void *arg)
{
    slab_thread *t = arg;
    for (int i = 0; i < SLAB_CACHES; i++) {
        slab_cache *c = &t->caches[i];
        if (!c->slab)
            continue;
        pthread_mutex_lock(&c->slab->mu);
        if (c->cur)
            slab_put_chain(c->slab, c->cur, c->ncur);
        if (c->spare)
            slab_put_chain(c->slab, c->spare, c->nspare);
        pthread_mutex_unlock(&c->slab->mu);
        c->cur = c->spare = NULL;
        c->ncur = c->nspare = 0;
    }
    pthread_mutex_lock(&_slab_threads_mu);
    for (int i = 0; i < SLAB_CACHES; i++) {
        slab_cache *c = &t->caches[i];
        if (c->slab)
            __atomic_fetch_add(&c->slab->live, c->live, __ATOMIC_RELAXED);
        c->slab = NULL;
        c->live = 0;
    }
    if (t->prev)
        t->prev->next = t->next;
    else
        _slab_threads = t->next;
    if (t->next)
        t->next->prev = t->prev;
    t->ended = 1;
    pthread_mutex_unlock(&_slab_threads_mu);
}

static void slab_exit_init(void)
{
    _slab_exit_ok = pthread_key_create(&_slab_exit_key, slab_thread_exit) == 0;
}

/* A cache of the calling thread for s, newly claimed; null when the thread
 * cannot keep one (all taken, ending, or no way to hand it back). */
static __attribute__((noinline)) slab_cache *slab_claim(slab_thread *t, qo_slab *s)
{
    if (t->ended)
        return NULL;
    if (!t->registered) {
        pthread_once(&_slab_exit_once, slab_exit_init);
        if (!_slab_exit_ok || pthread_setspecific(_slab_exit_key, t) != 0)
            return NULL;
        pthread_mutex_lock(&_slab_threads_mu);
        t->prev = NULL;
        t->next = _slab_threads;
        if (_slab_threads)
            _slab_threads->prev = t;
        _slab_threads = t;
        t->registered = 1;
        pthread_mutex_unlock(&_slab_threads_mu);
    }
    slab_cache *c = NULL;
    pthread_mutex_lock(&_slab_threads_mu);
    for (int i = 0; i < SLAB_CACHES && !c; i++)
        if (!t->caches[i].slab) {
            c = &t->caches[i];
            c->slab = s;
        }
    pthread_mutex_unlock(&_slab_threads_mu);
    return c;
}

static inline slab_cache *slab_cache_of(qo_slab *s)
{
    slab_thread *t = &_tl_slab;
    for (int i = 0; i < SLAB_CACHES; i++)
        if (t->caches[i].slab == s)
            return &t->caches[i];
    return slab_claim(t, s);
}

void *_qo_slab_alloc(qo_slab *s)
{
    slab_cache *c = slab_cache_of(s);
    slab_free *f;
    if (!c) {
        f = slab_take_one(s);
        __atomic_fetch_add(&s->live, 1, __ATOMIC_RELAXED);
    } else {
        if (!c->ncur) {
            if (c->spare) {
                c->cur = c->spare;
                c->ncur = c->nspare;
                c->spare = NULL;
                c->nspare = 0;
            } else {
                c->cur = slab_take_chain(s, &c->ncur);
            }
        }
        f = c->cur;
        c->cur = f->next;
        c->ncur--;
        slab_live_add(&c->live, 1);
    }
    /* A free slot is zero but for its links: freeing zeroed it, and new
     * ones come zeroed from the kernel. */
    f->next = f->next_chain = NULL;
    f->length = 0;
    return f;
}

void _qo_slab_free(qo_slab *s, void *slot)
{
    slab_free *f = slot;
    memset(slot, 0, s->slot);
    slab_cache *c = slab_cache_of(s);
    if (!c) {
        pthread_mutex_lock(&s->mu);
        slab_put_chain(s, f, 1);
        pthread_mutex_unlock(&s->mu);
        __atomic_fetch_sub(&s->live, 1, __ATOMIC_RELAXED);
        return;
    }
    f->next = c->cur;
    c->cur = f;
    c->ncur++;
    slab_live_add(&c->live, -1);
    if (c->ncur < SLAB_BATCH)
        return;
    /* Full: it becomes the spare, and a spare already full goes back. */
    if (c->spare) {
        pthread_mutex_lock(&s->mu);
        slab_put_chain(s, c->spare, c->nspare);
        pthread_mutex_unlock(&s->mu);
    }
    c->spare = c->cur;
    c->nspare = c->ncur;
    c->cur = NULL;
    c->ncur = 0;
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
    pthread_mutex_lock(&_slab_threads_mu);
    int64_t n = __atomic_load_n(&s->live, __ATOMIC_RELAXED);
    for (slab_thread *t = _slab_threads; t; t = t->next)
        for (int i = 0; i < SLAB_CACHES; i++)
            if (t->caches[i].slab == s)
                n += __atomic_load_n(&t->caches[i].live, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&_slab_threads_mu);
    return n;
}
