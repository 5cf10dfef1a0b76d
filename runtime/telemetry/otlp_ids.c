/*
 * otlp_ids.c - trace and span ids.
 *
 * Ids must not repeat across threads, so they never come from the C
 * library's rand stream (which any code may reseed, and which threads
 * reseeded alike would replay). Each id is a keyed bijection of a
 * process-wide counter value that is used once: distinct counter values
 * give distinct ids, and the keys, drawn once from the kernel's random
 * source, make the ids of two processes unrelated. Threads take counter
 * values in blocks, so drawing an id touches no shared line but once per
 * block.
 */
#include "telemetry_internal.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>

#define OTLP_ID_BLOCK 64

static uint64_t _otlp_id_keys[3]; /* trace id high, trace id low, span id */
static pthread_once_t _otlp_id_once = PTHREAD_ONCE_INIT;
static _Atomic uint64_t _otlp_id_counter;
static __thread uint64_t _tl_otlp_id_next;
static __thread uint64_t _tl_otlp_id_end;

static void otlp_id_seed(void)
{
    _qo_os_random(_otlp_id_keys, sizeof _otlp_id_keys);
}

/* The finaliser of SplitMix64 over a Weyl step: a bijection of n for each
 * key, with every input bit spread over the whole output. */
static uint64_t otlp_id_mix(uint64_t key, uint64_t n)
{
    uint64_t z = key + n * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static uint64_t otlp_id_next_value(void)
{
    if (_tl_otlp_id_next == _tl_otlp_id_end) {
        _tl_otlp_id_next = atomic_fetch_add_explicit(&_otlp_id_counter, OTLP_ID_BLOCK, memory_order_relaxed);
        _tl_otlp_id_end = _tl_otlp_id_next + OTLP_ID_BLOCK;
    }
    return _tl_otlp_id_next++;
}

static void otlp_id_hex(uint64_t v, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; i--, v >>= 4)
        out[i] = digits[v & 15];
}

void otlp_new_ids(char trace_id[33], char span_id[17])
{
    pthread_once(&_otlp_id_once, otlp_id_seed);
    uint64_t hi, lo, span;
    /* An all-zero id is invalid in OTLP; the counter value that maps to
     * one is passed over. */
    do {
        uint64_t n = otlp_id_next_value();
        hi = otlp_id_mix(_otlp_id_keys[0], n);
        lo = otlp_id_mix(_otlp_id_keys[1], n);
        span = otlp_id_mix(_otlp_id_keys[2], n);
    } while (span == 0 || (hi | lo) == 0);
    otlp_id_hex(hi, trace_id);
    otlp_id_hex(lo, trace_id + 16);
    trace_id[32] = '\0';
    otlp_id_hex(span, span_id);
    span_id[16] = '\0';
}
