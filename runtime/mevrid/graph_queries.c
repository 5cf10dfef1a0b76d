/*
 * graph_queries.c - the list queries that answer with node maps: a text
 * search, a salience scan with paging, the direct neighbours of a node and
 * a breadth-first walk along edges in a given direction.
 *
 * Every query answers with a new list even when nothing matches, and the
 * list and its maps belong to the caller. Neighbours are reached through
 * the edge-end index and the node index, so a query costs what it finds,
 * not the size of the graph.
 */
#include "mevrid_internal.h"

#include <stdlib.h>
#include <string.h>

static unsigned char mv_fold(unsigned char c)
{
    return _qo_is_upper(c) ? (unsigned char)(c + ('a' - 'A')) : c;
}

int istr_contains(const char *haystack, const char *needle)
{
    if (!haystack || !needle || !*needle || !*haystack)
        return 0;
    const unsigned char *h = (const unsigned char *)haystack;
    const unsigned char *q = (const unsigned char *)needle;
    unsigned char first = mv_fold(q[0]);
    /* One pass, no length first: the haystack's NUL matches no needle
     * byte, so a comparison never runs past it. */
    for (; *h; h++) {
        if (mv_fold(*h) != first)
            continue;
        size_t j = 1;
        while (q[j] && mv_fold(h[j]) == mv_fold(q[j]))
            j++;
        if (!q[j])
            return 1;
    }
    return 0;
}

/* One position to order: its key (a double or an integer, as the order
 * reads it) and its place before ordering, which equal keys keep. */
typedef struct mv_ranked {
    union {
        double d;
        int64_t i;
    } key;
    int64_t pos;
    int64_t rank;
} mv_ranked;

typedef int (*mv_order_fn)(const void *, const void *);

static int mv_by_rank(const mv_ranked *x, const mv_ranked *y)
{
    return x->rank < y->rank ? -1 : x->rank > y->rank;
}

static int mv_double_desc(const void *a, const void *b)
{
    const mv_ranked *x = a, *y = b;
    if (x->key.d != y->key.d)
        return x->key.d > y->key.d ? -1 : 1;
    return mv_by_rank(x, y);
}

static int mv_int_desc(const void *a, const void *b)
{
    const mv_ranked *x = a, *y = b;
    if (x->key.i != y->key.i)
        return x->key.i > y->key.i ? -1 : 1;
    return mv_by_rank(x, y);
}

static int mv_int_asc(const void *a, const void *b)
{
    const mv_ranked *x = a, *y = b;
    if (x->key.i != y->key.i)
        return x->key.i < y->key.i ? -1 : 1;
    return mv_by_rank(x, y);
}

/* Max-heap step by the order: the worst entry ends on top. */
static void mv_heap_down(mv_ranked *h, int64_t n, int64_t i, mv_order_fn order)
{
    for (;;) {
        int64_t worst = i, l = 2 * i + 1, r = l + 1;
        if (l < n && order(&h[l], &h[worst]) > 0)
            worst = l;
        if (r < n && order(&h[r], &h[worst]) > 0)
            worst = r;
        if (worst == i)
            return;
        mv_ranked t = h[i];
        h[i] = h[worst];
        h[worst] = t;
        i = worst;
    }
}

/* Puts the best k of the n entries, in order, at the front: a heap of k
 * instead of sorting all n when a page needs only its first entries. */
static void mv_best_first(mv_ranked *r, int64_t n, int64_t k, mv_order_fn order)
{
    if (k < n) {
        for (int64_t i = k / 2 - 1; i >= 0; i--)
            mv_heap_down(r, k, i, order);
        for (int64_t i = k; i < n; i++) {
            if (order(&r[i], &r[0]) >= 0)
                continue;
            mv_ranked t = r[0];
            r[0] = r[i];
            r[i] = t;
            mv_heap_down(r, k, 0, order);
        }
    }
    qsort(r, (size_t)(k < n ? k : n), sizeof *r, order);
}

/* Orders pos by the double keys dkeys (descending) or the integer keys
 * ikeys (as order says), whichever is given, reordering the keys along;
 * only the first want places are sure. 0 when the work array cannot be
 * allocated. */
