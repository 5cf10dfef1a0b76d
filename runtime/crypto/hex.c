/*
 * hex.c - lowercase hex encoding, hex decoding into bins, and the writer of
 * the family's {"name":"hex",...} result objects.
 */
#include "crypto_internal.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

/* The two digits of every byte value, so that each byte is one lookup and
 * one two-byte store: the whole text where there are no vector steps, and
 * the last few bytes where there are. */
#define HEX_DIGIT(d) ((d) < 10 ? '0' + (d) : 'a' + (d) - 10)
#define HEX_PAIR(b) HEX_DIGIT((b) >> 4), HEX_DIGIT((b) & 15)
#define HEX_ROW(r)                                                                                             \
    HEX_PAIR(r + 0), HEX_PAIR(r + 1), HEX_PAIR(r + 2), HEX_PAIR(r + 3), HEX_PAIR(r + 4), HEX_PAIR(r + 5),       \
        HEX_PAIR(r + 6), HEX_PAIR(r + 7), HEX_PAIR(r + 8), HEX_PAIR(r + 9), HEX_PAIR(r + 10), HEX_PAIR(r + 11), \
        HEX_PAIR(r + 12), HEX_PAIR(r + 13), HEX_PAIR(r + 14), HEX_PAIR(r + 15)
static const char hex_pairs[512] = {
    HEX_ROW(0x00), HEX_ROW(0x10), HEX_ROW(0x20), HEX_ROW(0x30), HEX_ROW(0x40), HEX_ROW(0x50),
    HEX_ROW(0x60), HEX_ROW(0x70), HEX_ROW(0x80), HEX_ROW(0x90), HEX_ROW(0xa0), HEX_ROW(0xb0),
    HEX_ROW(0xc0), HEX_ROW(0xd0), HEX_ROW(0xe0), HEX_ROW(0xf0),
};
#undef HEX_ROW
#undef HEX_PAIR
#undef HEX_DIGIT

#ifdef __SSE2__
/* Sixteen bytes become 32 digits in a handful of vector steps: the nibbles
 * are interleaved high first, and each becomes '0' + n, plus the 39 more
 * that lead from ':' to 'a' when it is above 9. Every x86-64 CPU has SSE2,
 * so this needs no check at run time. */
static size_t hex_write_sse2(char *out, const uint8_t *bytes, size_t n)
{
    const __m128i low4 = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
    const __m128i zero_digit = _mm_set1_epi8('0'), letter_gap = _mm_set1_epi8('a' - '0' - 10);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(bytes + i));
        __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
        __m128i lo = _mm_and_si128(v, low4);
        __m128i a = _mm_unpacklo_epi8(hi, lo), b = _mm_unpackhi_epi8(hi, lo);
        a = _mm_add_epi8(_mm_add_epi8(a, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(a, nine), letter_gap));
        b = _mm_add_epi8(_mm_add_epi8(b, zero_digit), _mm_and_si128(_mm_cmpgt_epi8(b, nine), letter_gap));
        _mm_storeu_si128((__m128i *)(out + 2 * i), a);
        _mm_storeu_si128((__m128i *)(out + 2 * i + 16), b);
    }
    return i;
}
#endif

void _qo_hex_write(char *out, const uint8_t *bytes, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    i = hex_write_sse2(out, bytes, n);
#endif
    for (; i < n; i++)
        memcpy(out + 2 * i, hex_pairs + 2 * bytes[i], 2);
}

char *qo_hex_encode(const uint8_t *bytes, uint64_t n)
{
    if (n > (uint64_t)PTRDIFF_MAX / 2)
        _qo_oom();
    char *r = qo_strbuf(2 * n);
    _qo_hex_write(r, bytes, (size_t)n);
    r[2 * n] = '\0';
    return r;
}

uint8_t *qo_hex_decode(const char *text, uint64_t *out_len)
{
    *out_len = 0;
    if (!text)
        return NULL;
    size_t m = strlen(text);
    if (m % 2)
        return NULL;
    size_t n = m / 2;
    if (n > QO_BIN_MAX)
        _qo_bin_oom(); /* its length would not fit the bin's field */
    uint8_t *b = _qo_bin_start(n);
    for (size_t i = 0; i < n; i++) {
        int hi = _qo_hex_value((unsigned char)text[2 * i]);
        int lo = _qo_hex_value((unsigned char)text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            /* The text may be a secret key with one bad digit. */
            _qo_bin_discard(b, i);
            return NULL;
        }
        b[i] = (uint8_t)(hi << 4 | lo);
    }
    _qo_bin_finish(b, n);
    *out_len = n;
    return b;
}

char *_qo_hex_object(int count, const char *const *name, const uint8_t *const *val, const size_t *len)
{
    /* {"a":"..","b":".."}: 2 braces, and per field 5 quotes/colon, 1 comma
     * between fields. */
    size_t total = 2;
    for (int i = 0; i < count; i++) {
        total = _qo_size_add(total, strlen(name[i]) + 5 + (i > 0));
        total = _qo_size_add(total, _qo_size_mul(len[i], 2));
    }
    char *r = qo_strbuf(total);
    char *w = r;
    *w++ = '{';
    for (int i = 0; i < count; i++) {
        size_t nl = strlen(name[i]);
        if (i > 0)
            *w++ = ',';
        *w++ = '"';
        memcpy(w, name[i], nl);
        w += nl;
        memcpy(w, "\":\"", 3);
        w += 3;
        _qo_hex_write(w, val[i], len[i]);
        w += 2 * len[i];
        *w++ = '"';
    }
    *w++ = '}';
    *w = '\0';
    return r;
}
