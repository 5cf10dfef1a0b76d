/*
 * graph_index.c - lookups by id that answer what a first-match scan
 * answers, without scanning: an index of node ids (each id to its first
 * node) and of edge ends (each id to the chains of edges whose from_id, and
 * whose to_id, equal it, in array order), which also remembers the node
 * each edge end leads to, so that walking the graph hashes no id twice.
 *
 * Both tables are open-addressed and keyed by the process's keyed hash, as
 * ids come from peers and loaded files. The index trusts only what it can
 * check: it covers a prefix of each array, remembers the id and end
 * pointers it saw there, takes in records appended behind that prefix (the
 * peer network and programs append straight into the arrays), and throws
 * itself away when a record it relies on no longer holds what it saw.
 */
#include "mevrid_internal.h"

#include <stdlib.h>
#include <string.h>

/* One id. Nodes use side 0 only, head[0] being the first node with the id;
 * edges chain side 0 (from_id) and side 1 (to_id) through the index's
 * links. The entry's first record is head[0], or head[1] when it has no
 * side 0, and seen is the pointer that record held when it was taken in. A
 * slot with no head on either side is empty. */
typedef struct mv_entry {
    uint64_t hash;
    const char *seen;
    int64_t head[2];
    int64_t tail[2];
} mv_entry;

typedef struct mv_table {
    mv_entry *slots;
    size_t cap; /* a power of two, at most half full; 0 before first use */
    size_t used;
} mv_table;

/* Per edge and side: the end pointer taken in, the next edge of the same
 * chain (-1 at its end), and the first node with the end's id once looked
 * up (-2 before): its index, or -1 with the node count then (a node
 * appended later may bring the id). Appending never changes a first node
 * that exists, and everything that can (a reset, or the node index finding
 * the nodes changed) clears these links with it. Side by side, so that a
 * step along a chain reads one place. */
typedef struct mv_link {
    const char *seen;
    int64_t next;
    int64_t node;
    int64_t count;
} mv_link;

typedef struct mv_index {
    mv_table table;
    int64_t covered;  /* records 0 .. covered-1 are taken in */
    const char *last; /* nodes: the id pointer of record covered-1 */
    mv_link *links;   /* edges: 2 per record */
    size_t room;      /* edges: records that links has room for */
} mv_index;

static mv_index _mevrid_node_ix;
static mv_index _mevrid_edge_ix;

enum { MV_ABSENT, MV_FOUND, MV_STALE };

static int mv_slot_empty(const mv_entry *e)
{
    return e->head[0] < 0 && e->head[1] < 0;
}

/* Room for one more id, the table at most half full afterwards. */
static void mv_table_reserve(mv_table *t)
{
    if (t->cap && (t->used + 1) * 2 <= t->cap)
        return;
    size_t cap = t->cap ? _qo_size_mul(t->cap, 2) : 64;
    mv_entry *slots = _qo_xmalloc(_qo_size_mul(cap, sizeof *slots));
    memset(slots, 0xFF, cap * sizeof *slots); /* every head -1: empty */
    for (size_t i = 0; i < t->cap; i++) {
        if (mv_slot_empty(&t->slots[i]))
            continue;
        size_t j = t->slots[i].hash & (cap - 1);
        while (!mv_slot_empty(&slots[j]))
            j = (j + 1) & (cap - 1);
        slots[j] = t->slots[i];
    }
    free(t->slots);
    t->slots = slots;
    t->cap = cap;
}

static void mv_index_clear(mv_index *x)
{
    if (x->table.cap)
        memset(x->table.slots, 0xFF, x->table.cap * sizeof *x->table.slots);
    x->table.used = 0;
    x->covered = 0;
}

/* Room in the edge links for edge k. */
static void mv_links_room(mv_index *x, int64_t k)
{
    if ((size_t)k < x->room)
        return;
    size_t room = x->room ? _qo_size_mul(x->room, 2) : 64;
    while (room <= (size_t)k)
        room = _qo_size_mul(room, 2);
    x->links = _qo_xrealloc(x->links, _qo_size_mul(room, 2 * sizeof *x->links));
    x->room = room;
}

void _mevrid_index_reset(void)
{
    mv_index_clear(&_mevrid_node_ix);
    mv_index_clear(&_mevrid_edge_ix);
}

static uint64_t mv_hash(const char *id)
{
    return _qo_hash_bytes(id, strlen(id));
}

/* The pointer that an entry's first record holds now (null when that
 * record is gone), to be compared with what the entry saw. */
typedef const char *(*mv_first_fn)(const mevrid_graph *g, const mv_entry *e);

/* Finds id in t: *at is its slot, or the empty slot where it belongs.
 * MV_STALE when the first record of an entry with the same hash no longer
 * holds what the entry saw; its text is read only after that check. */
