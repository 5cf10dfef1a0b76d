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
/* The index of the walk's next edge, or -1 at its end. */
int64_t _mevrid_edge_walk_next(mevrid_edge_walk *w);

/* 1 when some edge runs from `from` to `to` (any relation), else 0; 0 for a
 * null argument. */
int _mevrid_edge_between(mevrid_graph *g, const char *from, const char *to);

/* ---- layers ------------------------------------------------------------ */

/* The first live layer slot whose layer_id is id, or null. */
const mevrid_layer_rec *_mevrid_layer_of(const mevrid_graph *g, uint32_t id);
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

/* Orders n positions, highest key first, exactly as the stable insertion
 * sort that moves an entry before its predecessor only while its key is
 * strictly greater: equal keys keep their order, and a NaN key (which
 * compares false) stays where it is and lets nothing pass it. keys[i] is the
 * key of pos[i]; both arrays are reordered together. Only the first want
 * entries are sure to be in their places (a page needs no more); the rest
 * are the remaining entries in no given order. 0 when its work array cannot
 * be allocated (nothing is changed then), else 1. Needs no lock. */
int _mevrid_sort_desc(int64_t *pos, double *keys, int64_t n, int64_t want);

#ifdef __cplusplus
}
#endif

#endif /* QO_MEVRID_INTERNAL_H */
