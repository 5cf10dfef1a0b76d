/*
 * http_handlers.c - the two handler registries and the selected names.
 *
 * Everything here lives for the process: names are plain heap copies (never
 * recorded, so a handler may register or select while it serves a request),
 * entries are appended or have their function replaced, never removed.
 */
#include "http_internal.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

http_handler_entry _http_handlers[HTTP_REGISTRY_SIZE];
int64_t _http_handler_count;
http_handler_entry _http_handlers4[HTTP_REGISTRY_SIZE];
int64_t _http_handler4_count;
char *_http_active_handler;
char *_http_active_handler4;
/* Adaptive: every request takes it for one short lookup. */
pthread_mutex_t _http_handler_mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

/* Callers hold _http_handler_mu. */
static http_handler_entry *httph_find(http_handler_entry *table, int64_t count, const char *name)
{
    for (int64_t i = 0; i < count; i++)
        if (strcmp(table[i].name, name) == 0)
            return &table[i];
    return NULL;
}

static void httph_append(http_handler_entry *table, int64_t *count, const char *name, void *fn)
{
    table[*count].name = _qo_plain_strdup(name);
    table[*count].function = fn;
    (*count)++;
}

static void httph_register(int v2, qo_value name, void *fn)
{
    if (!name || !fn)
        return;
    http_handler_entry *table = v2 ? _http_handlers4 : _http_handlers;
    int64_t *count = v2 ? &_http_handler4_count : &_http_handler_count;
    pthread_mutex_lock(&_http_handler_mu);
    http_handler_entry *e = httph_find(table, *count, QO_STR(name));
    if (e)
        e->function = fn;
    else if (*count < HTTP_REGISTRY_SIZE)
        httph_append(table, count, QO_STR(name), fn);
    pthread_mutex_unlock(&_http_handler_mu);
}

/* A name selected while nothing is registered under it is looked up among
 * the program's exported symbols, so that an exported function serves
 * without a registration call. */
static void httph_select(int v2, qo_value name)
{
    http_handler_entry *table = v2 ? _http_handlers4 : _http_handlers;
    int64_t *count = v2 ? &_http_handler4_count : &_http_handler_count;
    char **active = v2 ? &_http_active_handler4 : &_http_active_handler;
    const char *n = _qo_sv(name);
    pthread_mutex_lock(&_http_handler_mu);
    free(*active);
    *active = _qo_plain_strdup(n);
    if (*n && !httph_find(table, *count, n) && *count < HTTP_REGISTRY_SIZE) {
        void *sym = dlsym(RTLD_DEFAULT, n);
        if (sym)
            httph_append(table, count, n, sym);
    }
    pthread_mutex_unlock(&_http_handler_mu);
}

void *_http_selected_handler(int v2)
{
    void *fn = NULL;
    pthread_mutex_lock(&_http_handler_mu);
    const char *active = v2 ? _http_active_handler4 : _http_active_handler;
    if (active) {
        http_handler_entry *e = v2 ? httph_find(_http_handlers4, _http_handler4_count, active)
                                   : httph_find(_http_handlers, _http_handler_count, active);
        if (e)
            fn = e->function;
    }
    pthread_mutex_unlock(&_http_handler_mu);
    return fn;
}

void qo_runtime_register_handler(qo_value name, qo_http_handler fn)
{
    httph_register(0, name, (void *)fn);
}

void qo_runtime_register_handler_v2(qo_value name, qo_http_handler_v2 fn)
{
    httph_register(1, name, (void *)fn);
}

void http_set_handler(qo_value name)
{
    httph_select(0, name);
}

void http_set_handler_v2(qo_value name)
{
    httph_select(1, name);
}