static int mv_find(const mv_table *t, const mevrid_graph *g, mv_first_fn first, const char *id, uint64_t h,
                   size_t *at)
{
    for (size_t i = h & (t->cap - 1);; i = (i + 1) & (t->cap - 1)) {
        const mv_entry *e = &t->slots[i];
        if (mv_slot_empty(e)) {
            *at = i;
            return MV_ABSENT;
        }
        if (e->hash != h)
            continue;
        if (first(g, e) != e->seen)
            return MV_STALE;
        if (strcmp(e->seen, id) == 0) {
            *at = i;
            return MV_FOUND;
        }
    }
}

/* ---- nodes ------------------------------------------------------------- */

static const char *mv_node_first(const mevrid_graph *g, const mv_entry *e)
{
    return e->head[0] < g->node_count ? g->nodes[e->head[0]].id : NULL;
}

static int mv_node_find(const mevrid_graph *g, const char *id, uint64_t h, size_t *at)
{
    return mv_find(&_mevrid_node_ix.table, g, mv_node_first, id, h, at);
}

/* Brings the node index up to the array: afresh when what it covers has
 * shrunk or its last covered record changed, then every record behind. */
/* The edge ends remember nodes by position: whenever the node index finds
 * the array changed behind its back, they are looked up afresh too. */
static void mv_nodes_clear(void)
{
    mv_index_clear(&_mevrid_node_ix);
    mv_index_clear(&_mevrid_edge_ix);
}

static void mv_nodes_sync(const mevrid_graph *g)
{
    mv_index *x = &_mevrid_node_ix;
    if (x->covered > g->node_count || (x->covered > 0 && g->nodes[x->covered - 1].id != x->last))
        mv_nodes_clear();
    while (x->covered < g->node_count) {
        int64_t i = x->covered;
        const char *id = g->nodes[i].id;
        if (id) {
            mv_table_reserve(&x->table);
            uint64_t h = mv_hash(id);
            size_t at;
            int found = mv_node_find(g, id, h, &at);
            if (found == MV_STALE) {
                mv_nodes_clear();
                continue;
            }
            /* An id already taken in keeps its earlier node. */
            if (found == MV_ABSENT) {
                x->table.slots[at] = (mv_entry){h, id, {i, -1}, {i, -1}};
                x->table.used++;
            }
        }
        x->last = id;
        x->covered = i + 1;
    }
}

int64_t _mevrid_node_index(mevrid_graph *g, const char *id)
{
    if (!id)
        return -1;
    uint64_t h = mv_hash(id);
    for (;;) {
        mv_nodes_sync(g);
        if (!_mevrid_node_ix.table.cap)
            return -1;
        size_t at;
        switch (mv_node_find(g, id, h, &at)) {
        case MV_FOUND:
            return _mevrid_node_ix.table.slots[at].head[0];
        case MV_ABSENT:
            return -1;
        default:
            /* A fresh index checks only records it has just seen, so the
             * second pass cannot come here again. */
            mv_nodes_clear();
        }
    }
}

mevrid_node_rec *mevrid_find_node(const char *id)
{
    mevrid_graph *g = mevrid_get();
    int64_t i = _mevrid_node_index(g, id);
    return i < 0 ? NULL : &g->nodes[i];
}

/* ---- edge ends --------------------------------------------------------- */

static const char *mv_end(const mevrid_edge_rec *e, int side)
{
    return side ? e->to_id : e->from_id;
}

static int mv_end_holds(const mevrid_graph *g, int64_t k, int side)
{
    return k < g->edge_count && mv_end(&g->edges[k], side) == _mevrid_edge_ix.links[2 * k + side].seen;
}

static int mv_chain_holds(const mevrid_graph *g, int64_t k, int side)
{
    for (; k >= 0; k = _mevrid_edge_ix.links[2 * k + side].next)
        if (!mv_end_holds(g, k, side))
            return 0;
    return 1;
}

static const char *mv_edge_first(const mevrid_graph *g, const mv_entry *e)
{
    int side = e->head[0] >= 0 ? 0 : 1;
    int64_t k = e->head[side];
    return k < g->edge_count ? mv_end(&g->edges[k], side) : NULL;
}

static int mv_edge_find(const mevrid_graph *g, const char *id, uint64_t h, size_t *at)
{
    return mv_find(&_mevrid_edge_ix.table, g, mv_edge_first, id, h, at);
}

/* Chains edge k in on one side; 0 when the index turned out stale. */
static int mv_edge_take_end(const mevrid_graph *g, int64_t k, int side)
{
    mv_index *x = &_mevrid_edge_ix;
    const char *end = mv_end(&g->edges[k], side);
    if (!end)
        return 1;
    mv_table_reserve(&x->table);
    uint64_t h = mv_hash(end);
    size_t at;
    int found = mv_edge_find(g, end, h, &at);
    if (found == MV_STALE)
        return 0;
    mv_entry *e = &x->table.slots[at];
    if (found == MV_ABSENT) {
        *e = (mv_entry){h, end, {-1, -1}, {-1, -1}};
        x->table.used++;
    }
    if (e->head[side] < 0) {
        e->head[side] = k;
        if (side == 0)
            e->seen = end; /* side 0 is the entry's first record from now on */
    } else {
        x->links[2 * e->tail[side] + side].next = k;
    }
    e->tail[side] = k;
    return 1;
}

