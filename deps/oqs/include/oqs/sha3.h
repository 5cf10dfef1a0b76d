/*
 * sha3.h - the SHAKE-256 extendable-output function of the liboqs interface.
 */
#ifndef OQS_SHA3_H
#define OQS_SHA3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes outlen bytes of SHAKE-256 over the inplen input bytes. */
void OQS_SHA3_shake256(uint8_t *output, size_t outlen, const uint8_t *input, size_t inplen);

#ifdef __cplusplus
}
#endif

#endif /* OQS_SHA3_H */
