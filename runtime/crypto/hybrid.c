/*
 * hybrid.c - the X25519 + ML-KEM-768 hybrid key agreement: key pairs, and
 * the initiator's handshake, whose secret is HKDF-SHA-256 (zero salt, info
 * "qo-pq-hybrid-v1") over the X25519 secret followed by the ML-KEM secret.
 *
 * Every private key and secret is wiped before its buffer is released, on
 * every path.
 */
#include "crypto_internal.h"

#include <openssl/evp.h>
#include <oqs/oqs.h>
#include <stdlib.h>
#include <string.h>

/* Every X25519 public key, private key and raw secret here has this size, so it is also the offset
   at which the ML-KEM part starts in each combined buffer. */
#define X25519_LEN 32

/* Returns 1 with both raw keys written, or 0 with priv wiped. On failure pub may be partly written
   or untouched, so callers must test the result before using either buffer. */
int qo_x25519_keygen(uint8_t pub[32], uint8_t priv[32])
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, NULL);
    EVP_PKEY *key = NULL;
    /* The && chain stops at the first failure, so a null ctx is not passed on and key stays NULL
       unless generation got that far. */
    int ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        /* OpenSSL takes each length as the buffer's capacity and overwrites it with the bytes
           written, hence the comparison after each call. */
        size_t pub_len = X25519_LEN, priv_len = X25519_LEN;
        ok = EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1 && pub_len == X25519_LEN &&
             EVP_PKEY_get_raw_private_key(key, priv, &priv_len) == 1 && priv_len == X25519_LEN;
    }
    EVP_PKEY_free(key);
    if (!ok)
        _qo_wipe(priv, X25519_LEN);
    return ok;
}

/* X25519 of our private key with the peer's public key, into secret. */
static int hybrid_x25519_derive(const uint8_t priv[32], const uint8_t peer[32], uint8_t secret[32])
{
    /* Either parse may return NULL. The context is then not created, ok becomes 0, and the frees
       below still run, since OpenSSL's free functions accept NULL. */
    EVP_PKEY *mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, NULL, priv, X25519_LEN);
    EVP_PKEY *theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, NULL, peer, X25519_LEN);
    EVP_PKEY_CTX *ctx = mine && theirs ? EVP_PKEY_CTX_new(mine, NULL) : NULL;
    size_t len = X25519_LEN;
    /* OpenSSL also fails the derive when the shared secret comes out all zero, as a low-order peer
       key causes, so ok covers that case too. */
    int ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
             EVP_PKEY_derive(ctx, secret, &len) == 1 && len == X25519_LEN;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
    if (!ok)
        _qo_wipe(secret, X25519_LEN);
    return ok;
}

/* Returns six hex fields: the four separate halves and the two concatenations. A failure after the
   KEM record exists goes through done with r holding the error object. */
qo_value pq_hybrid_keygen(void)
{
    OQS_KEM *kem = OQS_KEM_new("ML-KEM-768");
    if (!kem)
        return QO_WORD(pq_error("OQS_KEM_new(kyber-768) failed"));
    /* The lengths are read before the first goto because done needs sk_len to free sk and sec. */
    size_t pk_len = kem->length_public_key, sk_len = kem->length_secret_key;
    uint8_t x_pub[X25519_LEN], x_priv[X25519_LEN];
    /* All four start as NULL so that done can free them whichever step failed. */
    uint8_t *pk = NULL, *sk = NULL, *pub = NULL, *sec = NULL;
    char *r = NULL;

    if (!qo_x25519_keygen(x_pub, x_priv)) {
        r = pq_error("X25519 keygen failed");
        goto done;
    }
    pk = malloc(pk_len);
    sk = malloc(sk_len);
    if (!pk || !sk) {
        r = pq_error("oom");
        goto done;
    }
    if (OQS_KEM_keypair(kem, pk, sk) != OQS_SUCCESS) {
        r = pq_error("kyber-768 keypair generation failed");
        goto done;
    }
    pub = malloc(X25519_LEN + pk_len);
    sec = malloc(X25519_LEN + sk_len);
    if (!pub || !sec) {
        r = pq_error("oom");
        goto done;
    }
    /* X25519 first, ML-KEM second: pq_hybrid_handshake splits the public key at byte 32 in this
       order. With ML-KEM-768's 1184-byte public key, pub is 32 + 1184 = 1216 bytes. */
    memcpy(pub, x_pub, X25519_LEN);
    memcpy(pub + X25519_LEN, pk, pk_len);
    memcpy(sec, x_priv, X25519_LEN);
    memcpy(sec + X25519_LEN, sk, sk_len);
    {
        static const char *const names[6] = {"x25519_pub", "x25519_sec", "kyber_pub",
                                             "kyber_sec",  "public_key", "secret_key"};
        const uint8_t *vals[6] = {x_pub, x_priv, pk, sk, pub, sec};
        /* names, vals and lens are matched by index, so a new field needs an entry at the same
           place in all three and a higher count. */
        size_t lens[6] = {X25519_LEN, X25519_LEN, pk_len, sk_len, X25519_LEN + pk_len, X25519_LEN + sk_len};
        r = _qo_hex_object(6, names, vals, lens);
    }

done:
    _qo_wipe(x_priv, sizeof x_priv);
    free(pk);
    OQS_MEM_secure_free(sk, sk_len);
    free(pub);
    OQS_MEM_secure_free(sec, X25519_LEN + sk_len);
    OQS_KEM_free(kem);
    return QO_WORD(r);
}

