/*
 * llm_reply.c - reading model replies: the text blocks of a Messages reply,
 * the first choice of a chat-completions reply, and whether a reply is a
 * JSON object at all.
 *
 * The readers scan the reply in place with the core's JSON scanners, which
 * stop at the end of the value they were pointed at, so no element is
 * copied before it is read; only the texts handed back are allocated.
 */
#include "llm_internal.h"

#include <stdlib.h>
#include <string.h>

static const char *llm_skip_ws(const char *p)
{
    while (_qo_json_ws((unsigned char)*p))
        p++;
    return p;
}

char *_llm_error(const char *message)
{
    jb_buf b;
    jb_init(&b);
    jb_puts(&b, "{\"error\":");
    _llm_put_quoted(&b, message);
    jb_putc(&b, '}');
    return b.data;
}

char *_llm_string_member(const char *json, const char *key)
{
    const char *v = json_find_key(json, key);
    if (!v || *v != '"')
        return NULL;
    return QO_PTR(json_get_string(QO_WORD(json), QO_WORD(key)));
}

int _llm_each_content_block(const char *reply, void (*each)(const char *, const char *, void *), void *ctx)
{
    const char *p = json_find_key(reply, "content");
    if (!p || *p != '[')
        return 0;
    for (p++;;) {
        while (_qo_json_ws((unsigned char)*p) || *p == ',')
            p++;
        if (*p != '{')
            return 1; /* "]", the end of the text, or an element that is no object */
        const char *end = json_skip_value(p);
        each(p, end, ctx);
        p = end;
    }
}

static void llm_join_text(const char *block, const char *end, void *ctx)
{
    (void)end;
    char *type = _llm_string_member(block, "type");
    if (type && strcmp(type, "text") == 0) {
        char *text = _llm_string_member(block, "text");
        if (text)
            jb_puts(ctx, text);
        free(text);
    }
    free(type);
}

char *_llm_content_text(const char *reply)
{
    jb_buf out;
    jb_init(&out);
    if (_llm_each_content_block(reply, llm_join_text, &out))
        return out.data;
    free(out.data);
    return NULL;
}

/* An error reply as both readers know it. */
static int llm_is_error_reply(const char *reply)
{
    return reply[0] == '{' && strstr(reply, "\"error\"") != NULL;
}

char *_llm_read_messages(const char *reply, int *extracted)
{
    if (extracted)
        *extracted = 0;
    if (!reply || !*reply)
        return _qo_plain_empty();
    char *text = llm_is_error_reply(reply) ? NULL : _llm_content_text(reply);
    if (!text)
        return _qo_plain_strdup(reply);
    if (extracted)
        *extracted = 1;
    return text;
}

char *llm_extract_text(const char *reply)
{
    return _llm_read_messages(reply, NULL);
}

char *_llm_read_choices(const char *reply)
{
    if (!reply || !*reply || llm_is_error_reply(reply))
        return _qo_plain_empty();
    const char *choices = json_find_key(reply, "choices");
    if (!choices || *choices != '[')
        return _qo_plain_empty();
    /* Only the first choice is read; line breaks before it are skipped like
     * spaces, as pretty-printed replies put one there. */
    const char *first = llm_skip_ws(choices + 1);
    if (*first != '{')
        return _qo_plain_empty();
    const char *message = json_find_key(first, "message");
    if (!message || *message != '{')
        return _qo_plain_empty();
    char *content = _llm_string_member(message, "content");
    return content ? content : _qo_plain_empty();
}

int _llm_is_json_object(const char *text)
{
    if (!text)
        return 0;
    const char *p = llm_skip_ws(text);
    if (*p != '{')
        return 0;
    jp_state st = {p, p + strlen(p), 0};
    jp_allocs made;
    _jp_parse_value_tracked(&st, &made);
    _jp_allocs_free(&made);
    return !st.error && !*llm_skip_ws(st.cur);
}
