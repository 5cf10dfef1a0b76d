/*
 * graph_json.c - the node object and the edge object, the two writers that
 * every JSON form of the graph (views, snapshots, peer answers) shares.
 */
#include "mevrid_internal.h"

#include <math.h>

static void mv_json_str(jb_buf *b, const char *key, const char *s, const char *absent)
{
    jb_puts(b, key);
    jb_emit_escaped(b, s ? s : absent);
}

/* "%g" for finite doubles; JSON has no NaN or infinity, so those are null
 * rather than the C library's "nan" and "inf", which no parser reads. */
void _mevrid_json_double(jb_buf *b, const char *key, double d)
{
    jb_puts(b, key);
    if (isfinite(d))
        jb_printf(b, "%g", d);
    else
        jb_puts(b, "null");
}

static void mv_json_int(jb_buf *b, const char *key, int64_t v)
{
    jb_printf(b, "%s%lld", key, (long long)v);
}

void mevrid_emit_node_json(jb_buf *b, const mevrid_node_rec *n)
{
    mv_json_str(b, "{\"id\":", n->id, "");
    mv_json_str(b, ",\"content\":", n->content, "");
    mv_json_str(b, ",\"node_type\":", n->node_type, "");
    mv_json_str(b, ",\"label\":", n->label, "");
    mv_json_str(b, ",\"tier\":", n->tier, "Working");
    mv_json_str(b, ",\"tags\":", n->tags, "");
    mv_json_str(b, ",\"metadata\":", n->metadata, "{}");
    _mevrid_json_double(b, ",\"salience\":", n->salience);
    _mevrid_json_double(b, ",\"importance\":", n->importance);
    _mevrid_json_double(b, ",\"confidence\":", n->confidence);
    _mevrid_json_double(b, ",\"temporal_decay_rate\":", n->temporal_decay_rate);
    mv_json_int(b, ",\"activation_count\":", n->activation_count);
    mv_json_int(b, ",\"last_activated\":", n->last_activated);
    mv_json_int(b, ",\"created_at\":", n->created_at);
    mv_json_int(b, ",\"updated_at\":", n->updated_at);
    _mevrid_json_double(b, ",\"background_activation\":", n->background_activation);
    _mevrid_json_double(b, ",\"working_memory_weight\":", n->working_memory_weight);
    mv_json_int(b, ",\"suppression_count\":", n->suppression_count);
    mv_json_int(b, ",\"layer_id\":", n->layer_id);
    jb_putc(b, '}');
}

void mevrid_emit_edge_json(jb_buf *b, const mevrid_edge_rec *e)
{
    mv_json_str(b, "{\"id\":", e->id, "");
    mv_json_str(b, ",\"from_id\":", e->from_id, "");
    mv_json_str(b, ",\"to_id\":", e->to_id, "");
    mv_json_str(b, ",\"relation\":", e->relation, "");
    mv_json_str(b, ",\"metadata\":", e->metadata, "{}");
    _mevrid_json_double(b, ",\"weight\":", e->weight);
    _mevrid_json_double(b, ",\"confidence\":", e->confidence);
    mv_json_int(b, ",\"created_at\":", e->created_at);
    mv_json_int(b, ",\"updated_at\":", e->updated_at);
    mv_json_int(b, ",\"last_fired\":", e->last_fired);
    mv_json_int(b, ",\"inhibitory\":", e->inhibitory != 0);
    mv_json_int(b, ",\"layer_id\":", e->layer_id);
    jb_putc(b, '}');
}
