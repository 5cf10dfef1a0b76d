/*
 * otlp_ring.c - the bounded rings in which records wait for the export
 * thread, one per signal, each under its own mutex.
 *
 * A ring is a fixed array, so memory stays bounded whatever the rate: a
 * full ring drops its oldest record for the new one. Producers on many
 * threads write one ring, often faster than it is drained; a mutex that
 * they all waited for would put them to sleep in turn on every record, and
 * even one shared word that every push wrote would bounce between their
 * processors at that rate. So a producer never waits and shares little: it
 * stamps its record with the monotonic clock and adds it to the arrivals of
 * its processor's shard with one exchange; then, if no other thread holds
 * the mutex, it moves every shard's arrivals into the ring, merged by their
 * stamps. Arrivals that find the mutex taken wait for the next push or
 * drain, and the drain moves them in before it takes records, so the ring
 * behaves as one FIFO of at most SLOTS - 1 records: a push that ended
 * before another began comes first, and each thread's records keep their
 * order.
 */
#include "telemetry_internal.h"

#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

_Static_assert((OTLP_RING_SLOTS & (OTLP_RING_SLOTS - 1)) == 0, "ring indexes wrap by masking");

#define OTLP_SHARDS 16

/* A queued record: its length, text and arrival stamp in one allocation,
 * and the link of the arrivals list. */
typedef struct otlp_record {
    _Atomic(struct otlp_record *) next;
    uint64_t stamp;
    uint16_t len;
    char text[];
} otlp_record;

/* The link of an arrival that is in its list but not linked yet: its
 * producer is one store away from linking it. */
#define OTLP_UNLINKED ((otlp_record *)(uintptr_t)1)

/* A shard holds at most this many arrivals: they wait only while another
 * thread holds the ring's mutex, and a holder stalled for long must not let
 * them grow without bound (past it a push drops its own record). */
#define OTLP_SHARD_MAX OTLP_RING_SLOTS

typedef struct otlp_shard {
    _Alignas(64) _Atomic(otlp_record *) arrivals; /* newest first */
    _Atomic int64_t waiting;                      /* how many, near enough */
} otlp_shard;

struct otlp_ring {
    pthread_mutex_t mutex; /* guards head, tail and slot */
    int64_t head;          /* the next slot to write */
    int64_t tail;          /* the oldest waiting record */
    otlp_record *slot[OTLP_RING_SLOTS];
    /* Under the mutex too: arrivals taken from each shard but stamped after
     * the settle that took them began, oldest first, and the last of each. */
    otlp_record *carry[OTLP_SHARDS];
    otlp_record *carry_last[OTLP_SHARDS];
    otlp_shard shard[OTLP_SHARDS];
    /* Set while a push moves arrivals in: a hint that spares the others a
     * locking attempt that would fail. */
    _Alignas(64) _Atomic int settling;
};

otlp_ring _otlp_logs = {.mutex = PTHREAD_MUTEX_INITIALIZER};
otlp_ring _otlp_metrics = {.mutex = PTHREAD_MUTEX_INITIALIZER};
otlp_ring _otlp_traces = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static inline int64_t otlp_ring_step(int64_t i) { return (i + 1) & (OTLP_RING_SLOTS - 1); }