/* Takes the peer's combined public key in hex, makes an ephemeral X25519 pair, encapsulates to the
   ML-KEM half and returns the message for the peer together with the derived 32-byte secret. */
qo_value pq_hybrid_handshake(qo_value remote_pub_combined)
{
    uint64_t len;
    uint8_t *remote = qo_hex_decode(QO_STR(remote_pub_combined), &len);
    if (!remote)
        return QO_WORD(pq_error("invalid hex in remote_pub_combined"));
    OQS_KEM *kem = OQS_KEM_new("ML-KEM-768");
    uint8_t e_pub[X25519_LEN], e_priv[X25519_LEN], x_ss[X25519_LEN], secret[32];
    uint8_t *ct = NULL, *ss = NULL, *ikm = NULL, *combined = NULL;
    size_t ct_len = 0, ss_len = 0;
    int derived, kdf_ok;
    char *r = NULL;

    memset(x_ss, 0, sizeof x_ss);
    memset(secret, 0, sizeof secret);
    if (!kem) {
        r = pq_error("OQS_KEM_new(kyber-768) failed");
        goto done;
    }
    ct_len = kem->length_ciphertext;
    ss_len = kem->length_shared_secret;
    /* This must come before any use of remote: the X25519 derive reads its first 32 bytes, and
       encapsulation reads a whole ML-KEM public key from byte 32 on. */
    if (len != X25519_LEN + kem->length_public_key) {
        r = pq_error("remote_pub_combined length mismatch (expected x25519_pub || kyber_pub)");
        goto done;
    }
    if (!qo_x25519_keygen(e_pub, e_priv)) {
        r = pq_error("X25519 ephemeral keygen failed");
        goto done;
    }
    derived = hybrid_x25519_derive(e_priv, remote, x_ss);
    /* The ephemeral private key has no further use, so it is wiped before the result is tested.
       The done block does not wipe it; if key generation itself fails, qo_x25519_keygen has
       already done so. */
    _qo_wipe(e_priv, sizeof e_priv);
    if (!derived) {
        r = pq_error("X25519 derive failed");
        goto done;
    }
    ct = malloc(ct_len);
    ss = malloc(ss_len);
    if (!ct || !ss) {
        r = pq_error("oom");
        goto done;
    }
    if (OQS_KEM_encaps(kem, ct, ss, remote + X25519_LEN) != OQS_SUCCESS) {
        r = pq_error("kyber-768 encapsulation failed");
        goto done;
    }
    ikm = malloc(X25519_LEN + ss_len);
    if (!ikm) {
        r = pq_error("oom");
        goto done;
    }
    /* The order is part of the key derivation: a peer that joins the two secrets the other way
       round gets a different result. Here ikm is 32 + 32 = 64 bytes. */
    memcpy(ikm, x_ss, X25519_LEN);
    memcpy(ikm + X25519_LEN, ss, ss_len);
    kdf_ok = qo_hkdf_sha256(ikm, X25519_LEN + ss_len, secret);
    _qo_wipe(x_ss, sizeof x_ss);
    OQS_MEM_secure_free(ss, ss_len);
    OQS_MEM_secure_free(ikm, X25519_LEN + ss_len);
    /* Both pointers are cleared because done frees them again; without this, each would be freed
       twice. */
    ss = ikm = NULL;
    if (!kdf_ok) {
        r = pq_error("oom");
        goto done;
    }
    combined = malloc(X25519_LEN + ct_len);
    if (!combined) {
        r = pq_error("oom");
        goto done;
    }
    /* The peer needs the ephemeral public key for its own X25519 step, so it travels in front of
       the ML-KEM ciphertext: 32 + 1088 = 1120 bytes, given out as one "ciphertext" field. */
    memcpy(combined, e_pub, X25519_LEN);
    memcpy(combined + X25519_LEN, ct, ct_len);
    {
        static const char *const names[2] = {"ciphertext", "shared_secret"};
        const uint8_t *vals[2] = {combined, secret};
        size_t lens[2] = {X25519_LEN + ct_len, sizeof secret};
        r = _qo_hex_object(2, names, vals, lens);
    }

done:
    /* On success x_ss is already wiped and this repeats it; the line matters for the paths that
       leave between the derive and the KDF. */
    _qo_wipe(x_ss, sizeof x_ss);
    _qo_wipe(secret, sizeof secret);
    free(ct);
    OQS_MEM_secure_free(ss, ss_len);
    OQS_MEM_secure_free(ikm, X25519_LEN + ss_len);
    free(combined);
    OQS_KEM_free(kem);
    _qo_bin_release(remote, 0);
    return QO_WORD(r);
}
