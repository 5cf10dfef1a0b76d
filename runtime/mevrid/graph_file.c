/*
 * graph_file.c - the graph as readable files: the JSON snapshot of every
 * node, edge and live layer written to a path and read back, and a
 * directory of record files ("node_*.json", "edge_*.json"), one node or
 * edge object each, read into the graph.
 *
 * Loading replaces the graph, so nothing is cleared until what replaces it
 * is known good: a snapshot is parsed whole first, and a directory must
 * open. Only regular files are read, so a FIFO or a device named like a
 * record cannot hold a loader up. A snapshot is written whole or not at
 * all, through a temporary file renamed over the old one.
 */
#include "mevrid_internal.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#define MV_RECORD_NAME_MIN 10 /* "node_" or "edge_" and ".json" */
#define MV_DIR_PATH_MAX 4096

/* ---- field readers ----------------------------------------------------- */

char *mv_get_str_field(const char *text, const char *key)
{
    const char *v = json_find_key(text, key);
    if (!v || *v != '"')
        return _qo_plain_empty();
    jp_state st = {v, text + strlen(text), 0};
    char *s = jp_parse_string_raw(&st);
    if (!st.error)
        return s;
    free(s);
    return _qo_plain_empty();
}

/* The value of key when it may be a number, or null. */
static const char *mv_number_at(const char *text, const char *key)
{
    const char *v = json_find_key(text, key);
    return v && *v != '"' && *v != '[' && *v != '{' ? v : NULL;
}

double mv_get_num_field(const char *text, const char *key)
{
    const char *v = mv_number_at(text, key);
    return v ? strtod(v, NULL) : 0.0;
}

int64_t mv_get_int_field(const char *text, const char *key)
{
    const char *v = mv_number_at(text, key);
    return v ? (int64_t)strtoll(v, NULL, 10) : 0;
}

/* ---- records from objects ---------------------------------------------- */

/* The defaults that the two loaders give missing or empty strings. */
typedef struct mv_record_defaults {
    const char *node_type, *tier, *relation;
} mv_record_defaults;

static const mv_record_defaults mv_snapshot_defaults = {"", "", ""};
static const mv_record_defaults mv_directory_defaults = {"Memory", "Working", "associate"};

/* The string of key, or the fallback when it is missing, no string or "". */
static char *mv_str_or(const char *text, const char *key, const char *fallback)
{
    char *s = mv_get_str_field(text, key);
    if (*s)
        return s;
    free(s);
    return _qo_plain_strdup(fallback);
}

static uint32_t mv_low32(const char *text, const char *key)
{
    return (uint32_t)mv_get_int_field(text, key);
}

/* layer_id: 1 only when the key is absent. */
static uint32_t mv_layer_field(const char *text)
{
    return json_find_key(text, "layer_id") ? mv_low32(text, "layer_id") : 1;
}

static void mv_fill_node(mevrid_node_rec *n, const char *text, const mv_record_defaults *d)
{
    n->id = mv_get_str_field(text, "id");
    n->content = mv_get_str_field(text, "content");
    n->node_type = mv_str_or(text, "node_type", d->node_type);
    n->label = mv_get_str_field(text, "label");
    n->tier = mv_str_or(text, "tier", d->tier);
    n->tags = mv_get_str_field(text, "tags");
    n->metadata = mv_str_or(text, "metadata", "{}");
    n->salience = mv_get_num_field(text, "salience");
    n->importance = mv_get_num_field(text, "importance");
    n->confidence = mv_get_num_field(text, "confidence");
    n->temporal_decay_rate = mv_get_num_field(text, "temporal_decay_rate");
    n->activation_count = mv_get_int_field(text, "activation_count");
    n->last_activated = mv_get_int_field(text, "last_activated");
    n->created_at = mv_get_int_field(text, "created_at");
    n->updated_at = mv_get_int_field(text, "updated_at");
    n->background_activation = mv_get_num_field(text, "background_activation");
    n->working_memory_weight = mv_get_num_field(text, "working_memory_weight");
    n->suppression_count = (int32_t)mv_low32(text, "suppression_count");
    n->layer_id = mv_layer_field(text);
}

