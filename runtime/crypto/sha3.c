/*
 * sha3.c - SHA3-256 (FIPS 202) on the Keccak-f[1600] permutation, computed
 * by the runtime itself.
 */
#include "crypto_internal.h"

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
/* Gates only the BMI build and its CPU check; the rounds themselves are plain C on every target. */
#define QO_KECCAK_X86 1
#include <cpuid.h>
#endif

/* Bytes absorbed per permutation: the 200-byte state less twice the 32-byte digest, 200 - 64 =
   136, or 17 whole lanes. The other 8 lanes are never XORed with input directly. */
#define SHA3_256_RATE 136

/* One constant per round, XORed into lane 0 alone. The other steps treat all rounds alike, so the
   order here is what tells the rounds apart. */
static const uint64_t qo_keccak_rc[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

/* n must lie between 1 and 63, as a 64-bit shift by 64 is undefined. That is why KECCAK_ROUND
   takes lane 0, whose offset is 0, without this macro. x is evaluated twice. */
#define KECCAK_ROL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

/* Chi over one row: the five lanes b0..b4 into the row's lanes of E. */
#define KECCAK_CHI(E, i0, i1, i2, i3, i4)                                                                              \
    do {                                                                                                               \
        E##i0 = b0 ^ (~b1 & b2);                                                                                       \
        E##i1 = b1 ^ (~b2 & b3);                                                                                       \
        E##i2 = b2 ^ (~b3 & b4);                                                                                       \
        E##i3 = b3 ^ (~b4 & b0);                                                                                       \
        E##i4 = b4 ^ (~b0 & b1);                                                                                       \
    } while (0)

/* One round from the 25 lanes A (lane x + 5y is A##yx) into the lanes E:
 * theta, then rho and pi folded into gathering the five lanes that land in
 * each row of E (each with its rotation offset), then chi, and iota on
 * lane 0. Written out so that the lanes stay in registers. */
#define KECCAK_ROUND(A, E, r)                                                                                          \
    do {                                                                                                               \
        uint64_t c0 = A##00 ^ A##05 ^ A##10 ^ A##15 ^ A##20;                                                           \
        uint64_t c1 = A##01 ^ A##06 ^ A##11 ^ A##16 ^ A##21;                                                           \
        uint64_t c2 = A##02 ^ A##07 ^ A##12 ^ A##17 ^ A##22;                                                           \
        uint64_t c3 = A##03 ^ A##08 ^ A##13 ^ A##18 ^ A##23;                                                           \
        uint64_t c4 = A##04 ^ A##09 ^ A##14 ^ A##19 ^ A##24;                                                           \
        uint64_t d0 = c4 ^ KECCAK_ROL(c1, 1), d1 = c0 ^ KECCAK_ROL(c2, 1);                                             \
        uint64_t d2 = c1 ^ KECCAK_ROL(c3, 1), d3 = c2 ^ KECCAK_ROL(c4, 1), d4 = c3 ^ KECCAK_ROL(c0, 1);                \
        uint64_t b0, b1, b2, b3, b4;                                                                                   \
        b0 = A##00 ^ d0;                                                                                               \
        b1 = KECCAK_ROL(A##06 ^ d1, 44);                                                                               \
        b2 = KECCAK_ROL(A##12 ^ d2, 43);                                                                               \
        b3 = KECCAK_ROL(A##18 ^ d3, 21);                                                                               \
        b4 = KECCAK_ROL(A##24 ^ d4, 14);                                                                               \
        KECCAK_CHI(E, 00, 01, 02, 03, 04);                                                                             \
        E##00 ^= qo_keccak_rc[r];                                                                                      \
        b0 = KECCAK_ROL(A##03 ^ d3, 28);                                                                               \
        b1 = KECCAK_ROL(A##09 ^ d4, 20);                                                                               \
        b2 = KECCAK_ROL(A##10 ^ d0, 3);                                                                                \
        b3 = KECCAK_ROL(A##16 ^ d1, 45);                                                                               \
        b4 = KECCAK_ROL(A##22 ^ d2, 61);                                                                               \
        KECCAK_CHI(E, 05, 06, 07, 08, 09);                                                                             \
        b0 = KECCAK_ROL(A##01 ^ d1, 1);                                                                                \
        b1 = KECCAK_ROL(A##07 ^ d2, 6);                                                                                \
        b2 = KECCAK_ROL(A##13 ^ d3, 25);                                                                               \
        b3 = KECCAK_ROL(A##19 ^ d4, 8);                                                                                \
        b4 = KECCAK_ROL(A##20 ^ d0, 18);                                                                               \
        KECCAK_CHI(E, 10, 11, 12, 13, 14);                                                                             \
        b0 = KECCAK_ROL(A##04 ^ d4, 27);                                                                               \
        b1 = KECCAK_ROL(A##05 ^ d0, 36);                                                                               \
        b2 = KECCAK_ROL(A##11 ^ d1, 10);                                                                               \
        b3 = KECCAK_ROL(A##17 ^ d2, 15);                                                                               \
        b4 = KECCAK_ROL(A##23 ^ d3, 56);                                                                               \
        KECCAK_CHI(E, 15, 16, 17, 18, 19);                                                                             \
        b0 = KECCAK_ROL(A##02 ^ d2, 62);                                                                               \
        b1 = KECCAK_ROL(A##08 ^ d3, 55);                                                                               \
        b2 = KECCAK_ROL(A##14 ^ d4, 39);                                                                               \
        b3 = KECCAK_ROL(A##15 ^ d0, 41);                                                                               \
        b4 = KECCAK_ROL(A##21 ^ d1, 2);                                                                                \
        KECCAK_CHI(E, 20, 21, 22, 23, 24);                                                                             \
    } while (0)

/* Declares 25 separate variables such as a00 to a24. The two-digit suffixes must match those that
   KECCAK_ROUND pastes onto its A and E arguments. */
#define KECCAK_LANES(X)                                                                                                \
    uint64_t X##00, X##01, X##02, X##03, X##04, X##05, X##06, X##07, X##08, X##09, X##10, X##11, X##12,                \
        X##13, X##14, X##15, X##16, X##17, X##18, X##19, X##20, X##21, X##22, X##23, X##24

/* The 24 rounds, two per step (a into e, e back into a). */
static inline __attribute__((always_inline)) void keccak_rounds(uint64_t s[25])
{
    /* Two sets are needed because a round still reads old lanes after writing new ones. The first
       row, for instance, fills lane 03 of the target, while the second row starts from lane 03 of
       the source; in one set that value would be lost. */
    KECCAK_LANES(a);
    KECCAK_LANES(e);
    /* Loads the lanes in array order, s[x + 5y], as sha3_xor_bytes fills them. */
    a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4], a05 = s[5], a06 = s[6], a07 = s[7];
    a08 = s[8], a09 = s[9], a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14], a15 = s[15];
    a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19], a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23];
    a24 = s[24];
    /* The round count is even, so the last result lands back in the a lanes, which are the ones
       stored below. The final step, r = 22, uses constants 22 and 23. */
    for (int r = 0; r < 24; r += 2) {
        /* How a source lane finds its place: pi moves the lane at (x, y) to (y, 2x + 3y), both
           modulo 5. Lane 06 is (1, 1) and goes to (1, 0), so the macro rotates it by its offset 44
           and uses it as b1 of the first row. */
        KECCAK_ROUND(a, e, r);
        KECCAK_ROUND(e, a, r + 1);
    }
    s[0] = a00, s[1] = a01, s[2] = a02, s[3] = a03, s[4] = a04, s[5] = a05, s[6] = a06, s[7] = a07;
    s[8] = a08, s[9] = a09, s[10] = a10, s[11] = a11, s[12] = a12, s[13] = a13, s[14] = a14, s[15] = a15;
    s[16] = a16, s[17] = a17, s[18] = a18, s[19] = a19, s[20] = a20, s[21] = a21, s[22] = a22, s[23] = a23;
    s[24] = a24;
}

/* Permutes lanes in place. The rounds are forced inline here and in keccak_bmi, so one source
   yields two machine versions, each built for its own instruction set. */
void _qo_keccak_f1600_portable(uint64_t lanes[25]) { keccak_rounds(lanes); }

#ifdef QO_KECCAK_X86
/* The same rounds where andn and rorx exist: chi's and-not and each
 * rotation become one instruction. */
__attribute__((target("bmi,bmi2"))) static void keccak_bmi(uint64_t s[25]) { keccak_rounds(s); }

/* Both bits are needed, since andn belongs to BMI1 and rorx to BMI2. If CPUID has no leaf 7 the
   answer is no, and the portable build is used. */
static int keccak_cpu_has_bmi(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return 0;
    return (b & bit_BMI) && (b & bit_BMI2);
}
#endif

typedef void (*keccak_fn)(uint64_t s[25]);
static keccak_fn _qo_keccak_impl; /* chosen once; a race picks the same */

/* Permutes the 25 lanes in place, choosing the implementation on the first call. Null marks "not
   chosen yet"; the portable version is the starting value, so f is set even where the BMI build
   doesn't exist. */
void qo_keccak_f1600(uint64_t lanes[25])
{
    keccak_fn f = __atomic_load_n(&_qo_keccak_impl, __ATOMIC_ACQUIRE);
    if (!f) {
        f = _qo_keccak_f1600_portable;
#ifdef QO_KECCAK_X86
        if (keccak_cpu_has_bmi())
            f = keccak_bmi;
#endif
        /* The release store pairs with the acquire load above. Threads that arrive together may
           each run the check, but they store the same pointer. */
        __atomic_store_n(&_qo_keccak_impl, f, __ATOMIC_RELEASE);
    }
    f(lanes);
}

static uint64_t sha3_load_le(const uint8_t *p)
{
    uint64_t v;
    /* The copy lets p have any alignment, which a direct read through a uint64_t pointer would
       not. Bytes 01 02 followed by six zeros give 0x0201, and the swap makes a big-endian host
       agree. */
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

/* XORs n bytes into the state from byte 0, in little-endian lane order. */
static void sha3_xor_bytes(uint64_t s[25], const uint8_t *p, size_t n)
{
    /* Whole lanes go first, then single bytes, so nothing past p + n is read. With n = 11, bytes 0
       to 7 go into lane 0 and bytes 8 to 10 into lane 1 at shifts 0, 8 and 16. n must not exceed
       the state's 200 bytes; the caller here passes at most 136. */
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        s[i / 8] ^= sha3_load_le(p + i);
    for (; i < n; i++)
        s[i / 8] ^= (uint64_t)p[i] << (8 * (i % 8));
}

/* Hashes a whole message in one call: absorb full blocks, pad the rest, permute, and read the
   digest. No state is kept between calls, and with n = 0 the pointer p is not read. */
void _qo_sha3_256(const uint8_t *p, size_t n, uint8_t out[32])
{
    uint64_t s[25];
    memset(s, 0, sizeof s);
    /* The test is >= so that a full block is absorbed here and the rest stays at 135 bytes or
       fewer, which leaves room for padding. A 272-byte message takes two passes and then a third
       block of padding alone. */
    for (; n >= SHA3_256_RATE; n -= SHA3_256_RATE, p += SHA3_256_RATE) {
        sha3_xor_bytes(s, p, SHA3_256_RATE);
        qo_keccak_f1600(s);
    }
    sha3_xor_bytes(s, p, n);
    /* Places the SHA-3 suffix and the first padding bit right after the message. With n = 3 left
       over this is lane 0, shift 24. The original Keccak padding uses 0x01 instead and gives other
       digests. */
    s[n / 8] ^= (uint64_t)0x06 << (8 * (n % 8));
    /* Sets the closing padding bit in the block's last byte, 135: lane 16, shift 56. With 135
       bytes left over both marks fall on that byte, and XOR merges them into 0x86. */
    s[(SHA3_256_RATE - 1) / 8] ^= (uint64_t)0x80 << (8 * ((SHA3_256_RATE - 1) % 8));
    qo_keccak_f1600(s);
    /* The 32 bytes fit within one 136-byte block, so no further permutation is needed. They come
       from lanes 0 to 3, lowest byte first; taking them by shifts gives the same order on any
       host. */
    for (int i = 0; i < 32; i++)
        out[i] = (uint8_t)(s[i / 8] >> (8 * (i % 8)));
    /* The state is derived from the input, and the permutation can be run backwards, so it is not
       left on the stack. */
    _qo_wipe(s, sizeof s);
}

/* Hashes the raw bytes of x and returns the digest as 64 hex digits; unlike SHA-256 above, there
   is no variant here that returns raw bytes as a value. */
qo_value sha3_256_hex(qo_value x)
{
    qo_bytes b = _qo_bytes_of(x);
    uint8_t d[32];
    _qo_sha3_256(b.p, (size_t)b.n, d);
    return QO_WORD(qo_hex_encode(d, 32));
}
