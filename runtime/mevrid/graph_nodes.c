/*
 * graph_nodes.c - how memories enter and leave the graph: the three node
 * creators, connect, strengthen and forget.
 *
 * A creator appends its node under the lock, lets the lock go while the
 * embedding service computes the node's embedding (up to 30 seconds), and
 * takes it again to store the embedding, link the node and count its
 * write. Meanwhile other threads may have appended, removed or replaced
 * records, so the node is found again by its id; a node that is gone by
 * then (forgotten, or replaced by a snapshot load) gets nothing, and the
 * creation still counts as a write and answers the id it made.
 */
#include "mevrid_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MV_LABEL_BYTES 60

typedef struct mv_new_node {
    const char *content;
    const char *node_type;
    const char *label; /* null or "": the first 60 bytes of the content */
    const char *tier;
    const char *tags;
    char *metadata; /* handed over to the node */
    double salience, importance, confidence, decay;
    uint32_t layer_id;
    int64_t layer_arg; /* mevrid_node_layered: the asked layer, taken when live */
    int layered;
    int full; /* mevrid_node_full: may record a high-importance event */
} mv_new_node;

/* A weight argument by the number-slot rule, or its default when the value
 * is not in (0, 1]. */
static double mv_weight(qo_value w, double fallback)
{
    double d = _mevrid_number_slot(w);
    return d > 0.0 && d <= 1.0 ? d : fallback;
}

static const char *mv_or(const char *s, const char *fallback)
{
    return s && *s ? s : fallback;
}

/* Appends the node; the caller holds the lock. */
static void mv_node_append(mevrid_graph *g, const mv_new_node *want, const char *id)
{
    const char *content = want->content ? want->content : "";
    size_t cut = strlen(content);
    int64_t now = _mevrid_now_ms();
    mevrid_node_rec *n = _mevrid_new_node(g);
    n->id = _qo_plain_strdup(id);
    n->content = _qo_plain_strdup(content);
    n->node_type = _qo_plain_strdup(mv_or(want->node_type, "Memory"));
    n->label = want->label && *want->label
                   ? _qo_plain_strdup(want->label)
                   : _qo_plain_strndup(content, cut < MV_LABEL_BYTES ? cut : MV_LABEL_BYTES);
    n->tier = _qo_plain_strdup(mv_or(want->tier, "Working"));
    n->tags = _qo_plain_strdup(want->tags ? want->tags : "");
    n->metadata = want->metadata;
    n->salience = want->salience;
    n->importance = want->importance;
    n->confidence = want->confidence;
    n->temporal_decay_rate = want->decay;
    n->last_activated = n->created_at = n->updated_at = now;
    n->layer_id = want->layer_id;
    if (want->layered && want->layer_arg >= 0 && _mevrid_layer_of(g, (uint32_t)want->layer_arg))
        n->layer_id = (uint32_t)want->layer_arg;
}

static void mv_high_importance_event(const char *id, const char *node_type, double importance)
{
    char text[MEVRID_EVENT_TEXT];
    snprintf(text, sizeof text,
             "{\"event\":\"high_importance_node\",\"node_id\":\"%s\",\"node_type\":\"%s\",\"importance\":%.2f,"
             "\"ts\":%lld}",
             id, node_type, importance, (long long)time(NULL) * 1000);
    mevrid_emit_ise_internal(text, "high-importance-node");
}

static qo_value mv_create(mv_new_node *want)
{
    char id[37];
    _qo_uuid_format(id);
    mevrid_graph *g = mevrid_get();
    _mevrid_lock();
    mv_node_append(g, want, id);
    _mevrid_unlock();

    float *vec;
    uint32_t dim = mevrid_fetch_embedding(want->content, MEVRID_NODE_EMBED_TIMEOUT_S, &vec);

    _mevrid_lock();
    _mevrid_attach_embedding(g, id, vec, dim);
    mevrid_checkpoint();
    if (want->full && want->importance >= (double)0.8f)
        mv_high_importance_event(id, mv_or(want->node_type, "Memory"), want->importance);
    _mevrid_unlock();
    return QO_WORD(qo_strdup(id));
}

/* The id of the new node, a recorded string. */
qo_value mevrid_node(qo_value content, qo_value node_type, qo_value salience)
{
    mv_new_node want = {
        .content = QO_STR(content),
        .node_type = QO_STR(node_type),
        .metadata = _qo_plain_strdup("{}"),
        .salience = mv_weight(salience, 0.5),
        .importance = 0.5,
        .confidence = 1.0,
        .layer_id = 1,
    };
    return mv_create(&want);
}

/* The decay rate that a tier argument gives, before "Working" stands in
 * for a missing tier. */