static uint64_t otlp_stamp(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* A shard's arrivals, oldest first, and in *last the newest of them. */
static otlp_record *otlp_shard_take(otlp_shard *sh, otlp_record **last)
{
    *last = NULL;
    if (!atomic_load_explicit(&sh->arrivals, memory_order_relaxed))
        return NULL;
    otlp_record *newest = atomic_exchange_explicit(&sh->arrivals, NULL, memory_order_acquire);
    *last = newest;
    otlp_record *oldest = NULL;
    int64_t taken = 0;
    while (newest) {
        otlp_record *next;
        while ((next = atomic_load_explicit(&newest->next, memory_order_acquire)) == OTLP_UNLINKED)
            sched_yield();
        atomic_store_explicit(&newest->next, oldest, memory_order_relaxed);
        oldest = newest;
        newest = next;
        taken++;
    }
    atomic_fetch_sub_explicit(&sh->waiting, taken, memory_order_relaxed);
    return oldest;
}

/* Under the mutex: moves the arrivals into the ring, the lowest stamp
 * first, and returns the records that a full ring dropped for them, as a
 * list for the caller to free once the mutex is released.
 *
 * The shards are taken one after another, so a record that a later shard
 * gave may have been pushed after one that missed an earlier shard. So only
 * records stamped no later than cutoff, a stamp read before the first shard
 * was taken, go in; the others wait (with everything behind them in their
 * shard's order) for the next settle. Whatever was pushed completely before
 * a record that goes in had reached its shard by the cutoff, and goes in
 * first. */
static otlp_record *otlp_ring_settle(otlp_ring *r, uint64_t cutoff)
{
    otlp_record *lists[OTLP_SHARDS], *lasts[OTLP_SHARDS];
    for (int i = 0; i < OTLP_SHARDS; i++) {
        otlp_record *last;
        otlp_record *fresh = otlp_shard_take(&r->shard[i], &last);
        if (r->carry[i]) {
            if (fresh)
                atomic_store_explicit(&r->carry_last[i]->next, fresh, memory_order_relaxed);
            lists[i] = r->carry[i];
            lasts[i] = fresh ? last : r->carry_last[i];
        } else {
            lists[i] = fresh;
            lasts[i] = last;
        }
    }
    otlp_record *dropped = NULL;
    for (;;) {
        int first = -1;
        for (int i = 0; i < OTLP_SHARDS; i++)
            if (lists[i] && (first < 0 || lists[i]->stamp < lists[first]->stamp))
                first = i;
        if (first < 0 || lists[first]->stamp > cutoff)
            break;
        otlp_record *rec = lists[first];
        lists[first] = atomic_load_explicit(&rec->next, memory_order_relaxed);
        int64_t next = otlp_ring_step(r->head);
        if (next == r->tail) {
            otlp_record *old = r->slot[r->tail];
            r->slot[r->tail] = NULL;
            r->tail = otlp_ring_step(r->tail);
            atomic_store_explicit(&old->next, dropped, memory_order_relaxed);
            dropped = old;
        }
        r->slot[r->head] = rec;
        r->head = next;
    }
    for (int i = 0; i < OTLP_SHARDS; i++) {
        r->carry[i] = lists[i];
        r->carry_last[i] = lists[i] ? lasts[i] : NULL;
    }
    return dropped;
}

static void otlp_free_list(otlp_record *list)
{
    while (list) {
        otlp_record *next = atomic_load_explicit(&list->next, memory_order_relaxed);
        free(list);
        list = next;
    }
}

void otlp_ring_push(otlp_ring *r, const char *text, size_t n)
{
    int cpu = sched_getcpu();
    otlp_shard *sh = &r->shard[cpu < 0 ? 0 : cpu & (OTLP_SHARDS - 1)];
    if (atomic_fetch_add_explicit(&sh->waiting, 1, memory_order_relaxed) >= OTLP_SHARD_MAX) {
        atomic_fetch_sub_explicit(&sh->waiting, 1, memory_order_relaxed);
        return;
    }
    otlp_record *rec = malloc(sizeof(otlp_record) + n + 1);
    if (!rec) {
        atomic_fetch_sub_explicit(&sh->waiting, 1, memory_order_relaxed);
        return;
    }
    rec->len = (uint16_t)n;
    memcpy(rec->text, text, n);
    rec->text[n] = '\0';
    atomic_store_explicit(&rec->next, OTLP_UNLINKED, memory_order_relaxed);
    /* Stamped before it is added: a push that ended before this one began
     * has the lower stamp. Once added, the record may be moved in and freed
     * by other threads, so only the copy of its stamp is read after. */
    uint64_t stamp = otlp_stamp();
    rec->stamp = stamp;
    otlp_record *older = atomic_exchange_explicit(&sh->arrivals, rec, memory_order_acq_rel);
    atomic_store_explicit(&rec->next, older, memory_order_release);
    /* While another thread moves arrivals in or drains, this record waits
     * for the next push or drain. */
    if (atomic_load_explicit(&r->settling, memory_order_relaxed) || pthread_mutex_trylock(&r->mutex) != 0)
        return;
    atomic_store_explicit(&r->settling, 1, memory_order_relaxed);
    otlp_record *dropped = otlp_ring_settle(r, stamp);
    atomic_store_explicit(&r->settling, 0, memory_order_relaxed);
    pthread_mutex_unlock(&r->mutex);
    otlp_free_list(dropped);
}

size_t otlp_drain(otlp_ring *r, char *out, size_t room)
{
    otlp_record *taken[OTLP_BATCH_MAX];
    int count = 0;
    size_t total = 0;
    pthread_mutex_lock(&r->mutex);
    otlp_record *dropped = otlp_ring_settle(r, otlp_stamp());
    while (r->tail != r->head && count < OTLP_BATCH_MAX) {
        otlp_record *rec = r->slot[r->tail];
        size_t need = rec->len + (count > 0);
        if (total + need > room)
            break; /* waits for the next drain */
        taken[count++] = rec;
        total += need;
        r->slot[r->tail] = NULL;
        r->tail = otlp_ring_step(r->tail);
    }
    pthread_mutex_unlock(&r->mutex);
    otlp_free_list(dropped);
    size_t pos = 0;
    for (int i = 0; i < count; i++) {
        if (i > 0)
            out[pos++] = ',';
        memcpy(out + pos, taken[i]->text, taken[i]->len);
        pos += taken[i]->len;
        free(taken[i]);
    }
    return pos;
}
