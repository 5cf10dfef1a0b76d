/*
 * graph_activate.c - recall: activation spread from the nodes that hold the
 * query in their text or, through their embeddings, in meaning; the edges
 * it infers from two-step paths; inhibition and gating; the working memory;
 * the strengthening of edges between nodes recalled together; and the
 * promotion of often recalled nodes to steadier tiers.
 *
 * In its plain form every queue entry scans all edges and every neighbour
 * all nodes. Here each step reaches what it touches through the id index
 * and the edge-end chains (which remember the node each edge end leads
 * to), so an activation costs the records it touches plus the passes over
 * all nodes that its rules need: the text seeds, the semantic seeds and
 * one sweep that clears background activations, fades the working memory
 * and promotes tiers. Where an activation reaches so much that walking the
 * edges of each node would cost more, inhibition and strengthening take
 * one pass over all edges instead. Every strength, order, edge, event and
 * tier is the one of the plain form; the tests keep the plain form and
 * compare the two on many graphs.
 */
#include "mevrid_internal.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

void (*_mevrid_phase_hook)(int phase);

#define MV_DEFAULT_DECAY_RATE 0.693147
#define MV_SEMANTIC_SLOTS 30
#define MV_SEMANTIC_BAR 0.7f
#define MV_INFERRED_MAX 32
#define MV_INFERRED_EDGE_LIMIT 39999
#define MV_WM_LABEL_BYTES 60
#define MV_WM_LABEL_ROOM 62

/* What the activation keeps per node of the graph as it started. */
enum { MV_REACHED = 1, MV_LEXICAL = 2, MV_HAVE_DECAY = 4, MV_HAVE_COS = 8, MV_HAVE_WALK = 16, MV_HAVE_OUT = 32 };

typedef struct mv_act_node {
    double score;      /* the spreading activation */
    double result;     /* the gated strength */
    double inhibition; /* the strongest inhibition received */
    double decay;      /* D: what is left of the node at this instant */
    double damp;       /* max(1 / (1 + ln(1 + activation_count)), 0.35) */
    int64_t depth;     /* hops from a seed when last improved */
    mevrid_edge_walk walk; /* the edges that touch the node's id (only those
                            * from it while just MV_HAVE_OUT is set) */
    float cos;         /* the exact cosine with the query embedding */
    uint8_t flags;
} mv_act_node;

typedef struct mv_qentry {
    int64_t node;
    int64_t depth;
    double score;
} mv_qentry;

typedef struct mv_act {
    mevrid_graph *g;
    const char *query;
    int64_t hops;
    int64_t now;
    int64_t n; /* the nodes present at the start; later ones are events */
    mv_act_node *st;
    int64_t *reached; /* the reached nodes, in the order reached (n room) */
    int64_t nreached;
    int64_t *seeds; /* the seed list (n room) */
    int64_t nseeds;
    int64_t anchor; /* the seeds' creation times, each next one averaged in */
    mevrid_cos_probe probe;
    int has_query_vec;
    int code_query, personal_query;
} mv_act;

static void mv_phase(int phase)
{
    if (_mevrid_phase_hook)
        _mevrid_phase_hook(phase);
}

static int mv_is(const char *s, const char *word)
{
    return s && strcmp(s, word) == 0;
}

/* ---- a node's standing ------------------------------------------------- */

int _mevrid_fade(const mevrid_node_rec *n, int64_t now, double *e)
{
    /* Times come from files and peers too: the difference is taken wide,
     * so no pair of them overflows. */
    __int128 age = (__int128)now - n->last_activated;
    *e = 1.0;
    if (age <= 0)
        return 0;
    double r = n->temporal_decay_rate > 0 ? n->temporal_decay_rate : MV_DEFAULT_DECAY_RATE;
    *e = exp((double)age / 3600000.0 * r / -168.0);
    return 1;
}

/* D(n) and the damping of the node, computed once per activation. */
static mv_act_node *mv_standing(mv_act *a, int64_t i)
{
    mv_act_node *s = &a->st[i];
    if (s->flags & MV_HAVE_DECAY)
        return s;
    const mevrid_node_rec *n = &a->g->nodes[i];
    double l = log(1.0 + (double)n->activation_count);
    double e, d = 1.0;
    if (_mevrid_fade(n, a->now, &e)) {
        d = e * (1 + 0.1 * l);
        if (d > 1.0)
            d = 1.0;
        if (d < 0.05)
            d = 0.05;
    }
    double damp = 1 / (1 + l);
    if (damp < 0.35)
        damp = 0.35;
    s->decay = d;
    s->damp = damp;
    s->flags |= MV_HAVE_DECAY;
    return s;
}

/* B(n): the strength of a seed before any spreading. */
static double mv_base(mv_act *a, int64_t i)
{
    const mv_act_node *s = mv_standing(a, i);
    return s->decay * a->g->nodes[i].salience * s->damp;
}

static void mv_reach(mv_act *a, int64_t i)
{
    if (!(a->st[i].flags & MV_REACHED)) {
        a->st[i].flags |= MV_REACHED;
        a->reached[a->nreached++] = i;
    }
}

static int mv_reached_at(const mv_act *a, int64_t i)
{
    return i >= 0 && i < a->n && (a->st[i].flags & MV_REACHED);
}

static void mv_seed(mv_act *a, int64_t i, double score)
{
    a->st[i].score = score;
    a->st[i].depth = 0;
    mv_reach(a, i);
    a->seeds[a->nseeds++] = i;
}

