/*
 * http_client.c - outgoing HTTP requests on libcurl's easy interface.
 *
 * One blocking request per call, on the caller's thread, with a handle of
 * its own; nothing survives a request but the cached timeout. The body comes
 * back whatever the HTTP status was: only a failed transfer gives the error
 * object. libcurl's default TLS verification stays on.
 */
#include "http_internal.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define HTTP_USER_AGENT "qo-runtime/1.0"
#define HTTP_DEFAULT_TIMEOUT_MS 60000

/* Milliseconds, -1 until the first request reads QO_HTTP_TIMEOUT_MS. */
static _Atomic int64_t _qo_http_timeout_ms = -1;
/* Tells apart the temporary download files of concurrent calls. */
static _Atomic uint64_t _http_temp_seq;

int64_t _http_timeout_parse(const char *text)
{
    if (!text || !*text)
        return HTTP_DEFAULT_TIMEOUT_MS;
    char *end;
    long v = strtol(text, &end, 10);
    if (end == text || v < 1)
        return HTTP_DEFAULT_TIMEOUT_MS;
    return (int64_t)v;
}

/* Read once: two threads racing on the first request compute and store the
 * same value. */
static int64_t http_timeout_ms(void)
{
    int64_t t = atomic_load_explicit(&_qo_http_timeout_ms, memory_order_acquire);
    if (t < 0) {
        t = _http_timeout_parse(getenv("QO_HTTP_TIMEOUT_MS"));
        atomic_store_explicit(&_qo_http_timeout_ms, t, memory_order_release);
    }
    return t;
}

size_t http_write_cb(char *bytes, size_t size, size_t count, void *userdata)
{
    size_t n;
    /* Too large to hold: returning short fails the transfer as a write
     * error, which the caller reports, instead of ending the process. */
    if (__builtin_mul_overflow(size, count, &n) ||
        !jb_try_putn(userdata, bytes, n, (size_t)HTTP_CLIENT_BODY_MAX))
        return 0;
    return n;
}

size_t http_file_write_cb(char *bytes, size_t size, size_t count, void *userdata)
{
    return fwrite(bytes, size, count, (FILE *)userdata);
}

struct curl_slist *headers_from_map(qo_value map)
{
    qo_map *m = _qo_as_map(map);
    if (!m)
        return NULL;
    struct curl_slist *list = NULL;
    for (int64_t i = 0; i < m->count; i++) {
        const char *name = m->keys[i];
        qo_value value = (qo_value)m->values[i];
        /* A value that is no string (an integer, a double's bits) is not
         * read as text, and a line break in either part would let the entry
         * smuggle in headers of its own: such entries are left out. */
        if (!name || !value || !qo_looks_like_str(value))
            continue;
        if (strpbrk(name, "\r\n") || strpbrk(QO_STR(value), "\r\n"))
            continue;
        size_t size = strlen(name) + strlen(QO_STR(value)) + 4;
        char *line = malloc(size);
        if (!line)
            continue;
        snprintf(line, size, "%s: %s", name, QO_STR(value));
        struct curl_slist *grown = curl_slist_append(list, line);
        free(line);
        if (grown)
            list = grown;
    }
    return list;
}

/* The options every request shares. */
static void http_setup(CURL *h, const char *method, const char *url, const char *body,
                       struct curl_slist *headers, curl_write_callback write, void *sink, char *errbuf)
{
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)http_timeout_ms());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USERAGENT, HTTP_USER_AGENT);
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (method && strcmp(method, "POST") == 0) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)(body ? strlen(body) : 0));
    }
}

/* "scheme://host:port" of url as libcurl reads it (the port filled in from
 * the scheme), a plain string; null when it cannot be read. */
