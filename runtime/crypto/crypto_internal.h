/*
 * crypto_internal.h - what the files of the cryptography family share:
 * bins, the string-or-bin rule, the codecs' building blocks, the hash
 * cores, HKDF, X25519 key generation and the result-object writer.
 * Nothing here is part of the public interface.
 */
#ifndef QO_CRYPTO_INTERNAL_H
#define QO_CRYPTO_INTERNAL_H

#include "../core/core_internal.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- bins ----------------------------------------------------------------
 * A bin is one heap block: u32 tag, u32 length, the bytes, a 0. Its handle
 * points at the bytes. Every bin the runtime hands out is entered in a
 * registry, and only a registered word is ever read as a bin, so that an
 * integer or a forged word is never dereferenced by the bin test. */

#define QO_BIN_TAG 0xE1B17EAFu
/* The largest length the u32 field can hold. */
#define QO_BIN_MAX ((uint64_t)UINT32_MAX)

/* Prints "qo_runtime: out of memory (bin)\n" and ends the process (1). */
__attribute__((noreturn)) void _qo_bin_oom(void);
/* Data area of a new, not yet registered block with room for cap bytes and
 * the terminator; ends the process when it cannot be allocated. */
uint8_t *_qo_bin_start(size_t cap);
/* Stamps tag, length n (at most the block's cap) and terminator, registers
 * the block and returns its handle (data itself). A length above QO_BIN_MAX is the bin
 * out-of-memory case: it cannot be stored without truncation. */
uint8_t *_qo_bin_finish(uint8_t *data, uint64_t n);
/* Wipes cap bytes of a block from _qo_bin_start that was never finished,
 * and frees it. */
void _qo_bin_discard(uint8_t *data, size_t cap);
/* A new registered bin holding a copy of n bytes. */
uint8_t *_qo_bin_from(const void *p, uint64_t n);
/* 1 when word is a bin the runtime made and has not released. */
int _qo_is_bin(qo_value word);
/* Length of a bin (the caller knows it is one). */
uint64_t _qo_bin_len(const uint8_t *bin);
/* Unregisters and frees a bin of the runtime's own use, wiping its bytes
 * first when wipe is set; null does nothing. */
void _qo_bin_release(uint8_t *bin, int wipe);

/* The bytes of a word by the string-or-bin rule: null is zero bytes, a
 * registered bin all its bytes, anything else a NUL-terminated string. */
typedef struct qo_bytes {
    const uint8_t *p;
    uint64_t n;
} qo_bytes;
qo_bytes _qo_bytes_of(qo_value x);

/* Overwrites n bytes in a way the compiler keeps. */
void _qo_wipe(void *p, size_t n);

/* ---- hex and base64 ------------------------------------------------------ */

/* Recorded string of 2n lowercase hex digits. */
char *qo_hex_encode(const uint8_t *bytes, uint64_t n);
/* Writes the 2n digits of n bytes at out (no terminator). */
void _qo_hex_write(char *out, const uint8_t *bytes, size_t n);
/* A new bin of the decoded bytes, or null (out_len 0) for a null text, an
 * odd length or a character that is no hex digit; a partly decoded block
 * is wiped before it is freed. */
uint8_t *qo_hex_decode(const char *text, uint64_t *out_len);
/* A new bin (never null) of what the lenient decoder reads in text. */
uint8_t *qo_base64_decode_any(const char *text);

/* A recorded JSON object {"name":"hex",...} of count fields, each the hex
 * of len[i] bytes at val[i], written straight into the result (no other
 * copy of a secret's hex is made). */
char *_qo_hex_object(int count, const char *const *name, const uint8_t *const *val, const size_t *len);

/* ---- SHA-256 and HMAC ---------------------------------------------------- */

typedef struct qo_sha256_ctx {
    uint8_t data[64];
    uint32_t datalen;
    uint64_t bitlen;
    uint32_t state[8];
} qo_sha256_ctx;

void _qo_sha256_init(qo_sha256_ctx *ctx);
/* Appends n message bytes (whole blocks go straight to the compressor). */
void _qo_sha256_feed(qo_sha256_ctx *ctx, const uint8_t *p, size_t n);
void qo_sha256_transform(qo_sha256_ctx *ctx, const uint8_t block[64]);
/* Writes the digest and wipes the context. */
void qo_sha256_final(qo_sha256_ctx *ctx, uint8_t out[32]);
void _qo_sha256(const uint8_t *p, size_t n, uint8_t out[32]);
/* 1 when the compressor runs on the CPU's SHA instructions. */
int _qo_sha256_uses_shani(void);
/* The portable compressor over nblocks 64-byte blocks (the fallback). */
void _qo_sha256_blocks_portable(uint32_t state[8], const uint8_t *p, size_t nblocks);

/* RFC 2104; the key block, pads, inner digest and contexts are wiped. */
void qo_hmac_sha256(const uint8_t *key, uint64_t key_len, const uint8_t *message, uint64_t message_len,
                    uint8_t out[32]);

/* RFC 5869 HKDF-SHA-256 with a salt (null or empty reads as 32 zero
 * bytes), info and out_len of at most 255 * 32 bytes. 1 on success; 0 for
 * a length out of range, or after "qo_runtime: hkdf oom\n" when its working
 * buffer cannot be allocated (out untouched). Every intermediate is wiped. */
int _qo_hkdf_sha256_ex(const uint8_t *salt, size_t salt_len, const uint8_t *ikm, size_t ikm_len,
                       const uint8_t *info, size_t info_len, uint8_t *out, size_t out_len);
/* The hybrid key agreement's HKDF: zero salt, info "qo-pq-hybrid-v1",
 * 32 bytes. 1 on success, 0 when its working buffer cannot be allocated. */
int qo_hkdf_sha256(const uint8_t *ikm, size_t ikm_len, uint8_t out[32]);

/* ---- SHA3-256 ------------------------------------------------------------ */

/* Keccak-f[1600] on the lanes in place (on BMI instructions where the CPU
 * has them), and the portable form it falls back to. */
void qo_keccak_f1600(uint64_t lanes[25]);
void _qo_keccak_f1600_portable(uint64_t lanes[25]);
void _qo_sha3_256(const uint8_t *p, size_t n, uint8_t out[32]);

/* ---- OpenSSL helpers ----------------------------------------------------- */

/* Fresh X25519 key pair in raw form; 1 when both buffers were filled. */
int qo_x25519_keygen(uint8_t pub[32], uint8_t priv[32]);
/* Runs EVP_EncryptUpdate (enc 1) or EVP_DecryptUpdate (enc 0) over n bytes
 * in pieces of at most chunk bytes (OpenSSL counts in int); *written gets
 * the bytes written. 1 when every piece succeeded. */
struct evp_cipher_ctx_st;
int _qo_evp_update_chunked(struct evp_cipher_ctx_st *ctx, int enc, uint8_t *out, const uint8_t *in, size_t n,
                           size_t chunk, size_t *written);

#ifdef __cplusplus
}
#endif

#endif /* QO_CRYPTO_INTERNAL_H */
