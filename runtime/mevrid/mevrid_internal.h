/*
 * mevrid_internal.h - what the files of the graph memory share, and what the
 * peer network uses of it: the records, the store, its lock, the id index,
 * the layer lookups and the record writers. Nothing here is public.
 *
 * Who holds what. One process-wide mutex guards the whole store: the
 * header, the three arrays, every record, the id index and the module state
 * of every graph file. Every exported graph function takes it for its whole
 * run and is a thin wrapper over a worker; the workers, and every function
 * declared below unless it says otherwise, expect the caller to hold it.
 * The peer network takes it around its own use of the arrays. It is not
 * recursive: a worker never calls an exported graph function. It is never
 * held across a request to another service: a caller that must wait for one
 * releases it first and, after taking it again, finds its records again by
 * index or id, since other threads may have changed the graph meanwhile.
 */
#ifndef QO_MEVRID_INTERNAL_H
#define QO_MEVRID_INTERNAL_H

#include "../core/core_internal.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records ----------------------------------------------------------- */

/* Every string of a record is a plain heap string owned by the record, and
 * the embedding is owned by the node: whoever removes a record frees them,
 * whoever replaces a field frees the old value. The first 19 fields of a
 * node are its named fields, in the order every map and JSON form writes
 * them. */
typedef struct mevrid_node_rec {
    char *id;
    char *content;
    char *node_type;
    char *label;
    char *tier;
    char *tags;
    char *metadata;
    double salience;
    double importance;
    double confidence;
    double temporal_decay_rate;
    int64_t activation_count;
    int64_t last_activated;
    int64_t created_at;
    int64_t updated_at;
    double background_activation;
    double working_memory_weight;
    int32_t suppression_count;
    uint32_t layer_id;
    float *embedding;
    uint32_t embedding_dim;
} mevrid_node_rec;

typedef struct mevrid_edge_rec {
    char *id;
    char *from_id;
    char *to_id;
    char *relation;
    char *metadata;
    double weight;
    double confidence;
    int64_t created_at;
    int64_t updated_at;
    int64_t last_fired;
    uint32_t inhibitory;
    uint32_t layer_id;
} mevrid_edge_rec;

/* A slot whose name is null is a removed layer: lookups skip it, but it
 * keeps its place and its id, so ids are never reused. */
typedef struct mevrid_layer_rec {
    uint32_t layer_id;
    char *name;
    uint32_t activation_priority;
    uint32_t suppressible;
    uint32_t transparent;
    uint32_t injectable;
} mevrid_layer_rec;

/* The store. Slots from a count up to its capacity are zero after growth,
 * and every appender zeroes the slot it takes, so nothing relies on them.
 * The header never moves; the arrays move when they grow, so a record's
 * address is good only until the next append: code that may append (or
 * call anything that may) refers to records by index or id afterwards. */
typedef struct mevrid_graph {
    mevrid_node_rec *nodes;
    int64_t node_count;
    int64_t node_cap;
    mevrid_edge_rec *edges;
    int64_t edge_count;
    int64_t edge_cap;
    mevrid_layer_rec *layers;
    int64_t layer_count;
    int64_t layer_cap;
} mevrid_graph;

/* The store, once it exists (mevrid_get creates it). */
extern mevrid_graph *mevrid_global;

/* ---- the store and its lock -------------------------------------------- */

/* Take and release the store's lock. */
void _mevrid_lock(void);
void _mevrid_unlock(void);

/* The store, created on the first call with its five default layers. Safe
 * without the lock (creation happens once, whichever thread comes first);
 * reading or writing what it points to needs the lock. */
mevrid_graph *mevrid_get(void);

/* Make room for one more node or edge: when the array is full it doubles
 * and the new half is zeroed. Out of memory ends the process. Appending is
 * then: grow, zero the slot at the count, fill it, increment the count; the
 * id index picks appended records up by itself. */
void mevrid_grow_nodes(void);
void mevrid_grow_edges(void);
/* The new node slot of that protocol, zeroed and already counted; the
 * caller fills it at once (at least its strings, weights, times and
 * layer_id) and holds no other record address across the call. */
