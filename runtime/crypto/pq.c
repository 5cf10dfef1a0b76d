/*
 * pq.c - ML-DSA-65 signatures and ML-KEM-768 key encapsulation through the
 * generic liboqs interfaces, with keys, signatures, ciphertexts and secrets
 * as lowercase hex. The error messages keep the algorithms' older names
 * ("dilithium-3", "kyber-768"), the texts that callers already see.
 *
 * Every call makes and frees its own liboqs record; every size comes from
 * the record. Secret keys and shared secrets are wiped before release.
 */
#include "crypto_internal.h"

#include <oqs/oqs.h>
#include <stdlib.h>

/* One shape for both key generators, with the liboqs record as an untyped pointer, so that
   pq_keypair can serve signatures and KEMs alike. */
typedef OQS_STATUS (*pq_keypair_fn)(const void *record, uint8_t *pk, uint8_t *sk);

/* Makes a key pair with gen into buffers of the record's lengths and
 * returns {"public_key":..,"secret_key":..}, or the error object ("oom",
 * or fail when gen reports failure). The secret key is wiped and freed. */
static char *pq_keypair(const void *record, pq_keypair_fn gen, size_t pk_len, size_t sk_len, const char *fail)
{
    /* Both allocations are tried before either is tested, so one may succeed while the other
       fails. The frees at the end cope with that, as both accept NULL. */
    uint8_t *pk = malloc(pk_len);
    uint8_t *sk = malloc(sk_len);
    char *r;
    if (!pk || !sk) {
        r = pq_error("oom");
    } else if (gen(record, pk, sk) != OQS_SUCCESS) {
        r = pq_error(fail);
    } else {
        static const char *const names[2] = {"public_key", "secret_key"};
        const uint8_t *vals[2] = {pk, sk};
        size_t lens[2] = {pk_len, sk_len};
        r = _qo_hex_object(2, names, vals, lens);
    }
    /* This runs after the hex object is built and on the failure branches too, where sk may hold a
       partly written key. */
    OQS_MEM_secure_free(sk, sk_len);
    free(pk);
    return r;
}

/* The wrapper lets C convert the untyped pointer back to OQS_SIG. Casting OQS_SIG_keypair itself
   to pq_keypair_fn would call it through an incompatible function type, which C leaves undefined. */
static OQS_STATUS pq_sig_keypair(const void *record, uint8_t *pk, uint8_t *sk)
{
    return OQS_SIG_keypair(record, pk, sk);
}

/* The KEM counterpart of pq_sig_keypair; record must be an OQS_KEM, so pq_kem_keygen has to pass
   the two together. */
static OQS_STATUS pq_kem_keypair(const void *record, uint8_t *pk, uint8_t *sk)
{
    return OQS_KEM_keypair(record, pk, sk);
}

qo_value pq_keygen_signature(void)
{
    OQS_SIG *sig = OQS_SIG_new("ML-DSA-65");
    if (!sig)
        return QO_WORD(pq_error("OQS_SIG_new(dilithium-3) failed"));
    /* The record must outlive this call, since the generator reads it; it is freed only
       afterwards. */
    char *r = pq_keypair(sig, pq_sig_keypair, sig->length_public_key, sig->length_secret_key,
                         "dilithium-3 keypair generation failed");
    OQS_SIG_free(sig);
    return QO_WORD(r);
}

/* Returns the signature as bare hex, not as an object, or the error object. The message is signed
   as raw bytes, without hex decoding, unlike the key. */
qo_value pq_sign(qo_value secret_key, qo_value message)
{
    uint64_t sk_len;
    uint8_t *sk = qo_hex_decode(QO_STR(secret_key), &sk_len);
    if (!sk)
        return QO_WORD(pq_error("invalid hex in secret_key"));
    OQS_SIG *sig = OQS_SIG_new("ML-DSA-65");
    char *r;
    if (!sig) {
        r = pq_error("OQS_SIG_new(dilithium-3) failed");
    } else if (sk_len != sig->length_secret_key) {
        r = pq_error("secret_key length mismatch for dilithium-3");
    } else {
        qo_bytes m = _qo_bytes_of(message);
        /* Starts as the buffer's size; OQS_SIG_sign replaces it with the length actually written,
           and only that many bytes are encoded. */
        size_t sig_len = sig->length_signature;
        uint8_t *buf = malloc(sig_len);
        if (!buf)
            r = pq_error("oom");
        else if (OQS_SIG_sign(sig, buf, &sig_len, m.p, (size_t)m.n, sk) != OQS_SUCCESS)
            r = pq_error("dilithium-3 sign failed");
        else
            r = qo_hex_encode(buf, sig_len);
        free(buf);
    }
    /* The decoded secret key is released with flag 1, while public inputs in this file use 0. Keep
       that difference when adding a release. */
    _qo_bin_release(sk, 1);
    OQS_SIG_free(sig);
    return QO_WORD(r);
}

/* Returns 1 for a valid signature and 0 for anything else. Bad hex, a wrong key length, a failed
   allocation of the record and a mismatched signature all look the same to the caller. */
