/*
 * graph_views.c - the graph as JSON text, for programs and for the
 * handlers that answer peers: a node by id, text search, salience scans,
 * scans by type, a breadth-first neighbour walk, the results of an
 * activation, counts, the working memory, the layers, the layered context
 * text and a time range.
 *
 * Arrays, node objects and texts are plain heap text that the caller owns,
 * for every input, the empty answers "{}", "[]" and "" included, so that a
 * caller frees what it gets without asking what it got; the two small
 * count objects are recorded strings. Each view reads the store under its
 * lock and writes from the records as they stand.
 */
#include "mevrid_internal.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#define MV_WALK_QUEUE 1024
#define MV_WM_TOP_DEFAULT 10
#define MV_WM_TOP_MAX 50

static qo_value mv_text(jb_buf *b)
{
    return QO_WORD(b->data);
}

static qo_value mv_plain(const char *s)
{
    return QO_WORD(_qo_plain_strdup(s));
}

static qo_value mv_recorded(const char *s)
{
    return QO_WORD(_qo_strndup_rec(s, strlen(s)));
}

/* An array of the node objects at pos. */
static qo_value mv_node_array(const mevrid_graph *g, const int64_t *pos, int64_t n)
{
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    for (int64_t i = 0; i < n; i++) {
        if (i)
            jb_putc(&b, ',');
        mevrid_emit_node_json(&b, &g->nodes[pos[i]]);
    }
    jb_putc(&b, ']');
    return mv_text(&b);
}

/* Recorded: {"ok":true,"nodes":<count>,"edges":<count>}. */
qo_value mevrid_reindex_json(void)
{
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    long long nodes = g->node_count > 0 ? g->node_count : 0, edges = g->edge_count > 0 ? g->edge_count : 0;
    _mevrid_unlock();
    char text[96];
    snprintf(text, sizeof text, "{\"ok\":true,\"nodes\":%lld,\"edges\":%lld}", nodes, edges);
    return mv_recorded(text);
}

/* Plain: the node object of the node with this id, or "{}". */
qo_value mevrid_get_node_json(qo_value id)
{
    if (!id)
        return mv_plain("{}");
    jb_buf b;
    jb_init(&b);
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t i = _mevrid_node_index(g, QO_STR(id));
    if (i >= 0)
        mevrid_emit_node_json(&b, &g->nodes[i]);
    else
        jb_puts(&b, "{}");
    _mevrid_unlock();
    return mv_text(&b);
}

/* Plain: an array of the node objects that mevrid_search selects. */
qo_value mevrid_search_json(qo_value query, qo_value limit)
{
    const char *q = QO_STR(query);
    mevrid_graph *g = mevrid_get();
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    int64_t cap = limit > 0 ? limit : 100, found = 0;
    _mevrid_lock();
    for (int64_t i = 0; q && *q && i < g->node_count && found < cap; i++) {
        const mevrid_node_rec *n = &g->nodes[i];
        if (_mevrid_node_hidden(g, n) || !_mevrid_text_match(n, q))
            continue;
        if (found++)
            jb_putc(&b, ',');
        mevrid_emit_node_json(&b, n);
    }
    _mevrid_unlock();
    jb_putc(&b, ']');
    return mv_text(&b);
}

/* Plain: an array of the node objects of a page of the salience scan (by
 * creation, newest first, for "InternalStateEvent"); "[]" when its working
 * list cannot be had. */
static qo_value mv_scan_json(const char *type, qo_value limit, qo_value offset)
{
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t *pos;
    int64_t n = _mevrid_scan_page(g, type, limit, offset, &pos);
    qo_value r = mv_node_array(g, pos, n > 0 ? n : 0);
    _mevrid_unlock();
    free(pos);
    return r;
}

qo_value mevrid_scan_nodes_json(qo_value limit, qo_value offset)
{
    return mv_scan_json(NULL, limit, offset);
}