static void mv_fill_edge(mevrid_edge_rec *e, const char *text, const mv_record_defaults *d)
{
    e->id = mv_get_str_field(text, "id");
    e->from_id = mv_get_str_field(text, "from_id");
    e->to_id = mv_get_str_field(text, "to_id");
    e->relation = mv_str_or(text, "relation", d->relation);
    e->metadata = mv_str_or(text, "metadata", "{}");
    e->weight = mv_get_num_field(text, "weight");
    e->confidence = mv_get_num_field(text, "confidence");
    e->created_at = mv_get_int_field(text, "created_at");
    e->updated_at = mv_get_int_field(text, "updated_at");
    e->last_fired = mv_get_int_field(text, "last_fired");
    e->inhibitory = mv_low32(text, "inhibitory");
    e->layer_id = mv_layer_field(text);
}

static void mv_fill_layer(mevrid_layer_rec *l, const char *text)
{
    l->layer_id = mv_low32(text, "layer_id");
    l->name = mv_get_str_field(text, "name");
    l->activation_priority = mv_low32(text, "activation_priority");
    l->suppressible = mv_low32(text, "suppressible") != 0;
    l->transparent = mv_low32(text, "transparent") != 0;
    l->injectable = mv_low32(text, "injectable") != 0;
}

/* ---- saving ------------------------------------------------------------ */

/* 1 when the JSON snapshot of the whole graph is at path, written whole
 * and closed; 0 with any earlier file at path left as it was. */
qo_value mevrid_save(qo_value path)
{
    const char *p = QO_STR(path);
    if (!p || !*p)
        return 0;
    jb_buf b;
    jb_init(&b);
    _mevrid_lock();
    const mevrid_graph *g = mevrid_get();
    jb_puts(&b, "{\"nodes\":[");
    for (int64_t i = 0; i < g->node_count; i++) {
        if (i)
            jb_putc(&b, ',');
        mevrid_emit_node_json(&b, &g->nodes[i]);
    }
    jb_puts(&b, "],\"edges\":[");
    for (int64_t k = 0; k < g->edge_count; k++) {
        if (k)
            jb_putc(&b, ',');
        mevrid_emit_edge_json(&b, &g->edges[k]);
    }
    jb_puts(&b, "],\"layers\":[");
    int first = 1;
    for (int64_t i = 0; i < g->layer_count; i++) {
        const mevrid_layer_rec *l = &g->layers[i];
        if (!l->name)
            continue;
        jb_printf(&b, "%s{\"layer_id\":%u,\"name\":", first ? "" : ",", l->layer_id);
        jb_emit_escaped(&b, l->name);
        jb_printf(&b, ",\"activation_priority\":%u,\"suppressible\":%d,\"transparent\":%d,\"injectable\":%d}",
                  l->activation_priority, l->suppressible != 0, l->transparent != 0, l->injectable != 0);
        first = 0;
    }
    _mevrid_unlock();
    jb_puts(&b, "]}");
    int ok = _qo_file_replace(p, b.data, (size_t)b.len);
    free(b.data);
    return ok;
}

/* ---- the snapshot's structure ------------------------------------------ */

/* Steps over the one JSON value at *p (before end), checking its syntax
 * with the runtime's parser; 0 when there is none. */
static int mv_skip_checked(const char **p, const char *end)
{
    jp_state st = {*p, end, 0};
    jp_allocs made;
    _jp_parse_value_tracked(&st, &made);
    _jp_allocs_free(&made);
    if (st.error)
        return 0;
    *p = st.cur;
    return 1;
}

/* Hands each object of an array to a loader, as a NUL-terminated copy of
 * its own text, so that its fields are looked up in it alone. */
typedef void (*mv_object_fn)(mevrid_graph *g, const char *object);