static double mv_tier_decay(const char *tier)
{
    static const struct {
        const char *tier;
        double rate;
    } rates[] = {{"Working", 2.31}, {"Episodic", 1.617}, {"Semantic", 0.347}, {"Procedural", 0.162}};
    for (size_t i = 0; tier && i < sizeof rates / sizeof rates[0]; i++)
        if (strcmp(tier, rates[i].tier) == 0)
            return rates[i].rate;
    return 0.0;
}

/* The id of the new node, a recorded string. */
qo_value mevrid_node_full(qo_value content, qo_value node_type, qo_value label, qo_value salience,
                          qo_value importance, qo_value confidence, qo_value tier, qo_value tags)
{
    mv_new_node want = {
        .content = QO_STR(content),
        .node_type = QO_STR(node_type),
        .label = QO_STR(label),
        .tier = QO_STR(tier),
        .tags = QO_STR(tags),
        .metadata = _qo_plain_strdup("{}"),
        .salience = mv_weight(salience, 0.5),
        .importance = mv_weight(importance, 0.5),
        .confidence = mv_weight(confidence, 1.0),
        .decay = mv_tier_decay(QO_STR(tier)),
        .layer_id = 1,
        .full = 1,
    };
    return mv_create(&want);
}

/* The id of the new node, a recorded string. */
qo_value mevrid_node_layered(qo_value content, qo_value node_type, qo_value label, qo_value salience,
                             qo_value importance, qo_value confidence, qo_value status, qo_value tags,
                             qo_value layer_id)
{
    char *metadata;
    const char *s = QO_STR(status);
    if (s && *s) {
        char *escaped = json_escape_alloc(s);
        jb_buf b;
        jb_init(&b);
        jb_printf(&b, "{\"status\":\"%s\"}", escaped);
        free(escaped);
        metadata = b.data;
    } else {
        metadata = _qo_plain_strdup("{}");
    }
    mv_new_node want = {
        .content = QO_STR(content),
        .node_type = QO_STR(node_type),
        .label = QO_STR(label),
        .tags = QO_STR(tags),
        .metadata = metadata,
        .salience = mv_weight(salience, 0.5),
        .importance = mv_weight(importance, 0.5),
        .confidence = mv_weight(confidence, 1.0),
        .decay = 2.31,
        .layer_id = 1,
        .layer_arg = layer_id,
        .layered = 1,
    };
    return mv_create(&want);
}

void mevrid_connect(qo_value from_id, qo_value to_id, qo_value weight, qo_value relation)
{
    if (!from_id || !to_id)
        return;
    double w = mv_weight(weight, 0.5);
    int64_t now = _mevrid_now_ms();
    _mevrid_lock();
    _mevrid_add_edge(mevrid_get(), QO_STR(from_id), QO_STR(to_id), mv_or(QO_STR(relation), "associate"), w, now);
    mevrid_checkpoint();
    _mevrid_unlock();
}

void mevrid_strengthen(qo_value id)
{
    _mevrid_lock();
    mevrid_node_rec *n = mevrid_find_node(QO_STR(id));
    if (n) {
        int64_t now = _mevrid_now_ms();
        n->salience += 0.05;
        if (n->salience > 1.0)
            n->salience = 1.0;
        n->activation_count++;
        n->last_activated = n->updated_at = now;
    }
    _mevrid_unlock();
}

void mevrid_forget(qo_value id)
{
    const char *gone = QO_STR(id);
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t at = _mevrid_node_index(g, gone);
    if (at < 0) {
        _mevrid_unlock();
        return;
    }
    /* The edges are compared with the id before the node's copy of it is
     * freed, so the argument may be that very copy. */
    int64_t kept = 0;
    for (int64_t k = 0; k < g->edge_count; k++) {
        mevrid_edge_rec *e = &g->edges[k];
        int touches = (e->from_id && strcmp(e->from_id, gone) == 0) || (e->to_id && strcmp(e->to_id, gone) == 0);
        if (touches) {
            _mevrid_edge_release(e);
            continue;
        }
        if (kept != k)
            g->edges[kept] = *e;
        kept++;
    }
    if (kept < g->edge_count)
        memset(&g->edges[kept], 0, (size_t)(g->edge_count - kept) * sizeof *g->edges);
    g->edge_count = kept;
    _mevrid_node_release(&g->nodes[at]);
    memmove(&g->nodes[at], &g->nodes[at + 1], (size_t)(g->node_count - at - 1) * sizeof *g->nodes);
    g->node_count--;
    memset(&g->nodes[g->node_count], 0, sizeof *g->nodes);
    _mevrid_index_reset();
    _mevrid_unlock();
}
