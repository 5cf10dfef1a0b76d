/*
 * korvan_events.c - the inbound event queue: events that the program's own
 * HTTP handler hands over, waiting until a caller of korvan_field takes
 * the oldest one of its type.
 *
 * One FIFO list under one mutex; every arrival wakes every waiter, and each
 * event goes to exactly one of them. Peers decide how much arrives, so the
 * queue is bounded and an arrival into a full queue drops the oldest event.
 */
#include "korvan_internal.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

korvan_event *_korvan_event_head;
korvan_event *_korvan_event_tail;
int64_t _korvan_event_count;
pthread_mutex_t _korvan_event_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t _korvan_event_cv = PTHREAD_COND_INITIALIZER;
int64_t _korvan_field_wait_ms = 30000;

static void korvan_event_free(korvan_event *e)
{
    free(e->type);
    free(e->payload);
    free(e->source);
    free(e);
}

static char *korvan_copy_try(qo_value s)
{
    const char *text = _qo_sv(s);
    return _qo_plain_strndup_try(text, strlen(text));
}

/* An event that cannot be copied is dropped without a word: the sender has
 * had its answer, and nothing here could tell it otherwise. */
void qo_runtime_korvan_event_arrive(qo_value type, qo_value payload, qo_value source)
{
    korvan_event *e = calloc(1, sizeof *e);
    if (!e)
        return;
    e->type = korvan_copy_try(type);
    e->payload = korvan_copy_try(payload);
    e->source = korvan_copy_try(source);
    if (!e->type || !e->payload || !e->source) {
        korvan_event_free(e);
        return;
    }
    e->arrived_ms = _mevrid_now_ms();
    korvan_event *dropped = NULL;
    pthread_mutex_lock(&_korvan_event_mu);
    if (_korvan_event_count >= KORVAN_EVENT_QUEUE_MAX) {
        dropped = _korvan_event_head;
        _korvan_event_head = dropped->next;
        _korvan_event_count--;
    }
    if (_korvan_event_head)
        _korvan_event_tail->next = e;
    else
        _korvan_event_head = e;
    _korvan_event_tail = e;
    _korvan_event_count++;
    pthread_cond_broadcast(&_korvan_event_cv);
    pthread_mutex_unlock(&_korvan_event_mu);
    if (dropped)
        korvan_event_free(dropped);
}

/* Unlinks and returns the oldest event of this type, or null. The caller
 * holds _korvan_event_mu. */
static korvan_event *korvan_take_locked(const char *type)
{
    korvan_event *prev = NULL;
    for (korvan_event *e = _korvan_event_head; e; prev = e, e = e->next) {
        if (strcmp(e->type, type) != 0)
            continue;
        if (prev)
            prev->next = e->next;
        else
            _korvan_event_head = e->next;
        if (_korvan_event_tail == e)
            _korvan_event_tail = prev;
        _korvan_event_count--;
        return e;
    }
    return NULL;
}

/* A new map of the oldest event of this type (null reads as ""), with the
 * keys "type", "payload", "source_vyr" (recorded strings) and "timestamp"
 * (its arrival here, milliseconds since the Unix epoch); waits up to 30
 * seconds for one to arrive, then gives a new empty map. */
qo_value korvan_field(qo_value type)
{
    const char *want = _qo_sv(type);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += (time_t)(_korvan_field_wait_ms / 1000);
    deadline.tv_nsec += (long)(_korvan_field_wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&_korvan_event_mu);
    korvan_event *e;
    /* Every wake-up but the time-out walks the queue again. */
    while (!(e = korvan_take_locked(want)) &&
           pthread_cond_timedwait(&_korvan_event_cv, &_korvan_event_mu, &deadline) == 0)
        ;
    pthread_mutex_unlock(&_korvan_event_mu);
    qo_value m = qo_map_new(0);
    if (!e)
        return m;
    /* The event's own copies become the map's strings. */
    m = qo_map_set(m, _mevrid_rec_str("type"), QO_WORD(qo_arena_record(e->type)));
    m = qo_map_set(m, _mevrid_rec_str("payload"), QO_WORD(qo_arena_record(e->payload)));
    m = qo_map_set(m, _mevrid_rec_str("source_vyr"), QO_WORD(qo_arena_record(e->source)));
    m = qo_map_set(m, _mevrid_rec_str("timestamp"), e->arrived_ms);
    free(e);
    return m;
}
