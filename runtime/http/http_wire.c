/*
 * http_wire.c - reading one HTTP/1.1 request from a connection and writing
 * one response to it.
 *
 * The reader takes the request line, the header text and a body sized by
 * Content-Length; it decodes no other header. Bodies it will not read (too
 * large, or chunked) are refused with a status instead, and so is a head
 * that a proxy in front of the server could frame differently from it. The
 * writer sends the status line, the header block and the body in one
 * gathered write, and never lets a closed peer raise SIGPIPE.
 */
#include "http_internal.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

__thread int _tl_http_head_only;

/* What the refusal drain reads at most before closing anyway. */
#define HTTPW_DRAIN_MAX_BYTES ((size_t)1 << 20)
#define HTTPW_DRAIN_MS 1000

/* One receive that waits no later than deadline (monotonic milliseconds);
 * what is already there is taken without waiting. */
static ssize_t httpw_recv_by(int fd, char *p, size_t n, int64_t deadline)
{
    for (;;) {
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r >= 0)
            return r;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int64_t left = deadline - _qo_mono_ms();
        if (left <= 0)
            return -1;
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (pr < 0 && errno != EINTR)
            return -1;
        if (pr == 0)
            return -1;
    }
}

/* What the reader learns from the head's lines. */
typedef struct httpw_head {
    long content_length;
    /* The digits of the first Content-Length without its leading zeros
     * (null before one), against which a repeat is compared. */
    const char *length_digits;
    size_t length_len;
    int chunked;          /* a Transfer-Encoding line was present */
    int malformed;        /* a line that readers may frame differently */
    int64_t header_lines; /* lines after the request line */
} httpw_head;

static int httpw_is_ows(char c)
{
    return c == ' ' || c == '\t';
}

/* Bytes eight at a time, each byte of a word on its own: the high bit of
 * every byte of x that is 0, and of every byte below 0x20. Neither sum can
 * carry into the next byte. */
#define HTTPW_BYTES(b) ((uint64_t)(b) * 0x0101010101010101ull)

static uint64_t httpw_zero_bytes(uint64_t x)
{
    return ~(((x & HTTPW_BYTES(0x7f)) + HTTPW_BYTES(0x7f)) | x) & HTTPW_BYTES(0x80);
}

static uint64_t httpw_low_bytes(uint64_t x)
{
    return ~(((x & HTTPW_BYTES(0x7f)) + HTTPW_BYTES(0x60)) | x) & HTTPW_BYTES(0x80);
}

/* The high bit of every byte of x that is a control byte, but for the one
 * that allowed is a word of (a word of spaces excuses none). */
static uint64_t httpw_control_bytes(uint64_t x, uint64_t allowed)
{
    return (httpw_low_bytes(x) & ~httpw_zero_bytes(x ^ allowed)) | httpw_zero_bytes(x ^ HTTPW_BYTES(0x7f));
}

/* 1 when the n bytes hold a control byte: a NUL, a CR or LF that does not
 * end the line, DEL or any other, but for the tab that field values allow
 * when tab_ok. Every request's head passes through here, so it is read a
 * word at a time. */
static int httpw_has_control(const char *p, size_t n, int tab_ok)
{
    uint64_t allowed = HTTPW_BYTES(tab_ok ? '\t' : ' '), x;
    if (n < 8) {
        x = HTTPW_BYTES('a'); /* the bytes past the end are harmless */
        memcpy(&x, p, n);
        return httpw_control_bytes(x, allowed) != 0;
    }
    uint64_t found = 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
        memcpy(&x, p + i, 8);
        found |= httpw_control_bytes(x, allowed);
    }
    /* The last word ends with the last byte, overlapping the one before. */
    memcpy(&x, p + n - 8, 8);
    return (found | httpw_control_bytes(x, allowed)) != 0;
}

/* The value of the line when it is the field of that name (n bytes, any
 * letter case) followed by its colon, else null. White space between the
 * name and the colon makes the head malformed: a lenient reader in front
 * would still take the line for the field. */
