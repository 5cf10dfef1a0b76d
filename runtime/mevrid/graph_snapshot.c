/*
 * graph_snapshot.c - the graph on disk: the data directory, the counted
 * writes that save a snapshot on every tenth, and the encrypted snapshot
 * itself, written and read on request.
 *
 * The file is a 3196-byte header (magic "RVEM", version 1, a salt, one
 * ML-KEM-1024 ciphertext to each public key, the GCM nonce, the body
 * length), the AES-256-GCM ciphertext of the body and its tag; the key is
 * SHAKE-256 of both shared secrets and the salt. The body holds every node
 * and edge field by field, little-endian.
 *
 * A snapshot replaces the old one only by a rename once it is wholly and
 * durably written, so a failing disk leaves the last good snapshot in
 * place. Both run under the store's lock: the snapshot is then one moment
 * of the graph, and the file names, the keys and the write counter are
 * shared by all threads.
 */
#include "mevrid_internal.h"
#include "../crypto/crypto_internal.h"

#include <fcntl.h>
#include <limits.h>
#include <oqs/oqs.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define MV_MAX_LOADED_DIM 4096

/* Header layout. */
#define MV_AT_VERSION 4
#define MV_AT_SALT 8
#define MV_AT_CT_MASTER 40
#define MV_AT_CT_USER (MV_AT_CT_MASTER + MEVRID_CT_LEN)
#define MV_AT_NONCE (MV_AT_CT_USER + MEVRID_CT_LEN)
#define MV_AT_LENGTH (MV_AT_NONCE + MV_NONCE_LEN)
#define MV_SALT_LEN 32
#define MV_NONCE_LEN 12
#define MV_SECRET_LEN 32

_Static_assert(MV_AT_LENGTH + 8 == MEVRID_HEADER_LEN, "the header ends with the body length");
_Static_assert(MV_SECRET_LEN == OQS_KEM_ml_kem_1024_length_shared_secret, "shared secrets are 32 bytes");

int64_t g_writes_since_checkpoint;

/* ---- paths ------------------------------------------------------------- */

int _mevrid_data_dir(char out[MEVRID_DIR_MAX])
{
    const char *env = getenv("MEVRID_DATA_DIR");
    const char *home = getenv("HOME");
    int n;
    if (env && *env)
        n = snprintf(out, MEVRID_DIR_MAX, "%s", env);
    else if (home && *home)
        n = snprintf(out, MEVRID_DIR_MAX, "%s/.talvix/mevrid", home);
    else
        n = snprintf(out, MEVRID_DIR_MAX, "/tmp/mevrid");
    return n >= 0 && n < MEVRID_DIR_MAX;
}

int _mevrid_snapshot_path(char out[MEVRID_PATH_MAX])
{
    char dir[MEVRID_DIR_MAX];
    if (!_mevrid_data_dir(dir))
        return 0;
    int n = snprintf(out, MEVRID_PATH_MAX, "%s/mevrid.db", dir);
    return n >= 0 && n < MEVRID_PATH_MAX;
}

/* ---- the body ---------------------------------------------------------- */

/* The body writer: its room is measured first, so appends never grow it. */
typedef struct mb_buf {
    uint8_t *data;
    uint64_t len;
    uint64_t cap;
} mb_buf;

static void mb_put(mb_buf *b, const void *p, size_t n)
{
    memcpy(b->data + b->len, p, n);
    b->len += n;
}

static void mb_u32(mb_buf *b, uint32_t v)
{
    uint8_t le[4];
    for (int i = 0; i < 4; i++)
        le[i] = (uint8_t)(v >> (8 * i));
    mb_put(b, le, sizeof le);
}

static void mb_u64(mb_buf *b, uint64_t v)
{
    uint8_t le[8];
    for (int i = 0; i < 8; i++)
        le[i] = (uint8_t)(v >> (8 * i));
    mb_put(b, le, sizeof le);
}

static void mb_f64(mb_buf *b, double d)
{
    mb_u64(b, (uint64_t)_qo_double_bits(d));
}

static void mb_str(mb_buf *b, const char *s)
{
    size_t n = s ? strlen(s) : 0;
    mb_u32(b, (uint32_t)n);
    if (n)
        mb_put(b, s, n);
}

/* Room for one string; 0 for one whose length its 32-bit field cannot
 * hold (it would be written cut, and everything after it misread). */