qo_value mevrid_scan_nodes_by_type_json(qo_value node_type, qo_value limit, qo_value offset)
{
    return mv_scan_json(QO_STR(node_type), limit, offset);
}

/* ---- the neighbour walk ------------------------------------------------ */

typedef struct mv_walk_entry {
    int64_t node;
    int64_t depth;
} mv_walk_entry;

/* Which end an edge leads to from the entry's id under the directions
 * followed (bit 0 outgoing, bit 1 incoming), or null. */
static const char *mv_walk_end(const mevrid_edge_rec *e, const char *self, int dirs)
{
    if ((dirs & 1) && e->from_id && strcmp(e->from_id, self) == 0)
        return e->to_id;
    if ((dirs & 2) && e->to_id && strcmp(e->to_id, self) == 0)
        return e->from_id;
    return NULL;
}

/* Breadth-first from the start id: each node once, through the first edge
 * that reaches it in walk order, with at most 1024 entries waiting. */
static void mv_walk_json(mevrid_graph *g, jb_buf *b, const char *start, int64_t depth, int dirs)
{
    mv_walk_entry *queue = malloc(MV_WALK_QUEUE * sizeof *queue);
    unsigned char *seen = calloc((size_t)(g->node_count ? g->node_count : 1), 1);
    if (!queue || !seen) {
        free(queue);
        free(seen);
        return;
    }
    int64_t head = 0, waiting = 0, written = 0;
    int64_t first = _mevrid_node_index(g, start);
    if (first >= 0)
        seen[first] = 1;
    /* The start is walked by its id even when no node has it. */
    const char *self = start;
    int64_t d = 0;
    for (;;) {
        if (d < depth) {
            mevrid_edge_walk w;
            _mevrid_edges_touching(g, self, &w);
            for (int64_t k; (k = _mevrid_edge_walk_next(&w)) >= 0;) {
                const mevrid_edge_rec *e = &g->edges[k];
                int64_t v = _mevrid_node_index(g, mv_walk_end(e, self, dirs));
                if (v < 0 || seen[v])
                    continue;
                seen[v] = 1;
                if (written++)
                    jb_putc(b, ',');
                jb_puts(b, "{\"node\":");
                mevrid_emit_node_json(b, &g->nodes[v]);
                jb_puts(b, ",\"edge\":");
                mevrid_emit_edge_json(b, e);
                jb_printf(b, ",\"hops\":%lld}", (long long)(d + 1));
                if (waiting < MV_WALK_QUEUE && d + 1 < depth)
                    queue[(head + waiting++) % MV_WALK_QUEUE] = (mv_walk_entry){v, d + 1};
            }
        }
        if (!waiting)
            break;
        mv_walk_entry next = queue[head];
        head = (head + 1) % MV_WALK_QUEUE;
        waiting--;
        self = g->nodes[next.node].id;
        d = next.depth;
    }
    free(queue);
    free(seen);
}

/* Plain: an array of {"node","edge","hops"} entries. */
qo_value mevrid_neighbors_json(qo_value id, qo_value depth, qo_value direction)
{
    const char *d = QO_STR(direction);
    int dirs = !d || strcmp(d, "both") == 0 ? 3 : strcmp(d, "out") == 0 ? 1 : strcmp(d, "in") == 0 ? 2 : 0;
    const char *start = QO_STR(id);
    mevrid_graph *g = mevrid_get();
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    if (dirs && start && *start) {
        _mevrid_lock();
        mv_walk_json(g, &b, start, depth < 2 ? 1 : depth, dirs);
        _mevrid_unlock();
    }
    jb_putc(&b, ']');
    return mv_text(&b);
}

/* ---- activation views -------------------------------------------------- */

/* Plain: an array of {"node","activation_strength","working_memory_weight",
 * "epistemic_confidence","hops","promoted"} entries, best first. */