/* 1 when the node has an embedding of the query embedding's size. */
static int mv_comparable(const mv_act *a, const mevrid_node_rec *n)
{
    return a->has_query_vec && n->embedding && n->embedding_dim == a->probe.dim;
}

/* The exact cosine of a comparable node with the query, once per
 * activation. */
static float mv_cosine_of(mv_act *a, int64_t i)
{
    mv_act_node *s = &a->st[i];
    if (!(s->flags & MV_HAVE_COS)) {
        s->cos = _mevrid_probe_cosine(&a->probe, a->g->nodes[i].embedding);
        s->flags |= MV_HAVE_COS;
    }
    return s->cos;
}

/* The walk over the edges that touch node i's id, found once. */
static mevrid_edge_walk mv_walk_of(mv_act *a, int64_t i)
{
    mv_act_node *s = &a->st[i];
    if (!(s->flags & MV_HAVE_WALK)) {
        _mevrid_edges_touching(a->g, a->g->nodes[i].id, &s->walk);
        s->flags |= MV_HAVE_WALK;
    }
    return s->walk;
}

/* The walk over the edges leaving node v: those whose from_id is v's id,
 * when v is the first node with that id (the one those edges lead from);
 * none otherwise. */
static mevrid_edge_walk mv_out_walk(mv_act *a, int64_t v)
{
    mv_act_node *s = &a->st[v];
    /* Most reached nodes are never spread from: their edges towards them
     * are not needed, so not looked at. */
    if (!(s->flags & (MV_HAVE_WALK | MV_HAVE_OUT))) {
        _mevrid_edges_from(a->g, a->g->nodes[v].id, &s->walk);
        s->flags |= MV_HAVE_OUT;
    }
    mevrid_edge_walk w = s->walk;
    w.next[1] = -1;
    if (w.next[0] >= 0 && _mevrid_edge_end(a->g, w.next[0], 0) != v)
        w.next[0] = -1;
    return w;
}

/* ---- seeds ------------------------------------------------------------- */

/* How far ahead the text scan asks for the texts it will read: they lie
 * apart from the records, one allocation each. */
#define MV_PREFETCH_AHEAD 8

static void mv_text_seeds(mv_act *a)
{
    if (!*a->query)
        return;
    for (int64_t i = 0; i < a->n; i++) {
        if (i + MV_PREFETCH_AHEAD < a->n) {
            const mevrid_node_rec *ahead = &a->g->nodes[i + MV_PREFETCH_AHEAD];
            /* Contents and labels often reach into a second cache line;
             * asking for it past a text's end costs nothing. */
            __builtin_prefetch(ahead->content);
            __builtin_prefetch(ahead->content + 64);
            __builtin_prefetch(ahead->label);
            __builtin_prefetch(ahead->label + 64);
            __builtin_prefetch(ahead->tags);
        }
        if (_mevrid_text_match(&a->g->nodes[i], a->query)) {
            a->st[i].flags |= MV_LEXICAL;
            mv_seed(a, i, mv_base(a, i));
        }
    }
}

/* The first slot that holds the lowest cosine. */
static int mv_lowest_slot(const float *cos, int filled)
{
    int low = 0;
    for (int k = 1; k < filled; k++)
        if (cos[k] < cos[low])
            low = k;
    return low;
}

static void mv_semantic_seeds(mv_act *a)
{
    if (!a->has_query_vec)
        return;
    int64_t slot_node[MV_SEMANTIC_SLOTS];
    float slot_cos[MV_SEMANTIC_SLOTS];
    int filled = 0;
    float bar = MV_SEMANTIC_BAR;
    for (int64_t i = 0; i < a->n; i++) {
        const mevrid_node_rec *n = &a->g->nodes[i];
        if ((a->st[i].flags & MV_REACHED) || !mv_comparable(a, n))
            continue;
        /* A node the estimate puts surely below the bar is skipped by the
         * rule as well; the bar never falls. */
        if (_mevrid_probe_below(&a->probe, n->embedding, bar))
            continue;
        float c = mv_cosine_of(a, i);
        if (c < bar)
            continue;
        int at = filled < MV_SEMANTIC_SLOTS ? filled++ : mv_lowest_slot(slot_cos, filled);
        slot_node[at] = i;
        slot_cos[at] = c;
        if (filled == MV_SEMANTIC_SLOTS)
            bar = slot_cos[mv_lowest_slot(slot_cos, filled)];
    }
    for (int k = 0; k < filled; k++) {
        float above = slot_cos[k] - MV_SEMANTIC_BAR;
        double score = ((double)above / 0.30000001192092896 * 0.85) * mv_base(a, slot_node[k]);
        if (score > 0)
            mv_seed(a, slot_node[k], score);
    }
}

/* ---- spreading --------------------------------------------------------- */

static double mv_relation_factor(const char *relation)
{
    static const struct {
        const char *relation;
        double factor;
    } factors[] = {{"causes", 2.0},     {"caused_by", 2.0},  {"enables", 1.5},
                   {"prevents", 1.5},   {"supersedes", 1.3}, {"inferred", 0.7}};
    for (size_t i = 0; relation && i < sizeof factors / sizeof factors[0]; i++)
        if (strcmp(relation, factors[i].relation) == 0)
            return factors[i].factor;
    return 1.0;
}