static int mv_sort(int64_t *pos, double *dkeys, int64_t *ikeys, int64_t n, int64_t want, mv_order_fn order)
{
    if (want > n)
        want = n;
    if (want <= 0 || n < 2)
        return 1;
    mv_ranked *r = malloc((size_t)n * sizeof *r);
    if (!r)
        return 0;
    for (int64_t i = 0; i < n; i++) {
        r[i].pos = pos[i];
        r[i].rank = i;
        if (dkeys)
            r[i].key.d = dkeys[i];
        else
            r[i].key.i = ikeys[i];
    }
    /* No entry moves past a NaN key, so each run between NaNs is ordered on
     * its own, and the comparison never meets a NaN; integers have none. */
    for (int64_t start = 0, i = 0; i <= n && start < want; i++) {
        if (i < n && (!dkeys || dkeys[i] == dkeys[i]))
            continue;
        mv_best_first(r + start, i - start, want - start, order);
        start = i + 1;
    }
    for (int64_t i = 0; i < n; i++) {
        pos[i] = r[i].pos;
        if (dkeys)
            dkeys[i] = r[i].key.d;
        else
            ikeys[i] = r[i].key.i;
    }
    free(r);
    return 1;
}

int _mevrid_sort_desc(int64_t *pos, double *keys, int64_t n, int64_t want)
{
    return mv_sort(pos, keys, NULL, n, want, mv_double_desc);
}

int _mevrid_sort_i64(int64_t *pos, int64_t *keys, int64_t n, int64_t want, int descending)
{
    return mv_sort(pos, NULL, keys, n, want, descending ? mv_int_desc : mv_int_asc);
}

static qo_value mv_append_node(qo_value list, const mevrid_node_rec *n)
{
    return qo_list_append(list, mevrid_node_to_map(n));
}

int _mevrid_text_match(const mevrid_node_rec *n, const char *query)
{
    return istr_contains(n->content, query) || istr_contains(n->label, query) ||
           istr_contains(n->tags, query);
}

/* A new list of node maps: the first nodes in array order, outside
 * transparent layers, whose content, label or tags hold the query in any
 * ASCII letter case; at most limit (100 when limit <= 0). */
qo_value mevrid_search(qo_value query, qo_value limit)
{
    mevrid_graph *g = mevrid_get();
    qo_value list = QO_WORD(list_alloc(4));
    const char *q = QO_STR(query);
    if (!q || !*q)
        return list;
    int64_t cap = limit > 0 ? limit : 100;
    int64_t found = 0;
    _mevrid_lock();
    for (int64_t i = 0; i < g->node_count && found < cap; i++) {
        const mevrid_node_rec *n = &g->nodes[i];
        if (_mevrid_node_hidden(g, n) || !_mevrid_text_match(n, q))
            continue;
        list = mv_append_node(list, n);
        found++;
    }
    _mevrid_unlock();
    return list;
}

int64_t _mevrid_scan_page(const mevrid_graph *g, const char *type, int64_t limit, int64_t offset, int64_t **pos)
{
    *pos = NULL;
    if (!g->node_count)
        return 0;
    int by_time = type && strcmp(type, "InternalStateEvent") == 0;
    size_t count = (size_t)g->node_count;
    int64_t *p = malloc(count * sizeof *p);
    void *keys = malloc(count * 8);
    if (!p || !keys) {
        free(p);
        free(keys);
        return -1;
    }
    int64_t n = 0;
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec *r = &g->nodes[i];
        if (_mevrid_node_hidden(g, r) || (type && *type && !(r->node_type && strcmp(r->node_type, type) == 0)))
            continue;
        if (by_time)
            ((int64_t *)keys)[n] = r->created_at;
        else
            ((double *)keys)[n] = r->salience;
        p[n++] = i;
    }
    int64_t start = offset > 0 ? offset : 0;
    int64_t take = limit > 0 ? limit : 100;
    int64_t end = start < n ? (take < n - start ? start + take : n) : start;
    int ok = start >= n || (by_time ? _mevrid_sort_i64(p, keys, n, end, 1) : _mevrid_sort_desc(p, keys, n, end));
    free(keys);
    if (!ok) {
        free(p);
        return -1;
    }
    if (start >= n) {
        free(p);
        return 0;
    }
    memmove(p, p + start, (size_t)(end - start) * sizeof *p);
    *pos = p;
    return end - start;
}

/* A new list of node maps: the nodes outside transparent layers, highest
 * salience first (ties in array order), from offset (0 when negative), at
 * most limit of them (100 when limit <= 0). */
qo_value mevrid_scan_nodes(qo_value limit, qo_value offset)
{
    mevrid_graph *g = mevrid_get();
    qo_value list = QO_WORD(list_alloc(4));
    _mevrid_lock();
    int64_t *pos;
    int64_t n = _mevrid_scan_page(g, NULL, limit, offset, &pos);
    for (int64_t i = 0; i < n; i++)
        list = mv_append_node(list, &g->nodes[pos[i]]);
    free(pos);
    _mevrid_unlock();
    return list;
}

