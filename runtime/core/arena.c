/*
 * arena.c - the per-thread request arena and the recorded-string allocators.
 *
 * While a thread's arena is active, every recorded string it makes is noted
 * here and freed by qo_request_end. The array of notes is kept between
 * requests and freed when the thread exits (HTTP connections each run on a
 * thread of their own, so keeping it forever would leak one per connection).
 */
#include "core_internal.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

__thread qo_arena _tl_arena;
__thread int _tl_arena_active;

static pthread_key_t _arena_key;
static pthread_once_t _arena_key_once = PTHREAD_ONCE_INIT;

static void arena_thread_exit(void *items)
{
    free(items);
}

static void arena_key_create(void)
{
    if (pthread_key_create(&_arena_key, arena_thread_exit) != 0)
        _arena_key = (pthread_key_t)-1;
}

char *qo_arena_record(char *s)
{
    if (!_tl_arena_active || !s)
        return s;
    qo_arena *a = &_tl_arena;
    if (a->count >= a->capacity) {
        int64_t cap = a->capacity == 0 ? 512 : a->capacity * 2;
        char **items = realloc(a->items, (size_t)cap * sizeof(char *));
        /* The arena's failure value (core_internal.h): the string is
         * returned unrecorded; it works and is simply never freed. */
        if (!items)
            return s;
        a->items = items;
        a->capacity = cap;
        pthread_once(&_arena_key_once, arena_key_create);
        if (_arena_key != (pthread_key_t)-1)
            pthread_setspecific(_arena_key, items);
    }
    a->items[a->count++] = s;
    return s;
}

void qo_request_start(void)
{
    _tl_arena.count = 0;
    _tl_arena_active = 1;
}

void qo_request_end(void)
{
    qo_arena *a = &_tl_arena;
    _tl_arena_active = 0;
    for (int64_t i = 0; i < a->count; i++)
        free(a->items[i]);
    a->count = 0;
}

char *qo_strdup(const char *s)
{
    char *c = strdup(s ? s : "");
    return c ? qo_arena_record(c) : NULL;
}

char *qo_strbuf(uint64_t n)
{
    if (n >= (uint64_t)PTRDIFF_MAX)
        _qo_oom();
    char *b = malloc((size_t)n + 1);
    if (!b)
        _qo_oom();
    b[0] = '\0';
    return qo_arena_record(b);
}

char *_qo_strndup_rec(const char *s, size_t n)
{
    return qo_arena_record(_qo_plain_strndup(s, n));
}
