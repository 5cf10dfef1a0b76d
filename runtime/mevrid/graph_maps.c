/*
 * graph_maps.c - graph nodes as the maps that compiled programs receive.
 *
 * The maps hold copies, so they stay good when the graph changes after the
 * call; their strings are recorded, so they die with the request.
 */
#include "mevrid_internal.h"

#include <string.h>

qo_value _mevrid_rec_str(const char *s)
{
    s = s ? s : "";
    return QO_WORD(_qo_strndup_rec(s, strlen(s)));
}

static qo_value mv_set(qo_value m, const char *key, qo_value value)
{
    return qo_map_set(m, _mevrid_rec_str(key), value);
}

qo_value mevrid_node_to_map(const mevrid_node_rec *n)
{
    qo_value m = qo_map_new(0);
    m = mv_set(m, "id", _mevrid_rec_str(n->id));
    m = mv_set(m, "content", _mevrid_rec_str(n->content));
    m = mv_set(m, "node_type", _mevrid_rec_str(n->node_type));
    m = mv_set(m, "label", _mevrid_rec_str(n->label));
    m = mv_set(m, "tier", _mevrid_rec_str(n->tier ? n->tier : "Working"));
    m = mv_set(m, "tags", _mevrid_rec_str(n->tags));
    m = mv_set(m, "metadata", _mevrid_rec_str(n->metadata ? n->metadata : "{}"));
    m = mv_set(m, "salience", _qo_double_bits(n->salience));
    m = mv_set(m, "importance", _qo_double_bits(n->importance));
    m = mv_set(m, "confidence", _qo_double_bits(n->confidence));
    m = mv_set(m, "temporal_decay_rate", _qo_double_bits(n->temporal_decay_rate));
    m = mv_set(m, "activation_count", n->activation_count);
    m = mv_set(m, "last_activated", n->last_activated);
    m = mv_set(m, "created_at", n->created_at);
    m = mv_set(m, "updated_at", n->updated_at);
    m = mv_set(m, "background_activation", _qo_double_bits(n->background_activation));
    m = mv_set(m, "working_memory_weight", _qo_double_bits(n->working_memory_weight));
    m = mv_set(m, "suppression_count", (qo_value)n->suppression_count);
    m = mv_set(m, "layer_id", (qo_value)n->layer_id);
    return m;
}

/* A new map: the node map of the first node with this id, or an empty map
 * for a null id or no such node. */
qo_value mevrid_get_node(qo_value id)
{
    _mevrid_lock();
    const mevrid_node_rec *n = mevrid_find_node(QO_STR(id));
    qo_value m = n ? mevrid_node_to_map(n) : qo_map_new(0);
    _mevrid_unlock();
    return m;
}
