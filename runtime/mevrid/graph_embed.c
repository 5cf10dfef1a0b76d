/*
 * graph_embed.c - embeddings from the local embedding service, the cosine
 * similarity of two embeddings, and the automatic "semantic-similar" links
 * from a newly embedded node to its three most similar nodes.
 *
 * The request runs on the caller's thread with its own easy handle and
 * without the store's lock: a slow service must stall only its caller.
 * The service is optional, so every failure here just means no embedding.
 */
#include "mevrid_internal.h"

#include <curl/curl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#define MV_EMBED_URL "http://127.0.0.1:11434/api/embeddings"
#define MV_EMBED_PREFIX "{\"model\":\"nomic-embed-text\",\"prompt\":\""
#define MV_EMBED_MAX_PROMPT 2048
/* A reply is a few tens of kilobytes; a service that sends more than this is
 * not answering an embedding request. */
#define MV_EMBED_REPLY_MAX ((size_t)64 << 20)
#define MV_FLOATS_FIRST 1024
#define MV_FLOATS_MAX ((size_t)1 << 24)

#define MV_LINK_MIN_NODES 10
#define MV_LINK_THRESHOLD 0.72f

/* ---- the request ------------------------------------------------------- */

/* The body: the prefix, the first 2048 bytes of text with the five
 * two-character escapes and every other byte as it is, and the closing
 * quote and brace. */
static char *mv_embed_body(const char *text)
{
    size_t n = strlen(text);
    if (n > MV_EMBED_MAX_PROMPT)
        n = MV_EMBED_MAX_PROMPT;
    char *body = malloc(sizeof MV_EMBED_PREFIX - 1 + 2 * n + 3);
    if (!body)
        return NULL;
    char *o = body;
    memcpy(o, MV_EMBED_PREFIX, sizeof MV_EMBED_PREFIX - 1);
    o += sizeof MV_EMBED_PREFIX - 1;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        switch (c) {
        case '\t': *o++ = '\\'; *o++ = 't'; break;
        case '\n': *o++ = '\\'; *o++ = 'n'; break;
        case '\r': *o++ = '\\'; *o++ = 'r'; break;
        case '"': *o++ = '\\'; *o++ = '"'; break;
        case '\\': *o++ = '\\'; *o++ = '\\'; break;
        default: *o++ = c;
        }
    }
    *o++ = '"';
    *o++ = '}';
    *o = '\0';
    return body;
}

size_t mevrid_embed_write_cb(char *ptr, size_t size, size_t nmemb, void *reply)
{
    jb_buf *b = reply;
    size_t n = size * nmemb;
    if (!b->data && !jb_try_init(b))
        return 0;
    /* Anything short of the whole chunk makes libcurl end the transfer. */
    return jb_try_putn(b, ptr, n, MV_EMBED_REPLY_MAX) ? n : 0;
}

uint32_t mevrid_parse_float_array(const char *text, float **out)
{
    *out = NULL;
    const char *p = text ? strchr(text, '[') : NULL;
    if (!p)
        return 0;
    p++;
    size_t cap = MV_FLOATS_FIRST, count = 0;
    float *v = malloc(cap * sizeof *v);
    if (!v)
        return 0;
    while (*p && *p != ']') {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ',')
            p++;
        if (*p == ']')
            break;
        char *end;
        double d = strtod(p, &end);
        if (end == p)
            break;
        if (count == cap) {
            float *grown = cap < MV_FLOATS_MAX ? realloc(v, cap * 2 * sizeof *v) : NULL;
            if (!grown) {
                free(v);
                return 0;
            }
            v = grown;
            cap *= 2;
        }
        v[count++] = (float)d;
        p = end;
    }
    if (!count) {
        free(v);
        return 0;
    }
    *out = v;
    return (uint32_t)count;
}

/* The floats after the reply's first "embedding" key, or none. */
static uint32_t mv_embedding_of_reply(const char *reply, float **out)
{
    *out = NULL;
    const char *key = strstr(reply, "\"embedding\"");
    if (!key)
        return 0;
    const char *p = key + 11;
    while (*p && *p != '[')
        p++;
    return mevrid_parse_float_array(p, out);
}

