/*
 * graph_layers.c - the graph's layers: finding a node's layer, adding,
 * removing and listing layers.
 *
 * A removed layer keeps its slot and its id, so that ids are never given
 * out twice and nodes that still name a removed layer never end up in a
 * layer made later.
 */
#include "mevrid_internal.h"

#include <stdlib.h>
#include <string.h>

const mevrid_layer_rec *_mevrid_layer_of(const mevrid_graph *g, uint32_t id)
{
    for (int64_t i = 0; i < g->layer_count; i++)
        if (g->layers[i].name && g->layers[i].layer_id == id)
            return &g->layers[i];
    return NULL;
}

int _mevrid_node_hidden(const mevrid_graph *g, const mevrid_node_rec *n)
{
    const mevrid_layer_rec *l = _mevrid_layer_of(g, n->layer_id);
    return l && l->transparent;
}

mevrid_layer_rec *_mevrid_new_layer(mevrid_graph *g)
{
    if (g->layer_count >= g->layer_cap) {
        size_t old = (size_t)g->layer_cap;
        size_t cap = old ? _qo_size_mul(old, 2) : 16;
        g->layers = _qo_xrealloc(g->layers, _qo_size_mul(cap, sizeof *g->layers));
        memset(g->layers + old, 0, (cap - old) * sizeof *g->layers);
        g->layer_cap = (int64_t)cap;
    }
    mevrid_layer_rec *l = &g->layers[g->layer_count++];
    memset(l, 0, sizeof *l);
    return l;
}

static uint32_t mv_flag(qo_value w)
{
    return (uint32_t)w != 0;
}

/* The layer id (an unsigned 32-bit number): that of the first live layer
 * of this name, else of a new layer; 0 for a null or empty name, and 0 with
 * nothing added when a new id would pass 4294967295. */
qo_value mevrid_add_layer(qo_value name, qo_value activation_priority, qo_value suppressible,
                          qo_value transparent, qo_value injectable)
{
    mevrid_graph *g = mevrid_get();
    if (!name || !*QO_STR(name))
        return 0;
    _mevrid_lock();
    uint32_t top = 0;
    for (int64_t i = 0; i < g->layer_count; i++) {
        const mevrid_layer_rec *l = &g->layers[i];
        if (l->name && strcmp(l->name, QO_STR(name)) == 0) {
            uint32_t id = l->layer_id;
            _mevrid_unlock();
            return id;
        }
        if (l->layer_id > top)
            top = l->layer_id;
    }
    /* Wrapping would hand out 0, the id of "safety", a second time. */
    if (top == UINT32_MAX) {
        _mevrid_unlock();
        return 0;
    }
    mevrid_layer_rec *l = _mevrid_new_layer(g);
    l->layer_id = top + 1;
    l->name = _qo_plain_strdup(QO_STR(name));
    l->activation_priority = (uint32_t)activation_priority;
    l->suppressible = mv_flag(suppressible);
    l->transparent = mv_flag(transparent);
    l->injectable = mv_flag(injectable);
    uint32_t id = l->layer_id;
    _mevrid_unlock();
    return id;
}

/* 1 when the first live layer with this id was injectable and is now
 * removed; 0 otherwise. */
qo_value mevrid_remove_layer(qo_value layer_id)
{
    int removed = 0;
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    for (int64_t i = 0; i < g->layer_count; i++) {
        mevrid_layer_rec *l = &g->layers[i];
        if (!l->name || (int64_t)l->layer_id != layer_id)
            continue;
        if (l->injectable) {
            free(l->name);
            l->name = NULL;
            removed = 1;
        }
        break;
    }
    _mevrid_unlock();
    return removed;
}

static int mv_layer_order(const void *a, const void *b, void *layers)
{
    const mevrid_layer_rec *l = layers;
    int64_t i = *(const int64_t *)a, j = *(const int64_t *)b;
    uint32_t pi = l[i].activation_priority, pj = l[j].activation_priority;
    if (pi != pj)
        return pi < pj ? -1 : 1;
    return i < j ? -1 : i > j; /* equal priorities keep slot order */
}

int64_t _mevrid_layers_in_order(const mevrid_graph *g, int64_t **order)
{
    int64_t *o = malloc((size_t)(g->layer_count ? g->layer_count : 1) * sizeof *o);
    *order = o;
    if (!o)
        return -1;
    int64_t n = 0;
    for (int64_t i = 0; i < g->layer_count; i++)
        if (g->layers[i].name)
            o[n++] = i;
    if (n > 1)
        qsort_r(o, (size_t)n, sizeof *o, mv_layer_order, g->layers);
    return n;
}

/* A new list of new maps, one per live layer, lowest activation priority
 * first: "layer_id", "name", "activation_priority", "suppressible",
 * "transparent", "injectable"; keys and the name are recorded copies. */
qo_value mevrid_list_layers(void)
{
    qo_value list = QO_WORD(list_alloc(4));
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t *order;
    int64_t n = _mevrid_layers_in_order(g, &order);
    for (int64_t k = 0; k < n; k++) {
        const mevrid_layer_rec *l = &g->layers[order[k]];
        qo_value m = qo_map_new(0);
        m = qo_map_set(m, _mevrid_rec_str("layer_id"), (qo_value)l->layer_id);
        m = qo_map_set(m, _mevrid_rec_str("name"), _mevrid_rec_str(l->name));
        m = qo_map_set(m, _mevrid_rec_str("activation_priority"), (qo_value)l->activation_priority);
        m = qo_map_set(m, _mevrid_rec_str("suppressible"), l->suppressible != 0);
        m = qo_map_set(m, _mevrid_rec_str("transparent"), l->transparent != 0);
        m = qo_map_set(m, _mevrid_rec_str("injectable"), l->injectable != 0);
        list = qo_list_append(list, m);
    }
    free(order);
    _mevrid_unlock();
    return list;
}