static void mv_edges_sync(const mevrid_graph *g)
{
    mv_index *x = &_mevrid_edge_ix;
    if (x->covered > g->edge_count ||
        (x->covered > 0 && !(mv_end_holds(g, x->covered - 1, 0) && mv_end_holds(g, x->covered - 1, 1))))
        mv_index_clear(x);
    while (x->covered < g->edge_count) {
        int64_t k = x->covered;
        mv_links_room(x, k);
        for (int side = 0; side < 2; side++)
            x->links[2 * k + side] = (mv_link){mv_end(&g->edges[k], side), -1, -2, 0};
        if (!mv_edge_take_end(g, k, 0) || !mv_edge_take_end(g, k, 1)) {
            mv_index_clear(x);
            continue;
        }
        x->covered = k + 1;
    }
}

/* Starts a walk over the chains of id that sides asks for (bit 0 the edges
 * from id, bit 1 those to it), each checked edge by edge first. */
static void mv_walk_start(mevrid_graph *g, const char *id, int sides, mevrid_edge_walk *w)
{
    w->next[0] = w->next[1] = -1;
    if (!id)
        return;
    uint64_t h = mv_hash(id);
    for (;;) {
        mv_edges_sync(g);
        if (!_mevrid_edge_ix.table.cap)
            return;
        size_t at;
        int found = mv_edge_find(g, id, h, &at);
        if (found == MV_ABSENT)
            return;
        if (found == MV_FOUND) {
            const mv_entry *e = &_mevrid_edge_ix.table.slots[at];
            int64_t from = sides & 1 ? e->head[0] : -1, to = sides & 2 ? e->head[1] : -1;
            if (mv_chain_holds(g, from, 0) && mv_chain_holds(g, to, 1)) {
                w->next[0] = from;
                w->next[1] = to;
                return;
            }
        }
        mv_index_clear(&_mevrid_edge_ix);
    }
}

void _mevrid_edges_touching(mevrid_graph *g, const char *id, mevrid_edge_walk *w)
{
    mv_walk_start(g, id, 3, w);
}

void _mevrid_edges_from(mevrid_graph *g, const char *id, mevrid_edge_walk *w)
{
    mv_walk_start(g, id, 1, w);
}

int64_t _mevrid_edge_walk_step(mevrid_edge_walk *w, int *side)
{
    int64_t a = w->next[0], b = w->next[1];
    if (a < 0 && b < 0)
        return -1;
    /* The two chains are each in array order; an edge from the id to
     * itself is on both and comes once, as an edge from it. */
    int64_t k = a < 0 ? b : b < 0 ? a : a < b ? a : b;
    *side = a == k ? 0 : 1;
    if (a == k)
        w->next[0] = _mevrid_edge_ix.links[2 * a].next;
    if (b == k)
        w->next[1] = _mevrid_edge_ix.links[2 * b + 1].next;
    return k;
}

int64_t _mevrid_edge_walk_next(mevrid_edge_walk *w)
{
    int side;
    return _mevrid_edge_walk_step(w, &side);
}

int64_t _mevrid_edge_end(mevrid_graph *g, int64_t k, int side)
{
    const char *end = mv_end(&g->edges[k], side);
    if (!end)
        return -1;
    mv_edges_sync(g);
    mv_index *x = &_mevrid_edge_ix;
    mv_link *l = &x->links[2 * k + side];
    /* An end set in place behind the index's back: it starts afresh. */
    if (l->seen != end) {
        mv_index_clear(x);
        return _mevrid_node_index(g, end);
    }
    if (l->node >= 0 && l->node < g->node_count)
        return l->node;
    if (l->node == -1 && l->count == g->node_count)
        return -1;
    int64_t r = _mevrid_node_index(g, end);
    /* The lookup may have found the nodes changed and cleared the links. */
    if (k < x->covered) {
        l = &x->links[2 * k + side];
        l->node = r;
        l->count = g->node_count;
    }
    return r;
}

int _mevrid_edge_between(mevrid_graph *g, const char *from, const char *to)
{
    if (!from || !to)
        return 0;
    mevrid_edge_walk w;
    _mevrid_edges_from(g, from, &w);
    for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;) {
        const char *t = g->edges[k].to_id;
        if (t && strcmp(t, to) == 0)
            return 1;
    }
    return 0;
}

/* 1 or 0. */
qo_value mevrid_edge_between(qo_value from, qo_value to)
{
    _mevrid_lock();
    int r = _mevrid_edge_between(mevrid_get(), QO_STR(from), QO_STR(to));
    _mevrid_unlock();
    return r;
}
