/*
 * oqs_kem.c - ML-KEM-768 and ML-KEM-1024 (FIPS 203) on PQClean's clean code.
 *
 * PQClean trusts its inputs; FIPS 203 asks for two input checks that it
 * leaves out, so they are made here: an encapsulation key must hold only
 * coefficients below q = 3329, and a decapsulation key must carry the hash
 * of the encapsulation key embedded in it.
 */
#include <oqs/kem.h>

#include <stdlib.h>
#include <string.h>

#include "pqclean_names.h"
#include "fips202.h"
#include "randombytes.h"

/* PQClean's entry points (declared here: their kem.h headers cannot share a
 * translation unit, each pulls in its own parameter set). */
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(uint8_t *pk, uint8_t *sk, const uint8_t *coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(uint8_t *ct, uint8_t *ss, const uint8_t *pk, const uint8_t *coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair_derand(uint8_t *pk, uint8_t *sk, const uint8_t *coins);
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc_derand(uint8_t *ct, uint8_t *ss, const uint8_t *pk, const uint8_t *coins);
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);

#define MLKEM_Q 3329
#define MLKEM_POLY_BYTES 384 /* 256 coefficients of 12 bits */
/* This one size serves the seed at the end of a public key, the hash stored in a secret key, the
   encapsulation message, and each half of the key generation seed. */
#define MLKEM_SYM_BYTES 32

/* One record per parameter set lets the helpers below be written once. The rank and the three
   functions must belong to the same set: the helpers compute lengths and offsets from k, while the
   PQClean functions have their own sizes built in. */
typedef struct mlkem_params {
    size_t k; /* module rank */
    int (*keypair_derand)(uint8_t *pk, uint8_t *sk, const uint8_t *coins);
    int (*enc_derand)(uint8_t *ct, uint8_t *ss, const uint8_t *pk, const uint8_t *coins);
    int (*dec)(uint8_t *ss, const uint8_t *ct, const uint8_t *sk);
} mlkem_params;

/* The initialisers are positional, so their order must follow the fields of mlkem_params. */
static const mlkem_params mlkem_768 = {
    3,
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand,
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand,
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec,
};

static const mlkem_params mlkem_1024 = {
    4,
    PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair_derand,
    PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc_derand,
    PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec,
};

/* The rank-dependent coefficients are followed by a 32-byte seed: 3 * 384 + 32 = 1184 bytes for
   ML-KEM-768 and 4 * 384 + 32 = 1568 for ML-KEM-1024. */
static size_t mlkem_pk_len(const mlkem_params *p) { return p->k * MLKEM_POLY_BYTES + MLKEM_SYM_BYTES; }

/* FIPS 203 modulus check: decoding the key's 12-bit coefficients and
 * encoding them again gives the same bytes, i.e. each one is below q. */
static int mlkem_pk_reduced(const mlkem_params *p, const uint8_t *pk)
{
    /* Only the coefficient part is checked. The 32 seed bytes after it may hold any value. */
    size_t n = p->k * MLKEM_POLY_BYTES;
    /* Three bytes carry two coefficients. Since 384 is a multiple of 3, pk[i + 2] stays inside the
       coefficient part. */
    for (size_t i = 0; i < n; i += 3) {
        /* The low four bits of the middle byte are the top of a, and its high four bits are the
           bottom of b. For example, the bytes 01 1d 00 give a = 0xd01 = 3329, which is refused,
           and b = 1. */
        unsigned a = (unsigned)pk[i] | ((unsigned)(pk[i + 1] & 0x0f) << 8);
        unsigned b = ((unsigned)pk[i + 1] >> 4) | ((unsigned)pk[i + 2] << 4);
        if (a >= MLKEM_Q || b >= MLKEM_Q)
            return 0;
    }
    return 1;
}

/* FIPS 203 hash check: the secret key is dk_pke || ek || H(ek) || z. */
static int mlkem_sk_consistent(const mlkem_params *p, const uint8_t *sk)
{
    /* For k = 3 the embedded key starts at byte 1152 and is 1184 bytes long, so its stored hash
       starts at 2336 and z at 2368. */
    const uint8_t *ek = sk + p->k * MLKEM_POLY_BYTES;
    size_t ek_len = mlkem_pk_len(p);
    uint8_t h[MLKEM_SYM_BYTES];
    sha3_256(h, ek, ek_len);
    unsigned diff = 0;
    /* The differences of all 32 bytes are collected before the result is formed, so the loop does
       not stop at the first mismatch. */
    for (size_t i = 0; i < MLKEM_SYM_BYTES; i++)
        diff |= (unsigned)(h[i] ^ ek[ek_len + i]);
    return diff == 0;
}

/* The seed must hold 64 bytes, twice MLKEM_SYM_BYTES. The same seed gives the same key pair, and
   any nonzero result from PQClean becomes OQS_ERROR. */
static OQS_STATUS mlkem_keypair_derand(const mlkem_params *p, uint8_t *pk, uint8_t *sk, const uint8_t *seed)
{
    return p->keypair_derand(pk, sk, seed) == 0 ? OQS_SUCCESS : OQS_ERROR;
}

static OQS_STATUS mlkem_keypair(const mlkem_params *p, uint8_t *pk, uint8_t *sk)
{
    uint8_t seed[2 * MLKEM_SYM_BYTES];
    /* The result is not looked at because the random source in oqs_rand.c ends the process on
       failure and otherwise returns 0. */
    randombytes(seed, sizeof seed);
    OQS_STATUS rc = mlkem_keypair_derand(p, pk, sk, seed);
    /* The seed is enough to rebuild the secret key, so it is wiped whether or not generation
       succeeded. That is why the status is held in rc first. */
    OQS_MEM_cleanse(seed, sizeof seed);
    return rc;
}

static OQS_STATUS mlkem_encaps_derand(const mlkem_params *p, uint8_t *ct, uint8_t *ss, const uint8_t *pk,
                                      const uint8_t *seed)
{
    /* The key is checked before PQClean sees it. On refusal neither ct nor ss is written, so a
       caller must not use them after OQS_ERROR. */
    if (!mlkem_pk_reduced(p, pk))
        return OQS_ERROR;
    return p->enc_derand(ct, ss, pk, seed) == 0 ? OQS_SUCCESS : OQS_ERROR;
}

static OQS_STATUS mlkem_encaps(const mlkem_params *p, uint8_t *ct, uint8_t *ss, const uint8_t *pk)
{
    uint8_t m[MLKEM_SYM_BYTES];
    randombytes(m, sizeof m);
    /* Going through the derand form gives the randomised call the same public key check. */
    OQS_STATUS rc = mlkem_encaps_derand(p, ct, ss, pk, m);
    /* Anyone holding m and the public key can compute the shared secret again, so m is wiped on
       both outcomes. */
    OQS_MEM_cleanse(m, sizeof m);
    return rc;
}

/* OQS_ERROR here means that the secret key failed its hash check, or that PQClean returned
   nonzero. A forged or damaged ciphertext is not reported: by the implicit rejection of FIPS 203
   it yields a different, pseudorandom secret, so OQS_SUCCESS does not prove that both sides agree. */
static OQS_STATUS mlkem_decaps(const mlkem_params *p, uint8_t *ss, const uint8_t *ct, const uint8_t *sk)
{
    if (!mlkem_sk_consistent(p, sk))
        return OQS_ERROR;
    return p->dec(ss, ct, sk) == 0 ? OQS_SUCCESS : OQS_ERROR;
}

/* ---- ML-KEM-768 ---------------------------------------------------------- */

OQS_STATUS OQS_KEM_ml_kem_768_keypair_derand(uint8_t *public_key, uint8_t *secret_key, const uint8_t *seed)
{
    /* No lengths are passed, so the caller must size each buffer by the length constants of this
       parameter set. */
    return mlkem_keypair_derand(&mlkem_768, public_key, secret_key, seed);
}

OQS_STATUS OQS_KEM_ml_kem_768_keypair(uint8_t *public_key, uint8_t *secret_key)
{
    return mlkem_keypair(&mlkem_768, public_key, secret_key);
}

OQS_STATUS OQS_KEM_ml_kem_768_encaps_derand(uint8_t *ciphertext, uint8_t *shared_secret,
                                            const uint8_t *public_key, const uint8_t *seed)
{
    return mlkem_encaps_derand(&mlkem_768, ciphertext, shared_secret, public_key, seed);
}

OQS_STATUS OQS_KEM_ml_kem_768_encaps(uint8_t *ciphertext, uint8_t *shared_secret, const uint8_t *public_key)
{
    return mlkem_encaps(&mlkem_768, ciphertext, shared_secret, public_key);
}

OQS_STATUS OQS_KEM_ml_kem_768_decaps(uint8_t *shared_secret, const uint8_t *ciphertext, const uint8_t *secret_key)
{
    return mlkem_decaps(&mlkem_768, shared_secret, ciphertext, secret_key);
}

/* ---- ML-KEM-1024 --------------------------------------------------------- */

OQS_STATUS OQS_KEM_ml_kem_1024_keypair_derand(uint8_t *public_key, uint8_t *secret_key, const uint8_t *seed)
{
    /* These functions differ from the 768 ones only in the record they pass. The buffers are
       larger, for example 1568 bytes for the public key. */
    return mlkem_keypair_derand(&mlkem_1024, public_key, secret_key, seed);
}

OQS_STATUS OQS_KEM_ml_kem_1024_keypair(uint8_t *public_key, uint8_t *secret_key)
{
    return mlkem_keypair(&mlkem_1024, public_key, secret_key);
}

OQS_STATUS OQS_KEM_ml_kem_1024_encaps_derand(uint8_t *ciphertext, uint8_t *shared_secret,
                                             const uint8_t *public_key, const uint8_t *seed)
{
    return mlkem_encaps_derand(&mlkem_1024, ciphertext, shared_secret, public_key, seed);
}

OQS_STATUS OQS_KEM_ml_kem_1024_encaps(uint8_t *ciphertext, uint8_t *shared_secret, const uint8_t *public_key)
{
    return mlkem_encaps(&mlkem_1024, ciphertext, shared_secret, public_key);
}

OQS_STATUS OQS_KEM_ml_kem_1024_decaps(uint8_t *shared_secret, const uint8_t *ciphertext,
                                      const uint8_t *secret_key)
{
    return mlkem_decaps(&mlkem_1024, shared_secret, ciphertext, secret_key);
}

/* ---- the generic record ---------------------------------------------------- */

static const OQS_KEM kem_ml_kem_768 = {
    .method_name = OQS_KEM_alg_ml_kem_768,
    .alg_version = "FIPS 203 (PQClean clean)",
    .claimed_nist_level = 3,
    .ind_cca = true,
    .length_public_key = OQS_KEM_ml_kem_768_length_public_key,
    .length_secret_key = OQS_KEM_ml_kem_768_length_secret_key,
    .length_ciphertext = OQS_KEM_ml_kem_768_length_ciphertext,
    .length_shared_secret = OQS_KEM_ml_kem_768_length_shared_secret,
    .length_keypair_seed = OQS_KEM_ml_kem_768_length_keypair_seed,
    .length_encaps_seed = OQS_KEM_ml_kem_768_length_encaps_seed,
    .keypair_derand = OQS_KEM_ml_kem_768_keypair_derand,
    .keypair = OQS_KEM_ml_kem_768_keypair,
    .encaps_derand = OQS_KEM_ml_kem_768_encaps_derand,
    .encaps = OQS_KEM_ml_kem_768_encaps,
    .decaps = OQS_KEM_ml_kem_768_decaps,
};

/* The name must match exactly, including case. Only ML-KEM-768 has a generic record; ML-KEM-1024
   is reached through its own functions above. */
OQS_KEM *OQS_KEM_new(const char *method_name)
{
    if (!method_name || strcmp(method_name, OQS_KEM_alg_ml_kem_768) != 0)
        return NULL;
    /* The caller gets its own heap copy of the constant record, to be released with OQS_KEM_free.
       A failed allocation returns null. */
    OQS_KEM *kem = malloc(sizeof *kem);
    if (kem)
        *kem = kem_ml_kem_768;
    return kem;
}

/* The record owns no further memory, since its strings are constants, so one free is enough. Null
   is accepted. */
void OQS_KEM_free(OQS_KEM *kem) { free(kem); }

/* A null record gives OQS_ERROR, as in the wrappers below, so the result of a failed OQS_KEM_new
   can be passed on. The other pointers are not checked here. */
OQS_STATUS OQS_KEM_keypair_derand(const OQS_KEM *kem, uint8_t *public_key, uint8_t *secret_key,
                                  const uint8_t *seed)
{
    return kem ? kem->keypair_derand(public_key, secret_key, seed) : OQS_ERROR;
}

OQS_STATUS OQS_KEM_keypair(const OQS_KEM *kem, uint8_t *public_key, uint8_t *secret_key)
{
    return kem ? kem->keypair(public_key, secret_key) : OQS_ERROR;
}

OQS_STATUS OQS_KEM_encaps_derand(const OQS_KEM *kem, uint8_t *ciphertext, uint8_t *shared_secret,
                                 const uint8_t *public_key, const uint8_t *seed)
{
    return kem ? kem->encaps_derand(ciphertext, shared_secret, public_key, seed) : OQS_ERROR;
}

OQS_STATUS OQS_KEM_encaps(const OQS_KEM *kem, uint8_t *ciphertext, uint8_t *shared_secret,
                          const uint8_t *public_key)
{
    return kem ? kem->encaps(ciphertext, shared_secret, public_key) : OQS_ERROR;
}

OQS_STATUS OQS_KEM_decaps(const OQS_KEM *kem, uint8_t *shared_secret, const uint8_t *ciphertext,
                          const uint8_t *secret_key)
{
    return kem ? kem->decaps(shared_secret, ciphertext, secret_key) : OQS_ERROR;
}