mevrid_node_rec *_mevrid_new_node(mevrid_graph *g);
/* The same for an edge (at least its strings, weight, confidence, times
 * and layer_id). */
mevrid_edge_rec *_mevrid_new_edge(mevrid_graph *g);
/* A new edge as the graph's own writers make it: a fresh UUID id, copies of
 * from, to and relation, metadata "{}", this weight, confidence 1, both
 * times now and layer 1. The lock is held. */
mevrid_edge_rec *_mevrid_add_edge(mevrid_graph *g, const char *from, const char *to, const char *relation,
                                  double weight, int64_t now);

/* Milliseconds since the Unix epoch, as the graph writes its times: whole
 * seconds times 1000 plus microseconds divided by 1000. Needs no lock. */
int64_t _mevrid_now_ms(void);

/* The number-slot rule for weight arguments: the word's bits as a double
 * when that is no NaN, not negative (negative zero counts as zero) and at
 * most 100; every other word as a signed integer converted to double. Each
 * caller applies its own range rule afterwards. Needs no lock. */
double _mevrid_number_slot(qo_value w);

/* ---- the id index ------------------------------------------------------ */

/* Lookups by id give exactly what a scan from index 0 gives: the first
 * record whose id is byte-for-byte equal, records with a null id never
 * matching, duplicates and records appended straight into the arrays
 * included. Behind them is an index keyed by the process's keyed hash. It
 * covers a prefix of each array and remembers the pointers it saw there
 * (each id's first node, every edge end, the last record covered); it takes
 * in records appended behind that prefix by anyone, and rebuilds itself
 * when a count falls below what it covers, or when the last record covered
 * or a record that a lookup leads to no longer holds the pointer it saw. It
 * compares such pointers before it reads what they point to. What it
 * cannot see is a change in place elsewhere: code that removes, reorders or
 * replaces records, or sets an id or an edge end of an existing record,
 * calls _mevrid_index_reset() afterwards. */
void _mevrid_index_reset(void);

/* Index of the first node whose id equals id, or -1 (also for a null id). */
int64_t _mevrid_node_index(mevrid_graph *g, const char *id);
/* The first node whose id equals id, or null; good until the next append. */
mevrid_node_rec *mevrid_find_node(const char *id);

/* A walk over the edges that touch an id: those whose from_id or whose
 * to_id equals it, each once, in array order. The walk stays good while no
 * edge is removed; edges appended during it may or may not be met. */
typedef struct mevrid_edge_walk {
    int64_t next[2]; /* the next edge of each side (from_id, to_id), or -1 */
} mevrid_edge_walk;
void _mevrid_edges_touching(mevrid_graph *g, const char *id, mevrid_edge_walk *w);
/* The same walk over only the edges whose from_id equals id. A copy of a
 * walk walks again from where the copy was taken. */
void _mevrid_edges_from(mevrid_graph *g, const char *id, mevrid_edge_walk *w);
/* The index of the walk's next edge, or -1 at its end. */
int64_t _mevrid_edge_walk_next(mevrid_edge_walk *w);
/* The same, and in *side 0 when the edge's from_id equals the walk's id
 * (also for an edge from the id to itself), 1 when only its to_id does. */
int64_t _mevrid_edge_walk_step(mevrid_edge_walk *w, int *side);
/* The first node whose id equals end `side` (0 from_id, 1 to_id) of edge
 * k, or -1 (also for a null end): what _mevrid_node_index gives for that
 * end, remembered with the edge so that later calls hash nothing. */
int64_t _mevrid_edge_end(mevrid_graph *g, int64_t k, int side);

/* 1 when some edge runs from `from` to `to` (any relation), else 0; 0 for a
 * null argument. */
int _mevrid_edge_between(mevrid_graph *g, const char *from, const char *to);

/* ---- layers ------------------------------------------------------------ */

