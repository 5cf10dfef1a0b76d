/*
 * korvan_internal.h - what the files of the peer network share with each
 * other and with its tests: the identity, the channel table, the inbound
 * event queue and the relation records in the graph. Nothing here is public.
 *
 * Locks. _korvan_channel_mu guards the channel table, _korvan_event_mu the
 * event queue, and the graph memory's own lock the relation records; none
 * of them is held across a request to a peer, and none is taken while
 * another is held.
 */
#ifndef QO_KORVAN_INTERNAL_H
#define QO_KORVAN_INTERNAL_H

#include "../core/core_internal.h"
#include "../mevrid/mevrid_internal.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Base URL of a peer id without one, and of the memory service when
 * qo_vyr_init is given none. */
#define KORVAN_DEFAULT_PEER_URL "http://127.0.0.1:7770"
#define KORVAN_DEFAULT_MEVRID_URL "http://127.0.0.1:8742"

/* ---- identity (vyr_identity.c) ----------------------------------------- */

/* This agent's korvan id as qo_vyr_init last stored it, or null before the
 * first call. The caller's string itself, never a copy. */
const char *_qo_vyr_self_id(void);

/* ---- peer ids and channels (korvan_channels.c) ------------------------- */

/* One channel, one per peer id ever used; every string is the table's own
 * plain heap string and none of them ever changes. */
typedef struct korvan_channel {
    char *id_text; /* the peer id, byte for byte as given */
    char *peer;    /* the name before its first "@" */
    char *url;     /* the base URL after it, or the default */
    char *handle;  /* "ch:" followed by id_text */
} korvan_channel;

/* The table: _korvan_channel_count records in _korvan_channel_cap slots,
 * in the order of creation, 8 slots at the first channel and doubling,
 * never shrinking; channels are never removed. All three under
 * _korvan_channel_mu. */
extern korvan_channel *_korvan_channels;
extern int64_t _korvan_channel_count;
extern int64_t _korvan_channel_cap;
extern pthread_mutex_t _korvan_channel_mu;

/* Peer ids come from peers too (a handle made elsewhere opens its channel
 * on first use), so the table has a hard cap: past it no channel is added. */
#define KORVAN_CHANNELS_MAX 4096

/* Splits a peer id (null reads as "") at its first "@": *peer gets the
 * bytes before it and *url those after it, or the default peer URL when
 * there is no "@" or nothing after it. Both are new plain heap strings the
 * caller frees. */
void korvan_parse_id(const char *id, char **peer, char **url);

/* Appends a channel for id (which must not be null) and returns it, or
 * null when the table is at its cap. The caller holds _korvan_channel_mu;
 * the record is good until the lock is released. */
korvan_channel *korvan_add_channel_locked(const char *id);

/* The channel whose id_text equals id, made when there is none (null at
 * the cap). The caller holds _korvan_channel_mu. */
korvan_channel *_korvan_channel_locked(const char *id);

/* ---- requests to peers (korvan_send.c) --------------------------------- */

/* Appends the member "key":"value" to a body, the value escaped for
 * splicing (null as ""), and a comma unless it is the last. */
void _korvan_put_member(jb_buf *b, const char *key, const char *value, int last);

/* Lets go of a reply that nobody is given: frees a plain one, and a
 * recorded error object too while no request arena would. */
void _korvan_drop_reply(char *reply, int is_error);

/* Takes over one peer's reply to a broadcast: a plain heap string when
 * is_error is 0, else the recorded error object of the HTTP client; id_text
 * and peer are those of the channel that answered. */
typedef void (*korvan_reply_fn)(void *ctx, char *reply, int is_error, const char *id_text, const char *peer);

/* POSTs body to path at every channel in table order, one after another,
 * skipping channels whose base URL does not begin with "http://" or
 * "https://" (any letter case); each reply goes to take. The channels are
 * those of the moment the broadcast begins. */
void _korvan_broadcast(const char *path, const char *body, korvan_reply_fn take, void *ctx);

/* ---- memory queries (korvan_activate.c) -------------------------------- */

/* Appends to list the result maps of one peer's reply to a memory query,
 * each weighted by w (the peer's relation weight), and returns the list.
 * reply is the peer's plain reply; it is written into during the walk and
 * left as it was. */
qo_value _korvan_take_results(qo_value list, char *reply, const char *source, double w);

/* ---- inbound events (korvan_events.c) ---------------------------------- */

typedef struct korvan_event {
    char *type;    /* plain heap copies owned by the queue */
    char *payload;
    char *source;
    int64_t arrived_ms;
    struct korvan_event *next;
} korvan_event;

/* The FIFO queue, oldest at the head, with its length; all under
 * _korvan_event_mu, and _korvan_event_cv wakes the waiters of korvan_field
 * on every arrival. */
extern korvan_event *_korvan_event_head;
extern korvan_event *_korvan_event_tail;
extern int64_t _korvan_event_count;
extern pthread_mutex_t _korvan_event_mu;
extern pthread_cond_t _korvan_event_cv;

/* Events that may wait at once; an arrival into a full queue drops the
 * oldest. */
#define KORVAN_EVENT_QUEUE_MAX 4096

/* How long korvan_field waits for a matching event, in milliseconds:
 * 30000. Only the tests change it. */
extern int64_t _korvan_field_wait_ms;

/* ---- relations in the graph (korvan_relations.c) ----------------------- */

/* The peer's relation weight for weighting its answers: that of its
 * relation edge, or 1.0 when it has none. Takes the graph's lock. */
double _korvan_answer_weight(const char *peer);

/* The index of the peer's relation edge in the graph's edge array: the
 * first edge from "korvan:self" to "korvan:peer:" + peer (cut to 511
 * bytes) with the relation "korvan-relation". Without one, -1, or with
 * create set a new edge of weight 0, after the self node and the peer node
 * where they are missing. -1 for a null or empty peer. The caller holds
 * the graph's lock. */
int64_t korvan_find_or_create_relation_edge(const char *peer, int create);

#ifdef __cplusplus
}
#endif

#endif /* QO_KORVAN_INTERNAL_H */
