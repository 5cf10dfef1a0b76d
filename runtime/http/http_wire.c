/*
 * http_wire.c - reading one HTTP/1.1 request from a connection and writing
 * one response to it.
 *
 * The reader takes the request line, the header text and a body sized by
 * Content-Length; it decodes no other header. Bodies it will not read (too
 * large, or chunked) are refused with a status instead. The writer sends
 * the status line, the header block and the body in one gathered write, and
 * never lets a closed peer raise SIGPIPE.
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

static ssize_t httpw_recv(int fd, char *p, size_t n)
{
    for (;;) {
        ssize_t r = recv(fd, p, n, 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

/* What the reader learns from the head's lines. */
typedef struct httpw_head {
    long content_length;
    int chunked;          /* a Transfer-Encoding line was present */
    int64_t header_lines; /* lines after the request line */
} httpw_head;

/* The decimal number after "Content-Length:" as strtol reads it (white
 * space and a sign allowed, no digits giving 0, any number of leading
 * zeros), but within its own line, and saturated just past the body limit,
 * which is all the caller tells apart. */
static long httpw_line_number(const char *p, const char *eol)
{
    while (p < eol && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        p++;
    int neg = p < eol && *p == '-';
    if (p < eol && (*p == '-' || *p == '+'))
        p++;
    long v = 0;
    for (; p < eol && _qo_is_digit((unsigned char)*p); p++)
        if (v <= HTTP_BODY_MAX)
            v = v * 10 + (*p - '0');
    return neg ? -v : v;
}

/* Walks the lines from p (the rest of the request line first) to the head's
 * end; each line ends with "\r\n". */
static void httpw_scan_lines(const char *p, const char *head_end, httpw_head *h)
{
    memset(h, 0, sizeof *h);
    int first = 1;
    while (p <= head_end) {
        const char *eol = memmem(p, (size_t)(head_end - p) + 2, "\r\n", 2);
        if (!first)
            h->header_lines++;
        first = 0;
        size_t n = (size_t)(eol - p);
        if (n >= 15 && strncasecmp(p, "Content-Length:", 15) == 0)
            h->content_length = httpw_line_number(p + 15, eol);
        else if (n >= 18 && strncasecmp(p, "Transfer-Encoding:", 18) == 0)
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
    int64_t deadline = _qo_mono_ms() + _http_head_timeout_ms;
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
    _http_head_arrived();
    /* A NUL would cut every text made from the head short of what the
     * client sent, so such a head is no request. */
    if (memchr(buf, '\0', (size_t)(end - buf)))
        goto fail;

    /* The request line ends at the first "\r\n", at the latest where the
     * blank line starts; method and path never reach beyond it. */
    char *line_end = memmem(buf, (size_t)(end - buf) + 2, "\r\n", 2);
    char *sp1 = memchr(buf, ' ', (size_t)(line_end - buf));
    if (!sp1)
        goto fail;
    char *sp2 = memchr(sp1 + 1, ' ', (size_t)(line_end - sp1 - 1));
    if (!sp2)
        goto fail;

    /* Refused unread: a chunked body (never decoded here, so its bytes must
     * not pass for a request), a body past the limit, and, where a header
     * map is to be built, more header lines than it may hold. */
    httpw_head h;
    httpw_scan_lines(sp2 + 1, end, &h);
    int refuse = 0;
    if (h.chunked)
        refuse = 501;
    else if (h.content_length > HTTP_BODY_MAX)
        refuse = 413;
    else if (headers && h.header_lines > HTTP_HEADER_LINES_MAX)
        refuse = 431;
    if (refuse) {
        free(buf);
        return refuse;
    }
    size_t want = h.content_length > 0 ? (size_t)h.content_length : 0;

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
    while (have < want) {
        ssize_t r = httpw_recv(fd, *body + have, want - have);
        if (r <= 0)
            goto fail; /* a body cut short is no request */
        have += (size_t)r;
    }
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

static void httpw_send(int fd, int status, const http_header *headers, int64_t header_count,
                       const char *body, size_t len)
{
    jb_buf b;
    jb_init(&b);
    jb_printf(&b, "HTTP/1.1 %d %s\r\n", status, _http_reason(status));
    int typed = 0;
    for (int64_t i = 0; i < header_count; i++) {
        const char *name = headers[i].name, *value = headers[i].value;
        if (!httpw_header_ok(name, value) || strcasecmp(name, "Content-Length") == 0 ||
            strcasecmp(name, "Connection") == 0)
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
    jb_printf(&b, "Content-Length: %zu\r\nConnection: close\r\n\r\n", len);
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
    httpw_send(fd, status, NULL, 0, "", 0);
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