/* Walks the array at p ("[" there), checking every element, and gives fn
 * (when set) each element that is an object. The position behind the
 * array, or null when it is no well-formed array. */
static const char *mv_walk_array(const char *p, const char *end, mevrid_graph *g, mv_object_fn fn)
{
    p = _qo_json_skip_ws(p + 1, end);
    if (p < end && *p == ']')
        return p + 1;
    for (;;) {
        const char *at = _qo_json_skip_ws(p, end);
        p = at;
        if (!mv_skip_checked(&p, end))
            return NULL;
        if (fn && *at == '{') {
            char *object = _qo_plain_strndup(at, (size_t)(p - at));
            fn(g, object);
            free(object);
        }
        p = _qo_json_skip_ws(p, end);
        if (p < end && *p == ',') {
            p++;
            continue;
        }
        return p < end && *p == ']' ? p + 1 : NULL;
    }
}

/* Where the first "nodes", "edges" and "layers" members of a snapshot
 * start their values (null when absent). */
typedef struct mv_snapshot_parts {
    const char *nodes, *edges, *layers;
} mv_snapshot_parts;

/* The raw name of a member (escapes not decoded, as the field readers
 * compare names) is name. */
static int mv_member_is(const char *raw, size_t n, const char *name)
{
    return strlen(name) == n && memcmp(raw, name, n) == 0;
}

/* 1 when text is one JSON object, nothing but whitespace around it, whose
 * first "nodes" and "edges" members, where present, are well-formed arrays
 * (a "layers" member counts only when it is an array): a snapshot. An
 * absent member holds no records, so "{}" is the snapshot of no graph. */
static int mv_read_snapshot(const char *text, size_t len, mv_snapshot_parts *parts)
{
    const char *end = text + len;
    memset(parts, 0, sizeof *parts);
    if (memchr(text, '\0', len))
        return 0;
    const char *p = _qo_json_skip_ws(text, end);
    if (p >= end || *p != '{')
        return 0;
    p = _qo_json_skip_ws(p + 1, end);
    for (int first = 1;; first = 0) {
        if (first && p < end && *p == '}')
            break;
        if (p >= end || *p != '"')
            return 0;
        jp_state st = {p, end, 0};
        free(jp_parse_string_raw(&st));
        if (st.error)
            return 0;
        const char *raw = p + 1;
        size_t raw_len = (size_t)(st.cur - 1 - raw);
        p = _qo_json_skip_ws(st.cur, end);
        if (p >= end || *p != ':')
            return 0;
        const char *value = _qo_json_skip_ws(p + 1, end);
        const char **slot = mv_member_is(raw, raw_len, "nodes")    ? &parts->nodes
                            : mv_member_is(raw, raw_len, "edges")  ? &parts->edges
                            : mv_member_is(raw, raw_len, "layers") ? &parts->layers
                                                                   : NULL;
        p = value;
        if (slot && !*slot && value < end && *value == '[') {
            *slot = value;
            p = mv_walk_array(value, end, NULL, NULL);
            if (!p)
                return 0;
        } else {
            /* A member seen before, or of another name, is only checked;
             * a first "nodes" or "edges" that is no array marks it. */
            if (slot && !*slot)
                *slot = value;
            if (!mv_skip_checked(&p, end))
                return 0;
        }
        p = _qo_json_skip_ws(p, end);
        if (p < end && *p == ',') {
            p = _qo_json_skip_ws(p + 1, end);
            continue;
        }
        if (p >= end || *p != '}')
            return 0;
        break;
    }
    if (_qo_json_skip_ws(p + 1, end) != end)
        return 0;
    return (!parts->nodes || *parts->nodes == '[') && (!parts->edges || *parts->edges == '[');
}

static void mv_snapshot_node(mevrid_graph *g, const char *object)
{
    mv_fill_node(_mevrid_new_node(g), object, &mv_snapshot_defaults);
}

