/*
 * http_result.c - the forms a handler result takes on the wire: the
 * response envelope that http_response builds, the status object, and plain
 * text with a content type sniffed from its first bytes.
 */
#include "http_internal.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define HTTPR_ENVELOPE_PREFIX "{\"qo_http_response\":1"

/* ---- reading an envelope -------------------------------------------------- */

/* The parser decides what an envelope is: a text whose first value parses
 * as an object. Parsed words do not say which of them are strings, so the
 * members are then found in the text itself, which the parse has shown to
 * be well formed, by the core's text walkers; as in the parsed map, a
 * repeated key keeps its last value. */

/* The decoded string at p (the text ends at end), a plain heap string;
 * null for any other value. */
static char *httpr_string_at(const char *p, const char *end)
{
    jp_state st = {p, end, 0};
    return *p == '"' ? jp_parse_string_raw(&st) : NULL;
}

static void httpr_headers_clear(http_envelope *env)
{
    for (int64_t i = 0; i < env->header_count; i++) {
        free(env->headers[i].name);
        free(env->headers[i].value);
    }
    free(env->headers);
    env->headers = NULL;
    env->header_count = 0;
}

/* One member of "headers". As in a parsed map, a repeated name keeps its
 * first place and takes its last value; a value that is not a string is
 * not sent. Once HTTP_ENVELOPE_HEADERS_MAX names are held, members with a
 * new name are dropped, so that a result echoing a client's text cannot
 * make the walk quadratic. Name and value become the envelope's. */
static void httpr_header(http_envelope *env, char *name, char *value)
{
    for (int64_t i = 0; i < env->header_count; i++) {
        if (strcmp(env->headers[i].name, name) == 0) {
            free(env->headers[i].value);
            env->headers[i].value = value;
            free(name);
            return;
        }
    }
    if (env->header_count >= HTTP_ENVELOPE_HEADERS_MAX) {
        free(name);
        free(value);
        return;
    }
    size_t n = (size_t)env->header_count + 1;
    env->headers = _qo_xrealloc(env->headers, _qo_size_mul(n, sizeof *env->headers));
    env->headers[n - 1].name = name;
    env->headers[n - 1].value = value;
    env->header_count = (int64_t)n;
}

/* The status: an integer from 100 to 599, written without fraction or
 * exponent; any other value gives 200. */
static int httpr_status(const char *p)
{
    if (*p != '-' && !_qo_is_digit((unsigned char)*p))
        return 200;
    const char *end = json_skip_value(p);
    for (const char *q = p; q < end; q++)
        if (*q == '.' || *q == 'e' || *q == 'E')
            return 200;
    jp_state st = {p, end, 0};
    qo_value v = jp_parse_value(&st);
    return v >= 100 && v <= 599 ? (int)v : 200;
}

void _http_envelope_free(http_envelope *env)
{
    httpr_headers_clear(env);
    free(env->body);
    env->body = NULL;
}

int _http_envelope_read(const char *text, http_envelope *env)
{
    memset(env, 0, sizeof *env);
    if (strncmp(text, HTTPR_ENVELOPE_PREFIX, sizeof HTTPR_ENVELOPE_PREFIX - 1) != 0)
        return 0;
    const char *end = text + strlen(text);
    jp_state st = {text, end, 0};
    jp_allocs made;
    qo_value parsed = _jp_parse_value_tracked(&st, &made);
    if (st.error || !_qo_as_map(parsed)) {
        _jp_allocs_free(&made);
        return 0;
    }
    const char *status = NULL, *headers = NULL, *body = NULL;
    const char *next = text + 1, *value;
    char *key;
    while ((value = _json_next_member(&next, &key)) != NULL) {
        if (strcmp(key, "status") == 0)
            status = value;
        else if (strcmp(key, "headers") == 0)
            headers = value;
        else if (strcmp(key, "body") == 0)
            body = value;
        free(key);
    }
    env->status = status ? httpr_status(status) : 200;
    if (headers && *headers == '{') {
        next = headers + 1;
        while ((value = _json_next_member(&next, &key)) != NULL)
            httpr_header(env, key, httpr_string_at(value, end));
    }
    /* The body, the one member that may be large, is the string the parse
     * decoded for the last "body" (the value its map holds): taken over,
     * not decoded a second time. */
    if (body && *body == '"')
        env->body = _jp_allocs_take_string(&made, qo_map_get(parsed, QO_WORD("body")));
    if (!env->body)
        env->body = _qo_plain_empty();
    _jp_allocs_free(&made);
    return 1;
}