static double mv_recency(int64_t created_at, int64_t anchor)
{
    __int128 d = (__int128)created_at - anchor;
    if (d < 0)
        d = -d;
    return d < 86400000 ? 1.2 : d < 604800000 ? 1.1 : 1.0;
}

/* The queue of the spreading: first in, first out, taking at most cap
 * entries in all (a full queue still lets scores improve). Its room grows
 * as entries come, so a huge hops value costs nothing until entries come. */
typedef struct mv_queue {
    mv_qentry *q;
    int64_t head, tail, room, cap;
} mv_queue;

/* 0 when the room cannot grow. */
static int mv_queue_push(mv_queue *q, int64_t node, int64_t depth, double score)
{
    if (q->tail >= q->cap)
        return 1;
    if (q->tail == q->room) {
        int64_t room = q->room < q->cap / 2 ? q->room * 2 : q->cap;
        mv_qentry *grown =
            (uint64_t)room <= SIZE_MAX / sizeof *grown ? realloc(q->q, (size_t)room * sizeof *grown) : NULL;
        if (!grown)
            return 0;
        q->q = grown;
        q->room = room;
    }
    q->q[q->tail++] = (mv_qentry){node, depth, score};
    return 1;
}

/* A queue entry's neighbours are taken a chunk at a time: the records
 * each needs are asked for before any is read, so that on a large graph
 * their cache misses overlap instead of coming one after the other. */
#define MV_SPREAD_CHUNK 16

typedef struct mv_step {
    int64_t k; /* the edge */
    int64_t v; /* the node it leads to from the entry */
} mv_step;

/* The next up to MV_SPREAD_CHUNK edges of the walk that lead to a node, in
 * walk order; fewer only at the walk's end. */
static int mv_gather(mv_act *a, mevrid_edge_walk *w, mv_step *chunk)
{
    mevrid_graph *g = a->g;
    int n = 0, side;
    for (int64_t k; n < MV_SPREAD_CHUNK && (k = _mevrid_edge_walk_step(w, &side)) >= 0;) {
        /* From the entry's id, the edge leads to its other end. */
        int64_t v = _mevrid_edge_end(g, k, 1 - side);
        if (v < 0)
            continue;
        const mevrid_node_rec *r = &g->nodes[v];
        __builtin_prefetch(&r->salience);
        __builtin_prefetch(&r->created_at);
        __builtin_prefetch(&a->st[v]);
        __builtin_prefetch(g->edges[k].relation);
        chunk[n++] = (mv_step){k, v};
    }
    return n;
}

/* 0 when the queue cannot grow: the activation ends there. */
static int mv_spread(mv_act *a)
{
    mevrid_graph *g = a->g;
    if (!a->nseeds)
        return 1;
    a->anchor = g->nodes[a->seeds[0]].created_at;
    for (int64_t k = 1; k < a->nseeds; k++)
        a->anchor = (int64_t)(((__int128)a->anchor + g->nodes[a->seeds[k]].created_at) / 2);

    /* Room for n x (hops + 1) + 16 entries in all, computed wide. */
    __int128 cap = (__int128)a->n * ((__int128)a->hops + 1) + 16;
    mv_queue q = {NULL, 0, 0, 0, cap > INT64_MAX ? INT64_MAX : (int64_t)cap};
    q.room = a->nseeds < 64 ? 64 : a->nseeds;
    if (q.room > q.cap)
        q.room = q.cap;
    q.q = malloc((size_t)q.room * sizeof *q.q);
    if (!q.q)
        return 0;
    for (int64_t k = 0; k < a->nseeds; k++)
        q.q[q.tail++] = (mv_qentry){a->seeds[k], 0, a->st[a->seeds[k]].score};

    int ok = 1;
    while (ok && q.head < q.tail) {
        mv_qentry e = q.q[q.head++];
        if (e.depth >= a->hops)
            continue;
        mevrid_edge_walk w = mv_walk_of(a, e.node);
        for (int more = 1; ok && more;) {
            mv_step chunk[MV_SPREAD_CHUNK];
            int n = mv_gather(a, &w, chunk);
            more = n == MV_SPREAD_CHUNK;
            for (int c = 0; ok && c < n; c++) {
                const mevrid_edge_rec *edge = &g->edges[chunk[c].k];
                int64_t v = chunk[c].v;
                const mv_act_node *s = mv_standing(a, v);
                double wgt = e.score * edge->weight * 0.7 * mv_relation_factor(edge->relation) *
                             mv_recency(g->nodes[v].created_at, a->anchor) * s->decay * s->damp;
                mv_act_node *t = &a->st[v];
                if ((t->flags & MV_REACHED) && !(wgt > t->score))
                    continue;
                t->score = wgt;
                t->depth = e.depth + 1;
                mv_reach(a, v);
                ok = mv_queue_push(&q, v, e.depth + 1, wgt);
            }
        }
    }
    free(q.q);
    return ok;
}

/* ---- inferred edges ---------------------------------------------------- */

/* A set of node-index pairs (with a value), open-addressed under the
 * process's keyed hash: the graph's structure comes from files and peers. */
typedef struct mv_pair {
    int64_t a, b, v;
} mv_pair;

typedef struct mv_pairs {
    mv_pair *slots; /* a = -1: empty */
    size_t cap, used;
} mv_pairs;

/* The inferred edges touch at most every edge of a graph under the edge
 * limit once, so no set of them grows past this. */
#define MV_PAIRS_MAX ((size_t)1 << 18)