/* The first live layer slot whose layer_id is id, or null. */
const mevrid_layer_rec *_mevrid_layer_of(const mevrid_graph *g, uint32_t id);
/* The slots of the live layers, lowest activation priority first (as
 * unsigned numbers; equal priorities in slot order), in *order (a plain
 * heap array the caller frees); their count, or -1 (with *order null)
 * when the array cannot be had. */
int64_t _mevrid_layers_in_order(const mevrid_graph *g, int64_t **order);
/* A new layer slot at the end, zeroed and counted (the array doubles when
 * full; out of memory ends the process); the caller fills it at once. */
mevrid_layer_rec *_mevrid_new_layer(mevrid_graph *g);
/* 1 when the node's layer (as _mevrid_layer_of finds it) is transparent:
 * such nodes are left out of the text search and the salience scans. */
int _mevrid_node_hidden(const mevrid_graph *g, const mevrid_node_rec *n);

/* ---- record life ------------------------------------------------------- */

/* Free a record's strings (and a node's embedding) and zero it; the slot
 * stays where it is. */
void _mevrid_node_release(mevrid_node_rec *n);
void _mevrid_edge_release(mevrid_edge_rec *e);
/* Releases every node and edge and resets the id index; the layers stay. */
void _mevrid_clear(mevrid_graph *g);

/* ---- embeddings and semantic links -------------------------------------- */

/* How long a creator and an activation wait for the embedding service. */
#define MEVRID_NODE_EMBED_TIMEOUT_S 30L
#define MEVRID_QUERY_EMBED_TIMEOUT_S 5L

/* The embedding of the first 2048 bytes of text from the local service
 * (POST http://127.0.0.1:11434/api/embeddings, model "nomic-embed-text"),
 * waiting at most timeout_s seconds: the number of floats, with the array
 * (a plain heap array the caller owns) in *out; 0 and null for a null or
 * empty text and for every failure (no service, a time-out, a reply
 * without an "embedding" number array, no memory). Called WITHOUT the
 * lock: it touches no graph state and may take all of timeout_s. */
uint32_t mevrid_fetch_embedding(const char *text, long timeout_s, float **out);
/* libcurl's write callback of that request: appends the chunk to the
 * jb_buf at reply (started on the first chunk); 0 taken ends the transfer
 * when the reply cannot grow or passes its 64 MiB cap. */
size_t mevrid_embed_write_cb(char *ptr, size_t size, size_t nmemb, void *reply);
/* The numbers after the first "[" of text, read with strtod and narrowed,
 * up to "]", the end, or the first thing that is no number (separators:
 * space, tab, CR, LF, comma): their count, with a plain heap array in
 * *out; 0 and null when none is read. Needs no lock. */
uint32_t mevrid_parse_float_array(const char *text, float **out);
/* Cosine similarity of two vectors of dim floats (dim >= 1): the dot
 * product and both squared norms summed in double from index 0 up, the
 * quotient of the dot product by the product of the norms' roots narrowed
 * to float, 0 when that product is not above 1e-9. Needs no lock. */
float mevrid_cosine(const float *a, const float *b, uint32_t dim);
/* One vector compared with many: its squared norm is summed once, and a
 * quick single-precision estimate can prove a score below a threshold
 * without the exact sums (only where the estimate's error bound holds). */
typedef struct mevrid_cos_probe {
    const float *a;
    uint32_t dim;
    double na;    /* sum of squares, as mevrid_cosine sums it */
    float na_est; /* the same in single precision */
    int quick;    /* the estimate may be used */
} mevrid_cos_probe;
void _mevrid_probe_init(mevrid_cos_probe *p, const float *a, uint32_t dim);
/* mevrid_cosine(p->a, b, p->dim), bit for bit. */
float _mevrid_probe_cosine(const mevrid_cos_probe *p, const float *b);
/* 1 only when mevrid_cosine(p->a, b, p->dim) < threshold (compared in
 * single precision) is certain from the estimate; 0 says nothing. */
int _mevrid_probe_below(const mevrid_cos_probe *p, const float *b, float threshold);
/* 1 when the node may take part in automatic linking: not an
 * "InternalStateEvent", and tags holding none of "torv-inbox",
 * "torv-outbox", "loop-outcome" and "internal-state". */
