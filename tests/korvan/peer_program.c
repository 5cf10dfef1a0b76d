/*
 * peer_program.c - a second runtime process for the peer network's tests
 * and benchmark: an agent that serves the peer paths with handlers of its
 * own, the way a compiled program does, and answers events.
 *
 *   korvan_peer_program PORT ID [--peer PEER_ID]... [--node CONTENT=SALIENCE]...
 *                       [--lifetime-ms N]
 *
 * - "/korvan/event" hands the event to the runtime's queue;
 * - "/korvan/recv" answers {"agent":ID,"from":...,"content":...};
 * - "/api/activate" answers an array with one {"node":...,
 *   "activation_strength":salience} per node of its own graph whose content
 *   holds the query;
 * - every "ping" event is answered with a "pong" of the same payload to its
 *   peers, and after the "load" event whose payload is "end" it tells its
 *   peers with "load-done" how many "load" events came before it.
 * It ends by itself after the lifetime (default 120 seconds).
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "korvan/korvan_internal.h"

static const char *_peer_self;

static qo_value peer_word(const char *s)
{
    return (qo_value)(uintptr_t)s;
}

static char *peer_field(qo_value body, const char *key)
{
    return (char *)(uintptr_t)json_get_string(body, peer_word(key));
}

static const char *peer_event(qo_value body)
{
    char *type = peer_field(body, "type"), *payload = peer_field(body, "payload");
    char *source = peer_field(body, "source");
    qo_runtime_korvan_event_arrive(peer_word(type), peer_word(payload), peer_word(source));
    free(type);
    free(payload);
    free(source);
    return "{\"ok\":true}";
}

static const char *peer_message(qo_value body)
{
    char *from = peer_field(body, "from"), *content = peer_field(body, "content");
    jb_buf b;
    jb_init(&b);
    jb_puts(&b, "{\"agent\":");
    jb_emit_escaped(&b, _peer_self);
    jb_puts(&b, ",\"from\":");
    jb_emit_escaped(&b, from);
    jb_puts(&b, ",\"content\":");
    jb_emit_escaped(&b, content);
    jb_putc(&b, '}');
    free(from);
    free(content);
    return qo_arena_record(b.data);
}

static const char *peer_memory_query(qo_value body)
{
    char *query = peer_field(body, "query");
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int first = 1;
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec *n = &g->nodes[i];
        if (!istr_contains(n->content, query))
            continue;
        jb_puts(&b, first ? "{\"node\":" : ",{\"node\":");
        mevrid_emit_node_json(&b, n);
        jb_printf(&b, ",\"activation_strength\":%.17g}", n->salience);
        first = 0;
    }
    _mevrid_unlock();
    jb_putc(&b, ']');
    free(query);
    return qo_arena_record(b.data);
}

qo_value korvan_peer_handler(qo_value method, qo_value path, qo_value body)
{
    (void)method;
    const char *p = (const char *)(uintptr_t)path;
    const char *reply = "{\"error\":\"no such path\"}";
    if (strcmp(p, "/korvan/event") == 0)
        reply = peer_event(body);
    else if (strcmp(p, "/korvan/recv") == 0)
        reply = peer_message(body);
    else if (strcmp(p, "/api/activate") == 0)
        reply = peer_memory_query(body);
    return peer_word(reply);
}

static void peer_add_node(const char *arg)
{
    const char *eq = strrchr(arg, '=');
    char *content = _qo_plain_strndup(arg, eq ? (size_t)(eq - arg) : strlen(arg));
    char id[37];
    _qo_uuid_format(id);
    _mevrid_lock();
    mevrid_node_rec *n = _mevrid_new_node(mevrid_get());
    n->id = _qo_plain_strdup(id);
    n->content = content;
    n->node_type = _qo_plain_strdup("Memory");
    n->label = _qo_plain_strdup(content);
    n->tier = _qo_plain_strdup("Semantic");
    n->tags = _qo_plain_strdup("");
    n->metadata = _qo_plain_strdup("{}");
    n->salience = eq ? strtod(eq + 1, NULL) : 0.5;
    n->importance = 0.5;
    n->confidence = 1.0;
    n->last_activated = n->created_at = n->updated_at = _mevrid_now_ms();
    n->layer_id = 1;
    _mevrid_unlock();
}

/* Answers the "load" events: counts them until the one whose payload is
 * "end". */
static void *peer_load_loop(void *unused)
{
    (void)unused;
    int64_t count = 0;
    for (;;) {
        qo_request_start();
        qo_value ev = korvan_field(peer_word("load"));
        const char *payload = (const char *)(uintptr_t)qo_map_get(ev, peer_word("payload"));
        if (payload && strcmp(payload, "end") == 0) {
            char text[32];
            snprintf(text, sizeof text, "%lld", (long long)count);
            korvan_emit(peer_word("load-done"), peer_word(text));
            count = 0;
        } else if (payload) {
            count++;
        }
        qo_release(ev);
        qo_request_end();
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT ID [--peer ID]... [--node CONTENT=SALIENCE]... [--lifetime-ms N]\n",
                argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    _peer_self = argv[2];
    long lifetime_ms = 120000;
    qo_vyr_init(peer_word("peer"), peer_word(_peer_self), peer_word("tests"), 0, 0);
    qo_request_start();
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--peer") == 0)
            korvan_connect(peer_word(argv[i + 1]));
        else if (strcmp(argv[i], "--node") == 0)
            peer_add_node(argv[i + 1]);
        else if (strcmp(argv[i], "--lifetime-ms") == 0)
            lifetime_ms = atol(argv[i + 1]);
    }
    qo_request_end();
    /* A bounded life: the process ends even when nobody stops it. */
    alarm((unsigned)((lifetime_ms + 999) / 1000));
    qo_runtime_register_handler(peer_word("korvan_peer_handler"), korvan_peer_handler);
    http_serve_async(port, peer_word("korvan_peer_handler"));
    pthread_t t;
    if (pthread_create(&t, NULL, peer_load_loop, NULL) != 0)
        return 1;
    for (;;) {
        qo_request_start();
        qo_value ev = korvan_field(peer_word("ping"));
        qo_value payload = qo_map_get(ev, peer_word("payload"));
        if (payload)
            korvan_emit(peer_word("pong"), payload);
        qo_release(ev);
        qo_request_end();
    }
}
