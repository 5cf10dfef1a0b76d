/*
 * sha256.c - SHA-256 (FIPS 180-4), computed by the runtime itself.
 *
 * The compressor runs on the CPU's SHA instructions where the CPU has them
 * (checked once, at the first hash) and on portable C everywhere else; both
 * give the same digests.
 */
#include "crypto_internal.h"

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
/* Gates the intrinsics, the CPU check and the choice below. Other targets build only the portable
   compressor. */
#define QO_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

/* Indexed by round, 0 to 63. The SHA-extension path loads four neighbours at once from 4 * ki, so
   the order and the tight packing matter to both compressors. */
static const uint32_t qo_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static const uint32_t sha256_iv[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

/* n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value. x is evaluated
   twice, so it must have no side effects. */
#define SHA256_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

/* Reads bytes one at a time, so alignment and host byte order don't matter. The casts come before
   the shifts because a byte of 0x80 or more, promoted to int, would overflow when shifted by 24. */
static uint32_t sha256_load_be(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Folds nblocks whole 64-byte blocks into state and does no padding or counting. With nblocks 0
   the state stays as it was. */
void _qo_sha256_blocks_portable(uint32_t state[8], const uint8_t *p, size_t nblocks)
{
    uint32_t w[64];
    for (; nblocks; nblocks--, p += 64) {
        for (int i = 0; i < 16; i++)
            w[i] = sha256_load_be(p + 4 * i);
        /* Each word builds on earlier ones, the nearest two places back, so the loop must run
           upwards. For example, w[16] = w[0] + s0(w[1]) + w[9] + s1(w[14]), modulo 2^32. */
        for (int i = 16; i < 64; i++) {
            uint32_t s0 = SHA256_ROTR(w[i - 15], 7) ^ SHA256_ROTR(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = SHA256_ROTR(w[i - 2], 17) ^ SHA256_ROTR(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            uint32_t s1 = SHA256_ROTR(e, 6) ^ SHA256_ROTR(e, 11) ^ SHA256_ROTR(e, 25);
            uint32_t s0 = SHA256_ROTR(a, 2) ^ SHA256_ROTR(a, 13) ^ SHA256_ROTR(a, 22);
            uint32_t t1 = h + s1 + ((e & f) ^ (~e & g)) + qo_sha256_k[i] + w[i];
            uint32_t t2 = s0 + ((a & b) ^ (a & c) ^ (b & c));
            /* The shift runs from h down to a so that each variable is copied before it is
               overwritten; e takes the old d, and a comes last. */
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        /* Adding the working values to the state they started from chains the blocks, and makes
           the step hard to invert. */
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    /* The schedule contains the last block's message words, which may be key material. */
    _qo_wipe(w, sizeof w);
}

#ifdef QO_SHA256_X86
/* Four rounds on the SHA extensions; msg holds the four schedule words. */
#define SHANI_ROUNDS(msg, ki)                                                                                  \
    do {                                                                                                       \
        __m128i m_ = _mm_add_epi32((msg), _mm_loadu_si128((const __m128i *)&qo_sha256_k[4 * (ki)]));          \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m_);                                                          \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m_, 0x0E));                                 \
    } while (0)

/* The next four schedule words from the last sixteen (a oldest). */
#define SHANI_NEXT(a, b, c, d)                                                                                 \
    _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32((a), (b)), _mm_alignr_epi8((d), (c), 4)), (d))

/* The attribute enables these instructions for this one function, so the rest of the file still
   runs on any x86-64. It may be called only after sha256_cpu_has_shani has returned true. */
__attribute__((target("sha,sse4.1,ssse3"))) static void sha256_blocks_shani(uint32_t state[8], const uint8_t *p,
                                                                            size_t nblocks)
{
    /* Reverses the bytes within each 32-bit word: result bytes 0 to 3 come from source bytes 3, 2,
       1, 0. This does the work of sha256_load_be for four words at a time. */
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    /* The lane notes here read from the highest lane to the lowest. The round instruction wants
       the state as ABEF and CDGH rather than in array order, so these four steps regroup it once,
       before the loop. */
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&state[0]), 0xB1); /* CDAB */
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)&state[4]), 0x1B); /* EFGH */
    __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, t, 0xF0);

    for (; nblocks; nblocks--, p += 64) {
        __m128i abef0 = abef, cdgh0 = cdgh;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 0)), bswap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), bswap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 32)), bswap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 48)), bswap);
        /* Each sha256rnds2 does two rounds and returns the new ABEF, while the old ABEF serves as
           the new CDGH. The two variables thus swap roles and are back in place after the macro's
           second call. */
        SHANI_ROUNDS(m0, 0);
        SHANI_ROUNDS(m1, 1);
        SHANI_ROUNDS(m2, 2);
        SHANI_ROUNDS(m3, 3);
        /* The four registers form a ring of the last sixteen words, each new group replacing the
           oldest. With i = 4 the first step makes w[16..19] from w[0..15] and uses constants 16 to
           19; three passes of sixteen rounds complete the 64. */
        for (int i = 4; i < 16; i += 4) {
            m0 = SHANI_NEXT(m0, m1, m2, m3);
            SHANI_ROUNDS(m0, i);
            m1 = SHANI_NEXT(m1, m2, m3, m0);
            SHANI_ROUNDS(m1, i + 1);
            m2 = SHANI_NEXT(m2, m3, m0, m1);
            SHANI_ROUNDS(m2, i + 2);
            m3 = SHANI_NEXT(m3, m0, m1, m2);
            SHANI_ROUNDS(m3, i + 3);
        }
        abef = _mm_add_epi32(abef, abef0);
        cdgh = _mm_add_epi32(cdgh, cdgh0);
    }

    /* Undoes the regrouping, so that state[0] to state[7] again hold a to h and the portable code
       could continue from them. */
    t = _mm_shuffle_epi32(abef, 0x1B);    /* FEBA */
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1); /* DCHG */
    _mm_storeu_si128((__m128i *)&state[0], _mm_blend_epi16(t, cdgh, 0xF0)); /* DCBA */
    _mm_storeu_si128((__m128i *)&state[4], _mm_alignr_epi8(cdgh, t, 8));   /* HGFE */
}

