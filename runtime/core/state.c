/*
 * state.c - the process-wide string-to-string state store and the TTL cache
 * on top of it.
 *
 * Keys and values are plain heap copies owned by the store, so they outlive
 * every request. The pairs sit in one array in insertion order, and a key
 * index over that array (always in step with it: nothing else writes it)
 * finds a key without a scan; a deletion still shifts the tail down, and
 * the index's positions with it. The out-of-memory exit always happens
 * after the lock is released.
 */
#include "core_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

typedef struct state_entry {
    char *key;
    char *value;
} state_entry;

static state_entry *_state_entries;
static int64_t _state_count;
static int64_t _state_cap;
static qo_key_index _state_ix;
static pthread_mutex_t _state_mu = PTHREAD_MUTEX_INITIALIZER;

#define STATE_STAMP_PREFIX "__ttl_at:"

/* The position of key (whose hash is h), or -1 with the walk ended where
 * the key belongs. Under the lock. */
static int64_t state_find(const char *key, uint64_t h, qo_key_probe *p)
{
    for (int64_t i = _qo_key_probe_start(&_state_ix, h, p); i >= 0; i = _qo_key_probe_next(p))
        if (strcmp(_state_entries[i].key, key) == 0)
            return i;
    return -1;
}

static __attribute__((noreturn)) void state_oom_unlock(void)
{
    pthread_mutex_unlock(&_state_mu);
    _qo_oom();
}

qo_value state_set(qo_value key, qo_value value)
{
    if (!key)
        return 0;
    /* Copied before the lock, so that running out of memory ends the
     * process with the lock released. */
    char *v = _qo_plain_strdup(_qo_sv(value));
    uint64_t h = _qo_hash_str(QO_STR(key));
    qo_key_probe p;
    pthread_mutex_lock(&_state_mu);
    if (!_qo_key_index_reserve_try(&_state_ix, 1))
        state_oom_unlock();
    int64_t i = state_find(QO_STR(key), h, &p);
    if (i >= 0) {
        free(_state_entries[i].value);
        _state_entries[i].value = v;
        pthread_mutex_unlock(&_state_mu);
        return 1;
    }
    if (_state_count >= _state_cap) {
        int64_t cap = _state_cap == 0 ? 16 : _state_cap * 2;
        size_t bytes;
        state_entry *grown = NULL;
        if (!__builtin_mul_overflow((size_t)cap, sizeof(state_entry), &bytes))
            grown = realloc(_state_entries, bytes);
        if (!grown)
            state_oom_unlock();
        _state_entries = grown;
        _state_cap = cap;
    }
    char *k = strdup(QO_STR(key));
    if (!k)
        state_oom_unlock();
    _state_entries[_state_count].key = k;
    _state_entries[_state_count].value = v;
    _qo_key_probe_put(&_state_ix, &p, _state_count);
    _state_count++;
    pthread_mutex_unlock(&_state_mu);
    return 1;
}

/* Recorded string. */
qo_value state_get(qo_value key)
{
    if (!key)
        return QO_WORD(qo_strdup(""));
    uint64_t h = _qo_hash_str(QO_STR(key));
    qo_key_probe p;
    pthread_mutex_lock(&_state_mu);
    int64_t i = state_find(QO_STR(key), h, &p);
    char *r = qo_strdup(i >= 0 ? _state_entries[i].value : "");
    pthread_mutex_unlock(&_state_mu);
    return QO_WORD(r);
}

qo_value state_del(qo_value key)
{
    if (!key)
        return 0;
    uint64_t h = _qo_hash_str(QO_STR(key));
    qo_key_probe p;
    pthread_mutex_lock(&_state_mu);
    int64_t i = state_find(QO_STR(key), h, &p);
    if (i >= 0) {
        free(_state_entries[i].key);
        free(_state_entries[i].value);
        memmove(_state_entries + i, _state_entries + i + 1,
                (size_t)(_state_count - i - 1) * sizeof(state_entry));
        _state_count--;
        _qo_key_index_remove(&_state_ix, h, i);
    }
    pthread_mutex_unlock(&_state_mu);
    return 1;
}

