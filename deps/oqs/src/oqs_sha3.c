/*
 * oqs_sha3.c - SHAKE-256 on PQClean's FIPS 202 code.
 */
#include <oqs/common.h>
#include <oqs/sha3.h>

#include "pqclean_names.h"
#include "fips202.h"

void OQS_SHA3_shake256(uint8_t *output, size_t outlen, const uint8_t *input, size_t inplen)
{
    /* The incremental form, so that the sponge (which callers feed with
     * secrets, such as shared secrets for a key) is wiped before release. */
    shake256incctx st;
    shake256_inc_init(&st);
    shake256_inc_absorb(&st, input, inplen);
    shake256_inc_finalize(&st);
    shake256_inc_squeeze(output, outlen, &st);
    OQS_MEM_cleanse(st.ctx, PQC_SHAKEINCCTX_BYTES);
    shake256_inc_ctx_release(&st);
}
