/*
 * json_number.c - the text of a JSON number to its word.
 *
 * The word must be exactly what the C library makes of the whole text
 * (strtoll for integers, strtod once a "." or an exponent appears), but
 * strtod is slow on the long decimals that coordinates and measurements
 * carry. So the common cases are converted here, correctly rounded, and the
 * C library sees only what cannot be decided cheaply:
 *
 *  - up to 19 significant digits times a power of ten up to 1e22, when the
 *    digits fit a double exactly: one correctly rounded division or
 *    multiplication (Clinger's fast path);
 *  - otherwise the digits times the leading 128 bits of 5^q (the method of
 *    Eisel and Lemire), with the error of that product bounded: when no
 *    rounding midpoint lies within the bound, the rounding is known;
 *  - more than 19 significant digits: the first 19, and the first 19 plus
 *    one unit, both converted; when they round alike, so does everything
 *    between them;
 *  - exponents beyond the table: zero or infinity, whatever the digits.
 *
 * Products within the bound of a midpoint (exact ties among them), results
 * that would be subnormal or overflow within the table's range, digits-free
 * texts ("-.") and absurd exponents go to strtod.
 */
#include "core_internal.h"

#include <stdlib.h>
#include <string.h>

#include "json_pow5.h"

/* Exponent digits beyond this make the text one for the C library. */
#define JN_EXP_CAP 100000000

static const double jn_exact_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/* The bytes of x (the first in memory the lowest) that are no ASCII digit, each marked
 * by a non-zero byte: a digit has high nibble 3, and adding 6 leaves it 3.
 * The add carries only out of a byte that is no digit itself, so marks up
 * to the first such byte are exact. */
static inline uint64_t jn_non_digits(uint64_t x)
{
    const uint64_t high = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
    return ((x & high) ^ threes) | (((x + 0x0606060606060606ull) & high) ^ threes);
}

/* The value of eight ASCII digits, the lowest byte the most significant:
 * pairs, then quads, then the halves combined in place. */
