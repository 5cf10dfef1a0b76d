// The activation and the decay written plainly, as their rules read: over
// copies of the store's arrays, every lookup a first-match scan, every
// queue entry a scan of all edges, the inferred edges a scan of all pairs
// of edges. Slow on purpose; the runtime's indexed forms must agree with
// them exactly (strengths bit for bit, orders, edges, events, tiers,
// counts). min and max are std::min and std::max with the rules' argument
// order, so a NaN in the first place stays. Also: copying the store, comparing it with a copy, and building
// random graphs with every kind of awkward record.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace mv_oracle {

using OStr = std::optional<std::string>;

// The text fields are optional because a null pointer and an empty string follow different rules:
// a null content is kept apart from "" here, and Put writes it back as null. bg, wm and sc stand
// for the record's background_activation, working_memory_weight and suppression_count.
struct ONode {
    OStr id, content, node_type, label, tier, tags, metadata;
    double salience = 0, importance = 0, confidence = 0, decay_rate = 0;
    int64_t activation_count = 0, last_activated = 0, created_at = 0, updated_at = 0;
    double bg = 0, wm = 0;
    int32_t sc = 0;
    uint32_t layer_id = 0;
    // Kept apart from the vector because a record can hold an embedding pointer with dimension 0,
    // which differs from having no embedding.
    bool has_embedding = false;
    std::vector<float> embedding;
};

// Both ends are ids, not indices. They are resolved with Find at each use, so an edge may have a
// null end, name no node, or name an id that several nodes share.
struct OEdge {
    OStr id, from, to, relation, metadata;
    double weight = 0, confidence = 0;
    int64_t created_at = 0, updated_at = 0, last_fired = 0;
    uint32_t inhibitory = 0, layer_id = 0;
};

struct OLayer {
    uint32_t id = 0;
    OStr name;
    uint32_t priority = 0, suppressible = 0, transparent = 0, injectable = 0;
};

// The order within each vector matters: lookups take the first match, and ExpectSame compares
// records position by position.
struct OGraph {
    std::vector<ONode> nodes;
    std::vector<OEdge> edges;
    std::vector<OLayer> layers;
};

// score is the strength that spreading gave the node, result is what remains after gating,
// certainty is score times the node's confidence, and hops is the depth of the path that set the
// score. Values are built by position, so the member order is part of the contract.
struct OResult {
    int64_t node;
    double score, result, certainty;
    int64_t hops;
};

inline OStr Opt(const char *s) { return s ? OStr(s) : std::nullopt; }

// A copy of the store; the caller holds the lock.
inline OGraph Copy(const mevrid_graph *g) {
    // Strings and embeddings are held by value, so the runtime can change or free its own arrays
    // afterwards without disturbing this graph.
    OGraph o;
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec &n = g->nodes[i];
        ONode c;
        c.id = Opt(n.id);
        c.content = Opt(n.content);
        c.node_type = Opt(n.node_type);
        c.label = Opt(n.label);
        c.tier = Opt(n.tier);
        c.tags = Opt(n.tags);
        c.metadata = Opt(n.metadata);
        c.salience = n.salience;
        c.importance = n.importance;
        c.confidence = n.confidence;
        c.decay_rate = n.temporal_decay_rate;
        c.activation_count = n.activation_count;
        c.last_activated = n.last_activated;
        c.created_at = n.created_at;
        c.updated_at = n.updated_at;
        c.bg = n.background_activation;
        c.wm = n.working_memory_weight;
        c.sc = n.suppression_count;
        c.layer_id = n.layer_id;
        c.has_embedding = n.embedding != nullptr;
        if (n.embedding) c.embedding.assign(n.embedding, n.embedding + n.embedding_dim);
        o.nodes.push_back(c);
    }
    for (int64_t k = 0; k < g->edge_count; k++) {
        const mevrid_edge_rec &e = g->edges[k];
        OEdge c;
        c.id = Opt(e.id);
        c.from = Opt(e.from_id);
        c.to = Opt(e.to_id);
        c.relation = Opt(e.relation);
        c.metadata = Opt(e.metadata);
        c.weight = e.weight;
        c.confidence = e.confidence;
        c.created_at = e.created_at;
        c.updated_at = e.updated_at;
        c.last_fired = e.last_fired;
        c.inhibitory = e.inhibitory;
        c.layer_id = e.layer_id;
        o.edges.push_back(c);
    }
    for (int64_t i = 0; i < g->layer_count; i++) {
        const mevrid_layer_rec &l = g->layers[i];
        // Filled by position, so this list must follow the member order of OLayer.
        o.layers.push_back({l.layer_id, Opt(l.name), l.activation_priority, l.suppressible, l.transparent,
                            l.injectable});
    }
    return o;
}

// ---- the rules, plainly ---------------------------------------------------

inline bool Eq(const OStr &a, const OStr &b) { return a && b && *a == *b; }
// A null string equals nothing, so a node without a type or tier falls through to the default of
// each rule.
inline bool Is(const OStr &a, const char *s) { return a && *a == s; }

// With duplicate ids the lowest index wins, so later nodes with the same id are not reached
// through edges. A null id gives -1. Erasing nodes shifts the returned indices.
inline int64_t Find(const OGraph &g, const OStr &id) {
    for (size_t i = 0; i < g.nodes.size(); i++)
        if (Eq(g.nodes[i].id, id)) return (int64_t)i;
    return -1;
}

// A layer record without a name is passed over even when its id matches. Callers treat a null
// return like a suppressible layer.
inline const OLayer *LayerOf(const OGraph &g, uint32_t id) {
    for (const OLayer &l : g.layers)
        if (l.name && l.id == id) return &l;
    return nullptr;
}

// An empty needle matches nothing, which is why an empty query yields no text seeds. Case is
// ignored, so "alpha" is found in "ALPHABET". Adding the needle's size to i, rather than
// subtracting it from the text's size, avoids unsigned wraparound when the needle is the longer
// one.
inline bool Contains(const OStr &hay, const std::string &needle) {
    if (!hay || hay->empty() || needle.empty()) return false;
    for (size_t i = 0; i + needle.size() <= hay->size(); i++)
        if (strncasecmp(hay->c_str() + i, needle.c_str(), needle.size()) == 0) return true;
    return false;
}