static char *http_origin_of(const char *url)
{
    CURLU *u = curl_url();
    if (!u)
        return NULL;
    char *scheme = NULL, *host = NULL, *port = NULL, *origin = NULL;
    if (curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        size_t size = strlen(scheme) + strlen(host) + strlen(port) + sizeof "://:";
        origin = _qo_xmalloc(size);
        snprintf(origin, size, "%s://%s:%s", scheme, host, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return origin;
}

/* Pins a transfer to the origin of its first hop. */
typedef struct http_origin_pin {
    CURL *h;
    char *origin; /* null until the first hop */
    int refused;
} http_origin_pin;

/* Runs before every hop sends a byte of its request (headers included),
 * once its connection stands: a redirect elsewhere is stopped here, so the
 * credentials in the headers never reach another host. */
static int http_origin_check(void *data, char *primary_ip, char *local_ip, int primary_port, int local_port)
{
    (void)primary_ip, (void)local_ip, (void)primary_port, (void)local_port;
    http_origin_pin *pin = data;
    char *url = NULL;
    curl_easy_getinfo(pin->h, CURLINFO_EFFECTIVE_URL, &url);
    char *here = url ? http_origin_of(url) : NULL;
    if (!pin->origin) {
        pin->origin = here;
    } else {
        pin->refused = !here || strcasecmp(here, pin->origin) != 0;
        free(here);
    }
    return pin->origin && !pin->refused ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

void _http_web_only(void *handle)
{
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

/* The body of http_do; web_only limits the request and its redirects to
 * http and https, and same_origin follows a redirect only within the
 * scheme, host and port of the request. */
static char *http_perform(const char *method, const char *url, const char *body,
                          struct curl_slist *headers, int web_only, int same_origin, int *is_error)
{
    *is_error = 1;
    if (!url || !*url)
        return pq_error("empty url");
    CURL *h = curl_easy_init();
    if (!h)
        return pq_error("curl_easy_init failed");
    http_body_buf buf = {_qo_xmalloc(1024), 0, 1024};
    buf.data[0] = '\0';
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    http_setup(h, method, url, body, headers, http_write_cb, &buf, errbuf);
    if (method && strcmp(method, "DELETE") == 0)
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    if (web_only)
        _http_web_only(h);
    http_origin_pin pin = {h, NULL, 0};
    if (same_origin) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, http_origin_check);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &pin);
    }
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    free(pin.origin);
    if (rc == CURLE_OK) {
        *is_error = 0;
        return buf.data;
    }
    free(buf.data);
    if (pin.refused)
        return pq_error("redirect to another origin not followed");
    const char *msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return pq_error(msg && *msg ? msg : "unknown error");
}

char *http_do(const char *method, const char *url, const char *body, struct curl_slist *headers)
{
    int is_error;
    return http_perform(method, url, body, headers, 0, 0, &is_error);
}

char *_http_request(const char *method, const char *url, const char *body, struct curl_slist *headers,
                    int *is_error)
{
    int ignored;
    return http_perform(method, url, body, headers, 1, 0, is_error ? is_error : &ignored);
}

char *_http_request_credentialed(const char *method, const char *url, const char *body,
                                 struct curl_slist *headers, int *is_error)
{
    int ignored;
    return http_perform(method, url, body, headers, 1, 1, is_error ? is_error : &ignored);
}

/* Where a download goes: f, and, unless it writes straight into the path,
 * the temporary file tmp that replaces target once the download is whole. */
typedef struct http_sink {
    FILE *f;
    char *tmp;
    char *target;
} http_sink;

/* A file at path is replaced only by a complete download, through a new
 * file beside it (created as fopen("wb") would create it, so the umask
 * applies) that takes over its owner, where we may give it, and its mode.
 * A symlink is followed, so the link stays and its target gets the bytes.
 * Anything else at the path (a device, a FIFO) is written into directly:
 * nothing there can be kept, and it must not be replaced by a file. A file
 * that may not be written is refused, as opening it would be. */
static int http_sink_open(const char *path, http_sink *s)
{
    s->tmp = s->target = NULL;
    struct stat st;
    int exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        s->f = fopen(path, "wb");
        return s->f != NULL;
    }
    if (exists && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return 0;
    s->target = exists ? realpath(path, NULL) : strdup(path);
    if (!s->target)
        return 0;
    size_t size = strlen(s->target) + 64;
    char *tmp = _qo_xmalloc(size);
    for (int attempt = 0; attempt < 100; attempt++) {
        snprintf(tmp, size, "%s.tmp.%ld.%llu", s->target, (long)getpid(),
                 (unsigned long long)atomic_fetch_add(&_http_temp_seq, 1));
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        if (exists) {
            /* Only root may give a file away; the mode goes on after the
             * owner, which clears set-id bits. */
            (void)!fchown(fd, st.st_uid, st.st_gid);
            (void)fchmod(fd, st.st_mode & 07777);
        }
        s->f = fdopen(fd, "wb");
        if (!s->f) {
            close(fd);
            unlink(tmp);
            break;
        }
        s->tmp = tmp;
        return 1;
    }
    free(tmp);
    free(s->target);
    s->target = NULL;
    return 0;
}

int64_t http_do_to_file(const char *method, const char *url, const char *body, struct curl_slist *headers,
                        const char *path)
{
    if (!url || !*url || !path || !*path)
        return 0;
    CURL *h = curl_easy_init();
    if (!h)
        return 0;
    /* A failed download leaves whatever was at the path. */
    http_sink sink;
    if (!http_sink_open(path, &sink)) {
        curl_easy_cleanup(h);
        return 0;
    }
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    http_setup(h, method, url, body, headers, http_file_write_cb, sink.f, errbuf);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    int flushed = fflush(sink.f) == 0;
    int closed = fclose(sink.f) == 0;
    int ok = rc == CURLE_OK && flushed && closed && (!sink.tmp || rename(sink.tmp, sink.target) == 0);
    if (!ok && sink.tmp)
        unlink(sink.tmp);
    free(sink.tmp);
    free(sink.target);
    return ok;
}

/* ---- exported request functions ----------------------------------------- */

static struct curl_slist *http_add_header(struct curl_slist *list, const char *line)
{
    struct curl_slist *grown = curl_slist_append(list, line);
    if (!grown)
        _qo_oom();
    return grown;
}

static qo_value http_send(const char *method, qo_value url, qo_value body, struct curl_slist *headers)
{
    char *r = http_do(method, QO_STR(url), QO_STR(body), headers);
    curl_slist_free_all(headers);
    return QO_WORD(r);
}

qo_value http_get(qo_value url)
{
    return http_send("GET", url, 0, NULL);
}

qo_value http_post(qo_value url, qo_value body)
{
    return http_send("POST", url, body, NULL);
}

qo_value http_post_json(qo_value url, qo_value body)
{
    return http_send("POST", url, body, http_add_header(NULL, "Content-Type: application/json"));
}

qo_value http_get_with_headers(qo_value url, qo_value headers)
{
    return http_send("GET", url, 0, headers_from_map(headers));
}

qo_value http_post_with_headers(qo_value url, qo_value body, qo_value headers)
{
    return http_send("POST", url, body, headers_from_map(headers));
}

qo_value http_post_form_auth(qo_value url, qo_value body, qo_value auth)
{
    struct curl_slist *list = http_add_header(NULL, "Content-Type: application/x-www-form-urlencoded");
    const char *a = QO_STR(auth);
    /* A line break in the credentials would start a header of its own. */
    if (a && *a && !strpbrk(a, "\r\n")) {
        size_t size = strlen(a) + sizeof "Authorization: ";
        char *line = _qo_xmalloc(size);
        snprintf(line, size, "Authorization: %s", a);
        list = http_add_header(list, line);
        free(line);
    }
    return http_send("POST", url, body, list);
}

qo_value http_delete(qo_value url)
{
    return http_send("DELETE", url, 0, NULL);
}

qo_value http_get_to_file(qo_value url, qo_value headers, qo_value path)
{
    struct curl_slist *list = headers_from_map(headers);
    int64_t ok = http_do_to_file("GET", QO_STR(url), NULL, list, QO_STR(path));
    curl_slist_free_all(list);
    return ok;
}

qo_value http_post_to_file(qo_value url, qo_value body, qo_value headers, qo_value path)
{
    struct curl_slist *list = headers_from_map(headers);
    int64_t ok = http_do_to_file("POST", QO_STR(url), QO_STR(body), list, QO_STR(path));
    curl_slist_free_all(list);
    return ok;
}
