/*
 * korvan_send.c - requests to peers: point-to-point messages, and the
 * broadcasts of events and memory queries to every channel, each request
 * one JSON POST through the HTTP client.
 *
 * Bodies are one object without white space, keys in a fixed order, every
 * string escaped for splicing between quotes. Requests run on the caller's
 * thread, one after another, on copies taken from the channel table, so no
 * lock is held while a peer answers (or fails to).
 */
#include "korvan_internal.h"
#include "../http/http_internal.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The only base URLs a request goes to, in any letter case: a peer id
 * taken from a peer must not make the runtime read a local file or speak
 * another protocol. */
static int korvan_url_allowed(const char *url)
{
    return url && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
}

/* POSTs the JSON body to the base URL followed by path. The reply is a
 * plain heap string when *is_error is 0, else the recorded error object of
 * the HTTP client. */
static char *korvan_post(const char *base, const char *path, const char *body, int *is_error)
{
    jb_buf url;
    jb_init(&url);
    jb_puts(&url, base);
    jb_puts(&url, path);
    struct curl_slist *headers = curl_slist_append(NULL, "Content-Type: application/json");
    if (!headers)
        _qo_oom();
    char *reply = _http_request("POST", url.data, body, headers, is_error);
    curl_slist_free_all(headers);
    free(url.data);
    return reply;
}

void _korvan_drop_reply(char *reply, int is_error)
{
    /* An error object is recorded: the arena's to free while it is on. */
    if (!is_error || !_tl_arena_active)
        free(reply);
}

void _korvan_put_member(jb_buf *b, const char *key, const char *value, int last)
{
    char *esc = json_escape_alloc(value ? value : "");
    jb_printf(b, "\"%s\":\"", key);
    jb_puts(b, esc);
    jb_puts(b, last ? "\"" : "\",");
    free(esc);
}

static const char *korvan_sender(void)
{
    const char *self = _qo_vyr_self_id();
    return self ? self : "(unknown)";
}

/* Recorded, always: the peer's reply body whatever its HTTP status, the
 * HTTP client's error object, or the error object "invalid channel" (a
 * handle without "ch:", or with nothing after it), "too many channels" or
 * "peer url is not http or https". */
qo_value korvan_send(qo_value channel, qo_value message)
{
    const char *handle = QO_STR(channel);
    if (!handle || strncmp(handle, "ch:", 3) != 0 || !handle[3])
        return QO_WORD(pq_error("invalid channel"));
    pthread_mutex_lock(&_korvan_channel_mu);
    korvan_channel *c = _korvan_channel_locked(handle + 3);
    char *base = c ? _qo_plain_strdup(c->url) : NULL;
    pthread_mutex_unlock(&_korvan_channel_mu);
    if (!base)
        return QO_WORD(pq_error("too many channels"));
    if (!korvan_url_allowed(base)) {
        free(base);
        return QO_WORD(pq_error("peer url is not http or https"));
    }
    jb_buf body;
    jb_init(&body);
    jb_putc(&body, '{');
    _korvan_put_member(&body, "channel", handle, 0);
    _korvan_put_member(&body, "from", korvan_sender(), 0);
    _korvan_put_member(&body, "content", QO_STR(message), 1);
    jb_putc(&body, '}');
    int is_error;
    char *reply = korvan_post(base, "/korvan/recv", body.data, &is_error);
    free(body.data);
    free(base);
    return QO_WORD(is_error ? reply : qo_arena_record(reply));
}

/* What a broadcast needs of every channel, copied under the lock so that
 * the requests run without it. */
typedef struct korvan_targets {
    char **url;
    char **id_text;
    char **peer;
    int64_t count;
} korvan_targets;

static void korvan_targets_take(korvan_targets *t)
{
    pthread_mutex_lock(&_korvan_channel_mu);
    int64_t n = _korvan_channel_count;
    t->count = n;
    t->url = t->id_text = t->peer = NULL;
    if (n > 0) {
        size_t size = _qo_size_mul((size_t)n, sizeof(char *));
        t->url = _qo_xmalloc(size);
        t->id_text = _qo_xmalloc(size);
        t->peer = _qo_xmalloc(size);
        for (int64_t i = 0; i < n; i++) {
            t->url[i] = _qo_plain_strdup(_korvan_channels[i].url);
            t->id_text[i] = _qo_plain_strdup(_korvan_channels[i].id_text);
            t->peer[i] = _qo_plain_strdup(_korvan_channels[i].peer);
        }
    }
    pthread_mutex_unlock(&_korvan_channel_mu);
}

static void korvan_targets_free(korvan_targets *t)
{
    for (int64_t i = 0; i < t->count; i++) {
        free(t->url[i]);
        free(t->id_text[i]);
        free(t->peer[i]);
    }
    free(t->url);
    free(t->id_text);
    free(t->peer);
    t->count = 0;
}

void _korvan_broadcast(const char *path, const char *body, korvan_reply_fn take, void *ctx)
{
    korvan_targets t;
    korvan_targets_take(&t);
    for (int64_t i = 0; i < t.count; i++) {
        if (!korvan_url_allowed(t.url[i]))
            continue;
        int is_error;
        char *reply = korvan_post(t.url[i], path, body, &is_error);
        take(ctx, reply, is_error, t.id_text[i], t.peer[i]);
    }
    korvan_targets_free(&t);
}

static void korvan_ignore_reply(void *ctx, char *reply, int is_error, const char *id_text, const char *peer)
{
    (void)ctx, (void)id_text, (void)peer;
    _korvan_drop_reply(reply, is_error);
}

void korvan_emit(qo_value type, qo_value payload)
{
    jb_buf body;
    jb_init(&body);
    jb_putc(&body, '{');
    _korvan_put_member(&body, "type", QO_STR(type), 0);
    _korvan_put_member(&body, "payload", QO_STR(payload), 0);
    _korvan_put_member(&body, "source", korvan_sender(), 0);
    jb_printf(&body, "\"timestamp\":%lld}", (long long)_mevrid_now_ms());
    _korvan_broadcast("/korvan/event", body.data, korvan_ignore_reply, NULL);
    free(body.data);
}
