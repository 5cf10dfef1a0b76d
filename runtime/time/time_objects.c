/*
 * time_objects.c - where zones, calendars, calendar times, local dates and
 * rhythms live.
 *
 * Programs hand these objects back as bare words, and a word may just as
 * well be an integer. So the objects are carved, one fixed slot each, from an
 * address range reserved once and committed in chunks; a word is taken as an
 * object only when it lies in the committed part on a slot boundary, and only
 * then is its tag read. Nothing is ever freed or unmapped, so that read
 * cannot fault, and a slot's tag is stored last (release) and read first
 * (acquire), so a published object is seen whole by every thread.
 */
#include "time_internal.h"

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#define TOBJ_CHUNK (1u << 20)
#define TOBJ_RESERVE_MAX (16ull << 30)
#define TOBJ_RESERVE_MIN (64ull << 20)

_Static_assert(sizeof(qo_zone) <= QO_TOBJ_SLOT, "zone fits a slot");
_Static_assert(sizeof(qo_calendar) <= QO_TOBJ_SLOT, "calendar fits a slot");
_Static_assert(sizeof(qo_cal_time) <= QO_TOBJ_SLOT, "calendar time fits a slot");
_Static_assert(sizeof(qo_local_date) <= QO_TOBJ_SLOT, "local date fits a slot");
_Static_assert(sizeof(qo_local_datetime) <= QO_TOBJ_SLOT, "local date-time fits a slot");
_Static_assert(sizeof(qo_rhythm) <= QO_TOBJ_SLOT, "rhythm fits a slot");

static pthread_mutex_t _tobj_mu = PTHREAD_MUTEX_INITIALIZER;
static uintptr_t _tobj_base;    /* set once, under _tobj_mu */
static size_t _tobj_reserved;
static size_t _tobj_committed;  /* grows only; read without the lock */
static size_t _tobj_bump;

static void tobj_reserve(void)
{
    for (size_t size = TOBJ_RESERVE_MAX; size >= TOBJ_RESERVE_MIN; size /= 2) {
        void *p = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            _tobj_reserved = size;
#if defined(__SANITIZE_ADDRESS__)
            /* Zone names and event names are held only from here. */
            __lsan_register_root_region(p, size);
#endif
            __atomic_store_n(&_tobj_base, (uintptr_t)p, __ATOMIC_RELEASE);
            return;
        }
    }
    _qo_oom();
}

void *_qo_tobj_alloc(void)
{
    pthread_mutex_lock(&_tobj_mu);
    if (!_tobj_base)
        tobj_reserve();
    if (_tobj_bump + QO_TOBJ_SLOT > _tobj_committed) {
        if (_tobj_committed + TOBJ_CHUNK > _tobj_reserved ||
            mprotect((void *)(_tobj_base + _tobj_committed), TOBJ_CHUNK, PROT_READ | PROT_WRITE) != 0) {
            pthread_mutex_unlock(&_tobj_mu);
            _qo_oom();
        }
        __atomic_store_n(&_tobj_committed, _tobj_committed + TOBJ_CHUNK, __ATOMIC_RELEASE);
    }
    /* Fresh pages are zero and slots are never reused: no clearing needed. */
    void *slot = (void *)(_tobj_base + _tobj_bump);
    _tobj_bump += QO_TOBJ_SLOT;
    pthread_mutex_unlock(&_tobj_mu);
    return slot;
}

void _qo_tobj_publish(void *obj, uint32_t magic)
{
    __atomic_store_n((uint32_t *)obj, magic, __ATOMIC_RELEASE);
}

void *_qo_tobj_get(qo_value word, uint32_t magic)
{
    uintptr_t base = __atomic_load_n(&_tobj_base, __ATOMIC_ACQUIRE);
    uintptr_t off = (uintptr_t)word - base;
    if (!base || (uint64_t)word < 65536 || off >= __atomic_load_n(&_tobj_committed, __ATOMIC_ACQUIRE) ||
        off % QO_TOBJ_SLOT != 0)
        return NULL;
    void *p = QO_PTR(word);
    return __atomic_load_n((uint32_t *)p, __ATOMIC_ACQUIRE) == magic ? p : NULL;
}

char *_qo_time_strdup(const char *s)
{
    size_t n = strlen(s ? s : "");
    char *c = _qo_xmalloc(_qo_size_add(n, 1));
    memcpy(c, s ? s : "", n + 1);
    return c;
}
