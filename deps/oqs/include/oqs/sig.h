/*
 * sig.h - signatures of the liboqs interface: ML-DSA-65, pure FIPS 204 with
 * the empty context, randomised (hedged) signing.
 */
#ifndef OQS_SIG_H
#define OQS_SIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <oqs/common.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OQS_SIG_alg_ml_dsa_65 "ML-DSA-65"

typedef struct OQS_SIG {
    const char *method_name;
    const char *alg_version;
    uint8_t claimed_nist_level;
    bool euf_cma;
    bool suf_cma;
    bool sig_with_ctx_support;
    size_t length_public_key;
    size_t length_secret_key;
    size_t length_signature;
    OQS_STATUS (*keypair)(uint8_t *public_key, uint8_t *secret_key);
    OQS_STATUS (*sign)(uint8_t *signature, size_t *signature_len, const uint8_t *message, size_t message_len,
                       const uint8_t *secret_key);
    OQS_STATUS (*verify)(const uint8_t *message, size_t message_len, const uint8_t *signature,
                         size_t signature_len, const uint8_t *public_key);
} OQS_SIG;

/* A new record for "ML-DSA-65" (free it with OQS_SIG_free); null for any
 * other name or when it cannot be allocated. */
OQS_SIG *OQS_SIG_new(const char *method_name);
void OQS_SIG_free(OQS_SIG *sig);
OQS_STATUS OQS_SIG_keypair(const OQS_SIG *sig, uint8_t *public_key, uint8_t *secret_key);
/* *signature_len receives the signature's length (at most length_signature). */
OQS_STATUS OQS_SIG_sign(const OQS_SIG *sig, uint8_t *signature, size_t *signature_len, const uint8_t *message,
                        size_t message_len, const uint8_t *secret_key);
/* OQS_SUCCESS exactly when the signature is valid for the message. */
OQS_STATUS OQS_SIG_verify(const OQS_SIG *sig, const uint8_t *message, size_t message_len,
                          const uint8_t *signature, size_t signature_len, const uint8_t *public_key);

#define OQS_SIG_ml_dsa_65_length_public_key 1952
#define OQS_SIG_ml_dsa_65_length_secret_key 4032
#define OQS_SIG_ml_dsa_65_length_signature 3309

OQS_STATUS OQS_SIG_ml_dsa_65_keypair(uint8_t *public_key, uint8_t *secret_key);
OQS_STATUS OQS_SIG_ml_dsa_65_sign(uint8_t *signature, size_t *signature_len, const uint8_t *message,
                                  size_t message_len, const uint8_t *secret_key);
OQS_STATUS OQS_SIG_ml_dsa_65_verify(const uint8_t *message, size_t message_len, const uint8_t *signature,
                                    size_t signature_len, const uint8_t *public_key);

#ifdef __cplusplus
}
#endif

#endif /* OQS_SIG_H */