static const char *httpw_field(const char *p, const char *eol, const char *name, size_t n, httpw_head *h)
{
    if ((size_t)(eol - p) < n || strncasecmp(p, name, n) != 0)
        return NULL;
    const char *colon = p + n;
    while (colon < eol && httpw_is_ows(*colon))
        colon++;
    if (colon == eol || *colon != ':')
        return NULL;
    if (colon != p + n) {
        h->malformed = 1;
        return NULL;
    }
    return colon + 1;
}

/* A Content-Length value: digits only, between optional spaces and tabs.
 * Anything else, and a repeat of another number, makes the head malformed.
 * The number saturates just past the body limit, which is all the caller
 * tells apart. */
static void httpw_length(const char *p, const char *eol, httpw_head *h)
{
    while (p < eol && httpw_is_ows(*p))
        p++;
    while (eol > p && httpw_is_ows(eol[-1]))
        eol--;
    if (p == eol) {
        h->malformed = 1;
        return;
    }
    for (const char *q = p; q < eol; q++) {
        if (!_qo_is_digit((unsigned char)*q)) {
            h->malformed = 1;
            return;
        }
    }
    while (eol - p > 1 && *p == '0')
        p++;
    size_t len = (size_t)(eol - p);
    if (h->length_digits) {
        if (len != h->length_len || memcmp(p, h->length_digits, len) != 0)
            h->malformed = 1;
        return;
    }
    h->length_digits = p;
    h->length_len = len;
    long v = 0;
    for (; p < eol && v <= HTTP_BODY_MAX; p++)
        v = v * 10 + (*p - '0');
    h->content_length = v;
}

/* Reads the head from the request line (buf to line_end) and the lines
 * from rest (the rest of the request line first) to the head's end; each
 * line ends with "\r\n". */
static void httpw_scan_lines(const char *buf, const char *line_end, const char *rest, const char *head_end,
                             httpw_head *h)
{
    memset(h, 0, sizeof *h);
    h->malformed = httpw_has_control(buf, (size_t)(line_end - buf), 0);
    const char *p = rest;
    while (p <= head_end && !h->malformed) {
        /* The blank line's CR is always there to be found; a CR before it
         * that no LF follows is a bare one. */
        const char *eol = memchr(p, '\r', (size_t)(head_end - p) + 1);
        if (eol[1] != '\n') {
            h->malformed = 1;
            break;
        }
        if (p > line_end) {
            h->header_lines++;
            /* A line that starts with white space continues the one before
             * (obsolete folding) for some readers and starts a field of its
             * own for others. */
            if (httpw_is_ows(*p) || httpw_has_control(p, (size_t)(eol - p), 1)) {
                h->malformed = 1;
                break;
            }
        }
        const char *v;
        if ((v = httpw_field(p, eol, "Content-Length", 14, h)) != NULL)
            httpw_length(v, eol, h);
        else if (httpw_field(p, eol, "Transfer-Encoding", 17, h) != NULL)
            h->chunked = 1;
        p = eol + 2;
    }
}