static int mv_str_room(const char *s, uint64_t *room)
{
    size_t n = s ? strlen(s) : 0;
    if (n > UINT32_MAX)
        return 0;
    *room += 4 + (uint64_t)n;
    return 1;
}

static int mv_has_embedding(const mevrid_node_rec *n)
{
    return n->embedding && n->embedding_dim;
}

/* The body's exact size, or 0 when a string cannot be stored (a body is
 * never shorter than its two counts). */
static uint64_t mv_body_size(const mevrid_graph *g)
{
    uint64_t room = 16;
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec *n = &g->nodes[i];
        const char *s[] = {n->id, n->content, n->node_type, n->label, n->tier, n->tags, n->metadata};
        for (size_t k = 0; k < sizeof s / sizeof s[0]; k++)
            if (!mv_str_room(s[k], &room))
                return 0;
        room += 10 * 8 + 3 * 4 + (mv_has_embedding(n) ? 4 * (uint64_t)n->embedding_dim : 0);
    }
    for (int64_t k = 0; k < g->edge_count; k++) {
        const mevrid_edge_rec *e = &g->edges[k];
        const char *s[] = {e->id, e->from_id, e->to_id, e->relation, e->metadata};
        for (size_t j = 0; j < sizeof s / sizeof s[0]; j++)
            if (!mv_str_room(s[j], &room))
                return 0;
        room += 5 * 8 + 2 * 4;
    }
    return room;
}

static void mv_put_node(mb_buf *b, const mevrid_node_rec *n)
{
    const char *s[] = {n->id, n->content, n->node_type, n->label, n->tier, n->tags, n->metadata};
    for (size_t k = 0; k < sizeof s / sizeof s[0]; k++)
        mb_str(b, s[k]);
    mb_f64(b, n->salience);
    mb_f64(b, n->importance);
    mb_f64(b, n->confidence);
    mb_f64(b, n->temporal_decay_rate);
    mb_u64(b, (uint64_t)n->activation_count);
    mb_u64(b, (uint64_t)n->last_activated);
    mb_u64(b, (uint64_t)n->created_at);
    mb_u64(b, (uint64_t)n->updated_at);
    mb_f64(b, n->background_activation);
    mb_f64(b, n->working_memory_weight);
    mb_u32(b, (uint32_t)n->suppression_count);
    mb_u32(b, n->layer_id);
    if (!mv_has_embedding(n)) {
        mb_u32(b, 0);
        return;
    }
    mb_u32(b, n->embedding_dim);
    for (uint32_t i = 0; i < n->embedding_dim; i++) {
        uint32_t bits;
        memcpy(&bits, &n->embedding[i], sizeof bits);
        mb_u32(b, bits);
    }
}

static void mv_put_edge(mb_buf *b, const mevrid_edge_rec *e)
{
    const char *s[] = {e->id, e->from_id, e->to_id, e->relation, e->metadata};
    for (size_t k = 0; k < sizeof s / sizeof s[0]; k++)
        mb_str(b, s[k]);
    mb_f64(b, e->weight);
    mb_f64(b, e->confidence);
    mb_u64(b, (uint64_t)e->created_at);
    mb_u64(b, (uint64_t)e->updated_at);
    mb_u64(b, (uint64_t)e->last_fired);
    mb_u32(b, e->inhibitory);
    mb_u32(b, e->layer_id);
}

/* The body of the graph as it is now, or null (a string too long to store,
 * or no memory); *len gets its size. */
uint8_t *_mevrid_body(const mevrid_graph *g, uint64_t *len)
{
    uint64_t size = mv_body_size(g);
    mb_buf b = {size && size <= SIZE_MAX ? malloc((size_t)size) : NULL, 0, size};
    if (!b.data)
        return NULL;
    mb_u64(&b, (uint64_t)g->node_count);
    for (int64_t i = 0; i < g->node_count; i++)
        mv_put_node(&b, &g->nodes[i]);
    mb_u64(&b, (uint64_t)g->edge_count);
    for (int64_t k = 0; k < g->edge_count; k++)
        mv_put_edge(&b, &g->edges[k]);
    *len = b.len;
    return b.data;
}

/* The reader's cursor: a read past the end sets err, and from then on
 * every read gives 0 or "". */
typedef struct mr_reader {
    const uint8_t *data;
    uint64_t pos;
    uint64_t size;
    uint32_t err;
} mr_reader;

