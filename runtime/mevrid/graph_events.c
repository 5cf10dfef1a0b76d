/*
 * graph_events.c - the graph's record of its own moments (a checkpoint
 * saved, an important node made, a node promoted into working memory) as
 * small "InternalStateEvent" nodes. They are never embedded, never counted
 * as writes and never linked.
 */
#include "mevrid_internal.h"

int g_in_ise_emit;

void mevrid_emit_ise_internal(const char *text, const char *name)
{
    if (!text || !*text || g_in_ise_emit)
        return;
    g_in_ise_emit = 1;
    char id[37];
    _qo_uuid_format(id);
    int64_t now = _mevrid_now_ms();
    mevrid_node_rec *n = _mevrid_new_node(mevrid_get());
    n->id = _qo_plain_strdup(id);
    n->content = _qo_plain_strdup(text);
    n->node_type = _qo_plain_strdup("InternalStateEvent");
    n->label = _qo_plain_strdup(name && *name ? name : "ise");
    n->tier = _qo_plain_strdup("Working");
    n->tags = _qo_plain_strdup("internal-state,ise-internal");
    n->metadata = _qo_plain_strdup("{}");
    n->salience = (double)0.3f;
    n->importance = 0.5;
    n->confidence = 1.0;
    n->temporal_decay_rate = 2.31;
    n->last_activated = n->created_at = n->updated_at = now;
    n->layer_id = 1;
    g_in_ise_emit = 0;
}