inline bool TextMatch(const ONode &n, const std::string &q) {
    return Contains(n.content, q) || Contains(n.label, q) || Contains(n.tags, q);
}

// Callers must check that both vectors have the same size, since b is indexed by a's length. Sums
// are kept in double, so components of 1e30 square to 1e60 without overflow. A zero vector gives 0
// through the 1e-9 test, while an infinite component gives infinity over infinity or another NaN,
// which is returned.
inline float Cosine(const std::vector<float> &a, const std::vector<float> &b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); i++) {
        dot += (double)a[i] * (double)b[i];
        na += (double)a[i] * (double)a[i];
        nb += (double)b[i] * (double)b[i];
    }
    double p = std::sqrt(na) * std::sqrt(nb);
    return p > 1e-9 ? (float)(dot / p) : 0.0f;
}

// The age with no overflow, whatever the stored times.
inline bool Aged(const ONode &n, int64_t now, double *e) {
    // Widened before subtracting, because a last_activated of INT64_MIN would overflow a 64-bit
    // difference.
    __int128 age = (__int128)now - n.last_activated;
    // A node activated at this very instant or in the future does not age: D then returns 1 and
    // Decay leaves it alone.
    if (age <= 0) return false;
    // A rate that is zero, negative or NaN becomes 0.693147, about ln 2, so 168 hours of age give
    // about 0.5. A rate of 2.31 over the same time gives about 0.1.
    double r = n.decay_rate > 0 ? n.decay_rate : 0.693147;
    *e = std::exp((((double)age / 3600000.0) * r) / -168.0);
    return true;
}

// A count of 0 gives 0, a count of -1 gives minus infinity, and lower counts give NaN, which then
// travels through D and Damp.
inline double L(const ONode &n) { return std::log(1.0 + (double)n.activation_count); }

// Frequent use slows the fading: with e at 0.5 and a count of 19, L is about 3.0 and the factor is
// about 0.65. The floor of 0.05 lets very old nodes still take part, and NaN passes both bounds
// because it stands first.
inline double D(const ONode &n, int64_t now) {
    double e;
    if (!Aged(n, now, &e)) return 1.0;
    return std::max(std::min(e * (1 + 0.1 * L(n)), 1.0), 0.05);
}

// Works against the boost in D, so often used nodes do not dominate: count 0 gives 1, count 1
// gives about 0.59, and from count 6 on the floor of 0.35 applies.
inline double Damp(const ONode &n) {
    return std::max(1 / (1 + L(n)), 0.35);
}

// The order of the products is part of the rule, since strengths are compared bit for bit and
// regrouping can change the last bit.
inline double B(const ONode &n, int64_t now) { return (D(n, now) * n.salience) * Damp(n); }

inline double RelationFactor(const OStr &r) {
    if (Is(r, "causes") || Is(r, "caused_by")) return 2.0;
    if (Is(r, "enables") || Is(r, "prevents")) return 1.5;
    if (Is(r, "supersedes")) return 1.3;
    if (Is(r, "inferred")) return 0.7;
    return 1.0;
}

// The order of the tests decides overlaps: a Safety node in tier "Lesson" gets 0.05, and an Entity
// in tier "Canonical" gets 0.15 rather than 0.3.
inline double GatingBar(const ONode &n) {
    if (Is(n.node_type, "KorvanSelf") || Is(n.node_type, "Safety")) return 0.05;
    if (Is(n.tier, "Canonical")) return 0.15;
    if (Is(n.tier, "Lesson")) return 0.25;
    if (Is(n.node_type, "Belief") || Is(n.node_type, "Entity")) return 0.3;
    return 0.4;
}

// Every other name, "Canonical" and "Lesson" included, ranks 0 like "Working", so step 14 can move
// such a node up once its count is high enough.
inline int TierRank(const std::string &t) {
    if (t == "Episodic") return 1;
    if (t == "Semantic") return 2;
    if (t == "Procedural") return 3;
    return 0;
}

// Words match as substrings, so "debugging" counts as "bug".
inline bool AnyWord(const std::string &q, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (Contains(q, w)) return true;
    return false;
}

// The wm-promotion text without its "ts", as the comparison sees it.
inline std::string PromotionText(const ONode &n, double weight) {
    std::string label;
    const std::string src = n.label ? *n.label : "";
    // Two limits apply: at most 60 source bytes are read, and copying stops once the output holds
    // 62 bytes. An escape adds two bytes at once, so the output can reach 63. A label of 40 quotes
    // stops after 31 of them.
    for (size_t i = 0; i < 60 && i < src.size() && label.size() < 62; i++) {
        if (src[i] == '\\' || src[i] == '"') label += '\\';
        label += src[i];
    }
    char text[512];
    // An id too long for the buffer cuts the text short, and the cut text becomes the event's
    // content.
    snprintf(text, sizeof text,
             "{\"event\":\"wm_promotion\",\"node_id\":\"%s\",\"label\":\"%s\",\"salience\":%.3f,\"wm_weight\":%.3f,"
             "\"ts\":%lld}",
             n.id ? n.id->c_str() : "", label.c_str(), n.salience, weight, (long long)time(nullptr) * 1000);
    return text;
}

// The runtime and the oracle read the clock at different moments, so the digits after "ts": are
// replaced by 0 on both sides before comparing.
inline std::string WithoutTs(const std::string &s) {
    static const std::regex ts("\"ts\":-?[0-9]+");
    return std::regex_replace(s, ts, "\"ts\":0");
}

