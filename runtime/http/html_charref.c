/*
 * html_charref.c - decoding character references the way a browser decodes
 * them inside an attribute value.
 *
 * The sanitizer tests URL schemes on the decoded text, because that is what
 * a browser acts on: "java&#115;cript:" and "javascript&colon;" are both
 * "javascript:". Numeric references follow every rule of the HTML standard
 * (no semicolon needed, out-of-range and surrogate values replaced, the
 * windows-1252 remapping of 0x80-0x9F). Named references cover every name
 * whose expansion is printable ASCII, tab or line feed: those are the only
 * ones that can change where a scheme ends or what it spells.
 */
#include "http_internal.h"

#include <stdint.h>
#include <string.h>

typedef struct {
    const char *name; /* with its ';' where the name needs one */
    const char *text;
} html_named_ref;

/* Sorted by name; the names without ';' are the legacy forms that browsers
 * also accept unterminated. */
static const html_named_ref html_named_refs[] = {
    {"AMP", "&"}, {"AMP;", "&"}, {"DiacriticalGrave;", "`"}, {"GT", ">"}, {"GT;", ">"},
    {"Hat;", "^"}, {"LT", "<"}, {"LT;", "<"}, {"NewLine;", "\n"}, {"QUOT", "\""},
    {"QUOT;", "\""}, {"Tab;", "\t"}, {"UnderBar;", "_"}, {"VerticalLine;", "|"},
    {"amp", "&"}, {"amp;", "&"}, {"apos;", "'"}, {"ast;", "*"}, {"bsol;", "\\"},
    {"colon;", ":"}, {"comma;", ","}, {"commat;", "@"}, {"dollar;", "$"}, {"equals;", "="},
    {"excl;", "!"}, {"fjlig;", "fj"}, {"grave;", "`"}, {"gt", ">"}, {"gt;", ">"},
    {"lbrace;", "{"}, {"lbrack;", "["}, {"lcub;", "{"}, {"lowbar;", "_"}, {"lpar;", "("},
    {"lsqb;", "["}, {"lt", "<"}, {"lt;", "<"}, {"midast;", "*"}, {"num;", "#"},
    {"percnt;", "%"}, {"period;", "."}, {"plus;", "+"}, {"quest;", "?"}, {"quot", "\""},
    {"quot;", "\""}, {"rbrace;", "}"}, {"rbrack;", "]"}, {"rcub;", "}"}, {"rpar;", ")"},
    {"rsqb;", "]"}, {"semi;", ";"}, {"sol;", "/"}, {"verbar;", "|"}, {"vert;", "|"},
};

/* What 0x80-0x9F stand for in a numeric reference (0: kept as it is). */
static const uint16_t html_c1_remap[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

/* A numeric reference at s[0] == '&', s[1] == '#'. Returns the bytes it
 * spans (0 when no digit follows, so the '&' is plain text) and writes the
 * decoded character. */
static size_t html_numeric_ref(const char *s, size_t n, char *out, size_t *written)
{
    size_t i = 2;
    int hex = i < n && (s[i] == 'x' || s[i] == 'X');
    if (hex)
        i++;
    size_t digits = i;
    uint32_t cp = 0;
    for (; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        int d = hex ? _qo_hex_value(c) : _qo_is_digit(c) ? c - '0' : -1;
        if (d < 0)
            break;
        /* Saturate: anything past the last code point decodes alike. */
        cp = cp > 0x10FFFF ? cp : cp * (hex ? 16u : 10u) + (unsigned)d;
    }
    if (i == digits)
        return 0;
    if (i < n && s[i] == ';')
        i++;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    else if (cp >= 0x80 && cp <= 0x9F && html_c1_remap[cp - 0x80])
        cp = html_c1_remap[cp - 0x80];
    *written = _qo_utf8_put(out, cp);
    return i;
}

/* A named reference at s[0] == '&'. Returns the bytes it spans (0 when it
 * stays plain text) and writes its expansion. */
static size_t html_named_ref_at(const char *s, size_t n, char *out, size_t *written)
{
    const html_named_ref *best = NULL;
    size_t best_len = 0;
    for (size_t k = 0; k < sizeof html_named_refs / sizeof html_named_refs[0]; k++) {
        size_t len = strlen(html_named_refs[k].name);
        if (len > best_len && len <= n - 1 && memcmp(s + 1, html_named_refs[k].name, len) == 0) {
            best = &html_named_refs[k];
            best_len = len;
        }
    }
    if (!best)
        return 0;
    /* In an attribute, an unterminated legacy name followed by "=" or an
     * alphanumeric is left alone (it is part of a query string). */
    size_t after = 1 + best_len;
    if (best->name[best_len - 1] != ';' && after < n &&
        (s[after] == '=' || _qo_is_alnum((unsigned char)s[after])))
        return 0;
    size_t tl = strlen(best->text);
    memcpy(out, best->text, tl);
    *written = tl;
    return after;
}

size_t _html_decode_attr(const char *s, size_t n, char *out)
{
    size_t i = 0, o = 0;
    while (i < n) {
        size_t span = 0, written = 0;
        if (s[i] == '&' && i + 1 < n) {
            if (s[i + 1] == '#')
                span = html_numeric_ref(s + i, n - i, out + o, &written);
            else if (_qo_is_alnum((unsigned char)s[i + 1]))
                span = html_named_ref_at(s + i, n - i, out + o, &written);
        }
        if (span) {
            i += span;
            o += written;
        } else {
            out[o++] = s[i++];
        }
    }
    return o;
}
