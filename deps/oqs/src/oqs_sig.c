/*
 * oqs_sig.c - ML-DSA-65 (FIPS 204) on PQClean's clean code: pure signing
 * with the empty context string, randomised as FIPS 204 recommends.
 */
#include <oqs/sig.h>

#include <stdlib.h>
#include <string.h>

#include "crypto_sign/ml-dsa-65/clean/api.h"

/* Wraps PQClean's ML-DSA-65 functions and turns their zero or nonzero results into OQS_SUCCESS or
   OQS_ERROR. The same three wrappers serve direct callers and the generic interface, where
   OQS_SIG_new hands out a heap copy of a constant record that points to them. The generic calls go
   through that record and return OQS_ERROR when it is null. No state is kept between calls. */
OQS_STATUS OQS_SIG_ml_dsa_65_keypair(uint8_t *public_key, uint8_t *secret_key)
{
    return PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(public_key, secret_key) == 0 ? OQS_SUCCESS : OQS_ERROR;
}

OQS_STATUS OQS_SIG_ml_dsa_65_sign(uint8_t *signature, size_t *signature_len, const uint8_t *message,
                                  size_t message_len, const uint8_t *secret_key)
{
    /* The null pointer and zero length are the empty context. Signing and verifying must pass the
       same context, or signatures made here would no longer verify. */
    int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(signature, signature_len, message, message_len,
                                                             NULL, 0, secret_key);
    return rc == 0 ? OQS_SUCCESS : OQS_ERROR;
}

OQS_STATUS OQS_SIG_ml_dsa_65_verify(const uint8_t *message, size_t message_len, const uint8_t *signature,
                                    size_t signature_len, const uint8_t *public_key)
{
    /* PQClean takes the signature before the message, the reverse of this function's own order. */
    int rc = PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature, signature_len, message, message_len, NULL, 0,
                                                          public_key);
    /* A wrong length and a signature that does not match both end as OQS_ERROR, so the caller
       cannot tell them apart. */
    return rc == 0 ? OQS_SUCCESS : OQS_ERROR;
}

/* This is the template that OQS_SIG_new copies. Context support is false because none of the three
   functions takes a context argument. */
static const OQS_SIG sig_ml_dsa_65 = {
    .method_name = OQS_SIG_alg_ml_dsa_65,
    .alg_version = "FIPS 204 (PQClean clean)",
    .claimed_nist_level = 3,
    .euf_cma = true,
    .suf_cma = true,
    .sig_with_ctx_support = false,
    .length_public_key = OQS_SIG_ml_dsa_65_length_public_key,
    .length_secret_key = OQS_SIG_ml_dsa_65_length_secret_key,
    .length_signature = OQS_SIG_ml_dsa_65_length_signature,
    .keypair = OQS_SIG_ml_dsa_65_keypair,
    .sign = OQS_SIG_ml_dsa_65_sign,
    .verify = OQS_SIG_ml_dsa_65_verify,
};

OQS_SIG *OQS_SIG_new(const char *method_name)
{
    if (!method_name || strcmp(method_name, OQS_SIG_alg_ml_dsa_65) != 0)
        return NULL;
    OQS_SIG *sig = malloc(sizeof *sig);
    if (sig)
        *sig = sig_ml_dsa_65;
    return sig;
}

/* The strings in the record are constants, so only the record itself is freed. Null is accepted. */
void OQS_SIG_free(OQS_SIG *sig) { free(sig); }

OQS_STATUS OQS_SIG_keypair(const OQS_SIG *sig, uint8_t *public_key, uint8_t *secret_key)
{
    return sig ? sig->keypair(public_key, secret_key) : OQS_ERROR;
}

OQS_STATUS OQS_SIG_sign(const OQS_SIG *sig, uint8_t *signature, size_t *signature_len, const uint8_t *message,
                        size_t message_len, const uint8_t *secret_key)
{
    return sig ? sig->sign(signature, signature_len, message, message_len, secret_key) : OQS_ERROR;
}

OQS_STATUS OQS_SIG_verify(const OQS_SIG *sig, const uint8_t *message, size_t message_len,
                          const uint8_t *signature, size_t signature_len, const uint8_t *public_key)
{
    return sig ? sig->verify(message, message_len, signature, signature_len, public_key) : OQS_ERROR;
}
