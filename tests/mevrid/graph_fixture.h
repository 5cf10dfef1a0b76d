// Graph fixtures written straight into the store's arrays (the way the peer
// network appends its records), and the plain scans, written as the graph's
// rules state them, that the indexed lookups and queries must agree with.
#pragma once

#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mevrid/mevrid_internal.h"
#include "test_support.h"

namespace mv_test {

using qo_test::S;
using qo_test::Str;
using qo_test::W;

// Holds the graph's lock for its scope.
class Locked {
public:
    Locked() { _mevrid_lock(); }
    ~Locked() { _mevrid_unlock(); }
    // A copy would release the lock a second time when it went out of scope.
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Gives each record its own copy, which ClearGraph can pass to free. Null stays null, so a record
// can be made without an id.
inline char *Dup(const char *s) { return s ? _qo_plain_strdup(s) : nullptr; }

// What a test may choose about a node; PutNode fills in the rest. The strings are only borrowed,
// and PutNode copies them, so temporaries will do.
struct Node {
    const char *id;
    const char *content = "";
    double salience = 0.5;
    uint32_t layer = 1;
    const char *label = "";
    const char *tags = "";
};

// Appends a node: grow, zero the slot at the count, fill it, count it. The
// caller holds the lock. Returns the node's index.
inline int64_t PutNode(const Node &n) {
    mevrid_graph *g = mevrid_get();
    // Growing may move the array, so the slot's address is taken only afterwards.
    mevrid_grow_nodes();
    mevrid_node_rec *r = &g->nodes[g->node_count];
    // Leaves the embedding null and the times and counts at zero, whatever the slot held before.
    std::memset(r, 0, sizeof *r);
    r->id = Dup(n.id);
    r->content = Dup(n.content);
    r->node_type = Dup("Memory");
    r->label = Dup(n.label);
    r->tier = Dup("Working");
    r->tags = Dup(n.tags);
    r->metadata = Dup("{}");
    r->salience = n.salience;
    r->importance = 0.5;
    r->confidence = 1.0;
    r->layer_id = n.layer;
    // Gives the count before the increment, which is the new node's index: with 3 nodes present it
    // returns 3 and the count becomes 4.
    return g->node_count++;
}

// Appends an edge in the same way as PutNode; the caller holds the lock. The ends aren't checked,
// so an edge may name a missing node or have a null end. Every edge gets the id "edge", so tests
// must tell edges apart by index.
inline int64_t PutEdge(const char *from, const char *to, const char *relation = "associate") {
    mevrid_graph *g = mevrid_get();
    mevrid_grow_edges();
    mevrid_edge_rec *e = &g->edges[g->edge_count];
    std::memset(e, 0, sizeof *e);
    e->id = Dup("edge");
    e->from_id = Dup(from);
    e->to_id = Dup(to);
    e->relation = Dup(relation);
    e->metadata = Dup("{}");
    e->weight = 0.5;
    e->confidence = 1.0;
    e->layer_id = 1;
    return g->edge_count++;
}

// Takes the lock for a single append. Code that already holds it calls PutNode instead.
inline int64_t AddNode(const Node &n) {
    Locked l;
    return PutNode(n);
}

inline int64_t AddEdge(const char *from, const char *to, const char *relation = "associate") {
    Locked l;
    return PutEdge(from, to, relation);
}

// Empties the graph the way a loader does: frees every record and tells
// the index. The caller holds the lock.
inline void ClearGraph() {
    mevrid_graph *g = mevrid_get();
    for (int64_t i = 0; i < g->node_count; i++) {
        mevrid_node_rec *n = &g->nodes[i];
        for (char *s : {n->id, n->content, n->node_type, n->label, n->tier, n->tags, n->metadata}) free(s);
        free(n->embedding);
    }
    for (int64_t i = 0; i < g->edge_count; i++) {
        mevrid_edge_rec *e = &g->edges[i];
        for (char *s : {e->id, e->from_id, e->to_id, e->relation, e->metadata}) free(s);
    }
    // The arrays stay allocated and their slots still hold freed pointers. The zero counts put
    // those out of reach, and PutNode clears a slot before using it again. The index is reset
    // last, when no record is left for it to describe.
    g->node_count = g->edge_count = 0;
    _mevrid_index_reset();
}

// The contents of the node maps of a list, in order (contents name the
// generated nodes uniquely, ids may repeat).
inline std::vector<std::string> Contents(qo_value list) {
    std::vector<std::string> out;
    for (qo_value m : qo_test::Items(list)) out.push_back(Str(qo_map_get(m, W("content"))));
    return out;
}

// Turns a scan's indexes into the form Contents gives, so the two can be compared in order. A null
// content reads as empty.
inline std::vector<std::string> ContentsOf(const mevrid_graph *g, const std::vector<int64_t> &idx) {
    std::vector<std::string> out;
    for (int64_t i : idx) out.push_back(g->nodes[i].content ? g->nodes[i].content : "");
    return out;
}

// ---- the plain scans ------------------------------------------------------

inline bool Same(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

// The first node whose id equals id.
inline int64_t ScanNode(const mevrid_graph *g, const char *id) {
    // Null finds nothing, not even a node with a null id, because Same never matches null. When
    // ids repeat, the lowest index wins.
    if (!id) return -1;
    for (int64_t i = 0; i < g->node_count; i++)
        if (Same(g->nodes[i].id, id)) return i;
    return -1;
}

// Direction matters: an edge from a to b doesn't answer for b to a. The relation is ignored.
inline bool ScanEdgeBetween(const mevrid_graph *g, const char *from, const char *to) {
    if (!from || !to) return false;
    for (int64_t k = 0; k < g->edge_count; k++)
        if (Same(g->edges[k].from_id, from) && Same(g->edges[k].to_id, to)) return true;
    return false;
}

// Gives edge indexes in ascending order. An edge from a node to itself is listed once.
inline std::vector<int64_t> ScanTouching(const mevrid_graph *g, const char *id) {
    std::vector<int64_t> out;
    for (int64_t k = 0; k < g->edge_count; k++)
        if (Same(g->edges[k].from_id, id) || Same(g->edges[k].to_id, id)) out.push_back(k);
    return out;
}

// The first named layer with the node's layer id decides. A node whose layer isn't listed is
// visible.
inline bool ScanHidden(const mevrid_graph *g, const mevrid_node_rec *n) {
    for (int64_t i = 0; i < g->layer_count; i++)
        if (g->layers[i].name && g->layers[i].layer_id == n->layer_id) return g->layers[i].transparent != 0;
    return false;
}

// Finds q anywhere in the field, ignoring case: "amm" matches "GAMMA" at offset 1. An empty q
// would match every non-empty field, so ScanSearch turns it away first.
inline bool ScanField(const char *field, const char *q) {
    if (!field || !*field) return false;
    size_t n = std::strlen(q);
    for (const char *p = field; *p; p++)
        if (strncasecmp(p, q, n) == 0) return true;
    return false;
}

inline std::vector<int64_t> ScanSearch(const mevrid_graph *g, const char *q, int64_t limit) {
    std::vector<int64_t> out;
    if (!q || !*q) return out;
    // A limit of zero or less means 100. It caps the matches, not the nodes looked at, so hidden
    // nodes use none of it.
    size_t cap = limit > 0 ? (size_t)limit : 100;
    for (int64_t i = 0; i < g->node_count && out.size() < cap; i++) {
        const mevrid_node_rec *n = &g->nodes[i];
        if (ScanHidden(g, n)) continue;
        if (ScanField(n->content, q) || ScanField(n->label, q) || ScanField(n->tags, q)) out.push_back(i);
    }
    return out;
}

inline std::vector<int64_t> ScanSalience(const mevrid_graph *g, int64_t limit, int64_t offset) {
    std::vector<int64_t> idx;
    for (int64_t i = 0; i < g->node_count; i++)
        if (!ScanHidden(g, &g->nodes[i])) idx.push_back(i);
    // A stable insertion sort, highest first. The strict comparison keeps ties in array order,
    // with -0.0 and 0.0 tying. NaN compares false both ways, so it neither moves nor lets anything
    // pass: 0.2, NaN, 0.9 stays as it is. std::sort requires a consistent ordering, which NaN
    // breaks.
    for (size_t i = 1; i < idx.size(); i++)
        for (size_t j = i; j > 0 && g->nodes[idx[j]].salience > g->nodes[idx[j - 1]].salience; j--)
            std::swap(idx[j], idx[j - 1]);
    // Offset 2 with limit 3 gives positions 2, 3 and 4. A negative offset counts as 0, and one
    // past the end gives an empty list.
    int64_t start = offset < 0 ? 0 : offset;
    int64_t end = start + (limit <= 0 ? 100 : limit);
    std::vector<int64_t> out;
    for (int64_t i = start; i < end && i < (int64_t)idx.size(); i++) out.push_back(idx[i]);
    return out;
}

inline std::vector<int64_t> ScanNeighbors(const mevrid_graph *g, const char *id) {
    std::vector<int64_t> out;
    if (!id) return out;
    // One entry per edge, in edge order, so a node joined by two edges appears twice and a
    // self-edge yields the node itself. Far ends that name no node are skipped.
    for (int64_t k = 0; k < g->edge_count; k++) {
        const mevrid_edge_rec *e = &g->edges[k];
        const char *other = Same(e->from_id, id) ? e->to_id : Same(e->to_id, id) ? e->from_id : nullptr;
        int64_t i = ScanNode(g, other);
        if (i >= 0) out.push_back(i);
    }
    return out;
}

inline std::vector<int64_t> ScanWalk(const mevrid_graph *g, const char *id, int64_t depth, const char *dir) {
    std::vector<int64_t> out;
    if (!id || g->node_count == 0) return out;
    int64_t start = ScanNode(g, id);
    if (start < 0) return out;
    int64_t d = depth > 1 ? depth : 1;
    std::vector<char> visited((size_t)g->node_count, 0);
    std::vector<int64_t> queue, level((size_t)g->node_count, 0);
    visited[(size_t)start] = 1;
    queue.push_back(start);
    // Null, or any word other than "out" and "in", follows edges both ways.
    bool out_only = dir && std::strcmp(dir, "out") == 0, in_only = dir && std::strcmp(dir, "in") == 0;
    for (size_t q = 0; q < queue.size(); q++) {
        int64_t at = queue[q];
        // Nodes at the depth limit are kept but not expanded. On a chain a, b, c, d walked from a
        // with depth 2, c has level 2, so d is never reached.
        if (level[(size_t)at] >= d) continue;
        const char *self = g->nodes[at].id;
        for (int64_t k = 0; k < g->edge_count; k++) {
            const mevrid_edge_rec *e = &g->edges[k];
            bool f = Same(e->from_id, self), t = Same(e->to_id, self);
            if (!(out_only ? f : in_only ? t : f || t)) continue;
            int64_t next = ScanNode(g, f ? e->to_id : e->from_id);
            if (next < 0 || visited[(size_t)next]) continue;
            // Marked when queued, so each node enters once, at its shortest distance. ScanNode
            // resolves a repeated id to its first holder, so later holders are never reached.
            visited[(size_t)next] = 1;
            level[(size_t)next] = level[(size_t)at] + 1;
            queue.push_back(next);
        }
    }
    // Results come out in array order, not in the order they were found, and without the start.
    for (int64_t i = 0; i < g->node_count; i++)
        if (visited[(size_t)i] && i != start) out.push_back(i);
    return out;
}

// ---- generated graphs -----------------------------------------------------

// Ids from a small pool, so that ids repeat, edges name missing nodes and
// some records have no id at all.
inline const char *PoolId(std::mt19937 &rng, int pool) {
    static std::vector<std::string> ids;
    while ((int)ids.size() < pool) ids.push_back("id-" + std::to_string(ids.size()));
    // One outcome more than there are ids, and the extra one means null: a pool of 4 gives null
    // about one time in five.
    int pick = (int)(rng() % (unsigned)(pool + 1));
    return pick == pool ? nullptr : ids[(size_t)pick].c_str();
}

// Favours the values where sorting is delicate; only three draws in eight give an ordinary value,
// from 0 to 0.999.
inline double GenSalience(std::mt19937 &rng) {
    switch (rng() % 8) {
    case 0: return std::nan("");
    case 1: return 0.5;  // ties
    case 2: return -0.0;
    case 3: return 0.0;
    case 4: return INFINITY;
    default: return (double)(rng() % 1000) / 1000.0;
    }
}

inline std::string GenText(std::mt19937 &rng, int64_t serial) {
    static const char *words[] = {"alpha", "Beta", "GAMMA", "delta", "ALPHAbet", "x"};
    std::string s;
    for (unsigned w = rng() % 3; w > 0; w--) s += std::string(words[rng() % 6]) + " ";
    // The serial makes each content unique even when the words repeat, as in "alpha x #12".
    return s + "#" + std::to_string(serial);
}

// Appends n nodes and about 3n edges; the caller holds the lock. Layers
// 0 (transparent), 1, 2 and 9 (no such layer).
inline void GenGraph(std::mt19937 &rng, int n, int pool) {
    static const uint32_t layers[] = {0, 1, 2, 9};
    for (int i = 0; i < n; i++) {
        // The count before the append is the node's own index, so serials stay unique when the
        // graph already holds nodes.
        int64_t serial = mevrid_get()->node_count;
        std::string content = GenText(rng, serial);
        std::string tags = rng() % 2 ? "beta,delta" : "";
        PutNode({PoolId(rng, pool), content.c_str(), GenSalience(rng), layers[rng() % 4], rng() % 3 ? "" : "Gamma",
                 tags.c_str()});
    }
    for (int k = 0; k < 3 * n; k++) PutEdge(PoolId(rng, pool), PoolId(rng, pool));
}

}  // namespace mv_test