int http_read_request(int fd, char **method, char **path, char **body, char **headers)
{
    *method = *path = *body = NULL;
    if (headers)
        *headers = NULL;
    /* Every allocation here that fails gives up on this one request (-1):
     * what a client sends must not be able to end the whole server. */
    size_t size = HTTP_HEAD_START, held = 0;
    char *buf = malloc(size);
    if (!buf)
        return -1;
    int64_t start = _qo_mono_ms();
    int64_t deadline = start + _http_head_timeout_ms;
    char *end = NULL;
    for (;;) {
        if (held + 1 >= size) {
            char *grown = size >= HTTP_HEAD_MAX ? NULL : realloc(buf, size * 2);
            if (!grown)
                goto fail;
            buf = grown;
            size *= 2;
        }
        ssize_t r = httpw_recv_by(fd, buf + held, size - held - 1, deadline);
        if (r <= 0)
            goto fail;
        size_t from = held >= 3 ? held - 3 : 0;
        held += (size_t)r;
        buf[held] = '\0';
        end = memmem(buf + from, held - from, "\r\n\r\n", 4);
        if (end)
            break;
    }
    /* The head is in: from now on a waiting client may cut the connection
     * only for a body behind the minimum rate. */
    int64_t head_at = _qo_mono_ms();
    _http_body_progress(head_at, 0);

    /* The request line ends at the first "\r\n", at the latest where the
     * blank line starts; method and path never reach beyond it. */
    char *line_end = memmem(buf, (size_t)(end - buf) + 2, "\r\n", 2);
    char *sp1 = memchr(buf, ' ', (size_t)(line_end - buf));
    if (!sp1)
        goto fail;
    char *sp2 = memchr(sp1 + 1, ' ', (size_t)(line_end - sp1 - 1));
    if (!sp2)
        goto fail;

    /* Refused unread: a head that a proxy in front could frame otherwise
     * (its body taken for a request of its own, or a request's bytes for
     * this body), a chunked body (never decoded here, so its bytes must not
     * pass for a request), a body past the limit, and, where a header map
     * is to be built, more header lines than it may hold. A NUL would also
     * cut every text made from the head short of what the client sent. */
    httpw_head h;
    httpw_scan_lines(buf, line_end, sp2 + 1, end, &h);
    int refuse = 0;
    if (h.malformed)
        refuse = 400;
    else if (h.chunked)
        refuse = 501;
    else if (h.content_length > HTTP_BODY_MAX)
        refuse = 413;
    else if (headers && h.header_lines > HTTP_HEADER_LINES_MAX)
        refuse = 431;
    if (refuse) {
        free(buf);
        return _http_request_read() ? refuse : -1;
    }
    size_t want = (size_t)h.content_length;

    *method = _qo_plain_strndup_try(buf, (size_t)(sp1 - buf));
    *path = _qo_plain_strndup_try(sp1 + 1, (size_t)(sp2 - sp1 - 1));
    if (headers) {
        char *from = line_end + 2 <= end ? line_end + 2 : end;
        *headers = _qo_plain_strndup_try(from, (size_t)(end - from));
    }
    *body = malloc(want + 1);
    if (!*method || !*path || !*body || (headers && !*headers))
        goto fail;

    size_t have = held - (size_t)(end + 4 - buf);
    if (have > want)
        have = want; /* bytes past the announced length are dropped */
    memcpy(*body, end + 4, have);
    if (have < want) {
        /* The whole request has the head's time and the announced length
         * at the minimum rate, so a trickle cannot hold its slot for long;
         * each receive also has the inactivity limit. */
        int64_t whole_by = start + _http_head_timeout_ms + (int64_t)want * 1000 / _http_body_min_rate;
        while (have < want) {
            _http_body_progress(head_at, have);
            int64_t idle_by = _qo_mono_ms() + _http_io_timeout_ms;
            ssize_t r = httpw_recv_by(fd, *body + have, want - have, idle_by < whole_by ? idle_by : whole_by);
            if (r <= 0)
                goto fail; /* a body cut short is no request */
            have += (size_t)r;
        }
    }
    if (!_http_request_read())
        goto fail;
    (*body)[have] = '\0';
    free(buf);
    return 0;

fail:
    free(buf);
    free(*method);
    free(*path);
    free(*body);
    *method = *path = *body = NULL;
    if (headers) {
        free(*headers);
        *headers = NULL;
    }
    return -1;
}

/* ---- writing ------------------------------------------------------------- */

/* Sends the head and then the body, resuming after partial writes; a send
 * that fails or times out ends the response. */
static void httpw_send_all(int fd, const char *head, size_t head_len, const char *body, size_t body_len)
{
    struct iovec iov[2] = {{(void *)head, head_len}, {(void *)body, body_len}};
    struct iovec *v = iov;
    int left = body_len ? 2 : 1;
    while (left > 0) {
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = v;
        msg.msg_iovlen = (size_t)left;
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        size_t done = (size_t)w;
        while (left > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            v++;
            left--;
        }
        if (left > 0) {
            v->iov_base = (char *)v->iov_base + done;
            v->iov_len -= done;
        }
    }
}