/* All three features are needed: the byte shuffles and alignr are SSSE3, the 16-bit blend is
   SSE4.1. A leaf that the CPU doesn't report counts as no support. */
static int sha256_cpu_has_shani(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return 0;
    return (b & (1u << 29)) != 0; /* SHA */
}
#endif

typedef void (*sha256_blocks_fn)(uint32_t state[8], const uint8_t *p, size_t nblocks);
static sha256_blocks_fn _qo_sha256_blocks; /* chosen once; a race picks the same */

/* Null means not chosen yet. The portable function is set first and replaced only if the check
   passes, so the result is non-null on every target. */
static sha256_blocks_fn sha256_blocks(void)
{
    sha256_blocks_fn f = __atomic_load_n(&_qo_sha256_blocks, __ATOMIC_ACQUIRE);
    if (!f) {
        f = _qo_sha256_blocks_portable;
#ifdef QO_SHA256_X86
        if (sha256_cpu_has_shani())
            f = sha256_blocks_shani;
#endif
        __atomic_store_n(&_qo_sha256_blocks, f, __ATOMIC_RELEASE);
    }
    return f;
}

/* Tells which compressor is in use, and makes the choice itself if no hash has run before. */
int _qo_sha256_uses_shani(void)
{
#ifdef QO_SHA256_X86
    return sha256_blocks() == sha256_blocks_shani;
#else
    return 0;
#endif
}

void _qo_sha256_init(qo_sha256_ctx *ctx)
{
    ctx->datalen = 0;
    ctx->bitlen = 0;
    memcpy(ctx->state, sha256_iv, sizeof sha256_iv);
}

/* Compresses one block through the chosen function. It leaves datalen and bitlen alone, so whoever
   calls it does the counting. */
void qo_sha256_transform(qo_sha256_ctx *ctx, const uint8_t block[64]) { sha256_blocks()(ctx->state, block, 1); }

