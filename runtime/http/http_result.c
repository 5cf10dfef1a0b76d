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

/* Parsed JSON words do not say which of them are strings, so a parsed
 * envelope could be neither read safely nor freed. The envelope is walked
 * instead: the parser's own string and scalar readers take each value, and
 * this walk follows the containers, keeping the members it needs and
 * freeing everything else as it goes. It accepts exactly the text that
 * jp_parse_value accepts. */

static void httpr_ws(jp_state *st)
{
    while (st->cur < st->end && (*st->cur == ' ' || *st->cur == '\t' || *st->cur == '\n' || *st->cur == '\r'))
        st->cur++;
}

static int httpr_at(jp_state *st, char c)
{
    return st->cur < st->end && *st->cur == c;
}

/* Called with the cursor on a member's value, which it must consume. */
typedef void (*httpr_member_fn)(jp_state *st, const char *key, int depth, void *ctx);

static void httpr_value(jp_state *st, int depth);

/* The array or object at the cursor; object members go to member (or are
 * skipped when it is null). */
static void httpr_container(jp_state *st, int depth, httpr_member_fn member, void *ctx)
{
    int object = *st->cur == '{';
    char close = object ? '}' : ']';
    if (depth > JP_MAX_DEPTH) {
        st->error = 1;
        return;
    }
    st->cur++;
    httpr_ws(st);
    if (httpr_at(st, close)) {
        st->cur++;
        return;
    }
    for (;;) {
        httpr_ws(st);
        if (object) {
            char *key = jp_parse_string_raw(st);
            httpr_ws(st);
            if (st->error || !httpr_at(st, ':')) {
                st->error = 1;
                free(key);
                return;
            }
            st->cur++;
            httpr_ws(st);
            if (member)
                member(st, key, depth, ctx);
            else
                httpr_value(st, depth);
            free(key);
        } else {
            httpr_value(st, depth);
        }
        if (st->error)
            return;
        httpr_ws(st);
        if (httpr_at(st, ',')) {
            st->cur++;
            continue;
        }
        if (httpr_at(st, close)) {
            st->cur++;
            return;
        }
        st->error = 1;
        return;
    }
}

/* Reads and discards one value. */
static void httpr_value(jp_state *st, int depth)
{
    httpr_ws(st);
    if (httpr_at(st, '"'))
        free(jp_parse_string_raw(st));
    else if (httpr_at(st, '[') || httpr_at(st, '{'))
        httpr_container(st, depth + 1, NULL, NULL);
    else
        (void)jp_parse_value(st); /* a number or a literal: nothing to free */
}

/* A string value as a plain heap string, or null (value consumed) when the
 * value is of another kind. */
static char *httpr_string_or_skip(jp_state *st, int depth)
{
    if (httpr_at(st, '"'))
        return jp_parse_string_raw(st);
    httpr_value(st, depth);
    return NULL;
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
 * make the walk quadratic. */
static void httpr_header_member(jp_state *st, const char *key, int depth, void *ctx)
{
    http_envelope *env = ctx;
    char *value = httpr_string_or_skip(st, depth);
    for (int64_t i = 0; i < env->header_count; i++) {
        if (strcmp(env->headers[i].name, key) == 0) {
            free(env->headers[i].value);
            env->headers[i].value = value;
            return;
        }
    }
    if (env->header_count >= HTTP_ENVELOPE_HEADERS_MAX) {
        free(value);
        return;
    }
    size_t n = (size_t)env->header_count + 1;
    env->headers = _qo_xrealloc(env->headers, _qo_size_mul(n, sizeof *env->headers));
    size_t klen = strlen(key) + 1;
    env->headers[n - 1].name = memcpy(_qo_xmalloc(klen), key, klen);
    env->headers[n - 1].value = value;
    env->header_count = (int64_t)n;
}

/* The status: an integer from 100 to 599, written without fraction or
 * exponent; any other value gives 200. */
static int httpr_status(jp_state *st, int depth)
{
    if (!httpr_at(st, '-') && !(st->cur < st->end && _qo_is_digit((unsigned char)*st->cur))) {
        httpr_value(st, depth);
        return 200;
    }
    const char *start = st->cur;
    qo_value v = jp_parse_value(st);
    for (const char *p = start; p < st->cur; p++)
        if (*p == '.' || *p == 'e' || *p == 'E')
            return 200;
    return v >= 100 && v <= 599 ? (int)v : 200;
}

/* One top-level member. Later members with the same key win, as they do in
 * a parsed map. */
static void httpr_envelope_member(jp_state *st, const char *key, int depth, void *ctx)
{
    http_envelope *env = ctx;
    if (strcmp(key, "status") == 0) {
        env->status = httpr_status(st, depth);
    } else if (strcmp(key, "headers") == 0) {
        httpr_headers_clear(env);
        if (httpr_at(st, '{'))
            httpr_container(st, depth + 1, httpr_header_member, env);
        else
            httpr_value(st, depth);
    } else if (strcmp(key, "body") == 0) {
        free(env->body);
        env->body = httpr_string_or_skip(st, depth);
    } else {
        httpr_value(st, depth);
    }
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
    env->status = 200;
    jp_state st = {text, text + strlen(text), 0};
    httpr_container(&st, 1, httpr_envelope_member, env);
    if (st.error) {
        _http_envelope_free(env);
        return 0;
    }
    if (!env->body) {
        env->body = _qo_xmalloc(1);
        env->body[0] = '\0';
    }
    return 1;
}

/* ---- the status object ---------------------------------------------------- */

static const char *httpr_skip_ws(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    return p;
}

int http_parse_status_envelope(const char *text, int *status, char **body)
{
    const char *p = httpr_skip_ws(text);
    if (*p != '{')
        return 0;
    p = httpr_skip_ws(p + 1);
    if (strncmp(p, "\"__status__\"", 12) != 0)
        return 0;
    p = httpr_skip_ws(p + 12);
    if (*p != ':')
        return 0;
    p = httpr_skip_ws(p + 1);
    if (!_qo_is_digit((unsigned char)*p))
        return 0;
    int s = 0;
    for (; _qo_is_digit((unsigned char)*p); p++)
        if (s < 1000)
            s = s * 10 + (*p - '0');
    if (s < 100 || s > 599)
        return 0;
    p = httpr_skip_ws(p);
    char *b;
    if (*p == ',') {
        const char *rest = httpr_skip_ws(p + 1);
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
    size_t i = 0;
    while (i < len && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
        i++;
    const char *p = body + i;
    size_t n = len - i;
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