static size_t mv_pair_slot(const mv_pairs *t, int64_t a, int64_t b)
{
    int64_t key[2] = {a, b};
    size_t i = (size_t)_qo_hash_bytes(key, sizeof key) & (t->cap - 1);
    while (t->slots[i].a >= 0 && !(t->slots[i].a == a && t->slots[i].b == b))
        i = (i + 1) & (t->cap - 1);
    return i;
}

static mv_pair *mv_pairs_find(const mv_pairs *t, int64_t a, int64_t b)
{
    if (!t->cap)
        return NULL;
    mv_pair *p = &t->slots[mv_pair_slot(t, a, b)];
    return p->a >= 0 ? p : NULL;
}

/* The pair's entry, added with value v when new (*fresh 1); null when the
 * set cannot grow. */
static mv_pair *mv_pairs_add(mv_pairs *t, int64_t a, int64_t b, int64_t v, int *fresh)
{
    if ((t->used + 1) * 2 > t->cap) {
        size_t cap = t->cap ? t->cap * 2 : 64;
        mv_pair *slots = cap <= MV_PAIRS_MAX ? malloc(cap * sizeof *slots) : NULL;
        if (!slots)
            return NULL;
        for (size_t i = 0; i < cap; i++)
            slots[i].a = -1;
        mv_pairs grown = {slots, cap, t->used};
        for (size_t i = 0; i < t->cap; i++)
            if (t->slots[i].a >= 0)
                slots[mv_pair_slot(&grown, t->slots[i].a, t->slots[i].b)] = t->slots[i];
        free(t->slots);
        *t = grown;
    }
    mv_pair *p = &t->slots[mv_pair_slot(t, a, b)];
    *fresh = p->a < 0;
    if (*fresh) {
        *p = (mv_pair){a, b, v};
        t->used++;
    }
    return p;
}

/* An edge from a reached node A to a reached node B. */
typedef struct mv_two_step {
    int64_t k, a, b;
} mv_two_step;

/* The edges leaving B towards reached nodes, one per target C (the first in
 * array order: the others would only repeat its pair), ended by l = -1. */
typedef struct mv_hop {
    int64_t l, c;
} mv_hop;

typedef struct mv_infer {
    mv_pairs taken;  /* (A, C): an edge A to C exists, or is pending */
    mv_pairs walked; /* (A, B): the hops from B were all tried for A */
    mv_pairs hopped; /* (B, 0): where the hops from B start; (B, C): C listed */
    mv_two_step *steps;
    int64_t nsteps, steps_room;
    mv_hop *hops;
    int64_t nhops, hops_room;
    struct {
        const char *from, *to;
        double weight;
    } pending[MV_INFERRED_MAX];
    int npending;
} mv_infer;

static int mv_grow_array(void **p, int64_t *room, int64_t need, size_t size)
{
    if (need <= *room)
        return 1;
    int64_t r = *room ? *room * 2 : 64;
    while (r < need)
        r *= 2;
    void *grown = (uint64_t)r <= SIZE_MAX / size ? realloc(*p, (size_t)r * size) : NULL;
    if (!grown)
        return 0;
    *p = grown;
    *room = r;
    return 1;
}

/* The two-step starts: every edge from a reached node (the first with its
 * id) to a reached node, and meanwhile every pair (A, C) that an edge from
 * A already joins. 0 when memory runs out. */
static int mv_infer_starts(mv_act *a, mv_infer *f)
{
    mevrid_graph *g = a->g;
    for (int64_t r = 0; r < a->nreached; r++) {
        int64_t v = a->reached[r];
        mevrid_edge_walk w = mv_out_walk(a, v);
        for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;) {
            int64_t c = _mevrid_edge_end(g, k, 1);
            if (c < 0)
                continue;
            int fresh;
            if (!mv_pairs_add(&f->taken, v, c, 0, &fresh))
                return 0;
            if (!mv_reached_at(a, c))
                continue;
            if (!mv_grow_array((void **)&f->steps, &f->steps_room, f->nsteps + 1, sizeof *f->steps))
                return 0;
            f->steps[f->nsteps++] = (mv_two_step){k, v, c};
        }
    }
    return 1;
}

/* Where the hops from b start in f->hops; -1 when memory runs out. */
static int64_t mv_infer_hops(mv_act *a, mv_infer *f, int64_t b)
{
    int fresh;
    mv_pair *start = mv_pairs_add(&f->hopped, b, -1, f->nhops, &fresh);
    if (!start)
        return -1;
    if (!fresh)
        return start->v;
    int64_t at = f->nhops;
    mevrid_edge_walk w = mv_out_walk(a, b);
    for (int64_t l; (l = _mevrid_edge_walk_next(&w)) >= 0;) {
        int64_t c = _mevrid_edge_end(a->g, l, 1);
        if (!mv_reached_at(a, c))
            continue;
        if (!mv_pairs_add(&f->hopped, b, c, 0, &fresh))
            return -1;
        if (!fresh)
            continue;
        if (!mv_grow_array((void **)&f->hops, &f->hops_room, f->nhops + 1, sizeof *f->hops))
            return -1;
        f->hops[f->nhops++] = (mv_hop){l, c};
    }
    if (!mv_grow_array((void **)&f->hops, &f->hops_room, f->nhops + 1, sizeof *f->hops))
        return -1;
    f->hops[f->nhops++] = (mv_hop){-1, -1};
    return at;
}

