/*
 * hmac.c - HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869) on it.
 * Keys pass through here, so every block, pad, digest and context that
 * held key material is wiped before it goes out of scope.
 */
#include "crypto_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Computes HMAC-SHA-256 over raw buffers and builds on it the hex and bin results for runtime
   words as well as HKDF key derivation. The word functions first resolve key and message by the
   string-or-bin rule. HKDF runs the same HMAC twice over: once to condense the input into a
   32-byte key, then once per 32-byte output block. */
void qo_hmac_sha256(const uint8_t *key, uint64_t key_len, const uint8_t *message, uint64_t message_len,
                    uint8_t out[32])
{
    uint8_t block[64], pad[64], inner[32];
    qo_sha256_ctx ctx;

    /* The zero fill pads short keys to the block size; a key of exactly 64 bytes is used as it is,
       a longer one is replaced by its digest. */
    memset(block, 0, sizeof block);
    if (key_len > 64)
        _qo_sha256(key, (size_t)key_len, block);
    else if (key_len)
        memcpy(block, key, (size_t)key_len);

    for (int i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x36;
    _qo_sha256_init(&ctx);
    _qo_sha256_feed(&ctx, pad, 64);
    _qo_sha256_feed(&ctx, message, (size_t)message_len);
    qo_sha256_final(&ctx, inner);

    for (int i = 0; i < 64; i++)
        pad[i] = block[i] ^ 0x5c;
    _qo_sha256_init(&ctx);
    _qo_sha256_feed(&ctx, pad, 64);
    _qo_sha256_feed(&ctx, inner, 32);
    qo_sha256_final(&ctx, out);

    _qo_wipe(block, sizeof block);
    _qo_wipe(pad, sizeof pad);
    _qo_wipe(inner, sizeof inner);
}

static void hmac_words(qo_value key, qo_value message, uint8_t out[32])
{
    qo_bytes k = _qo_bytes_of(key), m = _qo_bytes_of(message);
    qo_hmac_sha256(k.p, k.n, m.p, m.n, out);
}

qo_value hmac_sha256_hex(qo_value key, qo_value message)
{
    uint8_t mac[32];
    hmac_words(key, message, mac);
    char *hex = qo_hex_encode(mac, 32);
    _qo_wipe(mac, sizeof mac);
    return QO_WORD(hex);
}

qo_value hmac_sha256_bytes(qo_value key, qo_value message)
{
    /* The MAC is written straight into the bin, which leaves no stack copy to wipe. */
    uint8_t *bin = _qo_bin_start(32);
    hmac_words(key, message, bin);
    return QO_WORD(_qo_bin_finish(bin, 32));
}

int _qo_hkdf_sha256_ex(const uint8_t *salt, size_t salt_len, const uint8_t *ikm, size_t ikm_len,
                       const uint8_t *info, size_t info_len, uint8_t *out, size_t out_len)
{
    static const uint8_t zero_salt[32];
    /* The block counter is a single byte starting at 1, so 255 blocks, or 8160 bytes, is the
       limit. */
    if (out_len > 255 * 32)
        return 0;
    if (!salt || !salt_len) {
        salt = zero_salt;
        salt_len = sizeof zero_salt;
    }

    /* T(i) = HMAC(PRK, T(i-1) || info || i), built in one buffer. */
    size_t cap = 32 + info_len + 1;
    /* cap may have wrapped for a huge info_len, so it is used only once the range check has
       passed. */
    uint8_t *buf = info_len <= SIZE_MAX - 33 ? malloc(cap) : NULL;
    if (!buf) {
        fputs("qo_runtime: hkdf oom\n", stderr);
        return 0;
    }
    uint8_t prk[32], t[32];
    qo_hmac_sha256(salt, salt_len, ikm, ikm_len, prk);

    size_t done = 0, prev = 0;
    /* For out_len 42 the first round copies 32 bytes and the second 10. The first round has no
       previous block, so info starts at the front of buf; later it follows the 32 bytes of t. */
    for (uint8_t i = 1; done < out_len; i++) {
        if (prev)
            memcpy(buf, t, 32);
        if (info_len)
            memcpy(buf + prev, info, info_len);
        buf[prev + info_len] = i;
        qo_hmac_sha256(prk, 32, buf, prev + info_len + 1, t);
        size_t take = out_len - done < 32 ? out_len - done : 32;
        memcpy(out + done, t, take);
        done += take;
        prev = 32;
    }

    /* buf still holds an earlier output block when more than one was made. */
    _qo_wipe(buf, cap);
    free(buf);
    _qo_wipe(prk, sizeof prk);
    _qo_wipe(t, sizeof t);
    return 1;
}

int qo_hkdf_sha256(const uint8_t *ikm, size_t ikm_len, uint8_t out[32])
{
    /* The 15 characters go in without their terminator. Changing them changes every key derived
       here, so both sides of an agreement must use the same text. */
    static const char info_str[] = "qo-pq-hybrid-v1";
    return _qo_hkdf_sha256_ex(NULL, 0, ikm, ikm_len, (const uint8_t *)info_str, sizeof info_str - 1, out, 32);
}
