/*
 * http_internal.h - what the HTTP family's files share with each other and
 * with the rest of the runtime. Nothing here is part of the public interface.
 */
#ifndef QO_HTTP_INTERNAL_H
#define QO_HTTP_INTERNAL_H

#include "../core/core_internal.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* <http: server> */

/* ---- handler registries (http_handlers.c) ------------------------------ */

typedef struct http_handler_entry {
    char *name; /* the registry's own plain heap copy */
    void *function;
} http_handler_entry;

#define HTTP_REGISTRY_SIZE 32

/* The registry of qo_http_handler functions (three arguments), and the
 * "4" registry of qo_http_handler_v2 functions, named for their four
 * arguments; each with its count of used entries and its selected name
 * (the registry's own plain copy, or null). */
extern http_handler_entry _http_handlers[HTTP_REGISTRY_SIZE];
extern int64_t _http_handler_count;
extern http_handler_entry _http_handlers4[HTTP_REGISTRY_SIZE];
extern int64_t _http_handler4_count;
extern char *_http_active_handler;
extern char *_http_active_handler4;
/* Guards both registries and both selected names. */
extern pthread_mutex_t _http_handler_mu;

/* The function registered under the selected name of the registry (v2: the
 * qo_http_handler_v2 one), or null. Takes _http_handler_mu. */
void *_http_selected_handler(int v2);

/* ---- serving and admission (http_server.c) ----------------------------- */

#define HTTP_MAX_CONNECTIONS 64

/* Live connections of all servers together, 0..64, guarded by http_conn_mu;
 * http_conn_cv is signalled when one gives its slot back. */
extern int32_t _http_conn_active;
extern pthread_mutex_t http_conn_mu;
extern pthread_cond_t http_conn_cv;

/* Receive and send inactivity limit of every accepted socket, the time
 * within which a whole request head must arrive, and the shorter grace
 * after which, while another connection waits for its slot, one whose head
 * has not arrived is cut (milliseconds). */
extern int _http_io_timeout_ms;
extern int _http_head_timeout_ms;
extern int _http_busy_head_ms;
/* The slowest body the server waits for (bytes per second): a request has
 * the head's time plus its announced length at this rate to arrive whole,
 * and while another connection waits for its slot, a body that has fallen
 * behind this rate by more than the grace is cut. */
extern int _http_body_min_rate;

/* Called by the reader once the head has arrived and while the body is
 * still to come: head_at is when the head had arrived (monotonic
 * milliseconds), have the body bytes held. */
void _http_body_progress(int64_t head_at, size_t have);
/* Called by the reader once the whole request is in, or refused: from then
 * on the connection keeps its slot however long the answer takes. 0 when
 * the connection has been cut meanwhile (nothing more can reach it). */
int _http_request_read(void);

/* The header map handed to a v2 handler, with the strings the server put
 * into it: qo_release never frees a map's elements, so the server frees
 * them itself once the handler has let go of the map. */
typedef struct http_header_map {
    qo_value map;
    char **names;
    char **values;
    int64_t count;
} http_header_map;

/* Builds the map from the reader's header text (plain heap strings only). */
void _http_header_map_build(http_header_map *h, const char *text);
/* Releases the map once; frees its strings unless the handler still holds
 * a reference to it. */
void _http_header_map_done(http_header_map *h);

/* Thread functions; the holder is the connection's heap hand-over record,
 * freed by the worker. http_worker and http_worker_v2 are one body: the
 * record says which registry serves the connection. */
void *http_worker(void *holder);
void *http_worker_v2(void *holder);
void *_http_serve_async_loop(void *holder);

/* ---- request reader and response writer (http_wire.c) ------------------ */

/* Largest body the reader accepts, and the head buffer's growth bounds. */
#define HTTP_BODY_MAX 67108864
#define HTTP_HEAD_START 4096
#define HTTP_HEAD_MAX 1048576
/* Header lines a v2 request may carry (each one costs a scan of the map). */
#define HTTP_HEADER_LINES_MAX 100

/* Set by the worker while it answers a HEAD request: no body is sent. */
extern __thread int _tl_http_head_only;

/* Reads one request. Returns 0 with method, path and body (and, when the
 * place is given, the header text) as plain heap strings; -1 when no request
 * could be read; or a status the request must be refused with without a
 * handler call (400 for a head that a proxy in front could frame otherwise,
 * 413, 431, 501). The places hold null unless 0 is returned; the caller
 * frees whatever they hold. */
int http_read_request(int fd, char **method, char **path, char **body, char **headers);

/* Turns a handler result (null reads as "") into a response and sends it;
 * clears the thread's fs_read count. The text stays the caller's. */
void http_send_response(int fd, const char *text);