/* ---- the status object ---------------------------------------------------- */

int http_parse_status_envelope(const char *text, int *status, char **body)
{
    const char *p = _qo_json_skip_ws(text, NULL);
    if (*p != '{')
        return 0;
    p = _qo_json_skip_ws(p + 1, NULL);
    if (strncmp(p, "\"__status__\"", 12) != 0)
        return 0;
    p = _qo_json_skip_ws(p + 12, NULL);
    if (*p != ':')
        return 0;
    p = _qo_json_skip_ws(p + 1, NULL);
    if (!_qo_is_digit((unsigned char)*p))
        return 0;
    int s = 0;
    for (; _qo_is_digit((unsigned char)*p); p++)
        if (s < 1000)
            s = s * 10 + (*p - '0');
    if (s < 100 || s > 599)
        return 0;
    p = _qo_json_skip_ws(p, NULL);
    char *b;
    if (*p == ',') {
        const char *rest = _qo_json_skip_ws(p + 1, NULL);
        size_t n = strlen(rest);
        b = malloc(n + 2);
        if (b) {
            b[0] = '{';
            memcpy(b + 1, rest, n + 1);
        }
    } else if (*p == '}') {
        b = strdup("{}");
    } else {
        return 0;
    }
    if (!b)
        return 0;
    *status = s;
    *body = b;
    return 1;
}

/* ---- content type and reason ---------------------------------------------- */

static int httpr_begins(const char *p, size_t n, const char *with, size_t w)
{
    return n >= w && memcmp(p, with, w) == 0;
}

static int httpr_begins_nocase(const char *p, size_t n, const char *with, size_t w)
{
    return n >= w && strncasecmp(p, with, w) == 0;
}

const char *_http_sniff_type(const char *body, size_t len)
{
    const unsigned char *u = (const unsigned char *)body;
    if (len >= 2 && u[0] == 0xFF && u[1] == 0xD8)
        return "image/jpeg";
    if (len >= 4 && u[0] == 0x89 && memcmp(body + 1, "PNG", 3) == 0)
        return "image/png";
    if (httpr_begins(body, len, "GIF8", 4))
        return "image/gif";
    if (httpr_begins(body, len, "RIFF", 4))
        return "image/webp";
    if (httpr_begins(body, len, "wOFF", 4))
        return "font/woff";
    if (httpr_begins(body, len, "wOF2", 4))
        return "font/woff2";
    const char *p = _qo_json_skip_ws(body, body + len);
    size_t n = len - (size_t)(p - body);
    if (httpr_begins_nocase(p, n, "<!DOCTYPE", 9) || httpr_begins_nocase(p, n, "<html", 5))
        return "text/html; charset=utf-8";
    if (httpr_begins_nocase(p, n, "<svg", 4))
        return "image/svg+xml";
    if (n > 0 && (*p == '{' || *p == '['))
        return "application/json; charset=utf-8";
    return "text/plain; charset=utf-8";
}

static const struct {
    int status;
    const char *reason;
} httpr_reasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Content Too Large"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

const char *_http_reason(int status)
{
    for (size_t i = 0; i < sizeof httpr_reasons / sizeof httpr_reasons[0]; i++)
        if (httpr_reasons[i].status == status)
            return httpr_reasons[i].reason;
    return "Status";
}

/* ---- building an envelope ------------------------------------------------- */

qo_value http_response(qo_value status, qo_value headers, qo_value body)
{
    uint64_t s = (uint64_t)status;
    if (s < 100 || s > 599)
        s = 200;
    const char *h = _qo_sv(headers);
    size_t hl = strlen(h);
    if (hl < 2 || h[0] != '{' || h[hl - 1] != '}')
        h = "{}";
    jb_buf b;
    jb_init(&b);
    jb_printf(&b, HTTPR_ENVELOPE_PREFIX ",\"status\":%d,\"headers\":", (int)s);
    jb_puts(&b, h);
    jb_puts(&b, ",\"body\":");
    jb_emit_escaped(&b, _qo_sv(body));
    jb_putc(&b, '}');
    /* Recorded: inside a handler the server copies the result before the
     * arena is freed, so returning an envelope leaks nothing. */
    return QO_WORD(qo_arena_record(b.data));
}
