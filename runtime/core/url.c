/*
 * url.c - percent-coding of URL components.
 */
#include "core_internal.h"

#include <string.h>

static int url_unreserved(unsigned char c)
{
    return _qo_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

/* Recorded string. */
qo_value url_encode(qo_value s)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *src = (const unsigned char *)_qo_sv(s);
    size_t n = strlen((const char *)src);
    /* In the worst case every byte becomes a three-byte escape; "a b" becomes "a%20b". */
    char *r = qo_strbuf(_qo_size_mul(n, 3));
    char *w = r;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = src[i];
        if (url_unreserved(c)) {
            *w++ = (char)c;
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w = '\0';
    return QO_WORD(r);
}

/* Recorded string. An escape of a zero byte ends the text there. */
qo_value url_decode(qo_value s)
{
    const unsigned char *src = (const unsigned char *)_qo_sv(s);
    size_t n = strlen((const char *)src);
    /* Decoding never lengthens the text, so the input's length is enough. */
    char *r = qo_strbuf(n);
    char *w = r;
    for (size_t j = 0; j < n; j++) {
        unsigned char c = src[j];
        int hi, lo;
        /* Both "+" and "%20" decode to a space. A "%" without two hex digits behind it is copied
           as it stands, so "%4" at the end stays "%4". */
        if (c == '+') {
            *w++ = ' ';
        } else if (c == '%' && j + 2 < n && (hi = _qo_hex_value(src[j + 1])) >= 0 &&
                   (lo = _qo_hex_value(src[j + 2])) >= 0) {
            *w++ = (char)(hi * 16 + lo);
            /* Skips the two digits, and the loop's own step passes the "%": "%41" gives 4 * 16 + 1
               = 65, "A". */
            j += 2;
        } else {
            *w++ = (char)c;
        }
    }
    *w = '\0';
    return QO_WORD(r);
}