qo_value mevrid_activate_json(qo_value query, qo_value hops)
{
    mevrid_recall *r;
    int64_t n = _mevrid_activate_held(QO_STR(query), hops, &r);
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    for (int64_t k = 0; k < n; k++) {
        jb_puts(&b, k ? ",{\"node\":" : "{\"node\":");
        mevrid_emit_node_json(&b, &mevrid_global->nodes[r[k].node]);
        _mevrid_json_double(&b, ",\"activation_strength\":", r[k].score);
        _mevrid_json_double(&b, ",\"working_memory_weight\":", r[k].result);
        _mevrid_json_double(&b, ",\"epistemic_confidence\":", r[k].certainty);
        jb_printf(&b, ",\"hops\":%lld,\"promoted\":%d}", (long long)r[k].hops, r[k].result > 0);
    }
    _mevrid_unlock();
    free(r);
    jb_putc(&b, ']');
    return mv_text(&b);
}

/* Positions of the nodes in working memory, highest weight first (equal
 * weights in array order); -1 when the working list cannot be had. */
static int64_t mv_working_memory(const mevrid_graph *g, int64_t want, int64_t **pos)
{
    *pos = NULL;
    size_t room = (size_t)(g->node_count ? g->node_count : 1);
    int64_t *p = malloc(room * sizeof *p);
    double *keys = malloc(room * sizeof *keys);
    int64_t n = 0;
    for (int64_t i = 0; p && keys && i < g->node_count; i++) {
        if (g->nodes[i].working_memory_weight > 0) {
            keys[n] = g->nodes[i].working_memory_weight;
            p[n++] = i;
        }
    }
    int ok = p && keys && _mevrid_sort_desc(p, keys, n, want < n ? want : n);
    free(keys);
    if (!ok) {
        free(p);
        return -1;
    }
    *pos = p;
    return n;
}

/* The count of nodes whose working-memory weight is above 0. */
qo_value mevrid_wm_count(void)
{
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t n = 0;
    for (int64_t i = 0; i < g->node_count; i++)
        n += g->nodes[i].working_memory_weight > 0;
    _mevrid_unlock();
    return n;
}

/* The mean of the positive working-memory weights, as a double's bits; 0
 * when there is none. */
qo_value mevrid_wm_avg_weight(void)
{
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    double sum = 0;
    uint64_t n = 0;
    for (int64_t i = 0; i < g->node_count; i++) {
        double w = g->nodes[i].working_memory_weight;
        if (w > 0) {
            sum += w;
            n++;
        }
    }
    _mevrid_unlock();
    return n ? _qo_double_bits(sum / (double)n) : 0;
}

/* Plain: an array of {"label","node_type","tier","wm"} entries, the
 * heaviest first; n from 1 to 49 of them, 10 for n <= 0, 50 for more. */
qo_value mevrid_wm_top_json(qo_value n)
{
    int64_t want = n <= 0 ? MV_WM_TOP_DEFAULT : n >= MV_WM_TOP_MAX ? MV_WM_TOP_MAX : n;
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t *pos;
    int64_t count = mv_working_memory(g, want, &pos);
    for (int64_t k = 0; k < count && k < want; k++) {
        const mevrid_node_rec *r = &g->nodes[pos[k]];
        jb_puts(&b, k ? ",{\"label\":" : "{\"label\":");
        jb_emit_escaped(&b, r->label ? r->label : "");
        jb_puts(&b, ",\"node_type\":");
        jb_emit_escaped(&b, r->node_type ? r->node_type : "");
        jb_puts(&b, ",\"tier\":");
        jb_emit_escaped(&b, r->tier ? r->tier : "");
        /* JSON has no infinity: a weight loaded as one reads null, as
         * in the node object. */
        if (isfinite(r->working_memory_weight))
            jb_printf(&b, ",\"wm\":%.3f}", r->working_memory_weight);
        else
            jb_puts(&b, ",\"wm\":null}");
    }
    _mevrid_unlock();
    free(pos);
    jb_putc(&b, ']');
    return mv_text(&b);
}

