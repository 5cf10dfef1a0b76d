/*
 * graph_store.c - the graph memory's one store: its lock, its creation with
 * the default layers, the growth of its arrays, its counts, the clock it
 * writes into records and the number-slot rule of weight arguments.
 *
 * HTTP handlers call the graph memory from many threads, and appending a
 * record may move a whole array, so one mutex guards everything; creation
 * is a pthread_once, so the first callers of any thread agree on one store.
 */
#include "mevrid_internal.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

/* Null until the first mevrid_get call returns, so code that reads it directly, as
   mevrid_activate_json does, must run after something has gone through mevrid_get. */
mevrid_graph *mevrid_global;

/* A default mutex is not recursive: a thread that already holds it must not call
   mevrid_node_count, mevrid_edge_count or another function that locks, and reads the counts from
   the store instead. */
static pthread_mutex_t _mevrid_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t _mevrid_once = PTHREAD_ONCE_INIT;

#define MV_INITIAL_SLOTS 16

void _mevrid_lock(void)
{
    pthread_mutex_lock(&_mevrid_mu);
}

void _mevrid_unlock(void)
{
    pthread_mutex_unlock(&_mevrid_mu);
}

static void *mv_zeroed_slots(size_t n, size_t size)
{
    void *p = _qo_xmalloc(_qo_size_mul(n, size));
    memset(p, 0, n * size);
    return p;
}

static void mv_store_create(void)
{
    static const struct {
        const char *name;
        uint32_t priority, suppressible, transparent, injectable;
    } defaults[] = {
        {"safety", 0, 0, 1, 0},
        {"core-identity", 10, 1, 0, 0},
        {"domain-knowledge", 20, 1, 0, 0},
        {"imprint", 30, 1, 0, 1},
        {"suit", 40, 1, 0, 1},
    };
    mevrid_graph *g = mv_zeroed_slots(1, sizeof *g);
    g->nodes = mv_zeroed_slots(MV_INITIAL_SLOTS, sizeof *g->nodes);
    g->edges = mv_zeroed_slots(MV_INITIAL_SLOTS, sizeof *g->edges);
    g->layers = mv_zeroed_slots(MV_INITIAL_SLOTS, sizeof *g->layers);
    g->node_cap = g->edge_cap = g->layer_cap = MV_INITIAL_SLOTS;
    /* A default layer's id equals its array position: "safety" gets 0, "core-identity" 1 and
       "suit" 4. Reordering the table would change which layer the id 1 in _mevrid_add_edge refers
       to. */
    for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; i++) {
        mevrid_layer_rec *l = &g->layers[i];
        l->layer_id = (uint32_t)i;
        l->name = _qo_plain_strdup(defaults[i].name);
        l->activation_priority = defaults[i].priority;
        l->suppressible = defaults[i].suppressible;
        l->transparent = defaults[i].transparent;
        l->injectable = defaults[i].injectable;
    }
    g->layer_count = (int64_t)(sizeof defaults / sizeof defaults[0]);
    /* Published last, once the arrays and default layers are filled in. */
    mevrid_global = g;
}

mevrid_graph *mevrid_get(void)
{
    /* Creation takes no mutex, so this may be called with the lock held or not; threads that
       arrive during creation wait until it finishes. */
    pthread_once(&_mevrid_once, mv_store_create);
    return mevrid_global;
}

/* Doubles a full array of count records of size bytes and zeroes the new
 * half. */
static void mv_grow(void **array, int64_t count, int64_t *cap, size_t size)
{
    /* With 16 slots, a count of 15 returns here, while a count of 16 grows the array to 32 and
       zeroes slots 16 to 31. A capacity of 0 starts at 16. */
    if (count < *cap)
        return;
    size_t old = (size_t)*cap;
    size_t grown = old ? _qo_size_mul(old, 2) : MV_INITIAL_SLOTS;
    char *p = _qo_xrealloc(*array, _qo_size_mul(grown, size));
    memset(p + old * size, 0, (grown - old) * size);
    *array = p;
    *cap = (int64_t)grown;
}