int mevrid_is_linkable_type(const mevrid_node_rec *n);

/* The best candidates of the automatic linking for node self: filled in
 * node order while fewer than three are held, then a candidate replaces the
 * lowest held score (the lowest-numbered slot among equals) only when its
 * own is strictly greater. Candidates: every other linkable node with an
 * embedding of the same dimension whose norms' product is above 1e-9 and
 * whose cosine score is at least 0.72 (in single precision). Returns how
 * many slots are filled. */
#define MEVRID_LINK_SLOTS 3
typedef struct mevrid_link_slots {
    int64_t pos[MEVRID_LINK_SLOTS];
    float score[MEVRID_LINK_SLOTS];
} mevrid_link_slots;
int _mevrid_best_similar(const mevrid_graph *g, int64_t self, mevrid_link_slots *out);
/* Links node self, once it has an embedding and is linkable in a graph of
 * at least ten nodes, with its best candidates: a "semantic-similar" edge
 * each way (weight the score) where no edge of any relation runs that way
 * yet; counts one write when any edge was added. */
void mevrid_auto_link_semantic(mevrid_graph *g, int64_t self);
/* Gives the first node with this id the embedding (dim floats, taken over;
 * any previous one is freed) and links it. When no node has the id any
 * more, or there is no embedding, vec is freed and 0 returned. */
int _mevrid_attach_embedding(mevrid_graph *g, const char *id, float *vec, uint32_t dim);

/* ---- activation, decay and working memory ------------------------------ */

/* How much of a node is left after the time since its last activation:
 * exp(age in hours x rate / -168), the rate its temporal_decay_rate when
 * above 0, else 0.693147 (half after a week). 1 with the factor in *e when
 * the node has aged (now lies after last_activated), else 0 and *e is 1. */
int _mevrid_fade(const mevrid_node_rec *n, int64_t now, double *e);

/* Decay at the instant now: the salience of every node but "Procedural"
 * ones fades by _mevrid_fade (0 when negative; *updated counts the nodes
 * whose salience changed), then the faded "Working" nodes with content go
 * (below 0.05 or NaN; *pruned counts them) and, when any went, every edge
 * whose non-null end names no node. Each goes with its record file
 * "<dir>/node_<id>.json" or "<dir>/edge_<id>.json" when dir is not "" and
 * the id is a plain name (no "/", not ".."). The caller holds the lock. */
void _mevrid_decay_run(mevrid_graph *g, int64_t now, const char *dir, int64_t *updated, int64_t *pruned);

/* One returned node of an activation. */
typedef struct mevrid_recall {
    int64_t node;      /* its index in the node array */
    double score;      /* "activation_strength" */
    double result;     /* "working_memory_weight": the gated strength */
    double certainty;  /* "epistemic_confidence": score x confidence */
    int64_t hops;      /* from the nearest seed as the spreading found it */
} mevrid_recall;

/* The activation of query (hops below 1 mean 2) over the store at the
 * instant now, with the query's embedding (qdim floats at qvec; none when
 * qdim is 0): every effect on the graph (background activations, inferred
 * edges, suppression counts, working memory and its "wm-promotion" events,
 * counts and times, edge strengthening, tiers), and the returned nodes,
 * best first, in *out (a plain heap array the caller frees; null when
 * none). Returns their count, or -1 when a work array cannot be had: the
 * activation stops there, keeps what it has written and returns nothing.
 * The caller holds the lock; the node array may move. */
int64_t _mevrid_activate_run(mevrid_graph *g, const char *query, int64_t hops, const float *qvec, uint32_t qdim,
                             int64_t now, mevrid_recall **out);

/* The activation of an exported call: the query's embedding fetched with
 * the lock released, then the run at the current instant. Returns as
 * _mevrid_activate_run does (0 for a null query or an empty graph), WITH
 * the lock held, so that the caller reads the records as the activation
 * left them before it releases the lock. */
int64_t _mevrid_activate_held(const char *query, qo_value hops, mevrid_recall **out);