static uint64_t mr_u64le(mr_reader *r)
{
    uint64_t v = 0;
    if (r->err)
        return 0;
    for (int i = 0; i < 8; i++) {
        if (r->pos >= r->size) {
            r->err = 1;
            return v;
        }
        v |= (uint64_t)r->data[r->pos++] << (8 * i);
    }
    return v;
}

static uint32_t mr_u32le(mr_reader *r)
{
    if (r->err || r->size - r->pos < 4) {
        r->err = 1;
        return 0;
    }
    const uint8_t *p = r->data + r->pos;
    r->pos += 4;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static char *mr_str(mr_reader *r)
{
    if (r->err || r->size - r->pos < 4) {
        r->err = 1;
        return _qo_plain_empty();
    }
    uint32_t n = mr_u32le(r);
    if (n == 0)
        return _qo_plain_empty();
    if (r->size - r->pos < n) {
        r->err = 1;
        return _qo_plain_empty();
    }
    char *s = _qo_plain_strndup((const char *)r->data + r->pos, n);
    r->pos += n;
    return s;
}

static double mr_f64(mr_reader *r)
{
    return _qo_bits_double((qo_value)mr_u64le(r));
}

/* A stored empty text as the default a record needs. */
static char *mv_or_default(char *s, const char *fallback)
{
    if (*s)
        return s;
    free(s);
    return _qo_plain_strdup(fallback);
}

static void mv_read_embedding(mr_reader *r, mevrid_node_rec *n)
{
    uint32_t dim = mr_u32le(r);
    if (dim > MV_MAX_LOADED_DIM) {
        if (r->size - r->pos < 4 * (uint64_t)dim)
            r->err = 1;
        else
            r->pos += 4 * (uint64_t)dim;
        return;
    }
    if (!dim)
        return;
    n->embedding = _qo_xmalloc(dim * sizeof *n->embedding);
    n->embedding_dim = dim;
    for (uint32_t i = 0; i < dim; i++) {
        uint32_t bits = mr_u32le(r);
        memcpy(&n->embedding[i], &bits, sizeof bits);
    }
}

static void mv_read_nodes(mevrid_graph *g, mr_reader *r)
{
    uint64_t count = mr_u64le(r);
    for (uint64_t i = 0; i < count && !r->err; i++) {
        mevrid_grow_nodes();
        mevrid_node_rec *n = &g->nodes[g->node_count];
        memset(n, 0, sizeof *n);
        n->id = mr_str(r);
        n->content = mr_str(r);
        n->node_type = mv_or_default(mr_str(r), "Memory");
        n->label = mr_str(r);
        n->tier = mv_or_default(mr_str(r), "Working");
        n->tags = mr_str(r);
        n->metadata = mv_or_default(mr_str(r), "{}");
        n->salience = mr_f64(r);
        n->importance = mr_f64(r);
        n->confidence = mr_f64(r);
        n->temporal_decay_rate = mr_f64(r);
        n->activation_count = (int64_t)mr_u64le(r);
        n->last_activated = (int64_t)mr_u64le(r);
        n->created_at = (int64_t)mr_u64le(r);
        n->updated_at = (int64_t)mr_u64le(r);
        n->background_activation = mr_f64(r);
        n->working_memory_weight = mr_f64(r);
        n->suppression_count = (int32_t)mr_u32le(r);
        n->layer_id = mr_u32le(r);
        mv_read_embedding(r, n);
        if (*n->id)
            g->node_count++;
        else
            _mevrid_node_release(n);
    }
}

static void mv_read_edges(mevrid_graph *g, mr_reader *r)
{
    uint64_t count = r->err ? 0 : mr_u64le(r);
    for (uint64_t k = 0; k < count && !r->err; k++) {
        mevrid_grow_edges();
        mevrid_edge_rec *e = &g->edges[g->edge_count];
        memset(e, 0, sizeof *e);
        e->id = mr_str(r);
        e->from_id = mr_str(r);
        e->to_id = mr_str(r);
        e->relation = mv_or_default(mr_str(r), "associate");
        e->metadata = mv_or_default(mr_str(r), "{}");
        e->weight = mr_f64(r);
        e->confidence = mr_f64(r);
        e->created_at = (int64_t)mr_u64le(r);
        e->updated_at = (int64_t)mr_u64le(r);
        e->last_fired = (int64_t)mr_u64le(r);
        e->inhibitory = mr_u32le(r);
        e->layer_id = mr_u32le(r);
        if (*e->from_id && *e->to_id)
            g->edge_count++;
        else
            _mevrid_edge_release(e);
    }
}

/* ---- sealing ----------------------------------------------------------- */

/* The secrets of one seal or open, wiped together when it ends: the
 * key's input (the master shared secret, the user shared secret, the salt)
 * and the body key. */
typedef struct mv_secrets {
    uint8_t in[2 * MV_SECRET_LEN + MV_SALT_LEN];
    uint8_t key[32];
} mv_secrets;
#define MV_SS_MASTER(s) ((s)->in)
#define MV_SS_USER(s) ((s)->in + MV_SECRET_LEN)

/* The body key: SHAKE-256 of both shared secrets and the salt. */
static void mv_derive_key(mv_secrets *s, const uint8_t *salt)
{
    memcpy(s->in + 2 * MV_SECRET_LEN, salt, MV_SALT_LEN);
    OQS_SHA3_shake256(s->key, sizeof s->key, s->in, sizeof s->in);
}

/* AES-256-GCM of n bytes at in into out, then the tag; 1 on success. */
static int mv_gcm(int enc, const uint8_t key[32], const uint8_t *nonce, const uint8_t *in, size_t n, uint8_t *out,
                  uint8_t *tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    size_t done = 0;
    int fin = 0;
    int ok = ctx && (enc ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, nonce)
                         : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, key, nonce)) == 1;
    ok = ok && _qo_evp_update_chunked(ctx, enc, out, in, n, INT_MAX, &done) && done == n;
    if (enc) {
        ok = ok && EVP_EncryptFinal_ex(ctx, out + n, &fin) == 1 && fin == 0 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, MEVRID_TAG_LEN, tag) == 1;
    } else {
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, MEVRID_TAG_LEN, tag) == 1 &&
             EVP_DecryptFinal_ex(ctx, out + n, &fin) == 1 && fin == 0;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