qo_value pq_verify(qo_value public_key, qo_value message, qo_value signature)
{
    uint64_t pk_len, sig_len;
    uint8_t *pk = qo_hex_decode(QO_STR(public_key), &pk_len);
    uint8_t *sg = qo_hex_decode(QO_STR(signature), &sig_len);
    /* The record is made only if both inputs decoded, so a non-null sig also means that pk_len and
       sig_len were set. */
    OQS_SIG *sig = pk && sg ? OQS_SIG_new("ML-DSA-65") : NULL;
    int ok = 0;
    if (sig && pk_len == sig->length_public_key) {
        qo_bytes m = _qo_bytes_of(message);
        /* The signature's length is handed to liboqs to judge; only the key's length needs a check
           beforehand, because this call has no parameter for it. */
        ok = OQS_SIG_verify(sig, m.p, (size_t)m.n, sg, (size_t)sig_len, pk) == OQS_SUCCESS;
    }
    OQS_SIG_free(sig);
    _qo_bin_release(pk, 0);
    _qo_bin_release(sg, 0);
    return ok;
}

qo_value pq_kem_keygen(void)
{
    OQS_KEM *kem = OQS_KEM_new("ML-KEM-768");
    if (!kem)
        return QO_WORD(pq_error("OQS_KEM_new(kyber-768) failed"));
    char *r = pq_keypair(kem, pq_kem_keypair, kem->length_public_key, kem->length_secret_key,
                         "kyber-768 keypair generation failed");
    OQS_KEM_free(kem);
    return QO_WORD(r);
}

/* Returns both the ciphertext, for the key's owner, and the shared secret, which the caller keeps.
   Each call gives a new pair, because encapsulation draws fresh randomness. */
qo_value pq_kem_encaps(qo_value public_key)
{
    uint64_t pk_len;
    uint8_t *pk = qo_hex_decode(QO_STR(public_key), &pk_len);
    if (!pk)
        return QO_WORD(pq_error("invalid hex in public_key"));
    OQS_KEM *kem = OQS_KEM_new("ML-KEM-768");
    char *r;
    if (!kem) {
        r = pq_error("OQS_KEM_new(kyber-768) failed");
    } else if (pk_len != kem->length_public_key) {
        r = pq_error("public_key length mismatch for kyber-768");
    } else {
        uint8_t *ct = malloc(kem->length_ciphertext);
        uint8_t *ss = malloc(kem->length_shared_secret);
        if (!ct || !ss) {
            r = pq_error("oom");
        } else if (OQS_KEM_encaps(kem, ct, ss, pk) != OQS_SUCCESS) {
            r = pq_error("kyber-768 encapsulation failed");
        } else {
            static const char *const names[2] = {"ciphertext", "shared_secret"};
            const uint8_t *vals[2] = {ct, ss};
            size_t lens[2] = {kem->length_ciphertext, kem->length_shared_secret};
            r = _qo_hex_object(2, names, vals, lens);
        }
        free(ct);
        /* The length comes from the record, so kem has to be freed after this line. */
        OQS_MEM_secure_free(ss, kem->length_shared_secret);
    }
    OQS_KEM_free(kem);
    _qo_bin_release(pk, 0);
    return QO_WORD(r);
}

/* Returns the shared secret as bare hex. A tampered ciphertext of the right length normally gives
   no error: ML-KEM then yields a pseudorandom secret that differs from the sender's, so a mismatch
   shows only when the secret is used. */
qo_value pq_kem_decaps(qo_value secret_key, qo_value ciphertext)
{
    uint64_t sk_len, ct_len;
    uint8_t *sk = qo_hex_decode(QO_STR(secret_key), &sk_len);
    uint8_t *ct = qo_hex_decode(QO_STR(ciphertext), &ct_len);
    /* Starts as NULL because the bad-hex branch skips the assignment inside the next condition,
       yet the common cleanup still frees kem. */
    OQS_KEM *kem = NULL;
    char *r;
    if (!sk || !ct) {
        r = pq_error("invalid hex in inputs");
    } else if (!(kem = OQS_KEM_new("ML-KEM-768"))) {
        r = pq_error("OQS_KEM_new(kyber-768) failed");
    } else if (sk_len != kem->length_secret_key || ct_len != kem->length_ciphertext) {
        /* One message covers both inputs, so a caller can't tell from it which length was wrong. */
        r = pq_error("input length mismatch for kyber-768");
    } else {
        uint8_t *ss = malloc(kem->length_shared_secret);
        if (!ss)
            r = pq_error("oom");
        else if (OQS_KEM_decaps(kem, ss, ct, sk) != OQS_SUCCESS)
            r = pq_error("kyber-768 decapsulation failed");
        else
            r = qo_hex_encode(ss, kem->length_shared_secret);
        OQS_MEM_secure_free(ss, kem->length_shared_secret);
    }
    OQS_KEM_free(kem);
    _qo_bin_release(sk, 1);
    _qo_bin_release(ct, 0);
    return QO_WORD(r);
}