static int mv_step_order(const void *x, const void *y)
{
    int64_t a = ((const mv_two_step *)x)->k, b = ((const mv_two_step *)y)->k;
    return a < b ? -1 : a > b;
}

/* The pending edges, in the order the edges k and then l give them: for an
 * edge A to B and an edge B to C between reached nodes, A to C when no edge
 * joins them yet, at most 32. 0 when memory runs out. */
static int mv_infer_find(mv_act *a, mv_infer *f)
{
    mevrid_graph *g = a->g;
    if (!mv_infer_starts(a, f))
        return 0;
    /* No step found leaves the array unallocated, which qsort may not be
     * given. */
    if (f->nsteps > 1)
        qsort(f->steps, (size_t)f->nsteps, sizeof *f->steps, mv_step_order);
    for (int64_t s = 0; s < f->nsteps && f->npending < MV_INFERRED_MAX; s++) {
        mv_two_step st = f->steps[s];
        int fresh;
        /* A second edge from A to B finds what the first found, all taken
         * by now. */
        if (!mv_pairs_add(&f->walked, st.a, st.b, 0, &fresh))
            return 0;
        if (!fresh)
            continue;
        int64_t at = mv_infer_hops(a, f, st.b);
        if (at < 0)
            return 0;
        const mevrid_edge_rec *k = &g->edges[st.k];
        for (; f->hops[at].l >= 0 && f->npending < MV_INFERRED_MAX; at++) {
            mv_hop h = f->hops[at];
            if (h.c == st.a || mv_pairs_find(&f->taken, st.a, h.c))
                continue;
            if (!mv_pairs_add(&f->taken, st.a, h.c, 0, &fresh))
                return 0;
            double weight = k->weight * g->edges[h.l].weight * 0.8;
            if (weight < 0.05)
                weight = 0.05;
            if (weight > 1.0)
                weight = 1.0;
            f->pending[f->npending].from = k->from_id;
            f->pending[f->npending].to = g->edges[h.l].to_id;
            f->pending[f->npending++].weight = weight;
        }
    }
    return 1;
}

static void mv_infer_edges(mv_act *a)
{
    mevrid_graph *g = a->g;
    if (g->edge_count > MV_INFERRED_EDGE_LIMIT)
        return;
    mv_infer f;
    memset(&f, 0, sizeof f);
    /* Without the memory to look, no edge is inferred this time. */
    int ok = mv_infer_find(a, &f);
    free(f.taken.slots);
    free(f.walked.slots);
    free(f.hopped.slots);
    free(f.steps);
    free(f.hops);
    for (int i = 0; ok && i < f.npending; i++) {
        /* The ends' texts belong to edges and stay put while the edge
         * array moves. */
        mevrid_edge_rec *e =
            _mevrid_add_edge(g, f.pending[i].from, f.pending[i].to, "inferred", f.pending[i].weight, a->now);
        e->confidence = 0.8;
        e->last_fired = a->now;
    }
}

/* ---- gating and working memory ----------------------------------------- */

static int mv_is_live_structural(const mevrid_graph *g, uint32_t layer_id)
{
    const mevrid_layer_rec *l = _mevrid_layer_of(g, layer_id);
    return l && !l->suppressible;
}

/* When so many nodes were reached that walking the edges of each costs
 * more than one pass over all edges (a walk starts with a lookup by id; a
 * pass streams through the array), the passes go over all edges. Either
 * way gives the same: each edge is met once. */
static int mv_dense(const mv_act *a, int64_t nodes)
{
    return nodes > a->g->edge_count / 32;
}

static void mv_inhibit_edge(mv_act *a, int64_t from, int64_t k)
{
    mevrid_graph *g = a->g;
    const mevrid_edge_rec *e = &g->edges[k];
    if (!e->inhibitory)
        return;
    int64_t t = _mevrid_edge_end(g, k, 1);
    if (!mv_reached_at(a, t) || mv_is_live_structural(g, g->nodes[t].layer_id))
        return;
    double x = a->st[from].score * e->weight;
    if (x > a->st[t].inhibition)
        a->st[t].inhibition = x;
}

/* Inhibitory edges from reached nodes with a score; only reached nodes
 * are gated, so only they take inhibition. */
static void mv_inhibit(mv_act *a)
{
    mevrid_graph *g = a->g;
    int64_t scored = 0;
    for (int64_t r = 0; r < a->nreached; r++)
        scored += a->st[a->reached[r]].score > 0;
    if (mv_dense(a, scored)) {
        for (int64_t k = 0; k < g->edge_count; k++) {
            if (!g->edges[k].inhibitory)
                continue;
            int64_t f = _mevrid_edge_end(g, k, 0);
            if (mv_reached_at(a, f) && a->st[f].score > 0)
                mv_inhibit_edge(a, f, k);
        }
        return;
    }
    for (int64_t r = 0; r < a->nreached; r++) {
        int64_t v = a->reached[r];
        if (!(a->st[v].score > 0))
            continue;
        mevrid_edge_walk w = mv_out_walk(a, v);
        for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;)
            mv_inhibit_edge(a, v, k);
    }
}

static double mv_gating_bar(const mevrid_node_rec *n)
{
    if (mv_is(n->node_type, "KorvanSelf") || mv_is(n->node_type, "Safety"))
        return 0.05;
    if (mv_is(n->tier, "Canonical"))
        return 0.15;
    if (mv_is(n->tier, "Lesson"))
        return 0.25;
    if (mv_is(n->node_type, "Belief") || mv_is(n->node_type, "Entity"))
        return 0.3;
    return 0.4;
}