static inline uint64_t jn_eight_value(uint64_t x)
{
    x -= 0x3030303030303030ull;
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
    return (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
}

static const uint64_t jn_pow10_u64[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

/* Reads the run of digits at p (before end) into *w, which wraps past 19
 * digits; returns the position behind the run. Eight bytes at a time while
 * eight remain: a run that ends inside them is taken in one step too, its
 * k digits moved to the low end of the word behind 8 - k zero digits. */
static inline const char *jn_digits(const char *p, const char *end, uint64_t *w)
{
    uint64_t v = *w;
    while (end - p >= 8) {
        uint64_t x = _qo_load_le64(p);
        uint64_t marks = jn_non_digits(x);
        if (!marks) {
            v = v * 100000000 + jn_eight_value(x);
            p += 8;
            continue;
        }
        int k = __builtin_ctzll(marks) >> 3;
        if (k) {
            int pad = 64 - 8 * k;
            v = v * jn_pow10_u64[k] + jn_eight_value((x << pad) | (0x3030303030303030ull >> (8 * k)));
            p += k;
        }
        *w = v;
        return p;
    }
    while (p < end && _qo_is_digit((unsigned char)*p))
        v = v * 10 + (uint64_t)(*p++ - '0');
    *w = v;
    return p;
}

/* The C library's word for the number text [s, e), however long. */
static qo_value jn_by_libc(const char *s, const char *e, int real)
{
    size_t n = (size_t)(e - s);
    char local[64];
    char *text = local;
    if (n < sizeof local) {
        memcpy(local, s, n);
        local[n] = '\0';
    } else {
        text = _qo_plain_strndup(s, n);
    }
    qo_value w = real ? _qo_double_bits(strtod(text, NULL)) : (qo_value)strtoll(text, NULL, 10);
    if (text != local)
        free(text);
    return w;
}

/* floor(log2(10^q)) for |q| < 32768. */
static inline int64_t jn_floor_log2_pow10(int64_t q)
{
    return (((q + 32768) * 217706) >> 16) - 108853;
}

/* The bits of w * 10^q correctly rounded (w != 0, q in the table's range),
 * or 0 when the product's error bound holds a rounding midpoint or the
 * result is no normal double. */
static inline int jn_eisel_lemire(uint64_t w, int64_t q, uint64_t *bits)
{
    const uint64_t *t = JN_POW5[q - JN_Q_MIN];
    int lz = __builtin_clzll(w);
    w <<= lz;
    /* The exact product w * 5^q * 2^s lies in [w*t, w*t + w): in units of
     * the low word of hi:lo, at most 2^64 + 1 above w * t[0]. */
    unsigned __int128 p = (unsigned __int128)w * t[0];
    uint64_t hi = (uint64_t)(p >> 64), lo = (uint64_t)p;
    /* hi holds 63 or 64 significant bits; the 53 leading ones are the
     * mantissa, the sh below them decide the rounding. */
    int upper = (int)(hi >> 63);
    int sh = 10 + upper;
    uint64_t half = (uint64_t)1 << (sh - 1);
    uint64_t mask = (half << 1) - 1;
    uint64_t below = hi & mask;
    if (below == half - 1 || (below == half && lo == 0)) {
        /* Within reach of the midpoint: add the low word's share, which
         * leaves hi:lo at most 2 below the exact value. The carry cannot
         * reach the top bit (below is not all ones). */
        uint64_t add = (uint64_t)(((unsigned __int128)w * t[1]) >> 64);
        lo += add;
        hi += lo < add;
        below = hi & mask;
        if ((below == half - 1 && lo == UINT64_MAX) || (below == half && lo == 0))
            return 0;
    }
    uint64_t m = (hi >> sh) + (below >= half);
    int64_t biased = jn_floor_log2_pow10(q) + 63 + upper - lz + 1023;
    if (m >> 53) { /* rounded up to the next power of two */
        m >>= 1;
        biased++;
    }
    if (biased <= 0 || biased >= 2047)
        return 0;
    *bits = ((uint64_t)biased << 52) | (m & (((uint64_t)1 << 52) - 1));
    return 1;
}

/* The bits of the positive w * 10^q (w != 0) correctly rounded, or 0 when
 * the C library must decide. w <= 10^19. */
static inline __attribute__((always_inline)) int jn_decimal(uint64_t w, int64_t q, uint64_t *bits)
{
    if (q < JN_Q_MIN) { /* below half the smallest subnormal */
        *bits = 0;
        return 1;
    }
    if (q > JN_Q_MAX) { /* above the largest double */
        *bits = (uint64_t)0x7FF << 52;
        return 1;
    }
    if (w <= (uint64_t)1 << 53 && q >= -22 && q <= 22) {
        /* Both operands exact: one correctly rounded operation. */
        double d = (double)w;
        d = q < 0 ? d / jn_exact_pow10[-q] : d * jn_exact_pow10[q];
        *bits = (uint64_t)_qo_double_bits(d);
        return 1;
    }
    return jn_eisel_lemire(w, q, bits);
}

/* Of the digits [ip, ie) then [fp, fe), more than 19 in all: the first 19
 * significant ones as an integer; *zeros gets the count of leading zeros,
 * *inexact whether a non-zero digit follows the 19. */
static uint64_t jn_leading19(const char *ip, const char *ie, const char *fp, const char *fe,
                             size_t *zeros, int *inexact)
{
    uint64_t w = 0;
    int taken = 0;
    *zeros = 0;
    *inexact = 0;
    for (int part = 0; part < 2; part++) {
        const char *c = part ? fp : ip, *e = part ? fe : ie;
        for (; c < e; c++) {
            unsigned d = (unsigned)(*c - '0');
            if (taken == 19) {
                if (d) {
                    *inexact = 1;
                    return w;
                }
            } else if (taken || d) {
                w = w * 10 + d;
                taken++;
            } else {
                ++*zeros;
            }
        }
    }
    return w;
}

qo_value _jp_read_number(const char *s, const char *end, const char **after)
{
    const char *p = s;
    int neg = *p == '-';
    p += neg;
    /* Every digit goes into w; past 19 of them it wraps, and the digits
     * are read again below. */
    uint64_t w = 0;
    const char *int_start = p;
    p = jn_digits(p, end, &w);
    const char *int_end = p, *frac_start = p, *frac_end = p;
    int real = 0;
    if (p < end && *p == '.') {
        real = 1;
        frac_start = ++p;
        p = frac_end = jn_digits(p, end, &w);
    }
    int64_t exp10 = 0;
    int exp_huge = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        real = 1;
        p++;
        int exp_neg = 0;
        if (p < end && (*p == '+' || *p == '-'))
            exp_neg = *p++ == '-';
        for (; p < end && _qo_is_digit((unsigned char)*p); p++) {
            if (exp10 < JN_EXP_CAP)
                exp10 = exp10 * 10 + (*p - '0');
            else
                exp_huge = 1;
        }
        if (exp_neg)
            exp10 = -exp10;
    }
    *after = p;

    size_t n_int = (size_t)(int_end - int_start), n_frac = (size_t)(frac_end - frac_start);
    if (!real) {
        if (n_int <= 18)
            return neg ? -(qo_value)w : (qo_value)w;
        return jn_by_libc(s, p, 0);
    }
    size_t n_digits = n_int + n_frac;
    /* No digits at all ("-.", "-e5") is no conversion for strtod. */
    if (n_digits == 0 || exp_huge)
        return jn_by_libc(s, p, 1);
    int64_t q = exp10 - (int64_t)n_frac;
    int inexact = 0;
    if (n_digits > 19) {
        size_t zeros;
        w = jn_leading19(int_start, int_end, frac_start, frac_end, &zeros, &inexact);
        if (n_digits - zeros > 19)
            q += (int64_t)(n_digits - zeros - 19);
    }
    uint64_t bits = 0; /* all digits zero: a zero of the number's sign */
    if (w) {
        int decided = jn_decimal(w, q, &bits);
        uint64_t up;
        if (decided && inexact)
            decided = jn_decimal(w + 1, q, &up) && up == bits;
        if (!decided)
            return jn_by_libc(s, p, 1);
    }
    return (qo_value)(bits | (uint64_t)neg << 63);
}