// The times stay 0 and the id is only a placeholder, since ExpectSame skips both for event nodes.
// The remaining fields are compared and must equal what the runtime writes.
inline ONode EventNode(const std::string &text, int64_t serial) {
    ONode e;
    e.id = "event-" + std::to_string(serial);
    e.content = text;
    e.node_type = "InternalStateEvent";
    e.label = "wm-promotion";
    e.tier = "Working";
    e.tags = "internal-state,ise-internal";
    e.metadata = "{}";
    // Goes through float, giving about 0.3000000119. A plain 0.3 would have other bits and fail
    // the comparison.
    e.salience = (double)0.3f;
    e.importance = 0.5;
    e.confidence = 1.0;
    e.decay_rate = 2.31;
    e.layer_id = 1;
    return e;
}

// score is the strength at the time of queueing. If the node improves later, this entry is still
// expanded with its old value, and the improvement is queued as a new entry.
struct QEntry {
    int64_t node, depth;
    double score;
};

// The activation, step by step as its rules are written. qvec empty: no
// query embedding.
inline std::vector<OResult> Activate(OGraph &g, const char *query, int64_t hops, const std::vector<float> &qvec,
                                     int64_t now) {
    std::vector<OResult> out;
    // 0.
    if (hops < 1) hops = 2;
    // A null query or an empty graph leaves everything untouched. An empty query does go on: it
    // finds no seeds, but still clears background activation, fades working memory and updates
    // tiers.
    if (!query || g.nodes.empty()) return out;
    const std::string q = query;
    // Fixed before step 11 appends event nodes. The arrays below have N entries, so no index at or
    // beyond N may be used on them.
    const int64_t N = (int64_t)g.nodes.size();
    std::vector<double> score(N, 0), result(N, 0), inhibition(N, 0);
    std::vector<int64_t> depth(N, 0);
    // Needed beside score because a node can be reached with a strength of 0, NaN or less, and
    // step 5 treats a first visit differently from an improvement.
    std::vector<bool> reached(N, false);
    struct Seed {
        int64_t node;
        double score;
        int64_t created_at;
    };
    std::vector<Seed> seeds;
    // 1.
    bool has_vec = !q.empty() && !qvec.empty();
    // 2.
    for (int64_t i = 0; i < N && !q.empty(); i++) {
        if (TextMatch(g.nodes[i], q)) {
            // A text match becomes a seed whatever its strength, even zero or NaN, unlike the
            // embedding seeds of step 3, which need a positive one.
            score[i] = B(g.nodes[i], now);
            depth[i] = 0;
            reached[i] = true;
            seeds.push_back({i, score[i], g.nodes[i].created_at});
        }
    }
    // 3.
    if (has_vec) {
        struct Cand {
            int64_t node;
            float cos;
        };
        std::vector<Cand> buf;
        // Stays at 0.7 until 30 candidates are held, then rises to the lowest cosine among them.
        float bar = 0.7f;
        for (int64_t i = 0; i < N; i++) {
            const ONode &n = g.nodes[i];
            if (reached[i] || !n.has_embedding || n.embedding.size() != qvec.size()) continue;
            float c = Cosine(qvec, n.embedding);
            // Written as a rejection, so a cosine equal to the bar gets in, and so does NaN, for
            // which the comparison is false. A NaN candidate takes a slot but fails the s > 0 test
            // below and never becomes a seed.
            if (c < bar) continue;
            if (buf.size() < 30) {
                buf.push_back({i, c});
                if (buf.size() == 30) {
                    size_t low = 0;
                    for (size_t k = 1; k < buf.size(); k++)
                        if (buf[k].cos < buf[low].cos) low = k;
                    bar = buf[low].cos;
                }
            } else {
                size_t low = 0;
                for (size_t k = 1; k < buf.size(); k++)
                    if (buf[k].cos < buf[low].cos) low = k;
                // The newcomer takes the slot of the first lowest entry, so the buffer stops being
                // in node order. Its order becomes the seed order, which both the time average and
                // the queue depend on.
                buf[low] = {i, c};
                low = 0;
                for (size_t k = 1; k < buf.size(); k++)
                    if (buf[k].cos < buf[low].cos) low = k;
                bar = buf[low].cos;
            }
        }
        for (const Cand &c : buf) {
            // Subtracted in float and then divided by the double value of 0.3f, so a cosine of
            // exactly 1 scales to 1 and the seed gets 0.85 of B. A cosine equal to 0.7f gives 0
            // and no seed.
            float above = c.cos - 0.7f;
            double s = (((double)above / 0.30000001192092896) * 0.85) * B(g.nodes[c.node], now);
            if (s > 0) {
                score[c.node] = s;
                depth[c.node] = 0;
                reached[c.node] = true;
                seeds.push_back({c.node, s, g.nodes[c.node].created_at});
            }
        }
    }
    // 4.
    int64_t T = 0;
    if (!seeds.empty()) {
        // A running half-and-half average, not the mean: creation times 0, 100 and 200 give 50 and
        // then 125, so later seeds weigh more and seed order matters. The 128-bit sum keeps
        // extreme times from overflowing.
        T = seeds[0].created_at;
        for (size_t k = 1; k < seeds.size(); k++) T = (int64_t)(((__int128)T + seeds[k].created_at) / 2);
    }
    // 5.
    __int128 cap128 = (__int128)N * ((__int128)hops + 1) + 16;
    // Three nodes and two hops give 3 * 3 + 16 = 25 entries. The wide product and this clamp keep
    // a huge hops value from overflowing.
    int64_t cap = cap128 > INT64_MAX ? INT64_MAX : (int64_t)cap128;
    std::vector<QEntry> queue;
    // No check against cap is needed here: there are at most N seeds, and cap is larger than N.
    for (const Seed &s : seeds) queue.push_back({s.node, 0, s.score});
    for (size_t head = 0; head < queue.size(); head++) {
        // A copy, because push_back below may move the queue's storage.
        QEntry e = queue[head];
        // Entries at the last depth keep their score but spread no further, so hops of 1 reaches
        // only direct neighbours of seeds.
        if (e.depth >= hops) continue;
        const OStr self = g.nodes[e.node].id;
        for (size_t k = 0; k < g.edges.size(); k++) {
            const OEdge &edge = g.edges[k];
            OStr nb;
            if (Eq(edge.from, self))
                nb = edge.to;
            else if (Eq(edge.to, self))
                nb = edge.from;
            else
                continue;
            // Checked after the match, because the end that matched is not null but the other one
            // may be.
            if (!edge.from || !edge.to) continue;
            int64_t v = Find(g, nb);
            if (v < 0) continue;
            const ONode &n = g.nodes[v];
            // Distance in either direction from the seeds' average time, so nodes created shortly
            // before or after it gain alike: 1.2 within a day, 1.1 within seven days.
            __int128 dt = (__int128)n.created_at - T;
            if (dt < 0) dt = -dt;
            double recency = dt < 86400000 ? 1.2 : dt < 604800000 ? 1.1 : 1.0;
            // A score of 0.5 over a "causes" edge of weight 1, to a fresh, never activated node
            // created within a day of T, gives 0.5 * 0.7 * 2 * 1.2 = 0.84. Strength can therefore
            // grow along a path and around a cycle, and the queue cap ends such growth.
            double w = ((((e.score * edge.weight) * 0.7) * RelationFactor(edge.relation)) * recency) * D(n, now) *
                       Damp(n);
            // A first visit is accepted at any strength, later ones only if strictly stronger. A
            // stored NaN is never replaced, and a NaN w never replaces a stored score. A seed can
            // be improved too, and its depth is then no longer 0.
            if (!reached[v] || w > score[v]) {
                score[v] = w;
                depth[v] = e.depth + 1;
                reached[v] = true;
                // When the queue is full the better score and depth are still recorded, but they
                // spread no further.
                if ((int64_t)queue.size() < cap) queue.push_back({v, e.depth + 1, w});
            }
        }
    }
    // 6.
    for (int64_t i = 0; i < N; i++) g.nodes[i].bg = reached[i] ? score[i] : 0;
    // 7.
    const size_t E = g.edges.size();
    if (E <= 39999) {
        struct Pending {
            std::string from, to;
            double weight;
        };
        std::vector<Pending> pending;
        for (size_t k = 0; k < E && pending.size() < 32; k++) {
            const OEdge &ek = g.edges[k];
            if (!ek.from || !ek.to) continue;
            // Looks for two-step chains between reached nodes: A to B at 0.9 and B to C at 0.8
            // suggest A to C at 0.9 * 0.8 * 0.8 = 0.576.
            int64_t a = Find(g, ek.from), b = Find(g, ek.to);
            if (a < 0 || b < 0 || !reached[a] || !reached[b]) continue;
            for (size_t l = 0; l < E && pending.size() < 32; l++) {
                if (l == k) continue;
                const OEdge &el = g.edges[l];
                if (!Eq(el.from, ek.to) || !el.to) continue;
                int64_t c = Find(g, el.to);
                // Comparing with a keeps a pair such as A to B and B to A from producing an edge
                // from A to itself.
                if (c < 0 || c == a || !reached[c]) continue;
                bool joined = false;
                for (size_t j = 0; j < E && !joined; j++)
                    joined = Eq(g.edges[j].from, ek.from) && Eq(g.edges[j].to, el.to);
                // Edges still waiting count as existing, so two chains with the same ends give one
                // inferred edge, weighted by the first chain found. Only the same direction
                // counts: an edge from C to A does not block A to C.
                for (const Pending &p : pending) joined = joined || (p.from == *ek.from && p.to == *el.to);
                if (joined) continue;
                pending.push_back({*ek.from, *el.to, std::min(std::max((ek.weight * el.weight) * 0.8, 0.05), 1.0)});
            }
        }
        for (const Pending &p : pending) {
            // Appended only after the scan, so new edges cannot feed further inferences in this
            // run, and the references into g.edges above stay valid while it runs.
            OEdge e;
            e.id = "inferred";
            e.from = p.from;
            e.to = p.to;
            e.relation = "inferred";
            e.metadata = "{}";
            e.weight = p.weight;
            e.confidence = 0.8;
            e.created_at = e.updated_at = e.last_fired = now;
            e.layer_id = 1;
            g.edges.push_back(e);
        }
    }
    // 8.
    for (const OEdge &e : g.edges) {
        // Any nonzero value marks an inhibitory edge, not just 1.
        if (!e.inhibitory) continue;
        int64_t f = Find(g, e.from), t = Find(g, e.to);
        if (f < 0 || !reached[f] || !(score[f] > 0) || t < 0) continue;
        const OLayer *l = LayerOf(g, g.nodes[t].layer_id);
        if (l && !l->suppressible) continue;
        // The strongest source counts, not the sum: scores of 0.5 and 0.8 over edges of weight 0.5
        // give 0.4. The raw score is used, so a source that gating later suppresses still
        // inhibits.
        inhibition[t] = std::max(inhibition[t], score[f] * e.weight);
    }
    // 9.
    bool code = AnyWord(q, {"code", "function", "implement", "error", "bug", "build", "system", "design",
                            "architecture"});
    bool personal = AnyWord(q, {"feel", "emotion", "remember", "personal", "story", "relationship"});
    for (int64_t i = 0; i < N; i++) {
        // Nodes with a zero, negative or NaN score skip gating. Their result stays 0 and their
        // suppression count does not move.
        if (!reached[i] || !(score[i] > 0)) continue;
        ONode &n = g.nodes[i];
        double c = 1;
        if (!q.empty()) {
            // The bonuses add up before clamping: a Memory node matching a query with "bug" gets
            // 1.5 - 0.3 = 1.2. A query can be both code and personal, and then both adjustments
            // apply.
            double u = TextMatch(n, q) ? 1.5 : 1.0;
            if (has_vec && n.has_embedding && n.embedding.size() == qvec.size()) {
                float cs = Cosine(qvec, n.embedding);
                if (cs > 0.5f) u += (double)(cs - 0.5f) * 1.2;
            }
            if (n.node_type) {
                bool self_type = Is(n.node_type, "Belief") || Is(n.node_type, "KorvanSelf") ||
                                 Is(n.node_type, "Safety");
                bool memory_type = Is(n.node_type, "Memory") || Is(n.node_type, "Entity");
                if (code && self_type) u += 0.3;
                if (code && memory_type) u -= 0.3;
                if (personal && memory_type) u += 0.3;
                if (personal && self_type) u -= 0.1;
            }
            if (Is(n.tier, "Canonical")) u += 0.2;
            if (Is(n.tier, "Lesson")) u += 0.1;
            c = std::min(std::max(u, 0.3), 2.0);
        }
        // Full inhibition still leaves a fifth of the strength. With score 0.5, factor 1.2,
        // confidence 1 and inhibition 0.5 this is 0.6 * 0.6 = 0.36, enough for a Belief's bar of
        // 0.3 but not for the default 0.4.
        double gv = ((score[i] * c) * n.confidence) * (1 - 0.8 * std::min(inhibition[i], 1.0));
        if (gv >= GatingBar(n)) {
            result[i] = std::min(gv, 1.0);
            if (n.sc > 0) n.sc = 0;
        } else {
            int32_t before = n.sc;
            // Starting from 0, four blocked activations raise the count to 4, and the fifth lets
            // the node through at 0.25 and starts over. A count at INT32_MAX takes the other
            // branch and is not incremented.
            if (before < 4) {
                n.sc = before + 1;
                result[i] = 0;
            } else {
                result[i] = 0.25;
                n.sc = 0;
            }
        }
    }
    // 10.
    for (int64_t i = 0; i < N; i++) {
        if (!reached[i] || !(score[i] > 0)) continue;
        const OLayer *l = LayerOf(g, g.nodes[i].layer_id);
        if (l && !l->suppressible) {
            // Runs after gating so that it overrides it: a reached node in a layer that cannot be
            // suppressed gets the full result, and any count gating just added is dropped.
            if (result[i] < 1) result[i] = 1.0;
            g.nodes[i].sc = 0;
        }
    }
    // 11.
    for (int64_t i = 0; i < N; i++) {
        ONode &n = g.nodes[i];
        if (reached[i] && score[i] > 0) {
            double old = n.wm;
            n.wm = result[i];
            // An event marks entry into working memory, so a node whose weight was already
            // positive causes none. Skipping event nodes keeps events from announcing other
            // events.
            if (old <= 0 && n.wm > 0.1 && n.node_type && *n.node_type != "InternalStateEvent") {
                ONode event = EventNode(PromotionText(n, n.wm), (int64_t)g.nodes.size());
                // May move the node storage and leave n dangling, so n must not be used after this
                // point in the iteration.
                g.nodes.push_back(event);
            }
        } else if (n.wm > 0) {
            // A weight of 0.006 becomes 0.0042 and is cut to 0, so fading ends instead of
            // shrinking forever. Negative weights are left alone.
            n.wm *= 0.7;
            if (n.wm < 0.005) n.wm = 0;
        }
    }
    // 12.
    for (int64_t i = 0; i < N; i++) {
        if (!(result[i] > 0)) continue;
        ONode &n = g.nodes[i];
        // Must come after scoring, since L, D and Damp read the count and the last activation
        // time. The test keeps the count from overflowing at INT64_MAX.
        if (n.activation_count < INT64_MAX) n.activation_count++;
        n.last_activated = now;
        n.updated_at = now;
    }
    // 13.
    for (OEdge &e : g.edges) {
        if (!e.from || !e.to) continue;
        int64_t f = Find(g, e.from), t = Find(g, e.to);
        // The bounds against N are needed because Find can return an event node added in step 11,
        // for which result has no entry.
        if (f < 0 || t < 0 || f >= N || t >= N || !(result[f] > 0) || !(result[t] > 0)) continue;
        // Edges inferred in step 7 are strengthened in the same run, so 0.576 becomes 0.626. A
        // weight above 1, such as 1.3, is brought down to 1, and NaN stays.
        e.weight = std::min(e.weight + 0.05, 1.0);
        e.updated_at = now;
        e.last_fired = now;
    }
    // 14.
    for (ONode &n : g.nodes) {
        if (Is(n.node_type, "InternalStateEvent") || !n.tier) continue;
        // Covers nodes that were not reached as well. The limits are 5, 20 and 50 activations, and
        // a tier is only ever raised, never lowered.
        const char *target = n.activation_count > 49   ? "Procedural"
                             : n.activation_count > 19 ? "Semantic"
                             : n.activation_count > 4  ? "Episodic"
                                                       : "Working";
        if (std::strcmp(target, "Working") != 0 && TierRank(target) > TierRank(*n.tier)) {
            n.tier = target;
            n.updated_at = now;
        }
    }
    // 15.
    for (int64_t i = 0; i < N; i++) {
        double certainty = score[i] * g.nodes[i].confidence;
        // A suppressed node is still reported, with result 0, when its certainty is at least 0.1.
        // A positive result is reported whatever its certainty.
        if (reached[i] && (certainty >= 0.1 || result[i] > 0))
            out.push_back({i, score[i], result[i], certainty, depth[i]});
    }
    // Stable insertion sort by result, then score, both descending.
    for (size_t i = 1; i < out.size(); i++)
        for (size_t j = i; j > 0; j--) {
            const OResult &a = out[j], &b = out[j - 1];
            // Strict comparisons make ties stop here, so equal entries stay in node order.
            bool before = a.result > b.result || (a.result == b.result && a.score > b.score);
            if (!before) break;
            std::swap(out[j], out[j - 1]);
        }
    return out;
}