/* The steps of an activation, for measuring them: when set, the hook is
 * called (under the lock) as each begins, and with MEVRID_PHASE_DONE at its
 * end. */
enum {
    MEVRID_PHASE_TEXT_SEEDS,
    MEVRID_PHASE_SEMANTIC_SEEDS,
    MEVRID_PHASE_SPREADING,
    MEVRID_PHASE_INFERRED,
    MEVRID_PHASE_GATING,
    MEVRID_PHASE_HEBBIAN,
    MEVRID_PHASE_SWEEP,
    MEVRID_PHASE_RESULTS,
    MEVRID_PHASE_DONE
};
extern void (*_mevrid_phase_hook)(int phase);

/* ---- checkpoints, snapshots and key files ------------------------------ */

#define MEVRID_PUB_LEN 1568
#define MEVRID_SECRET_LEN 3168
#define MEVRID_CT_LEN 1568
#define MEVRID_HEADER_LEN 3196
#define MEVRID_TAG_LEN 16
/* Room for the data directory and for the default snapshot path; a name
 * that does not fit fails the operation, never a cut one used. */
#define MEVRID_DIR_MAX 2048
#define MEVRID_PATH_MAX 2100

/* The data directory: MEVRID_DATA_DIR when set and non-empty, else
 * "$HOME/.talvix/mevrid", else "/tmp/mevrid", read afresh from the
 * environment on every call; 0 when it does not fit. Needs no lock. */
int _mevrid_data_dir(char out[MEVRID_DIR_MAX]);
/* "<data directory>/mevrid.db"; 0 when it does not fit. Needs no lock. */
int _mevrid_snapshot_path(char out[MEVRID_PATH_MAX]);

/* Counted writes since the last checkpoint attempt. */
extern int64_t g_writes_since_checkpoint;
/* Counts one write; every tenth saves the snapshot to the default path
 * and, when that worked, records a "checkpoint" event node (the node array
 * may move). */
void mevrid_checkpoint(void);
/* Seals the current nodes and edges into path (through "<path>.tmp",
 * renamed over it only once written whole and synced): 1, or 0 with path
 * as it was. */
int mevrid_write_binary(const char *path);
/* The two steps of a write: the plaintext body of the graph as it is now
 * (a plain buffer of *len bytes that the caller wipes and frees), null when
 * a string is too long for its 32-bit length or there is no memory; and the
 * whole file for a body (header, ciphertext, tag) sealed under the loaded
 * keys with a fresh salt and nonce, a plain buffer of *file_len bytes, or
 * null. */
uint8_t *_mevrid_body(const mevrid_graph *g, uint64_t *len);
uint8_t *_mevrid_seal(const uint8_t *body, uint64_t n, size_t *file_len);
/* Replaces every node and edge with those of the snapshot at path when it
 * opens (right size and magic, both secret keys, the tag): 1, or 0 with the
 * graph untouched. The layers stay. */
int mevrid_load_binary(const char *path);

/* Both key pairs, read from "$HOME/.talvix/keys" (or "/tmp/.talvix/keys",
 * only when that is a directory of this user's own with mode 0700) or made
 * when missing; 1 once they are in memory. A pair whose secret-key file is
 * whole but whose public-key file is not gets its public key back from the
 * secret key; a new pair counts only once both of its files are written. */
extern int g_keys_loaded;
extern uint8_t g_master_pub[MEVRID_PUB_LEN];
extern uint8_t g_master_priv[MEVRID_SECRET_LEN];
extern uint8_t g_user_pub[MEVRID_PUB_LEN];
extern uint8_t g_user_priv[MEVRID_SECRET_LEN];
int mevrid_keys_init(void);

/* ---- internal-state events --------------------------------------------- */

/* Room for an event's text; a longer one is cut. */
#define MEVRID_EVENT_TEXT 512

/* Set while an event node is being appended; a second append from inside
 * the first does nothing. */
extern int g_in_ise_emit;
/* Appends one "InternalStateEvent" node whose content is a copy of text
 * (a JSON object) and whose label is a copy of name ("ise" when null or
 * empty); nothing for a null or empty text. May move the node array. */