/* The whole file for a body: header, ciphertext, tag. Null on failure. */
uint8_t *_mevrid_seal(const uint8_t *body, uint64_t n, size_t *file_len)
{
    if (n > SIZE_MAX - MEVRID_HEADER_LEN - MEVRID_TAG_LEN)
        return NULL;
    size_t len = MEVRID_HEADER_LEN + (size_t)n + MEVRID_TAG_LEN;
    uint8_t *file = malloc(len);
    if (!file)
        return NULL;
    mv_secrets sec;
    memcpy(file, "RVEM", 4);
    for (int i = 0; i < 4; i++)
        file[MV_AT_VERSION + i] = (uint8_t)(1u >> (8 * i));
    for (int i = 0; i < 8; i++)
        file[MV_AT_LENGTH + i] = (uint8_t)(n >> (8 * i));
    int ok = RAND_bytes(file + MV_AT_SALT, MV_SALT_LEN) == 1 && RAND_bytes(file + MV_AT_NONCE, MV_NONCE_LEN) == 1 &&
             OQS_KEM_ml_kem_1024_encaps(file + MV_AT_CT_MASTER, MV_SS_MASTER(&sec), g_master_pub) == OQS_SUCCESS &&
             OQS_KEM_ml_kem_1024_encaps(file + MV_AT_CT_USER, MV_SS_USER(&sec), g_user_pub) == OQS_SUCCESS;
    if (ok) {
        mv_derive_key(&sec, file + MV_AT_SALT);
        ok = mv_gcm(1, sec.key, file + MV_AT_NONCE, body, (size_t)n, file + MEVRID_HEADER_LEN,
                    file + MEVRID_HEADER_LEN + n);
    }
    _qo_wipe(&sec, sizeof sec);
    if (!ok) {
        free(file);
        return NULL;
    }
    *file_len = len;
    return file;
}

/* 1 when path names a file and both key pairs are in memory. */
static int mv_ready(const char *path)
{
    return path && *path && (g_keys_loaded || mevrid_keys_init());
}

int mevrid_write_binary(const char *path)
{
    if (!mv_ready(path))
        return 0;
    uint64_t n;
    uint8_t *body = _mevrid_body(mevrid_get(), &n);
    if (!body)
        return 0;
    size_t len;
    uint8_t *file = _mevrid_seal(body, n, &len);
    _qo_wipe(body, (size_t)n);
    free(body);
    if (!file)
        return 0;
    int ok = _qo_file_replace(path, file, len);
    free(file);
    return ok;
}

static uint64_t mv_le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