/* How much the query's context favours the node. */
static double mv_context(mv_act *a, int64_t i)
{
    const mevrid_node_rec *n = &a->g->nodes[i];
    if (!*a->query)
        return 1.0;
    double u = (a->st[i].flags & MV_LEXICAL) ? 1.5 : 1.0;
    /* Only a cosine above 0.5 counts, so one surely below is not computed. */
    if (mv_comparable(a, n) &&
        ((a->st[i].flags & MV_HAVE_COS) || !_mevrid_probe_below(&a->probe, n->embedding, 0.5f))) {
        float c = mv_cosine_of(a, i);
        if (c > 0.5f)
            u += (double)(c - 0.5f) * 1.2;
    }
    if (n->node_type) {
        int self_type = mv_is(n->node_type, "Belief") || mv_is(n->node_type, "KorvanSelf") ||
                        mv_is(n->node_type, "Safety");
        int memory_type = mv_is(n->node_type, "Memory") || mv_is(n->node_type, "Entity");
        if (a->code_query && self_type)
            u += 0.3;
        if (a->code_query && memory_type)
            u -= 0.3;
        if (a->personal_query && memory_type)
            u += 0.3;
        if (a->personal_query && self_type)
            u -= 0.1;
    }
    if (mv_is(n->tier, "Canonical"))
        u += 0.2;
    if (mv_is(n->tier, "Lesson"))
        u += 0.1;
    if (u < 0.3)
        u = 0.3;
    if (u > 2.0)
        u = 2.0;
    return u;
}

static void mv_gate(mv_act *a, int64_t i)
{
    mevrid_node_rec *n = &a->g->nodes[i];
    mv_act_node *s = &a->st[i];
    double inh = s->inhibition < 1.0 ? s->inhibition : 1.0;
    double damping = 1 - 0.8 * inh;
    /* No context lifts a node more than 2.0 and no bar lies below 0.05, and
     * products of positive numbers keep their order under rounding: a node
     * that could not reach 0.05 even so is gated out without its type, its
     * tier or its embedding being read. */
    int surely_out = s->score * 2.0 * n->confidence * damping < 0.05;
    double g = surely_out ? 0.0 : s->score * mv_context(a, i) * n->confidence * damping;
    if (!surely_out && g >= mv_gating_bar(n)) {
        s->result = g > 1.0 ? 1.0 : g;
        if (n->suppression_count > 0)
            n->suppression_count = 0;
    } else if (n->suppression_count < 4) {
        n->suppression_count++;
    } else {
        /* Every fifth gating-out in a row lets the node through a little. */
        s->result = 0.25;
        n->suppression_count = 0;
    }
    if (mv_is_live_structural(a->g, n->layer_id)) {
        if (s->result < 1.0)
            s->result = 1.0;
        n->suppression_count = 0;
    }
}

static void mv_promotion_event(const mevrid_node_rec *n, double weight)
{
    char label[MV_WM_LABEL_ROOM + 2];
    size_t o = 0;
    const char *src = n->label ? n->label : "";
    for (size_t i = 0; i < MV_WM_LABEL_BYTES && src[i] && o < MV_WM_LABEL_ROOM; i++) {
        if (src[i] == '\\' || src[i] == '"')
            label[o++] = '\\';
        label[o++] = src[i];
    }
    label[o] = '\0';
    char text[MEVRID_EVENT_TEXT];
    snprintf(text, sizeof text,
             "{\"event\":\"wm_promotion\",\"node_id\":\"%s\",\"label\":\"%s\",\"salience\":%.3f,\"wm_weight\":%.3f,"
             "\"ts\":%lld}",
             n->id ? n->id : "", label, n->salience, weight, (long long)time(NULL) * 1000);
    mevrid_emit_ise_internal(text, "wm-promotion");
}

static int mv_index_order(const void *x, const void *y)
{
    int64_t a = *(const int64_t *)x, b = *(const int64_t *)y;
    return a < b ? -1 : a > b;
}

/* The reached nodes in array order, which the passes after the spreading
 * follow. When many were reached, a bit per node marks them and one pass
 * over the words picks them up in order, a step per 64 nodes instead of a
 * sort; a few, or no memory for the bits, are sorted. */
static void mv_order_reached(mv_act *a)
{
    uint64_t *bits = a->nreached >= a->n / 64 ? calloc(((size_t)a->n + 63) / 64, sizeof *bits) : NULL;
    if (!bits) {
        qsort(a->reached, (size_t)a->nreached, sizeof *a->reached, mv_index_order);
        return;
    }
    for (int64_t r = 0; r < a->nreached; r++)
        bits[a->reached[r] >> 6] |= (uint64_t)1 << (a->reached[r] & 63);
    int64_t at = 0;
    for (size_t w = 0; at < a->nreached; w++)
        for (uint64_t b = bits[w]; b; b &= b - 1)
            a->reached[at++] = (int64_t)(w * 64 + (size_t)__builtin_ctzll(b));
    free(bits);
}

/* How far ahead the passes over the reached nodes ask for the records and
 * texts they will read. */
#define MV_REACHED_AHEAD 8