uint32_t mevrid_fetch_embedding(const char *text, long timeout_s, float **out)
{
    *out = NULL;
    if (!text || !*text)
        return 0;
    char *body = mv_embed_body(text);
    if (!body)
        return 0;
    CURL *h = curl_easy_init();
    if (!h) {
        free(body);
        return 0;
    }
    struct curl_slist *headers = curl_slist_append(NULL, "Content-Type: application/json");
    jb_buf reply = {0};
    curl_easy_setopt(h, CURLOPT_URL, MV_EMBED_URL);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, mevrid_embed_write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    /* Without its header list the request would go out without the
     * content type, which the service needs; a list that could not be made
     * is a failed request. */
    CURLcode rc = headers ? curl_easy_perform(h) : CURLE_OUT_OF_MEMORY;
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    free(body);
    uint32_t count = 0;
    if (rc == CURLE_OK && reply.data)
        count = mv_embedding_of_reply(reply.data, out);
    free(reply.data);
    return count;
}

/* ---- similarity -------------------------------------------------------- */

float mevrid_cosine(const float *a, const float *b, uint32_t dim)
{
    double dot = 0, na = 0, nb = 0;
    for (uint32_t i = 0; i < dim; i++) {
        dot += (double)a[i] * (double)b[i];
        na += (double)a[i] * (double)a[i];
        nb += (double)b[i] * (double)b[i];
    }
    double p = sqrt(na) * sqrt(nb);
    return p > 1e-9 ? (float)(dot / p) : 0.0f;
}

/* Sum of squares as mevrid_cosine accumulates it. */
static double mv_norm2(const float *a, uint32_t dim)
{
    double s = 0;
    for (uint32_t i = 0; i < dim; i++)
        s += (double)a[i] * (double)a[i];
    return s;
}

/* The dot product of a and b and b's sum of squares, each summed exactly
 * as mevrid_cosine sums them (products of floats are exact in double, so
 * the order of additions alone decides the result). */
static double mv_dot_norm2(const float *a, const float *b, uint32_t dim, double *nb)
{
    double dot = 0, sb = 0;
    for (uint32_t i = 0; i < dim; i++) {
        dot += (double)a[i] * (double)b[i];
        sb += (double)b[i] * (double)b[i];
    }
    *nb = sb;
    return dot;
}

/* A quick estimate in single precision over sixteen lanes, of a.b and b.b,
 * used only to rule candidates out. No sum runs through more than
 * dim/16 + 25 roundings, so its error is at most that many times 2^-24
 * relative to |a||b| (and |b|^2), while no value
 * overflows or falls below 1e-30; overflow and NaN show as non-finite
 * results. */
typedef float mv_f8 __attribute__((vector_size(32)));

static void mv_estimate(const float *a, const float *b, uint32_t dim, float *dot, float *nb)
{
    mv_f8 d0 = {0}, d1 = {0}, s0 = {0}, s1 = {0};
    uint32_t i = 0;
    for (; i + 16 <= dim; i += 16) {
        mv_f8 a0, a1, b0, b1;
        memcpy(&a0, a + i, sizeof a0);
        memcpy(&a1, a + i + 8, sizeof a1);
        memcpy(&b0, b + i, sizeof b0);
        memcpy(&b1, b + i + 8, sizeof b1);
        d0 += a0 * b0;
        d1 += a1 * b1;
        s0 += b0 * b0;
        s1 += b1 * b1;
    }
    d0 += d1;
    s0 += s1;
    float dt = 0, st = 0;
    for (; i < dim; i++) {
        dt += a[i] * b[i];
        st += b[i] * b[i];
    }
    for (int k = 0; k < 8; k++) {
        dt += d0[k];
        st += s0[k];
    }
    *dot = dt;
    *nb = st;
}

/* Dimensions up to this keep the estimate's error (at most about 1.7e-5 of
 * the norms' product) far inside the margin below, which also covers the
 * narrowing of the exact score to float. */
#define MV_ESTIMATE_MAX_DIM 4096
#define MV_ESTIMATE_MARGIN 1e-3

void _mevrid_probe_init(mevrid_cos_probe *p, const float *a, uint32_t dim)
{
    p->a = a;
    p->dim = dim;
    p->na = mv_norm2(a, dim);
    p->na_est = (float)p->na;
    /* The estimate rules out only when it can be trusted: a dimension
     * within its error bound and a norm in the normal float range. */
    p->quick = dim <= MV_ESTIMATE_MAX_DIM && isfinite(p->na_est) && p->na_est >= 1e-30f;
}