/* The decrypted body of the file, or null (a wrong size or magic, a failed
 * decapsulation or tag, no memory); *n gets its length. */
static uint8_t *mv_open(const uint8_t *file, size_t size, uint64_t *n)
{
    if (size < MEVRID_HEADER_LEN + MEVRID_TAG_LEN || memcmp(file, "RVEM", 4) != 0)
        return NULL;
    uint64_t len = mv_le64(file + MV_AT_LENGTH);
    if (len != size - MEVRID_HEADER_LEN - MEVRID_TAG_LEN)
        return NULL;
    mv_secrets sec;
    uint8_t *plain = NULL;
    int ok = OQS_KEM_ml_kem_1024_decaps(MV_SS_MASTER(&sec), file + MV_AT_CT_MASTER, g_master_priv) == OQS_SUCCESS &&
             OQS_KEM_ml_kem_1024_decaps(MV_SS_USER(&sec), file + MV_AT_CT_USER, g_user_priv) == OQS_SUCCESS;
    if (ok) {
        mv_derive_key(&sec, file + MV_AT_SALT);
        plain = malloc((size_t)len + 1);
        if (plain && !mv_gcm(0, sec.key, file + MV_AT_NONCE, file + MEVRID_HEADER_LEN, (size_t)len, plain,
                             (uint8_t *)file + MEVRID_HEADER_LEN + len)) {
            fprintf(stderr, "[mevrid] binary load: auth tag FAILED\n");
            _qo_wipe(plain, (size_t)len);
            free(plain);
            plain = NULL;
        }
    }
    _qo_wipe(&sec, sizeof sec);
    *n = len;
    return plain;
}

int mevrid_load_binary(const char *path)
{
    if (!mv_ready(path))
        return 0;
    size_t size;
    qo_file_status status;
    uint8_t *file = (uint8_t *)_qo_file_read(path, &size, &status);
    if (!file)
        return 0;
    uint64_t n;
    uint8_t *plain = mv_open(file, size, &n);
    free(file);
    if (!plain)
        return 0;
    mevrid_graph *g = mevrid_get();
    _mevrid_clear(g);
    mr_reader r = {plain, 0, n, 0};
    mv_read_nodes(g, &r);
    mv_read_edges(g, &r);
    _qo_wipe(plain, (size_t)n);
    free(plain);
    fprintf(stderr, "[mevrid] loaded binary: %lld nodes, %lld edges\n", (long long)g->node_count,
            (long long)g->edge_count);
    return 1;
}

/* ---- checkpoints ------------------------------------------------------- */

void mevrid_checkpoint(void)
{
    /* The counter restarts before the save, so a failed save is tried
     * again only ten writes later. */
    if (g_writes_since_checkpoint++ < 9)
        return;
    g_writes_since_checkpoint = 0;
    char path[MEVRID_PATH_MAX];
    if (!_mevrid_snapshot_path(path) || !mevrid_write_binary(path))
        return;
    fprintf(stderr, "[mevrid] checkpoint saved: %s\n", path);
    mevrid_graph *g = mevrid_get();
    struct stat st;
    long bytes = stat(path, &st) == 0 ? (long)st.st_size : 0;
    char text[MEVRID_EVENT_TEXT];
    snprintf(text, sizeof text, "{\"event\":\"checkpoint\",\"nodes\":%lld,\"edges\":%lld,\"db_bytes\":%ld,\"ts\":%lld}",
             (long long)g->node_count, (long long)g->edge_count, bytes, (long long)time(NULL) * 1000);
    mevrid_emit_ise_internal(text, "checkpoint");
}

/* ---- exported ---------------------------------------------------------- */

/* op on path, or on the default snapshot path for a null or empty one
 * (0 when that does not fit its buffer), under the lock. */
static qo_value mv_on_path(qo_value path, int (*op)(const char *))
{
    char def[MEVRID_PATH_MAX];
    const char *p = QO_STR(path);
    if (!p || !*p)
        p = _mevrid_snapshot_path(def) ? def : NULL;
    _mevrid_lock();
    int ok = p && op(p);
    _mevrid_unlock();
    return ok;
}

/* 1 or 0. */
qo_value mevrid_write_binary_qo(qo_value path)
{
    return mv_on_path(path, mevrid_write_binary);
}

/* 1 or 0. */
qo_value mevrid_load_binary_qo(qo_value path)
{
    return mv_on_path(path, mevrid_load_binary);
}