/* A new list of node maps: one per edge that touches the node with this
 * id, in edge order, the map of the edge's other end when a node has that
 * id; two edges to one neighbour give two entries. */
qo_value mevrid_neighbors(qo_value id)
{
    mevrid_graph *g = mevrid_get();
    qo_value list = QO_WORD(list_alloc(4));
    const char *self = QO_STR(id);
    if (!self)
        return list;
    _mevrid_lock();
    mevrid_edge_walk w;
    _mevrid_edges_touching(g, self, &w);
    for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;) {
        const mevrid_edge_rec *e = &g->edges[k];
        int from_self = e->from_id && strcmp(e->from_id, self) == 0;
        int64_t other = _mevrid_node_index(g, from_self ? e->to_id : e->from_id);
        if (other >= 0)
            list = mv_append_node(list, &g->nodes[other]);
    }
    _mevrid_unlock();
    return list;
}

typedef struct mv_reached {
    int64_t node;
    int64_t depth;
} mv_reached;

static int mv_reached_order(const void *a, const void *b)
{
    int64_t x = ((const mv_reached *)a)->node, y = ((const mv_reached *)b)->node;
    return x < y ? -1 : x > y;
}

/* Breadth-first from start to depth hops along edges followed as dir says
 * (1 out, 2 in, 0 both ways). Every node reached is put into *out, the
 * start first; returns how many, or -1 when a work array cannot be had. */
static int64_t mv_walk(mevrid_graph *g, int64_t start, int64_t hops, int dir, mv_reached **out)
{
    unsigned char *seen = calloc((size_t)g->node_count, 1);
    size_t cap = 16;
    mv_reached *q = malloc(cap * sizeof *q);
    if (!seen || !q) {
        free(seen);
        free(q);
        return -1;
    }
    size_t n = 1;
    q[0] = (mv_reached){start, 0};
    seen[start] = 1;
    for (size_t at = 0; at < n; at++) {
        if (q[at].depth >= hops)
            continue;
        const char *self = g->nodes[q[at].node].id;
        mevrid_edge_walk w;
        _mevrid_edges_touching(g, self, &w);
        for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;) {
            const mevrid_edge_rec *e = &g->edges[k];
            int f = e->from_id && strcmp(e->from_id, self) == 0;
            int t = e->to_id && strcmp(e->to_id, self) == 0;
            if (!(dir == 1 ? f : dir == 2 ? t : f || t))
                continue;
            int64_t next = _mevrid_node_index(g, f ? e->to_id : e->from_id);
            if (next < 0 || seen[next])
                continue;
            if (n == cap) {
                /* Each node is queued once, so the queue never outgrows the
                 * node count. */
                mv_reached *grown = realloc(q, (cap *= 2) * sizeof *q);
                if (!grown) {
                    free(seen);
                    free(q);
                    return -1;
                }
                q = grown;
            }
            seen[next] = 1;
            q[n++] = (mv_reached){next, q[at].depth + 1};
        }
    }
    free(seen);
    *out = q;
    return (int64_t)n;
}

/* A new list of node maps: every node within depth hops (1 when depth <= 1)
 * of the first node with this id, along edges leaving it for "out",
 * entering it for "in" and either way for any other direction; in node
 * array order, the start left out. */
qo_value mevrid_neighbors_filtered(qo_value id, qo_value depth, qo_value direction)
{
    mevrid_graph *g = mevrid_get();
    qo_value list = QO_WORD(list_alloc(4));
    const char *d = QO_STR(direction);
    int dir = d && strcmp(d, "out") == 0 ? 1 : d && strcmp(d, "in") == 0 ? 2 : 0;
    _mevrid_lock();
    int64_t start = g->node_count ? _mevrid_node_index(g, QO_STR(id)) : -1;
    mv_reached *reached = NULL;
    int64_t n = start >= 0 ? mv_walk(g, start, depth > 1 ? depth : 1, dir, &reached) : -1;
    if (n > 1) {
        qsort(reached + 1, (size_t)(n - 1), sizeof *reached, mv_reached_order);
        for (int64_t i = 1; i < n; i++)
            list = mv_append_node(list, &g->nodes[reached[i].node]);
    }
    free(reached);
    _mevrid_unlock();
    return list;
}