/* Sends the refusal of the given status (empty body, but for the short
 * text of a 400), then lets the client finish sending what it announced
 * before the caller closes. */
void _http_send_refusal(int fd, int status);

/* ---- result forms (http_result.c) -------------------------------------- */

/* Distinct header names an envelope may send. */
#define HTTP_ENVELOPE_HEADERS_MAX 100

/* One header of an envelope: plain heap name and value. */
typedef struct http_header {
    char *name;
    char *value;
} http_header;

/* A response envelope read from a handler result. */
typedef struct http_envelope {
    int status;
    http_header *headers;
    int64_t header_count;
    char *body; /* plain heap copy of the "body" string ("" when absent) */
} http_envelope;

/* 1 when text is an envelope (fills env; release it with
 * _http_envelope_free), else 0 with nothing to free. */
int _http_envelope_read(const char *text, http_envelope *env);
void _http_envelope_free(http_envelope *env);

/* 1 when text is a status object: *status is its status and *body a plain
 * heap copy of the rebuilt body. 0 otherwise (also when the body cannot be
 * allocated), with nothing to free. */
int http_parse_status_envelope(const char *text, int *status, char **body);

/* The Content-Type that the body's first bytes call for. */
const char *_http_sniff_type(const char *body, size_t len);
/* The reason phrase of a status ("Status" when it has none of its own). */
const char *_http_reason(int status);

/* </http: server> */

/* <http: client> */

/* ---- client (http_client.c) -------------------------------------------- */

struct curl_slist;

/* Largest response body http_do holds in memory, its NUL included; a larger
 * one fails the transfer as a write error. */
#define HTTP_CLIENT_BODY_MAX ((int64_t)1 << 30)

/* The response buffer of http_do: the core's growing text, written with
 * its try form under HTTP_CLIENT_BODY_MAX. */
typedef jb_buf http_body_buf;

/* One request. method "POST" sends body (null as ""), "DELETE" sends none,
 * anything else (null included) is a GET. headers stay the caller's. Returns
 * the response body of any HTTP status as a plain heap string that the
 * caller frees, or, when the transfer fails, the recorded error object
 * {"error":"..."}. Never null. */
char *http_do(const char *method, const char *url, const char *body, struct curl_slist *headers);

/* http_do for the runtime's own callers (peer network, LLM client): the
 * request and every redirect are limited to http and https. *is_error (when
 * not null) says which result came back: 0 for the plain body the caller
 * frees, 1 for the recorded error object that the caller must not free. */
char *_http_request(const char *method, const char *url, const char *body, struct curl_slist *headers,
                    int *is_error);

/* _http_request for requests whose headers carry a credential (an API key):
 * a redirect is followed only within the scheme, host and port of the
 * request. A redirect anywhere else fails the transfer with the error object
 * "redirect to another origin not followed" before a byte of the request is
 * sent there. */
char *_http_request_credentialed(const char *method, const char *url, const char *body,
                                 struct curl_slist *headers, int *is_error);

/* Streams the response into path ("POST" or a GET; an HTTP status of 400 or
 * more fails). The bytes go to a temporary file beside the file (a symlink's
 * target) that replaces it only on success, keeping its mode and owner, so a
 * failure leaves what was at path; a device or FIFO is written directly.
 * 1 or 0. */
int64_t http_do_to_file(const char *method, const char *url, const char *body, struct curl_slist *headers,
                        const char *path);

/* A new header list with a "name: value" line per entry of the map, in
 * order; entries with a null or non-string value, or with CR or LF in the
 * name or value, are left out. Null for a null or empty map. The caller
 * frees it with curl_slist_free_all. */
struct curl_slist *headers_from_map(qo_value map);

/* libcurl write functions: into an http_body_buf, and into a FILE. */
size_t http_write_cb(char *bytes, size_t size, size_t count, void *userdata);
size_t http_file_write_cb(char *bytes, size_t size, size_t count, void *userdata);

/* Limits a libcurl easy handle (a CURL *), and every redirect it follows,
 * to http and https: the runtime's own requests never reach file:, ftp:
 * or the like, whatever URL they were given. */
void _http_web_only(void *handle);

/* The QO_HTTP_TIMEOUT_MS rule: the leading base-10 number of text, or 60000
 * when text is null or empty, holds no number, or one below 1. */
int64_t _http_timeout_parse(const char *text);

/* ---- HTML sanitizer (html_charref.c) ----------------------------------- */

/* Decodes the character references in the n bytes of an attribute value as
 * a browser does, into out (n bytes of room always suffice: no reference is
 * shorter than what it stands for); returns the decoded length. */
size_t _html_decode_attr(const char *s, size_t n, char *out);

/* </http: client> */

#ifdef __cplusplus
}
#endif

#endif /* QO_HTTP_INTERNAL_H */
