/*
 * korvan_relations.c - how strongly this agent relates to each peer, kept
 * in the graph memory as an edge "korvan-relation" from the node
 * "korvan:self" to a node "korvan:peer:<name>".
 *
 * The records are appended straight into the graph's arrays under its lock
 * (the id index takes appended records in by itself); they are never
 * embedded and never counted as writes, and every graph operation sees
 * them like any other. The lock is never held across a request: the memory
 * query reads a weight only once its peer has answered.
 */
#include "korvan_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define KORVAN_SELF_NODE "korvan:self"
#define KORVAN_PEER_PREFIX "korvan:peer:"
#define KORVAN_PEER_PREFIX_LEN (sizeof KORVAN_PEER_PREFIX - 1)
#define KORVAN_RELATION "korvan-relation"
/* A peer node's id is made in a buffer of this size, so it is cut to one
 * byte less. */
#define KORVAN_PEER_ID_ROOM 512

static int korvan_same(const char *a, const char *b)
{
    return a && strcmp(a, b) == 0;
}

static int korvan_is_relation(const mevrid_edge_rec *e, const char *peer_node)
{
    return korvan_same(e->from_id, KORVAN_SELF_NODE) && korvan_same(e->to_id, peer_node) &&
           korvan_same(e->relation, KORVAN_RELATION);
}

static void korvan_fill_node(mevrid_node_rec *n, const char *id, const char *content, const char *type,
                             double weight, int64_t now)
{
    n->id = _qo_plain_strdup(id);
    n->content = _qo_plain_strdup(content);
    n->node_type = _qo_plain_strdup(type);
    n->label = _qo_plain_strdup(id);
    n->tier = _qo_plain_strdup("Working");
    n->tags = _qo_plain_strdup("korvan");
    n->metadata = _qo_plain_strdup("{}");
    n->salience = n->importance = weight;
    n->confidence = 1.0;
    n->last_activated = n->created_at = n->updated_at = now;
    n->layer_id = 1;
}

int64_t korvan_find_or_create_relation_edge(const char *peer, int create)
{
    if (!peer || !*peer)
        return -1;
    char peer_node[KORVAN_PEER_ID_ROOM];
    snprintf(peer_node, sizeof peer_node, KORVAN_PEER_PREFIX "%s", peer);
    mevrid_graph *g = mevrid_get();
    mevrid_edge_walk walk;
    _mevrid_edges_touching(g, peer_node, &walk);
    for (int64_t k; (k = _mevrid_edge_walk_next(&walk)) >= 0;)
        if (korvan_is_relation(&g->edges[k], peer_node))
            return k;
    if (!create)
        return -1;
    int64_t now = _mevrid_now_ms();
    if (_mevrid_node_index(g, KORVAN_SELF_NODE) < 0) {
        const char *self = _qo_vyr_self_id();
        korvan_fill_node(_mevrid_new_node(g), KORVAN_SELF_NODE, self ? self : "(self)", "KorvanSelf", 1.0, now);
    }
    if (_mevrid_node_index(g, peer_node) < 0)
        korvan_fill_node(_mevrid_new_node(g), peer_node, peer, "KorvanPeer", 0.5, now);
    _mevrid_add_edge(g, KORVAN_SELF_NODE, peer_node, KORVAN_RELATION, 0.0, now);
    return g->edge_count - 1;
}

double _korvan_answer_weight(const char *peer)
{
    _mevrid_lock();
    int64_t k = korvan_find_or_create_relation_edge(peer, 0);
    double w = k >= 0 ? mevrid_global->edges[k].weight : 1.0;
    _mevrid_unlock();
    return w;
}

/* The peer name of a peer id as a plain string, or null when it is empty
 * (a null or empty id, or one that begins with "@"). */
static char *korvan_peer_name(qo_value peer_id)
{
    char *peer, *url;
    korvan_parse_id(QO_STR(peer_id), &peer, &url);
    free(url);
    if (*peer)
        return peer;
    free(peer);
    return NULL;
}

void korvan_strengthen(qo_value peer_id, qo_value delta)
{
    char *peer = korvan_peer_name(peer_id);
    if (!peer)
        return;
    double d = _mevrid_number_slot(delta);
    _mevrid_lock();
    /* The edge's address only once the edge exists: making it may move
     * the array (and may make the store). */
    int64_t k = korvan_find_or_create_relation_edge(peer, 1);
    mevrid_edge_rec *e = &mevrid_global->edges[k];
    double w = e->weight + (d >= 0 ? d : 0);
    /* Within 0 to 1; a NaN that a loaded weight may bring becomes 0. */
    e->weight = w >= 0 ? (w <= 1 ? w : 1) : 0;
    e->updated_at = e->last_fired = _mevrid_now_ms();
    _mevrid_unlock();
    free(peer);
}

/* The relation weight's bits; 0 without a relation edge. */
qo_value korvan_relationship(qo_value peer_id)
{
    char *peer = korvan_peer_name(peer_id);
    if (!peer)
        return 0;
    _mevrid_lock();
    int64_t k = korvan_find_or_create_relation_edge(peer, 0);
    qo_value r = k >= 0 ? _qo_double_bits(mevrid_global->edges[k].weight) : 0;
    _mevrid_unlock();
    free(peer);
    return r;
}

static int korvan_lists_peer(const mevrid_edge_rec *e)
{
    return korvan_same(e->from_id, KORVAN_SELF_NODE) && korvan_same(e->relation, KORVAN_RELATION) &&
           e->weight > 0 && e->to_id && strncmp(e->to_id, KORVAN_PEER_PREFIX, KORVAN_PEER_PREFIX_LEN) == 0;
}

/* A new list of recorded peer names, strongest relation first and equal
 * weights in edge order; relations of weight 0 are left out. */
qo_value korvan_peers(void)
{
    qo_value list = QO_WORD(list_alloc(4));
    mevrid_graph *g = mevrid_get();
    _mevrid_lock();
    /* Counted first, so that the work arrays fit the peers and not the
     * whole graph. */
    mevrid_edge_walk walk;
    int64_t n = 0;
    _mevrid_edges_touching(g, KORVAN_SELF_NODE, &walk);
    for (int64_t k; (k = _mevrid_edge_walk_next(&walk)) >= 0;)
        n += korvan_lists_peer(&g->edges[k]);
    int64_t *pos = n ? malloc((size_t)n * sizeof *pos) : NULL;
    double *keys = n ? malloc((size_t)n * sizeof *keys) : NULL;
    if (pos && keys) {
        int64_t m = 0;
        _mevrid_edges_touching(g, KORVAN_SELF_NODE, &walk);
        for (int64_t k; (k = _mevrid_edge_walk_next(&walk)) >= 0;) {
            if (!korvan_lists_peer(&g->edges[k]))
                continue;
            pos[m] = k;
            keys[m++] = g->edges[k].weight;
        }
        if (_mevrid_sort_desc(pos, keys, n, n))
            for (int64_t i = 0; i < n; i++)
                list = qo_list_append(list, _mevrid_rec_str(g->edges[pos[i]].to_id + KORVAN_PEER_PREFIX_LEN));
    }
    _mevrid_unlock();
    free(pos);
    free(keys);
    return list;
}
