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
    size_t hn = strlen(haystack), qn = strlen(needle);
    unsigned char first = mv_fold(q[0]);
    for (size_t i = 0; i + qn <= hn; i++) {
        if (mv_fold(h[i]) != first)
            continue;
        size_t j = 1;
        while (j < qn && mv_fold(h[i + j]) == mv_fold(q[j]))
            j++;
        if (j == qn)
            return 1;
    }
    return 0;
}

typedef struct mv_ranked {
    double key;
    int64_t pos;
    int64_t rank; /* place before sorting: equal keys keep it */
} mv_ranked;

static int mv_ranked_order(const void *a, const void *b)
{
    const mv_ranked *x = a, *y = b;
    if (x->key > y->key)
        return -1;
    if (x->key < y->key)
        return 1;
    return x->rank < y->rank ? -1 : x->rank > y->rank;
}

/* Max-heap step by mv_ranked_order: the worst entry ends on top. */
static void mv_heap_down(mv_ranked *h, int64_t n, int64_t i)
{
    for (;;) {
        int64_t worst = i, l = 2 * i + 1, r = l + 1;
        if (l < n && mv_ranked_order(&h[l], &h[worst]) > 0)
            worst = l;
        if (r < n && mv_ranked_order(&h[r], &h[worst]) > 0)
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
static void mv_best_first(mv_ranked *r, int64_t n, int64_t k)
{
    if (k < n) {
        for (int64_t i = k / 2 - 1; i >= 0; i--)
            mv_heap_down(r, k, i);
        for (int64_t i = k; i < n; i++) {
            if (mv_ranked_order(&r[i], &r[0]) >= 0)
                continue;
            mv_ranked t = r[0];
            r[0] = r[i];
            r[i] = t;
            mv_heap_down(r, k, 0);
        }
    }
    qsort(r, (size_t)(k < n ? k : n), sizeof *r, mv_ranked_order);
}

int _mevrid_sort_desc(int64_t *pos, double *keys, int64_t n, int64_t want)
{
    if (want > n)
        want = n;
    if (want <= 0 || n < 2)
        return 1;
    mv_ranked *r = malloc((size_t)n * sizeof *r);
    if (!r)
        return 0;
    for (int64_t i = 0; i < n; i++)
        r[i] = (mv_ranked){keys[i], pos[i], i};
    /* No entry moves past a NaN key, so each run between NaNs is ordered on
     * its own, and the comparison never meets a NaN. */
    for (int64_t start = 0, i = 0; i <= n && start < want; i++) {
        if (i < n && keys[i] == keys[i])
            continue;
        mv_best_first(r + start, i - start, want - start);
        start = i + 1;
    }
    for (int64_t i = 0; i < n; i++) {
        keys[i] = r[i].key;
        pos[i] = r[i].pos;
    }
    free(r);
    return 1;
}

static qo_value mv_append_node(qo_value list, const mevrid_node_rec *n)
{
    return qo_list_append(list, mevrid_node_to_map(n));
}

static int mv_node_matches(const mevrid_node_rec *n, const char *query)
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
        if (_mevrid_node_hidden(g, n) || !mv_node_matches(n, q))
            continue;
        list = mv_append_node(list, n);
        found++;
    }
    _mevrid_unlock();
    return list;
}

/* A new list of node maps: the nodes outside transparent layers, highest
 * salience first (ties in array order), from offset (0 when negative), at
 * most limit of them (100 when limit <= 0). */
qo_value mevrid_scan_nodes(qo_value limit, qo_value offset)
{
    mevrid_graph *g = mevrid_get();
    qo_value list = QO_WORD(list_alloc(4));
    _mevrid_lock();
    size_t count = (size_t)g->node_count;
    int64_t *pos = count ? malloc(count * sizeof *pos) : NULL;
    double *keys = count ? malloc(count * sizeof *keys) : NULL;
    int64_t n = 0;
    if (pos && keys) {
        for (int64_t i = 0; i < g->node_count; i++) {
            if (_mevrid_node_hidden(g, &g->nodes[i]))
                continue;
            pos[n] = i;
            keys[n++] = g->nodes[i].salience;
        }
    }
    int64_t start = offset > 0 ? offset : 0;
    int64_t take = limit > 0 ? limit : 100;
    if (start < n) {
        int64_t end = take < n - start ? start + take : n;
        if (_mevrid_sort_desc(pos, keys, n, end))
            for (int64_t i = start; i < end; i++)
                list = mv_append_node(list, &g->nodes[pos[i]]);
    }
    free(pos);
    free(keys);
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
