/*
 * aead.c - AES-256-GCM on OpenSSL: a fresh 12-byte nonce from RAND_bytes
 * for every encryption, no associated data, the 16-byte tag after the
 * ciphertext. A failed decryption reads as "", like an empty plaintext.
 */
#include "crypto_internal.h"

#include <limits.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

/* Encryption takes a hex key and any string or bin, and gives back a JSON object with hex nonce
   and ciphertext; decryption takes those hex fields and returns the plaintext. Both decode hex
   into bins, set up one OpenSSL context and send the data through the same chunked update loop
   before finalising. Once the key is decoded, exits go through a done label that releases context,
   buffer and bins. Encryption reports a failure through pq_error. */
#define AEAD_KEY_LEN 32
#define AEAD_NONCE_LEN 12
#define AEAD_TAG_LEN 16

/* With n 10 and chunk 4 the pieces are 4, 4 and 2 bytes. chunk must be above zero when n is, or
   the loop makes no progress. On failure *written still counts the pieces that succeeded. */
int _qo_evp_update_chunked(EVP_CIPHER_CTX *ctx, int enc, uint8_t *out, const uint8_t *in, size_t n, size_t chunk,
                           size_t *written)
{
    if (chunk > INT_MAX)
        chunk = INT_MAX;
    *written = 0;
    while (n > 0) {
        int piece = (int)(n < chunk ? n : chunk), outl = 0;
        int ok = enc ? EVP_EncryptUpdate(ctx, out + *written, &outl, in, piece)
                     : EVP_DecryptUpdate(ctx, out + *written, &outl, in, piece);
        if (ok != 1 || outl < 0)
            return 0;
        *written += (size_t)outl;
        in += piece;
        n -= (size_t)piece;
    }
    return 1;
}

qo_value aead_encrypt(qo_value key, qo_value plaintext)
{
    uint64_t key_len;
    uint8_t *k = qo_hex_decode(QO_STR(key), &key_len);
    if (!k)
        return QO_WORD(pq_error("invalid hex in key"));
    /* Null from the start, because an early jump to done frees both ctx and buf. */
    EVP_CIPHER_CTX *ctx = NULL;
    uint8_t nonce[AEAD_NONCE_LEN];
    uint8_t *buf = NULL;
    char *r = NULL;
    if (key_len != AEAD_KEY_LEN) {
        r = pq_error("aead key must be 32 bytes (64 hex chars) for AES-256-GCM");
        goto done;
    }
    qo_bytes pt = _qo_bytes_of(plaintext);
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        r = pq_error("OS CSPRNG failed (RAND_bytes)");
        goto done;
    }
    if (!(ctx = EVP_CIPHER_CTX_new())) {
        r = pq_error("EVP_CIPHER_CTX_new failed");
        goto done;
    }
    /* The cipher is chosen first, then the nonce length, and only then are key and nonce loaded:
       the length has to be in place before the nonce is read. */
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, NULL, NULL) != 1) {
        r = pq_error("aes-256-gcm init failed");
        goto done;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, AEAD_NONCE_LEN, NULL) != 1) {
        r = pq_error("set ivlen failed");
        goto done;
    }
    if (EVP_EncryptInit_ex(ctx, NULL, NULL, k, nonce) != 1) {
        r = pq_error("aes-256-gcm key/iv init failed");
        goto done;
    }
    /* GCM output is as long as its input, so the only extra room needed is for the tag; the
       comparison keeps the sum from wrapping. */
    if (pt.n > SIZE_MAX - AEAD_TAG_LEN || !(buf = malloc((size_t)pt.n + AEAD_TAG_LEN))) {
        r = pq_error("oom");
        goto done;
    }
    size_t n = 0;
    int fin = 0;
    if (!_qo_evp_update_chunked(ctx, 1, buf, pt.p, (size_t)pt.n, INT_MAX, &n)) {
        r = pq_error("aes-256-gcm update failed");
        goto done;
    }
    if (EVP_EncryptFinal_ex(ctx, buf + n, &fin) != 1) {
        r = pq_error("aes-256-gcm final failed");
        goto done;
    }
    n += (size_t)fin;
    /* The tag exists only after the final call. A 5-byte plaintext gives 5 + 16 = 21 bytes, so 42
       hex digits. */
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, AEAD_TAG_LEN, buf + n) != 1) {
        r = pq_error("aes-256-gcm get tag failed");
        goto done;
    }
    EVP_CIPHER_CTX_free(ctx);
    ctx = NULL;
    {
        static const char *const names[2] = {"nonce", "ciphertext"};
        const uint8_t *vals[2] = {nonce, buf};
        size_t lens[2] = {AEAD_NONCE_LEN, n + AEAD_TAG_LEN};
        r = _qo_hex_object(2, names, vals, lens);
    }

done:
    EVP_CIPHER_CTX_free(ctx);
    free(buf);
    /* The key bytes are wiped on success and failure alike. */
    _qo_bin_release(k, 1);
    return QO_WORD(r);
}

qo_value aead_decrypt(qo_value key, qo_value nonce, qo_value ciphertext)
{
    uint64_t key_len, nonce_len, ct_len;
    uint8_t *k = qo_hex_decode(QO_STR(key), &key_len);
    uint8_t *iv = qo_hex_decode(QO_STR(nonce), &nonce_len);
    uint8_t *ct = qo_hex_decode(QO_STR(ciphertext), &ct_len);
    EVP_CIPHER_CTX *ctx = NULL;
    uint8_t *buf = NULL;
    char *r = NULL;
    /* The minimum length also keeps the subtraction below from wrapping; exactly 16 bytes is a
       valid, empty message. */
    if (!k || !iv || !ct || key_len != AEAD_KEY_LEN || nonce_len != AEAD_NONCE_LEN || ct_len < AEAD_TAG_LEN)
        goto done;
    size_t body = (size_t)ct_len - AEAD_TAG_LEN, n = 0;
    int fin = 0;
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, NULL, NULL) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, AEAD_NONCE_LEN, NULL) != 1 ||
        EVP_DecryptInit_ex(ctx, NULL, NULL, k, iv) != 1)
        goto done;
    /* The extra byte keeps the request above zero when body is 0. */
    if (!(buf = malloc(body + 1)))
        goto done;
    /* The final call compares the tag, so the expected one must be set before it. Until it returns
       1 the bytes in buf are unauthenticated and must not leave this function. */
    if (!_qo_evp_update_chunked(ctx, 0, buf, ct, body, INT_MAX, &n) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, AEAD_TAG_LEN, ct + body) != 1 ||
        EVP_DecryptFinal_ex(ctx, buf + n, &fin) != 1)
        goto done;
    r = _qo_strndup_rec((const char *)buf, n + (size_t)fin);

done:
    EVP_CIPHER_CTX_free(ctx);
    free(buf);
    _qo_bin_release(k, 1);
    _qo_bin_release(iv, 0);
    _qo_bin_release(ct, 0);
    return QO_WORD(r ? r : qo_strdup(""));
}