/* Keeps two rules between calls: datalen is below 64, and bitlen counts only compressed blocks,
   not buffered bytes. With 60 bytes buffered and 200 fed, 4 complete the block, 192 go straight
   through as three blocks and 4 are kept; bitlen has grown by 512 + 1536 = 2048. */
void _qo_sha256_feed(qo_sha256_ctx *ctx, const uint8_t *p, size_t n)
{
    if (!n) /* p may then be null */
        return;
    if (ctx->datalen) {
        /* Takes the smaller of the free space and the input, so the copy can't run past the
           64-byte buffer. */
        size_t take = 64 - ctx->datalen < n ? 64 - ctx->datalen : n;
        memcpy(ctx->data + ctx->datalen, p, take);
        ctx->datalen += (uint32_t)take;
        p += take;
        n -= take;
        if (ctx->datalen < 64)
            return;
        qo_sha256_transform(ctx, ctx->data);
        ctx->bitlen += 512;
        ctx->datalen = 0;
    }
    if (n >= 64) {
        size_t blocks = n / 64;
        sha256_blocks()(ctx->state, p, blocks);
        ctx->bitlen += (uint64_t)blocks * 512;
        p += blocks * 64;
        n -= blocks * 64;
    }
    /* At most 63 bytes remain and the buffer is empty at this point, so they go to its start. With
       none left this just sets datalen to 0. */
    memcpy(ctx->data, p, n);
    ctx->datalen = (uint32_t)n;
}

void qo_sha256_final(qo_sha256_ctx *ctx, uint8_t out[32])
{
    uint32_t i = ctx->datalen;
    /* Buffered bytes enter the count only now; the padding added below must not be counted. */
    ctx->bitlen += (uint64_t)ctx->datalen * 8;
    ctx->data[i++] = 0x80;
    /* The length needs bytes 56 to 63. With 55 buffered bytes the 0x80 lands on byte 55 and one
       block is enough; with 56 it lands on byte 56, so this block is zero-filled and compressed,
       and the length goes into a second one. */
    if (ctx->datalen >= 56) {
        memset(ctx->data + i, 0, 64 - i);
        qo_sha256_transform(ctx, ctx->data);
        i = 0;
    }
    memset(ctx->data + i, 0, 56 - i);
    /* Writes the bit count big-endian, lowest byte at 63: for a 3-byte message, byte 63 is 24 and
       bytes 56 to 62 are 0. */
    for (int k = 0; k < 8; k++)
        ctx->data[63 - k] = (uint8_t)(ctx->bitlen >> (8 * k));
    qo_sha256_transform(ctx, ctx->data);
    for (int k = 0; k < 8; k++) {
        out[4 * k] = (uint8_t)(ctx->state[k] >> 24);
        out[4 * k + 1] = (uint8_t)(ctx->state[k] >> 16);
        out[4 * k + 2] = (uint8_t)(ctx->state[k] >> 8);
        out[4 * k + 3] = (uint8_t)ctx->state[k];
    }
    /* Clears the buffered input and the chaining state, so the context needs _qo_sha256_init
       before it can hash again. */
    _qo_wipe(ctx, sizeof *ctx);
}

void _qo_sha256(const uint8_t *p, size_t n, uint8_t out[32])
{
    qo_sha256_ctx ctx;
    _qo_sha256_init(&ctx);
    _qo_sha256_feed(&ctx, p, n);
    qo_sha256_final(&ctx, out);
}

/* Gives the raw 32-byte digest, written straight into the result's buffer; sha256_hex gives the
   same digest as 64 hex digits. */
qo_value qo_sha256_bytes_n(const uint8_t *bytes, uint64_t n)
{
    uint8_t *bin = _qo_bin_start(32);
    _qo_sha256(bytes, (size_t)n, bin);
    return QO_WORD(_qo_bin_finish(bin, 32));
}

qo_value sha256_bytes(qo_value x)
{
    qo_bytes b = _qo_bytes_of(x);
    return qo_sha256_bytes_n(b.p, b.n);
}

qo_value sha256_hex(qo_value x)
{
    qo_bytes b = _qo_bytes_of(x);
    uint8_t d[32];
    _qo_sha256(b.p, (size_t)b.n, d);
    return QO_WORD(qo_hex_encode(d, 32));
}