/* New list of recorded strings, stamp keys included. */
qo_value state_keys(void)
{
    pthread_mutex_lock(&_state_mu);
    int64_t n = _state_count;
    char **copies = malloc((size_t)(n > 0 ? n : 1) * sizeof(char *));
    if (!copies)
        state_oom_unlock();
    for (int64_t i = 0; i < n; i++)
        copies[i] = qo_strdup(_state_entries[i].key);
    pthread_mutex_unlock(&_state_mu);
    /* The list is built outside the lock, where an allocation failure may
     * end the process. */
    qo_list *l = list_alloc(n);
    for (int64_t i = 0; i < n; i++)
        l->items[i] = (uint64_t)QO_WORD(copies[i]);
    l->count = n;
    free(copies);
    return QO_WORD(l);
}

static int64_t state_clock_ns(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
        return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (int64_t)tv.tv_sec * 1000000000 + (int64_t)tv.tv_usec * 1000;
}

/* "__ttl_at:" + key in a plain buffer, or null. */
static char *state_stamp_key(const char *key)
{
    size_t n = strlen(key);
    char *k = malloc(n + 16);
    if (!k)
        return NULL;
    memcpy(k, STATE_STAMP_PREFIX, sizeof STATE_STAMP_PREFIX - 1);
    memcpy(k + sizeof STATE_STAMP_PREFIX - 1, key, n + 1);
    return k;
}

qo_value ttl_cache_set(qo_value key, qo_value value)
{
    if (!key)
        return 0;
    state_set(key, value);
    char *sk = state_stamp_key(QO_STR(key));
    if (!sk)
        return 0;
    char stamp[24];
    snprintf(stamp, sizeof stamp, "%lld", (long long)state_clock_ns());
    state_set(QO_WORD(sk), QO_WORD(stamp));
    free(sk);
    return 1;
}

/* The key's age in nanoseconds into *age; 0 when it has no stamp. The stamp
 * is ordinary text that a program may overwrite, so the subtraction is
 * checked: an age that does not fit reports overflowed. */
static int state_stamp_age(const char *key, int64_t *age, int *overflowed)
{
    *overflowed = 0;
    char *sk = state_stamp_key(key);
    if (!sk)
        return 0;
    uint64_t h = _qo_hash_str(sk);
    qo_key_probe p;
    pthread_mutex_lock(&_state_mu);
    int64_t i = state_find(sk, h, &p);
    int have = i >= 0 && _state_entries[i].value[0];
    long long stamp = have ? strtoll(_state_entries[i].value, NULL, 10) : 0;
    pthread_mutex_unlock(&_state_mu);
    free(sk);
    if (have)
        *overflowed = __builtin_sub_overflow(state_clock_ns(), (int64_t)stamp, age);
    return have;
}

/* Recorded string. */
qo_value ttl_cache_get(qo_value key, qo_value max_age)
{
    int64_t age;
    int overflowed;
    if (!key || !state_stamp_age(QO_STR(key), &age, &overflowed) || overflowed || age < 0 ||
        age > max_age)
        return QO_WORD(qo_strdup(""));
    return state_get(key);
}

qo_value ttl_cache_age(qo_value key)
{
    int64_t age;
    int overflowed;
    if (!key || !state_stamp_age(QO_STR(key), &age, &overflowed))
        return INT64_MAX;
    if (overflowed)
        return age < 0 ? INT64_MAX : INT64_MIN; /* wrapped: the true sign is the opposite */
    return age;
}

int64_t _qo_state_probe_total(void)
{
    pthread_mutex_lock(&_state_mu);
    int64_t total = _qo_key_index_probe_total(&_state_ix);
    pthread_mutex_unlock(&_state_mu);
    return total;
}