// The decay, as written: deleted lists the record files it removes.
inline void Decay(OGraph &g, int64_t now, const std::string &dir, int64_t *updated, int64_t *pruned,
                  std::vector<std::string> *deleted) {
    // The id becomes part of a file name. A record whose id fails this test is removed like the
    // others, but no file is listed for it.
    auto plain = [](const OStr &id) {
        return id && !id->empty() && id->find('/') == std::string::npos && *id != "..";
    };
    *updated = *pruned = 0;
    for (ONode &n : g.nodes) {
        if (Is(n.tier, "Procedural")) continue;
        double e;
        if (!Aged(n, now, &e)) continue;
        // Decay does not move last_activated, so a second call at the same time fades again: 0.5
        // at a factor of 0.5 gives 0.25 and then 0.125.
        double s = n.salience * e;
        if (s < 0) s = 0;
        uint64_t a, b;
        std::memcpy(&a, &s, 8);
        std::memcpy(&b, &n.salience, 8);
        // Compared by bits because NaN differs from itself under !=, which would count an
        // unchanged NaN as an update.
        if (a != b) {
            n.salience = s;
            n.updated_at = now;
            ++*updated;
        }
    }
    // Going backwards means an erase shifts only nodes already visited. It also fixes the order of
    // the deleted list, highest index first.
    for (size_t i = g.nodes.size(); i-- > 0;) {
        const ONode &n = g.nodes[i];
        // The negated comparison also catches a NaN salience. Other tiers, and nodes with null or
        // empty content, are kept however weak they are.
        if (!(!(n.salience >= 0.05) && Is(n.tier, "Working") && n.content && !n.content->empty())) continue;
        // The path must be built before the erase, which ends the validity of n.
        if (plain(n.id) && !dir.empty()) deleted->push_back(dir + "/node_" + *n.id + ".json");
        g.nodes.erase(g.nodes.begin() + (long)i);
        ++*pruned;
    }
    // Edges are examined only when a node was removed, so edges that already led nowhere survive a
    // decay that prunes nothing.
    if (!*pruned) return;
    std::vector<OEdge> kept;
    for (const OEdge &e : g.edges) {
        // A null end does not count as broken, and an edge survives if another node with the same
        // id remains.
        bool ok = (!e.from || Find(g, e.from) >= 0) && (!e.to || Find(g, e.to) >= 0);
        if (ok)
            kept.push_back(e);
        else if (plain(e.id) && !dir.empty())
            deleted->push_back(dir + "/edge_" + *e.id + ".json");
    }
    g.edges = kept;
}

