/*
 * korvan_channels.c - peer ids and the process-wide table of channels.
 *
 * A channel is made the first time a peer id is used and then lives as
 * long as the process, unchanged, so its strings are plain heap copies that
 * no request arena records. The table is small and searched in order.
 */
#include "korvan_internal.h"

#include <string.h>

korvan_channel *_korvan_channels;
int64_t _korvan_channel_count;
int64_t _korvan_channel_cap;
pthread_mutex_t _korvan_channel_mu = PTHREAD_MUTEX_INITIALIZER;

void korvan_parse_id(const char *id, char **peer, char **url)
{
    id = id ? id : "";
    const char *at = strchr(id, '@');
    if (!at) {
        *peer = _qo_plain_strdup(id);
        *url = _qo_plain_strdup(KORVAN_DEFAULT_PEER_URL);
        return;
    }
    *peer = _qo_plain_strndup(id, (size_t)(at - id));
    *url = _qo_plain_strdup(at[1] ? at + 1 : KORVAN_DEFAULT_PEER_URL);
}

korvan_channel *korvan_add_channel_locked(const char *id)
{
    if (_korvan_channel_count >= KORVAN_CHANNELS_MAX)
        return NULL;
    if (_korvan_channel_count == _korvan_channel_cap) {
        int64_t cap = _korvan_channel_cap ? _korvan_channel_cap * 2 : 8;
        korvan_channel *grown =
            _qo_xrealloc(_korvan_channels, _qo_size_mul((size_t)cap, sizeof *_korvan_channels));
        memset(grown + _korvan_channel_cap, 0, (size_t)(cap - _korvan_channel_cap) * sizeof *grown);
        _korvan_channels = grown;
        _korvan_channel_cap = cap;
    }
    korvan_channel *c = &_korvan_channels[_korvan_channel_count];
    c->id_text = _qo_plain_strdup(id);
    korvan_parse_id(id, &c->peer, &c->url);
    size_t size = _qo_size_add(strlen(id), sizeof "ch:");
    c->handle = _qo_xmalloc(size);
    memcpy(c->handle, "ch:", 3);
    memcpy(c->handle + 3, id, size - 3);
    _korvan_channel_count++;
    return c;
}

korvan_channel *_korvan_channel_locked(const char *id)
{
    for (int64_t i = 0; i < _korvan_channel_count; i++)
        if (strcmp(_korvan_channels[i].id_text, id) == 0)
            return &_korvan_channels[i];
    return korvan_add_channel_locked(id);
}

/* Recorded copy of the channel's handle; "" for a null or empty id, and
 * when the table is full. */
qo_value korvan_connect(qo_value peer_id)
{
    const char *id = QO_STR(peer_id);
    if (!id || !*id)
        return QO_WORD(qo_strbuf(0));
    pthread_mutex_lock(&_korvan_channel_mu);
    korvan_channel *c = _korvan_channel_locked(id);
    char *handle = _qo_plain_strdup(c ? c->handle : "");
    pthread_mutex_unlock(&_korvan_channel_mu);
    return QO_WORD(qo_arena_record(handle));
}