void mevrid_emit_ise_internal(const char *text, const char *name);

/* ---- maps, text search and the record writers -------------------------- */

/* 1 when needle occurs in haystack, ASCII letters matching in either case
 * and every other byte exactly; 0 for a null haystack, a null or empty
 * needle and an empty haystack. Needs no lock. */
int istr_contains(const char *haystack, const char *needle);
/* 1 when the query occurs (as istr_contains finds it) in the node's
 * content, else its label, else its tags. */
int _mevrid_text_match(const mevrid_node_rec *n, const char *query);

/* A recorded copy of s (null reads as "") as a word: the keys and strings
 * of the maps handed to programs. A copy that cannot be made ends the
 * process, so no null key reaches a map. Needs no lock. */
qo_value _mevrid_rec_str(const char *s);

/* A new qo_map of the node's 19 named fields in record order (the embedding
 * left out): strings as recorded copies (null reads as "", the tier as
 * "Working", the metadata as "{}"), doubles as their bits, counts and times
 * as integers, suppression_count sign-extended, layer_id zero-extended. Keys
 * are recorded copies too; a copy that cannot be made ends the process. */
qo_value mevrid_node_to_map(const mevrid_node_rec *n);

/* Append the node object (19 members) or the edge object (12 members) to b:
 * strings escaped (null as "", tier "Working", metadata "{}"), doubles with
 * "%g" and every NaN or infinity as null, integers in decimal. Never the
 * embedding. */
void mevrid_emit_node_json(jb_buf *b, const mevrid_node_rec *n);
void mevrid_emit_edge_json(jb_buf *b, const mevrid_edge_rec *e);
/* key (the text before the value, its comma included), then d with "%g",
 * or null for a NaN or an infinity: the number writer of both objects. */
void _mevrid_json_double(jb_buf *b, const char *key, double d);

/* Orders n positions, highest key first, exactly as the stable insertion
 * sort that moves an entry before its predecessor only while its key is
 * strictly greater: equal keys keep their order, and a NaN key (which
 * compares false) stays where it is and lets nothing pass it. keys[i] is the
 * key of pos[i]; both arrays are reordered together. Only the first want
 * entries are sure to be in their places (a page needs no more); the rest
 * are the remaining entries in no given order. 0 when its work array cannot
 * be allocated (nothing is changed then), else 1. Needs no lock. */
int _mevrid_sort_desc(int64_t *pos, double *keys, int64_t n, int64_t want);
/* The same for integer keys (times), highest first when descending is 1,
 * lowest first when it is 0; equal keys keep their order. */
int _mevrid_sort_i64(int64_t *pos, int64_t *keys, int64_t n, int64_t want, int descending);

/* The page [offset, offset + limit) of the salience scan: the nodes outside
 * transparent layers (of node_type type when type is non-null and non-empty)
 * by salience, highest first, or for the type "InternalStateEvent" by
 * created_at, newest first; equal keys in array order. An offset below 0
 * means 0, a limit of 0 or less 100. Positions in *pos (a plain heap array
 * the caller frees, null when the page is empty); returns how many, or -1
 * when a work array cannot be had. */
int64_t _mevrid_scan_page(const mevrid_graph *g, const char *type, int64_t limit, int64_t offset, int64_t **pos);

/* ---- the JSON snapshot's field readers --------------------------------- */

/* They see only the outermost object of text, the first member of a name
 * winning. A plain heap string, never null: the decoded string value of
 * key, or "" (missing, not a string, or not decodable). */
char *mv_get_str_field(const char *text, const char *key);
/* The value's number by strtod; 0 when missing or a string, array or
 * object. */
double mv_get_num_field(const char *text, const char *key);
/* The value's integer by strtoll in base 10 (2.9 gives 2); 0 when missing
 * or a string, array or object. */
int64_t mv_get_int_field(const char *text, const char *key);

#ifdef __cplusplus
}
#endif

#endif /* QO_MEVRID_INTERNAL_H */