void mevrid_grow_nodes(void)
{
    mevrid_graph *g = mevrid_get();
    mv_grow((void **)&g->nodes, g->node_count, &g->node_cap, sizeof *g->nodes);
}

void mevrid_grow_edges(void)
{
    mevrid_graph *g = mevrid_get();
    mv_grow((void **)&g->edges, g->edge_count, &g->edge_cap, sizeof *g->edges);
}

/* The caller holds the lock. The returned pointer, like any other into the array, lasts only until
   the next append, which may move the records. g must be the store mevrid_get returns, because
   that is the one grown. */
mevrid_node_rec *_mevrid_new_node(mevrid_graph *g)
{
    mevrid_grow_nodes();
    mevrid_node_rec *n = &g->nodes[g->node_count++];
    /* Overwrites pointers without freeing them, so a reused slot must have been released first. */
    memset(n, 0, sizeof *n);
    return n;
}

mevrid_edge_rec *_mevrid_new_edge(mevrid_graph *g)
{
    mevrid_grow_edges();
    mevrid_edge_rec *e = &g->edges[g->edge_count++];
    memset(e, 0, sizeof *e);
    return e;
}

/* The edge owns copies of its strings, which _mevrid_edge_release frees. Neither the existence of
   the two ends nor a duplicate edge is checked here. */
mevrid_edge_rec *_mevrid_add_edge(mevrid_graph *g, const char *from, const char *to, const char *relation,
                                  double weight, int64_t now)
{
    /* A UUID's text is 36 characters, plus the terminator. */
    char id[37];
    _qo_uuid_format(id);
    mevrid_edge_rec *e = _mevrid_new_edge(g);
    e->id = _qo_plain_strdup(id);
    e->from_id = _qo_plain_strdup(from);
    e->to_id = _qo_plain_strdup(to);
    e->relation = _qo_plain_strdup(relation);
    e->metadata = _qo_plain_strdup("{}");
    e->weight = weight;
    e->confidence = 1.0;
    e->created_at = e->updated_at = now;
    e->layer_id = 1;
    return e;
}

void _mevrid_node_release(mevrid_node_rec *n)
{
    char *strings[] = {n->id, n->content, n->node_type, n->label, n->tier, n->tags, n->metadata};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; i++)
        free(strings[i]);
    free(n->embedding);
    /* Zeroing makes a second release harmless, as free accepts null. The slot stays in the array
       and the count is unchanged. */
    memset(n, 0, sizeof *n);
}

void _mevrid_edge_release(mevrid_edge_rec *e)
{
    char *strings[] = {e->id, e->from_id, e->to_id, e->relation, e->metadata};
    for (size_t i = 0; i < sizeof strings / sizeof strings[0]; i++)
        free(strings[i]);
    memset(e, 0, sizeof *e);
}

void _mevrid_clear(mevrid_graph *g)
{
    for (int64_t i = 0; i < g->node_count; i++)
        _mevrid_node_release(&g->nodes[i]);
    for (int64_t k = 0; k < g->edge_count; k++)
        _mevrid_edge_release(&g->edges[k]);
    /* The arrays keep their capacity and the layers stay; the index is reset because the positions
       it could refer to no longer hold records. */
    g->node_count = g->edge_count = 0;
    _mevrid_index_reset();
}

int64_t _mevrid_now_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    /* Wall-clock milliseconds since the epoch, fractions dropped: 12 s and 345678 us give 12345.
       Clock adjustments can make a later call return less. */
    return (int64_t)tv.tv_sec * 1000 + (int64_t)tv.tv_usec / 1000;
}

double _mevrid_number_slot(qo_value w)
{
    double d = _qo_bits_double(w);
    /* NaN fails both comparisons; -0.0 passes the first. */
    if (d >= 0.0 && d <= 100.0)
        return d;
    return (double)w;
}

/* Signed 64-bit count. */
qo_value mevrid_node_count(void)
{
    _mevrid_lock();
    qo_value n = mevrid_get()->node_count;
    _mevrid_unlock();
    return n;
}

qo_value mevrid_edge_count(void)
{
    _mevrid_lock();
    qo_value n = mevrid_get()->edge_count;
    _mevrid_unlock();
    return n;
}