// ---- comparing ------------------------------------------------------------

// The bits of a double, every NaN as one: compilers may swap the operands
// of a product, which changes only which NaN comes out.
inline uint64_t Bits(double d) {
    if (std::isnan(d)) return 0x7ff8000000000000ull;
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The quotes keep a null apart from a string that reads (null).
inline std::string Show(const OStr &s) { return s ? "\"" + *s + "\"" : "(null)"; }

// Every field of the store against the copy. Nodes from first_event on are
// event nodes of the last activation: their ids, times and "ts" are the
// clock's. Edges from first_inferred on have ids of their own. The caller
// holds the lock.
inline void ExpectSame(const mevrid_graph *g, const OGraph &o, int64_t first_event, int64_t first_inferred) {
    // Fatal on purpose: the loops below index the copy by the store's counts.
    ASSERT_EQ(g->node_count, (int64_t)o.nodes.size());
    ASSERT_EQ(g->edge_count, (int64_t)o.edges.size());
    for (int64_t i = 0; i < g->node_count; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        const mevrid_node_rec &n = g->nodes[i];
        const ONode &c = o.nodes[(size_t)i];
        bool event = i >= first_event;
        if (!event) {
            EXPECT_EQ(Show(Opt(n.id)), Show(c.id));
            EXPECT_EQ(Show(Opt(n.content)), Show(c.content));
            EXPECT_EQ(n.last_activated, c.last_activated);
            EXPECT_EQ(n.created_at, c.created_at);
            EXPECT_EQ(n.updated_at, c.updated_at);
        } else {
            EXPECT_EQ(WithoutTs(n.content ? n.content : ""), WithoutTs(c.content ? *c.content : ""));
        }
        EXPECT_EQ(Show(Opt(n.node_type)), Show(c.node_type));
        EXPECT_EQ(Show(Opt(n.label)), Show(c.label));
        EXPECT_EQ(Show(Opt(n.tier)), Show(c.tier));
        EXPECT_EQ(Show(Opt(n.tags)), Show(c.tags));
        EXPECT_EQ(Show(Opt(n.metadata)), Show(c.metadata));
        EXPECT_EQ(Bits(n.salience), Bits(c.salience));
        EXPECT_EQ(Bits(n.importance), Bits(c.importance));
        EXPECT_EQ(Bits(n.confidence), Bits(c.confidence));
        EXPECT_EQ(Bits(n.temporal_decay_rate), Bits(c.decay_rate));
        EXPECT_EQ(n.activation_count, c.activation_count);
        EXPECT_EQ(Bits(n.background_activation), Bits(c.bg)) << n.background_activation << " vs " << c.bg;
        EXPECT_EQ(Bits(n.working_memory_weight), Bits(c.wm)) << n.working_memory_weight << " vs " << c.wm;
        EXPECT_EQ(n.suppression_count, c.sc);
        EXPECT_EQ(n.layer_id, c.layer_id);
    }
    for (int64_t k = 0; k < g->edge_count; k++) {
        SCOPED_TRACE("edge " + std::to_string(k));
        const mevrid_edge_rec &e = g->edges[k];
        const OEdge &c = o.edges[(size_t)k];
        // Inferred edges have fixed positions at the end, so only their ids are exempt; ends,
        // weight and times must still agree.
        if (k < first_inferred) {
            EXPECT_EQ(Show(Opt(e.id)), Show(c.id));
        }
        EXPECT_EQ(Show(Opt(e.from_id)), Show(c.from));
        EXPECT_EQ(Show(Opt(e.to_id)), Show(c.to));
        EXPECT_EQ(Show(Opt(e.relation)), Show(c.relation));
        EXPECT_EQ(Show(Opt(e.metadata)), Show(c.metadata));
        EXPECT_EQ(Bits(e.weight), Bits(c.weight)) << e.weight << " vs " << c.weight;
        EXPECT_EQ(Bits(e.confidence), Bits(c.confidence));
        EXPECT_EQ(e.created_at, c.created_at);
        EXPECT_EQ(e.updated_at, c.updated_at);
        EXPECT_EQ(e.last_fired, c.last_fired);
        EXPECT_EQ(e.inhibitory, c.inhibitory);
        EXPECT_EQ(e.layer_id, c.layer_id);
    }
}

inline void ExpectSameResults(const mevrid_recall *r, int64_t n, const std::vector<OResult> &want) {
    // Stops the function on a length mismatch, since the loop would otherwise read past want.
    ASSERT_EQ(n, (int64_t)want.size());
    for (int64_t k = 0; k < n; k++) {
        SCOPED_TRACE("result " + std::to_string(k));
        EXPECT_EQ(r[k].node, want[(size_t)k].node);
        EXPECT_EQ(Bits(r[k].score), Bits(want[(size_t)k].score));
        EXPECT_EQ(Bits(r[k].result), Bits(want[(size_t)k].result));
        EXPECT_EQ(Bits(r[k].certainty), Bits(want[(size_t)k].certainty));
        EXPECT_EQ(r[k].hops, want[(size_t)k].hops);
    }
}

// ---- random graphs --------------------------------------------------------

// A node with every field set (the caller holds the lock); index returned.
inline int64_t Put(const ONode &n) {
    mevrid_graph *g = mevrid_get();
    mevrid_node_rec *r = _mevrid_new_node(g);
    auto dup = [](const OStr &s) { return s ? _qo_plain_strdup(s->c_str()) : nullptr; };
    r->id = dup(n.id);
    r->content = dup(n.content);
    r->node_type = dup(n.node_type);
    r->label = dup(n.label);
    r->tier = dup(n.tier);
    r->tags = dup(n.tags);
    r->metadata = dup(n.metadata);
    r->salience = n.salience;
    r->importance = n.importance;
    r->confidence = n.confidence;
    r->temporal_decay_rate = n.decay_rate;
    r->activation_count = n.activation_count;
    r->last_activated = n.last_activated;
    r->created_at = n.created_at;
    r->updated_at = n.updated_at;
    r->background_activation = n.bg;
    r->working_memory_weight = n.wm;
    r->suppression_count = n.sc;
    r->layer_id = n.layer_id;
    if (n.has_embedding) {
        // Asks for at least one byte's worth of storage, in fact one float, because malloc(0) may
        // return null and the node would then read back as having no embedding.
        r->embedding = (float *)malloc(std::max<size_t>(1, n.embedding.size()) * sizeof(float));
        std::copy(n.embedding.begin(), n.embedding.end(), r->embedding);
        r->embedding_dim = (uint32_t)n.embedding.size();
    }
    // Relies on the new record being the last one in the array.
    return g->node_count - 1;
}

inline int64_t Put(const OEdge &e) {
    mevrid_graph *g = mevrid_get();
    mevrid_edge_rec *r = _mevrid_new_edge(g);
    auto dup = [](const OStr &s) { return s ? _qo_plain_strdup(s->c_str()) : nullptr; };
    r->id = dup(e.id);
    r->from_id = dup(e.from);
    r->to_id = dup(e.to);
    r->relation = dup(e.relation);
    r->metadata = dup(e.metadata);
    r->weight = e.weight;
    r->confidence = e.confidence;
    r->created_at = e.created_at;
    r->updated_at = e.updated_at;
    r->last_fired = e.last_fired;
    r->inhibitory = e.inhibitory;
    r->layer_id = e.layer_id;
    return g->edge_count - 1;
}

// A plain node: content as given, type "Memory", tier "Working", salience
// 0.5, confidence 1, created and last activated at `at`, layer 1.
inline ONode Plain(const char *id, const char *content, int64_t at) {
    // decay_rate stays 0, which Aged replaces with its default, and the activation count of 0
    // makes Damp 1.
    ONode n;
    n.id = Opt(id);
    n.content = Opt(content);
    n.node_type = "Memory";
    n.label = "";
    n.tier = "Working";
    n.tags = "";
    n.metadata = "{}";
    n.salience = 0.5;
    n.importance = 0.5;
    n.confidence = 1.0;
    n.last_activated = n.created_at = n.updated_at = at;
    n.layer_id = 1;
    return n;
}

// All edges made here share the id "edge" and have times of 0. The default relation gives a factor
// of 1.
inline OEdge Link(const char *from, const char *to, double weight, const char *relation = "associate") {
    OEdge e;
    e.id = "edge";
    e.from = Opt(from);
    e.to = Opt(to);
    e.relation = Opt(relation);
    e.metadata = "{}";
    e.weight = weight;
    e.confidence = 1.0;
    e.layer_id = 1;
    return e;
}

// Everything is drawn from one generator by plain modulo, so a seed and a sequence of calls
// determine the graph. Adding, removing or reordering a draw changes all later ones for that seed.
class Gen {
public:
    explicit Gen(uint32_t seed, int64_t now) : rng_(seed), now_(now) {}

    // Edges that gain (weights from 1 to 3, many "causes"), so that scores
    // keep improving around cycles until the queue is full, and nearly
    // every embedding near the query's.
    bool hot = false;

    // Returns a reference into v. When v is a temporary, the value must be used or copied within
    // the same full expression. An empty v would divide by zero.
    template <typename T>
    const T &Pick(const std::vector<T> &v) {
        return v[rng_() % v.size()];
    }
    bool Chance(int percent) { return (int)(rng_() % 100) < percent; }
    // Both ends can occur: values run from 0 to 1 in steps of 0.00001.
    double Unit() { return (double)(rng_() % 100001) / 100000.0; }

    // A small pool makes duplicate ids likely and lets edges meet nodes. Ids not given to any node
    // leave edges with a missing end.
    OStr Id(int pool) {
        if (Chance(4)) return std::nullopt;
        return "n" + std::to_string(rng_() % (unsigned)pool);
    }

    std::vector<float> Vec(const std::vector<float> &near, int dim) {
        std::vector<float> v(dim);
        if (!near.empty() && Chance(60)) {
            float spread = hot ? 0.1f : Pick(std::vector<float>{0.05f, 0.3f, 0.6f, 1.2f});
            // Each component moves by at most half of spread, so small spreads stay close to the
            // query vector and large ones fall on both sides of the cosine bars.
            for (int i = 0; i < dim; i++) v[i] = near[i] + spread * (float)(Unit() - 0.5);
            return v;
        }
        // The special vectors exercise Cosine: all zeros give 0, 1e30 has squares beyond float
        // range, and an infinite component leads to NaN.
        switch (rng_() % 12) {
        case 0: return std::vector<float>(dim, 0.0f);
        case 1: v.assign(dim, 1e30f); return v;
        case 2: v.assign(dim, 1.0f); v[0] = INFINITY; return v;
        default:
            for (int i = 0; i < dim; i++) v[i] = (float)(Unit() * 2 - 1);
            return v;
        }
    }

    ONode Node(int pool, const std::vector<float> &qvec) {
        // Includes words that step 9 looks for, mixed case for the search, and a quote with a
        // backslash that event labels must escape.
        static const std::vector<const char *> words = {"alpha", "Beta", "bug", "feel", "ALPHABET", "story",
                                                        "code", "x", "wm_promotion", "\"q\\"};
        ONode n;
        n.id = Id(pool);
        auto text = [&](int maxw) {
            std::string s;
            for (int w = (int)(rng_() % (unsigned)(maxw + 1)); w > 0; w--) s += std::string(Pick(words)) + " ";
            return s;
        };
        // The serial number makes contents distinct, so two nodes with equal ids can still be told
        // apart in a comparison.
        n.content = Chance(5) ? OStr() : OStr(text(3) + "#" + std::to_string(serial_++));
        n.node_type = Opt(Pick(std::vector<const char *>{"Memory", "Memory", "Entity", "Belief", "KorvanSelf",
                                                           "Safety", "InternalStateEvent", "Fact", nullptr}));
        n.label = Chance(50) ? OStr(text(2)) : Chance(10) ? OStr() : OStr("");
        n.tier = Opt(Pick(std::vector<const char *>{"Working", "Working", "Episodic", "Semantic", "Procedural",
                                                      "Canonical", "Lesson", "other", nullptr}));
        n.tags = Chance(30) ? OStr("beta,story") : OStr("");
        n.metadata = "{}";
        n.salience = Chance(5) ? std::nan("") : Chance(5) ? 1.5 : Chance(5) ? -0.2 : Unit();
        n.importance = 0.5;
        n.confidence = Chance(5) ? 0.0 : Chance(3) ? -1.0 : Chance(60) ? 1.0 : Unit();
        n.decay_rate = Pick(std::vector<double>{0.0, 0.0, -1.0, 0.693147, 2.31, 0.162, 50.0});
        // Values lie on both sides of the tier limits 5, 20 and 50. The negative ones make L
        // infinite or NaN, and INT64_MAX tests that the count stops.
        n.activation_count = Pick(std::vector<int64_t>{0, 0, 1, 3, 4, 5, 19, 20, 49, 50, 200, -1, -7, INT64_MAX});
        static const int64_t H = 3600000;
        // Covers an age beyond 64 bits, activations in the future, which do not age, and ordinary
        // ages of up to 699 hours.
        n.last_activated = Chance(3)   ? INT64_MIN
                           : Chance(10) ? now_ + (int64_t)(rng_() % 1000) * H
                                        : now_ - (int64_t)(rng_() % 700) * H;
        n.created_at = Chance(3) ? INT64_MAX : Chance(3) ? INT64_MIN : now_ - (int64_t)(rng_() % 400) * H;
        n.updated_at = n.created_at;
        n.bg = Chance(30) ? Unit() : 0;
        // 0.004 and 0.006 both fade to 0 in one step, and -0.5 counts as outside working memory
        // when a promotion is decided.
        n.wm = Chance(60) ? 0 : Pick(std::vector<double>{0.004, 0.006, 0.3, 1.0, -0.5, 0.11});
        // 3, 4 and 5 surround the point where a suppressed node is let through.
        n.sc = (int32_t)Pick(std::vector<int64_t>{0, 0, 0, 1, 3, 4, 5, -1, INT32_MAX});
        n.layer_id = (uint32_t)Pick(std::vector<int64_t>{1, 1, 1, 0, 2, 3, 4, 5, 6, 9});
        int shape = (int)(rng_() % 10);
        // In hot graphs nine in ten nodes get an embedding of the query's size. Otherwise half do,
        // and one in ten gets three components, which the search skips unless the query has three
        // as well.
        if ((shape < 5 || (hot && shape < 9)) && !qvec.empty()) {
            n.has_embedding = true;
            n.embedding = Vec(qvec, (int)qvec.size());
        } else if (shape == 5) {
            n.has_embedding = true;
            n.embedding = Vec({}, 3);
        }
        return n;
    }

    OEdge Edge(int pool) {
        OEdge e;
        e.id = Chance(5) ? OStr() : OStr("e" + std::to_string(serial_++));
        e.from = Id(pool);
        e.to = Id(pool);
        e.relation = Opt(Pick(std::vector<const char *>{"associate", "associate", "causes", "caused_by", "enables",
                                                          "prevents", "supersedes", "inferred", "semantic-similar",
                                                          nullptr}));
        e.metadata = "{}";
        e.weight = Chance(3) ? std::nan("") : Chance(5) ? 1.3 : Chance(3) ? 0.0 : Unit();
        // Overrides the weight after the usual draws, so hot graphs have no NaN or zero weights.
        if (hot) {
            e.weight = 1 + 2 * Unit();
            if (Chance(50)) e.relation = "causes";
        }
        e.confidence = 1.0;
        e.created_at = e.updated_at = now_ - 1000;
        e.inhibitory = Chance(10) ? (Chance(50) ? 1u : 7u) : 0u;
        e.layer_id = 1;
        return e;
    }

    // Hands out the shared generator, so draws made through it shift what Node and Edge produce
    // next.
    std::mt19937 &rng() { return rng_; }

private:
    std::mt19937 rng_;
    int64_t now_;
    int64_t serial_ = 0;
};

}  // namespace mv_oracle
