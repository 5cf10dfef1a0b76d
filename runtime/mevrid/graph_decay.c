/*
 * graph_decay.c - forgetting: the salience of every node fades with the
 * time since its last activation, and faded working-tier nodes go, with
 * their edges and their record files in the data directory.
 *
 * A record file's name is made from an id, and ids come from files and
 * peers: only an id that is a plain name (no "/", not "..") ever becomes
 * part of a path, so no id reaches outside the data directory. Removal is
 * one compacting pass per array, however many records go.
 */
#include "mevrid_internal.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define MV_PRUNE_BELOW 0.05
#define MV_RECORD_PATH_MAX 4096

/* Deletes "<dir>/<kind>_<id>.json" when the directory is set and the id is
 * a plain name; a path that does not fit, or a failed deletion, is let go.
 * unlink removes files and links only, never a directory of that name. */
static void mv_delete_record_file(const char *dir, const char *kind, const char *id)
{
    if (!*dir || !id || !*id || strchr(id, '/') || strcmp(id, "..") == 0)
        return;
    char path[MV_RECORD_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s_%s.json", dir, kind, id);
    if (n > 0 && n < (int)sizeof path)
        unlink(path);
}

static int mv_prunable(const mevrid_node_rec *n)
{
    return !(n->salience >= MV_PRUNE_BELOW) && n->tier && strcmp(n->tier, "Working") == 0 && n->content &&
           *n->content;
}

/* The nodes to prune go (their files last first); returns how many. */
static int64_t mv_prune_nodes(mevrid_graph *g, const char *dir)
{
    int64_t pruned = 0;
    for (int64_t i = g->node_count; i-- > 0;) {
        if (mv_prunable(&g->nodes[i])) {
            mv_delete_record_file(dir, "node", g->nodes[i].id);
            pruned++;
        }
    }
    if (!pruned)
        return 0;
    int64_t kept = 0;
    for (int64_t i = 0; i < g->node_count; i++) {
        mevrid_node_rec *n = &g->nodes[i];
        if (mv_prunable(n)) {
            _mevrid_node_release(n);
            continue;
        }
        if (kept != i)
            g->nodes[kept] = *n;
        kept++;
    }
    memset(&g->nodes[kept], 0, (size_t)(g->node_count - kept) * sizeof *g->nodes);
    g->node_count = kept;
    _mevrid_index_reset();
    return pruned;
}

static int mv_end_dangles(mevrid_graph *g, const char *end)
{
    return end && _mevrid_node_index(g, end) < 0;
}

/* Every edge with an end that names no node goes. */
static void mv_prune_edges(mevrid_graph *g, const char *dir)
{
    int64_t kept = 0;
    for (int64_t k = 0; k < g->edge_count; k++) {
        mevrid_edge_rec *e = &g->edges[k];
        if (mv_end_dangles(g, e->from_id) || mv_end_dangles(g, e->to_id)) {
            mv_delete_record_file(dir, "edge", e->id);
            _mevrid_edge_release(e);
            continue;
        }
        if (kept != k)
            g->edges[kept] = *e;
        kept++;
    }
    memset(&g->edges[kept], 0, (size_t)(g->edge_count - kept) * sizeof *g->edges);
    g->edge_count = kept;
    _mevrid_index_reset();
}

void _mevrid_decay_run(mevrid_graph *g, int64_t now, const char *dir, int64_t *updated, int64_t *pruned)
{
    *updated = 0;
    for (int64_t i = 0; i < g->node_count; i++) {
        mevrid_node_rec *n = &g->nodes[i];
        double e;
        if ((n->tier && strcmp(n->tier, "Procedural") == 0) || !_mevrid_fade(n, now, &e))
            continue;
        double s = n->salience * e;
        if (s < 0)
            s = 0;
        /* Compared as bits: a NaN that stays NaN has not changed. */
        if (_qo_double_bits(s) != _qo_double_bits(n->salience)) {
            n->salience = s;
            n->updated_at = now;
            ++*updated;
        }
    }
    *pruned = mv_prune_nodes(g, dir);
    if (*pruned)
        mv_prune_edges(g, dir);
}

/* Recorded: {"ok":true,"updated":<nodes whose salience changed>,
 * "pruned":<nodes removed>}. */
qo_value mevrid_apply_decay_json(void)
{
    char dir[MEVRID_DIR_MAX];
    if (!_mevrid_data_dir(dir))
        dir[0] = '\0';
    int64_t updated, pruned;
    _mevrid_lock();
    _mevrid_decay_run(mevrid_get(), _mevrid_now_ms(), dir, &updated, &pruned);
    _mevrid_unlock();
    char text[96];
    int len = snprintf(text, sizeof text, "{\"ok\":true,\"updated\":%lld,\"pruned\":%lld}", (long long)updated,
                       (long long)pruned);
    return QO_WORD(_qo_strndup_rec(text, (size_t)len));
}