static void mv_prefetch_reached(const mv_act *a, int64_t r)
{
    if (r + MV_REACHED_AHEAD < a->nreached) {
        const mevrid_node_rec *n = &a->g->nodes[a->reached[r + MV_REACHED_AHEAD]];
        __builtin_prefetch(&n->node_type);
        __builtin_prefetch(&n->suppression_count);
    }
    if (r + MV_REACHED_AHEAD / 2 < a->nreached) {
        const mevrid_node_rec *n = &a->g->nodes[a->reached[r + MV_REACHED_AHEAD / 2]];
        __builtin_prefetch(n->node_type);
        __builtin_prefetch(n->tier);
    }
}

/* Inhibition, then for each reached node in array order (none of these
 * steps reads another node): gating with the structural layers, the
 * working memory and its events, and the counts. */
static void mv_gate_all(mv_act *a)
{
    mv_order_reached(a);
    mv_inhibit(a);
    for (int64_t r = 0; r < a->nreached; r++) {
        mv_prefetch_reached(a, r);
        int64_t i = a->reached[r];
        if (!(a->st[i].score > 0))
            continue;
        mv_gate(a, i);
        /* An event may move the node array: the node is found again by its
         * index after it. */
        mevrid_node_rec *n = &a->g->nodes[i];
        double old = n->working_memory_weight, now_weight = a->st[i].result;
        n->working_memory_weight = now_weight;
        if (old <= 0 && now_weight > 0.1 && n->node_type && strcmp(n->node_type, "InternalStateEvent") != 0)
            mv_promotion_event(n, now_weight);
        if (now_weight > 0) {
            n = &a->g->nodes[i];
            if (n->activation_count < INT64_MAX)
                n->activation_count++;
            n->last_activated = n->updated_at = a->now;
        }
    }
}

static int mv_promoted(const mv_act *a, int64_t i)
{
    return mv_reached_at(a, i) && a->st[i].result > 0;
}

static void mv_strengthen(mv_act *a, mevrid_edge_rec *e)
{
    double weight = e->weight + 0.05;
    e->weight = weight > 1.0 ? 1.0 : weight;
    e->updated_at = e->last_fired = a->now;
}

/* Edges between nodes that both came through grow stronger: the edges
 * leaving each such node (as they stood before this activation), then the
 * edges it inferred; or, when dense, every edge in one pass. */
static void mv_hebbian(mv_act *a, int64_t first_inferred)
{
    mevrid_graph *g = a->g;
    int64_t promoted = 0;
    for (int64_t r = 0; r < a->nreached; r++)
        promoted += a->st[a->reached[r]].result > 0;
    if (mv_dense(a, promoted))
        first_inferred = 0;
    for (int64_t r = 0; first_inferred && r < a->nreached; r++) {
        int64_t v = a->reached[r];
        if (!(a->st[v].result > 0))
            continue;
        mevrid_edge_walk w = mv_out_walk(a, v);
        for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;)
            if (k < first_inferred && mv_promoted(a, _mevrid_edge_end(g, k, 1)))
                mv_strengthen(a, &g->edges[k]);
    }
    for (int64_t k = first_inferred; k < g->edge_count; k++)
        if (mv_promoted(a, _mevrid_edge_end(g, k, 0)) && mv_promoted(a, _mevrid_edge_end(g, k, 1)))
            mv_strengthen(a, &g->edges[k]);
}

/* ---- the sweep over all nodes ------------------------------------------ */

static int mv_tier_rank(const char *tier)
{
    static const char *const ranked[] = {"Working", "Episodic", "Semantic", "Procedural"};
    for (int r = 0; r < 4; r++)
        if (strcmp(tier, ranked[r]) == 0)
            return r;
    return 0;
}

static void mv_promote_tier(mevrid_node_rec *n, int64_t now)
{
    int64_t c = n->activation_count;
    int target = c > 49 ? 3 : c > 19 ? 2 : c > 4 ? 1 : 0;
    if (!target || !n->tier || mv_is(n->node_type, "InternalStateEvent") || mv_tier_rank(n->tier) >= target)
        return;
    static const char *const names[] = {"Working", "Episodic", "Semantic", "Procedural"};
    free(n->tier);
    n->tier = _qo_plain_strdup(names[target]);
    n->updated_at = now;
}

/* Background activations, the working memory of the nodes this activation
 * did not bring up, and tiers: per node, none of them reads another node,
 * so one pass does them all. */
static void mv_sweep(mv_act *a)
{
    for (int64_t i = 0; i < a->n; i++) {
        mevrid_node_rec *n = &a->g->nodes[i];
        const mv_act_node *s = &a->st[i];
        int reached = s->flags & MV_REACHED;
        double bg = reached ? s->score : 0.0;
        if (_qo_double_bits(n->background_activation) != _qo_double_bits(bg))
            n->background_activation = bg;
        if (!(reached && s->score > 0) && n->working_memory_weight > 0) {
            double w = n->working_memory_weight * 0.7;
            n->working_memory_weight = w < 0.005 ? 0.0 : w;
        }
        mv_promote_tier(n, a->now);
    }
}

/* ---- results ----------------------------------------------------------- */

static int mv_recall_order(const void *x, const void *y)
{
    const mevrid_recall *a = x, *b = y;
    if (a->result != b->result)
        return a->result > b->result ? -1 : 1;
    if (a->score != b->score)
        return a->score > b->score ? -1 : 1;
    return a->node < b->node ? -1 : a->node > b->node;
}

/* Results and scores compared here are never NaN: a node comes back only
 * with a positive result (which needs a positive score) or a product of
 * score and confidence of at least 0.1. */