float _mevrid_probe_cosine(const mevrid_cos_probe *p, const float *b)
{
    double nb;
    double dot = mv_dot_norm2(p->a, b, p->dim, &nb);
    double prod = sqrt(p->na) * sqrt(nb);
    return prod > 1e-9 ? (float)(dot / prod) : 0.0f;
}

/* The margin holds for every threshold of magnitude up to 1, the range of
 * a cosine; a NaN threshold proves nothing. */
int _mevrid_probe_below(const mevrid_cos_probe *p, const float *b, float threshold)
{
    if (!p->quick)
        return 0;
    float dot, nb;
    mv_estimate(p->a, b, p->dim, &dot, &nb);
    if (!isfinite(dot) || !isfinite(nb) || nb < 1e-30f)
        return 0;
    double prod = sqrt((double)p->na_est) * sqrt((double)nb);
    return (double)dot < ((double)threshold - MV_ESTIMATE_MARGIN) * prod;
}

/* ---- automatic links --------------------------------------------------- */

int mevrid_is_linkable_type(const mevrid_node_rec *n)
{
    static const char *const quiet[] = {"torv-inbox", "torv-outbox", "loop-outcome", "internal-state"};
    if (!n->node_type)
        return 1;
    if (strcmp(n->node_type, "InternalStateEvent") == 0)
        return 0;
    if (!n->tags)
        return 1;
    for (size_t i = 0; i < sizeof quiet / sizeof quiet[0]; i++)
        if (strstr(n->tags, quiet[i]))
            return 0;
    return 1;
}

int _mevrid_best_similar(const mevrid_graph *g, int64_t self, mevrid_link_slots *out)
{
    const mevrid_node_rec *me = &g->nodes[self];
    mevrid_cos_probe probe;
    _mevrid_probe_init(&probe, me->embedding, me->embedding_dim);
    int filled = 0;
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec *c = &g->nodes[i];
        if (i == self || !c->embedding || c->embedding_dim != probe.dim || !mevrid_is_linkable_type(c))
            continue;
        if (_mevrid_probe_below(&probe, c->embedding, MV_LINK_THRESHOLD))
            continue;
        /* Norms too small to divide by give 0, below the threshold. */
        float score = _mevrid_probe_cosine(&probe, c->embedding);
        if (score < MV_LINK_THRESHOLD)
            continue;
        if (filled < MEVRID_LINK_SLOTS) {
            out->pos[filled] = i;
            out->score[filled++] = score;
            continue;
        }
        int low = 0;
        for (int k = 1; k < MEVRID_LINK_SLOTS; k++)
            if (out->score[k] < out->score[low])
                low = k;
        if (score > out->score[low]) {
            out->pos[low] = i;
            out->score[low] = score;
        }
    }
    return filled;
}

void mevrid_auto_link_semantic(mevrid_graph *g, int64_t self)
{
    const mevrid_node_rec *me = &g->nodes[self];
    if (!me->id || !me->embedding || !me->embedding_dim || !mevrid_is_linkable_type(me))
        return;
    if (g->node_count < MV_LINK_MIN_NODES)
        return;
    mevrid_link_slots best;
    int filled = _mevrid_best_similar(g, self, &best);
    if (!filled)
        return;
    int64_t now = _mevrid_now_ms();
    int added = 0;
    for (int k = 0; k < filled; k++) {
        /* Only edges are appended here, so the node array and the id
         * strings it points to stay where they are. */
        const char *mine = g->nodes[self].id, *theirs = g->nodes[best.pos[k]].id;
        if (!theirs || !*theirs)
            continue;
        if (!_mevrid_edge_between(g, mine, theirs)) {
            _mevrid_add_edge(g, mine, theirs, "semantic-similar", (double)best.score[k], now);
            added = 1;
        }
        if (!_mevrid_edge_between(g, theirs, mine)) {
            _mevrid_add_edge(g, theirs, mine, "semantic-similar", (double)best.score[k], now);
            added = 1;
        }
    }
    if (added)
        mevrid_checkpoint();
}

int _mevrid_attach_embedding(mevrid_graph *g, const char *id, float *vec, uint32_t dim)
{
    if (!vec || !dim) {
        free(vec);
        return 0;
    }
    int64_t i = _mevrid_node_index(g, id);
    if (i < 0) {
        free(vec);
        return 0;
    }
    mevrid_node_rec *n = &g->nodes[i];
    free(n->embedding);
    n->embedding = vec;
    n->embedding_dim = dim;
    mevrid_auto_link_semantic(g, i);
    return 1;
}