static int httpw_is_tchar(unsigned char c)
{
    return _qo_is_alnum(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != NULL);
}

/* A header the writer may send: a token name and a value without CR, LF or
 * NUL, so that no header can end the head early or start another one. */
static int httpw_header_ok(const char *name, const char *value)
{
    if (!name || !value || !*name)
        return 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (!httpw_is_tchar(*p))
            return 0;
    return strpbrk(value, "\r\n") == NULL;
}

/* The headers that frame the message, which only the server itself writes:
 * a handler's own would contradict them. */
static int httpw_framing_header(const char *name)
{
    return strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Transfer-Encoding") == 0 ||
           strcasecmp(name, "Connection") == 0;
}

static void httpw_send(int fd, int status, const http_header *headers, int64_t header_count,
                       const char *body, size_t len)
{
    /* The server has no interim responses: a client would take a 1xx for
     * one, and the body after it for the final response. */
    if (status < 200)
        status = 500;
    /* A 204 or 304 ends with its head, whatever it announces, so a body
     * would be read as the next response; nor is there content whose
     * length or type could be given (a cache would take the type of an
     * empty body for the type of what it holds). */
    int contentless = status == 204 || status == 304;
    jb_buf b;
    jb_init(&b);
    jb_printf(&b, "HTTP/1.1 %d %s\r\n", status, _http_reason(status));
    int typed = contentless;
    for (int64_t i = 0; i < header_count; i++) {
        const char *name = headers[i].name, *value = headers[i].value;
        if (!httpw_header_ok(name, value) || httpw_framing_header(name))
            continue;
        typed |= strcasecmp(name, "Content-Type") == 0;
        jb_puts(&b, name);
        jb_puts(&b, ": ");
        jb_puts(&b, value);
        jb_puts(&b, "\r\n");
    }
    if (!typed) {
        jb_puts(&b, "Content-Type: ");
        jb_puts(&b, _http_sniff_type(body, len));
        jb_puts(&b, "\r\n");
    }
    if (contentless)
        len = 0;
    else
        jb_printf(&b, "Content-Length: %zu\r\n", len);
    jb_puts(&b, "Connection: close\r\n\r\n");
    httpw_send_all(fd, b.data, (size_t)b.len, body, _tl_http_head_only ? 0 : len);
    free(b.data);
}

void http_send_response(int fd, const char *text)
{
    if (!text)
        text = "";
    size_t counted = (size_t)_qo_fs_read_len_of(text);
    _qo_fs_read_clear();

    http_envelope env;
    if (_http_envelope_read(text, &env)) {
        httpw_send(fd, env.status, env.headers, env.header_count, env.body, strlen(env.body));
        _http_envelope_free(&env);
        return;
    }
    int status;
    char *body;
    if (http_parse_status_envelope(text, &status, &body)) {
        httpw_send(fd, status, NULL, 0, body, strlen(body));
        free(body);
        return;
    }
    httpw_send(fd, 200, NULL, 0, text, counted ? counted : strlen(text));
}

void _http_send_refusal(int fd, int status)
{
    /* A 400 names no limit the client could look up, so it says so in
     * words; the other refusals are told by their status alone. */
    const char *why = status == 400 ? "Bad Request\n" : "";
    httpw_send(fd, status, NULL, 0, why, strlen(why));
    /* Closing with unread data would reset the connection and could destroy
     * the answer before the client reads it: stop sending, and take what
     * the client still sends for a short while. */
    shutdown(fd, SHUT_WR);
    char sink[4096];
    size_t drained = 0;
    int64_t deadline = _qo_mono_ms() + HTTPW_DRAIN_MS;
    while (drained < HTTPW_DRAIN_MAX_BYTES) {
        ssize_t r = httpw_recv_by(fd, sink, sizeof sink, deadline);
        if (r <= 0)
            break;
        drained += (size_t)r;
    }
}