static int64_t mv_results(mv_act *a, mevrid_recall **out)
{
    mevrid_recall *r = malloc((size_t)(a->nreached ? a->nreached : 1) * sizeof *r);
    if (!r)
        return -1;
    int64_t count = 0;
    for (int64_t k = 0; k < a->nreached; k++) {
        int64_t i = a->reached[k];
        const mv_act_node *s = &a->st[i];
        double certainty = s->score * a->g->nodes[i].confidence;
        if (certainty >= 0.1 || s->result > 0)
            r[count++] = (mevrid_recall){i, s->score, s->result, certainty, s->depth};
    }
    if (!count) {
        free(r);
        return 0;
    }
    qsort(r, (size_t)count, sizeof *r, mv_recall_order);
    *out = r;
    return count;
}

/* ---- the activation ---------------------------------------------------- */

static int mv_has_word(const char *query, const char *const *words, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (istr_contains(query, words[i]))
            return 1;
    return 0;
}

int64_t _mevrid_activate_run(mevrid_graph *g, const char *query, int64_t hops, const float *qvec, uint32_t qdim,
                             int64_t now, mevrid_recall **out)
{
    static const char *const code_words[] = {"code",   "function", "implement",   "error", "bug",
                                             "build",  "system",   "design",      "architecture"};
    static const char *const personal_words[] = {"feel", "emotion", "remember", "personal", "story", "relationship"};
    *out = NULL;
    if (!query || !g->node_count)
        return 0;
    mv_act a;
    memset(&a, 0, sizeof a);
    a.g = g;
    a.query = query;
    a.hops = hops < 1 ? 2 : hops;
    a.now = now;
    a.n = g->node_count;
    a.st = calloc((size_t)a.n, sizeof *a.st);
    a.reached = malloc((size_t)a.n * sizeof *a.reached);
    a.seeds = malloc((size_t)a.n * sizeof *a.seeds);
    int64_t count = -1;
    if (!a.st || !a.reached || !a.seeds)
        goto done;
    a.has_query_vec = *query && qvec && qdim;
    if (a.has_query_vec)
        _mevrid_probe_init(&a.probe, qvec, qdim);
    a.code_query = mv_has_word(query, code_words, sizeof code_words / sizeof code_words[0]);
    a.personal_query = mv_has_word(query, personal_words, sizeof personal_words / sizeof personal_words[0]);

    mv_phase(MEVRID_PHASE_TEXT_SEEDS);
    mv_text_seeds(&a);
    mv_phase(MEVRID_PHASE_SEMANTIC_SEEDS);
    mv_semantic_seeds(&a);
    mv_phase(MEVRID_PHASE_SPREADING);
    if (!mv_spread(&a))
        goto done;
    mv_phase(MEVRID_PHASE_INFERRED);
    int64_t first_inferred = g->edge_count;
    mv_infer_edges(&a);
    mv_phase(MEVRID_PHASE_GATING);
    mv_gate_all(&a);
    mv_phase(MEVRID_PHASE_HEBBIAN);
    mv_hebbian(&a, first_inferred);
    mv_phase(MEVRID_PHASE_SWEEP);
    mv_sweep(&a);
    mv_phase(MEVRID_PHASE_RESULTS);
    count = mv_results(&a, out);
done:
    mv_phase(MEVRID_PHASE_DONE);
    free(a.st);
    free(a.reached);
    free(a.seeds);
    return count;
}

int64_t _mevrid_activate_held(const char *query, qo_value hops, mevrid_recall **out)
{
    *out = NULL;
    mevrid_graph *g = mevrid_get();
    _mevrid_lock();
    if (!query || !g->node_count)
        return 0;
    _mevrid_unlock();
    float *vec = NULL;
    uint32_t dim = mevrid_fetch_embedding(query, MEVRID_QUERY_EMBED_TIMEOUT_S, &vec);
    _mevrid_lock();
    int64_t count = _mevrid_activate_run(g, query, hops, vec, dim, _mevrid_now_ms(), out);
    free(vec);
    return count;
}

/* A new list of new maps, best first: "node" (the node map),
 * "activation_strength", "working_memory_weight", "epistemic_confidence"
 * (doubles' bits), "hops" and "promoted" (integers). */
qo_value mevrid_activate(qo_value query, qo_value hops)
{
    qo_value list = QO_WORD(list_alloc(4));
    mevrid_recall *r;
    int64_t n = _mevrid_activate_held(QO_STR(query), hops, &r);
    for (int64_t k = 0; k < n; k++) {
        qo_value m = qo_map_new(0);
        m = qo_map_set(m, _mevrid_rec_str("node"), mevrid_node_to_map(&mevrid_global->nodes[r[k].node]));
        m = qo_map_set(m, _mevrid_rec_str("activation_strength"), _qo_double_bits(r[k].score));
        m = qo_map_set(m, _mevrid_rec_str("working_memory_weight"), _qo_double_bits(r[k].result));
        m = qo_map_set(m, _mevrid_rec_str("epistemic_confidence"), _qo_double_bits(r[k].certainty));
        m = qo_map_set(m, _mevrid_rec_str("hops"), r[k].hops);
        m = qo_map_set(m, _mevrid_rec_str("promoted"), r[k].result > 0);
        list = qo_list_append(list, m);
    }
    _mevrid_unlock();
    free(r);
    return list;
}
