/*
 * base64.c - base64 encoding (standard padded and URL-safe unpadded) and
 * the one lenient decoder that reads both alphabets.
 */
#include "crypto_internal.h"

#include <string.h>

/* Encoding turns three bytes into four characters, and the two alphabets differ only in their last
   two entries. The public encoders read their argument by the string-or-bin rule and share one
   routine, where the url flag picks the alphabet and drops the padding. Decoding classifies each
   character, gathers six bits at a time and returns a registered bin, so zero bytes in the result
   survive. */
static const char qo_b64_std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char qo_b64_url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

qo_value qo_base64_encode_n(const uint8_t *bytes, uint64_t n, int url)
{
    const char *abc = url ? qo_b64_url_alphabet : qo_b64_std_alphabet;
    if (n / 3 >= (uint64_t)PTRDIFF_MAX / 4)
        _qo_oom();
    /* Sized for the padded form; unpadded output may end earlier, as one byte reserves 4
       characters but uses 2. */
    char *r = qo_strbuf((n + 2) / 3 * 4);
    char *w = r;
    uint64_t i = 0;
    for (; i + 3 <= n; i += 3) {
        /* "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu". */
        uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
        *w++ = abc[v >> 18];
        *w++ = abc[(v >> 12) & 63];
        *w++ = abc[(v >> 6) & 63];
        *w++ = abc[v & 63];
    }
    /* One byte left over: "M" becomes "TQ==", or "TQ" in the URL form. */
    if (n - i == 1) {
        uint32_t v = (uint32_t)bytes[i] << 16;
        *w++ = abc[v >> 18];
        *w++ = abc[(v >> 12) & 63];
        if (!url) {
            *w++ = '=';
            *w++ = '=';
        }
    } else if (n - i == 2) {
        /* Two bytes left over: "Ma" becomes "TWE=", or "TWE" in the URL form. */
        uint32_t v = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8;
        *w++ = abc[v >> 18];
        *w++ = abc[(v >> 12) & 63];
        *w++ = abc[(v >> 6) & 63];
        if (!url)
            *w++ = '=';
    }
    *w = '\0';
    return QO_WORD(r);
}

qo_value base64_encode(qo_value x)
{
    qo_bytes b = _qo_bytes_of(x);
    return qo_base64_encode_n(b.p, b.n, 0);
}

qo_value base64url_encode(qo_value x)
{
    qo_bytes b = _qo_bytes_of(x);
    return qo_base64_encode_n(b.p, b.n, 1);
}

/* 0-63 for both alphabets, 64 for bytes that are skipped, 65 for bytes
 * that end decoding. */
enum { B64_SKIP = 64, B64_STOP = 65 };

static unsigned char b64_class(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return (unsigned char)(c - 'A');
    if (c >= 'a' && c <= 'z')
        return (unsigned char)(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return (unsigned char)(c - '0' + 52);
    switch (c) {
    case '+':
    case '-':
        return 62;
    case '/':
    case '_':
        return 63;
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '=':
        return B64_SKIP;
    default:
        return B64_STOP;
    }
}

uint8_t *qo_base64_decode_any(const char *text)
{
    if (!text)
        return _qo_bin_finish(_qo_bin_start(0), 0);
    size_t n = strlen(text);
    /* An upper bound, rounding up to whole groups of four; skipped characters only make the result
       shorter. */
    uint8_t *b = _qo_bin_start(_qo_size_mul(n / 4 + (n % 4 != 0), 3));
    size_t out = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        unsigned char v = b64_class(*p);
        if (v == B64_SKIP)
            continue;
        if (v == B64_STOP)
            break;
        /* Old bits fall off the top of acc harmlessly, since at most the low 12 are still needed.
           After "TW" acc is 1238 and bits 12, so 1238 >> 4 emits 77, "M". */
        acc = acc << 6 | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            b[out++] = (uint8_t)(acc >> bits);
        }
    }
    /* Fewer than 8 leftover bits are dropped: "TQ" yields one byte and leaves 4 bits. */
    return _qo_bin_finish(b, out);
}

qo_value base64_decode(qo_value text) { return QO_WORD(qo_base64_decode_any(QO_STR(text))); }

qo_value base64url_decode(qo_value text) { return QO_WORD(qo_base64_decode_any(QO_STR(text))); }