static void mv_snapshot_edge(mevrid_graph *g, const char *object)
{
    mv_fill_edge(_mevrid_new_edge(g), object, &mv_snapshot_defaults);
}

static void mv_snapshot_layer(mevrid_graph *g, const char *object)
{
    mv_fill_layer(_mevrid_new_layer(g), object);
}

/* 1 when the file at path holds a JSON snapshot, which now holds the
 * graph: its nodes and edges as stored, and its layers when it has a
 * "layers" array; 0 with the graph as it was otherwise. */
qo_value mevrid_load(qo_value path)
{
    const char *p = QO_STR(path);
    if (!p || !*p)
        return 0;
    size_t len;
    qo_file_status status;
    char *text = _qo_file_read(p, &len, &status);
    mv_snapshot_parts parts;
    if (!text || !len || !mv_read_snapshot(text, len, &parts)) {
        free(text);
        return 0;
    }
    const char *end = text + len;
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    _mevrid_clear(g);
    if (parts.nodes)
        mv_walk_array(parts.nodes, end, g, mv_snapshot_node);
    if (parts.edges)
        mv_walk_array(parts.edges, end, g, mv_snapshot_edge);
    if (parts.layers && *parts.layers == '[') {
        for (int64_t i = 0; i < g->layer_count; i++) {
            free(g->layers[i].name);
            g->layers[i].name = NULL;
        }
        g->layer_count = 0;
        mv_walk_array(parts.layers, end, g, mv_snapshot_layer);
    }
    _mevrid_unlock();
    free(text);
    return 1;
}

/* ---- the record-file directory ----------------------------------------- */

static int mv_record_name(const char *name, const char *prefix)
{
    size_t n = strlen(name);
    return n >= MV_RECORD_NAME_MIN && strncmp(name, prefix, 5) == 0 && strcmp(name + n - 5, ".json") == 0;
}

/* The text of a record file: a regular file holding one JSON object and
 * nothing else but whitespace (a plain heap text), or null. */
static char *mv_record_text(const char *dir, const char *name)
{
    char path[MV_DIR_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || n >= (int)sizeof path)
        return NULL;
    size_t len;
    qo_file_status status;
    char *text = _qo_file_read(path, &len, &status);
    if (!text)
        return NULL;
    const char *end = text + len, *p = _qo_json_skip_ws(text, end);
    if (p < end && *p == '{' && !memchr(text, '\0', len) && mv_skip_checked(&p, end) &&
        _qo_json_skip_ws(p, end) == end)
        return text;
    free(text);
    return NULL;
}

/* 1 when the directory opened: its node files (the first of each id, in
 * directory order) and its edge files (those with both ends) now hold the
 * graph's nodes and edges, the layers unchanged; 0 with the graph as it
 * was when the directory cannot be opened. */
qo_value mevrid_load_dir(qo_value dir)
{
    const char *d = QO_STR(dir);
    if (!d || !*d)
        return 0;
    DIR *entries = opendir(d);
    if (!entries)
        return 0;
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    _mevrid_clear(g);
    for (int pass = 0; pass < 2; pass++) {
        rewinddir(entries);
        for (struct dirent *ent; (ent = readdir(entries));) {
            if (!mv_record_name(ent->d_name, pass ? "edge_" : "node_"))
                continue;
            char *text = mv_record_text(d, ent->d_name);
            if (!text)
                continue;
            if (!pass) {
                char *id = mv_get_str_field(text, "id");
                if (*id && _mevrid_node_index(g, id) < 0)
                    mv_fill_node(_mevrid_new_node(g), text, &mv_directory_defaults);
                free(id);
            } else {
                mevrid_edge_rec e = {0};
                mv_fill_edge(&e, text, &mv_directory_defaults);
                if (*e.from_id && *e.to_id)
                    *_mevrid_new_edge(g) = e;
                else
                    _mevrid_edge_release(&e);
            }
            free(text);
        }
    }
    _mevrid_unlock();
    closedir(entries);
    return 1;
}