/* Plain: an array of the live layers, lowest activation priority first. */
qo_value mevrid_list_layers_json(void)
{
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t *order;
    int64_t n = _mevrid_layers_in_order(g, &order);
    for (int64_t k = 0; k < n; k++) {
        const mevrid_layer_rec *l = &g->layers[order[k]];
        jb_printf(&b, "%s{\"layer_id\":%u,\"name\":", k ? "," : "", l->layer_id);
        jb_emit_escaped(&b, l->name);
        jb_printf(&b, ",\"activation_priority\":%u,\"suppressible\":%d,\"transparent\":%d,\"injectable\":%d}",
                  l->activation_priority, l->suppressible != 0, l->transparent != 0, l->injectable != 0);
    }
    _mevrid_unlock();
    free(order);
    jb_putc(&b, ']');
    return mv_text(&b);
}

/* Plain: after an activation, the node objects of the working memory one
 * per line, heaviest first: those of non-suppressible layers under
 * "[LAYER 0 — STRUCTURAL]", then the others under "[MEVRID CONTEXT]";
 * "" when the working memory is empty. */
qo_value mevrid_compile_layered_json(qo_value query, qo_value hops)
{
    mevrid_recall *r;
    _mevrid_activate_held(QO_STR(query), hops, &r);
    free(r);
    mevrid_graph *g = mevrid_get();
    int64_t *pos;
    int64_t n = mv_working_memory(g, g->node_count, &pos);
    jb_buf b;
    jb_init(&b);
    int structural = 0, context = 0;
    for (int pass = 0; pass < 2; pass++) {
        for (int64_t k = 0; k < n; k++) {
            const mevrid_node_rec *node = &g->nodes[pos[k]];
            const mevrid_layer_rec *l = _mevrid_layer_of(g, node->layer_id);
            int is_structural = l && !l->suppressible;
            if (is_structural != (pass == 0))
                continue;
            if (pass == 0 && !structural++)
                jb_puts(&b, "[LAYER 0 \xe2\x80\x94 STRUCTURAL]\n");
            if (pass == 1 && !context++)
                jb_puts(&b, structural ? "\n[MEVRID CONTEXT]\n" : "[MEVRID CONTEXT]\n");
            mevrid_emit_node_json(&b, node);
            jb_putc(&b, '\n');
        }
    }
    _mevrid_unlock();
    free(pos);
    return mv_text(&b);
}

/* Plain: an array of the node objects of every node created or last
 * activated from `from` to `to` (both included; now for to <= 0), oldest
 * creation first; "[]" when its working list cannot be had. */
qo_value mevrid_query_range(qo_value from, qo_value to)
{
    int64_t upto = to > 0 ? to : _mevrid_now_ms();
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    size_t room = (size_t)(g->node_count ? g->node_count : 1);
    int64_t *pos = malloc(room * sizeof *pos);
    int64_t *keys = malloc(room * sizeof *keys);
    int64_t n = 0;
    for (int64_t i = 0; pos && keys && i < g->node_count; i++) {
        const mevrid_node_rec *r = &g->nodes[i];
        int created = r->created_at >= from && r->created_at <= upto;
        if (created || (r->last_activated >= from && r->last_activated <= upto)) {
            keys[n] = r->created_at;
            pos[n++] = i;
        }
    }
    if (!pos || !keys || !_mevrid_sort_i64(pos, keys, n, n, 0))
        n = 0;
    qo_value out = mv_node_array(g, pos, n);
    _mevrid_unlock();
    free(pos);
    free(keys);
    return out;
}

/* Recorded: {"node_count":<count>,"edge_count":<count>,"layer_count":<layer
 * slots, removed ones included>}. */
qo_value mevrid_stats_json(void)
{
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    char text[128];
    snprintf(text, sizeof text, "{\"node_count\":%lld,\"edge_count\":%lld,\"layer_count\":%zu}",
             (long long)g->node_count, (long long)g->edge_count, (size_t)g->layer_count);
    _mevrid_unlock();
    return mv_recorded(text);
}
