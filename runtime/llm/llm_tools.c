/*
 * llm_tools.c - the tool table and the tool-use conversation.
 *
 * Tools are functions of the program, found by symbol name. A conversation
 * lives as JSON text: the tools array, written once, and the messages so
 * far, to which every exchange appends the model's turn and the tools'
 * results; each request carries the whole of it. The table lock is held
 * only to read or change the table, never while a tool runs, so a tool may
 * register tools or hold a conversation of its own.
 */
#include "llm_internal.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

llm_tool _llm_tools[LLM_TOOL_MAX];
int _llm_tool_count;
pthread_mutex_t _llm_tool_mu = PTHREAD_MUTEX_INITIALIZER;

/* ---- the table ---------------------------------------------------------- */

void llm_register_tool(qo_value name, qo_value symbol)
{
    const char *n = QO_STR(name), *s = QO_STR(symbol);
    if (!n || !*n || !s || !*s)
        return;
    void *found = dlsym(RTLD_DEFAULT, s);
    if (!found) {
        fprintf(stderr, "[llm_register_tool] symbol not found: %s\n", s);
        return;
    }
    qo_llm_tool_fn fn = (qo_llm_tool_fn)found;
    pthread_mutex_lock(&_llm_tool_mu);
    int i = 0;
    while (i < _llm_tool_count && strcmp(_llm_tools[i].name, n) != 0)
        i++;
    if (i < _llm_tool_count) {
        _llm_tools[i].fn = fn;
    } else if (i < LLM_TOOL_MAX) {
        _llm_tools[i].name = _qo_plain_strdup(n);
        _llm_tools[i].fn = fn;
        _llm_tool_count++;
    }
    pthread_mutex_unlock(&_llm_tool_mu);
}

/* The function registered under name, or null (also for a null name). */
static qo_llm_tool_fn llm_tool_find(const char *name)
{
    qo_llm_tool_fn fn = NULL;
    if (!name)
        return NULL;
    pthread_mutex_lock(&_llm_tool_mu);
    for (int i = 0; i < _llm_tool_count && !fn; i++)
        if (strcmp(_llm_tools[i].name, name) == 0)
            fn = _llm_tools[i].fn;
    pthread_mutex_unlock(&_llm_tool_mu);
    return fn;
}

/* ---- the tools array ---------------------------------------------------- */

/* The value of the map's first pair under key that holds a string; null
 * when there is none (or no map). */
static const char *llm_map_text(qo_map *m, const char *key)
{
    for (int64_t i = 0; m && i < m->count; i++) {
        qo_value v = (qo_value)m->values[i];
        if (m->keys[i] && v && strcmp(m->keys[i], key) == 0 && qo_looks_like_str(v))
            return QO_STR(v);
    }
    return NULL;
}

char *_llm_tools_json(qo_value tools)
{
    qo_list *list = _qo_as_list(tools);
    jb_buf b;
    jb_init(&b);
    jb_putc(&b, '[');
    for (int64_t i = 0; list && i < list->count; i++) {
        qo_map *m = _qo_as_map((qo_value)list->items[i]);
        const char *schema = llm_map_text(m, "input_schema");
        if (i)
            jb_putc(&b, ',');
        jb_puts(&b, "{\"name\":");
        _llm_put_quoted(&b, llm_map_text(m, "name"));
        jb_puts(&b, ",\"description\":");
        _llm_put_quoted(&b, llm_map_text(m, "description"));
        jb_puts(&b, ",\"input_schema\":");
        jb_puts(&b, schema && *schema ? schema : "{}");
        jb_putc(&b, '}');
    }
    jb_putc(&b, ']');
    return b.data;
}

/* ---- one exchange ------------------------------------------------------- */

/* What the walk over a tool_use reply's content builds: the model's turn
 * (its blocks copied unchanged) and the tool_result blocks that answer it. */
typedef struct llm_exchange {
    jb_buf *messages;
    int blocks;
    jb_buf results;
    int result_count;
} llm_exchange;

/* Runs the tool a tool_use block asks for and writes its tool_result. */
static void llm_answer_tool_use(llm_exchange *x, const char *block)
{
    char *id = _llm_string_member(block, "id");
    char *name = _llm_string_member(block, "name");
    const char *in = json_find_key(block, "input");
    char *input = in ? _qo_plain_strndup(in, (size_t)(json_skip_value(in) - in)) : NULL;
    if (!input || !*input) {
        free(input);
        input = _qo_plain_strdup("{}");
    }
    qo_llm_tool_fn fn = llm_tool_find(name);
    char *result;
    if (fn) {
        result = _qo_plain_strdup(QO_STR(fn(QO_WORD(input))));
    } else {
        jb_buf msg;
        jb_init(&msg);
        jb_puts(&msg, "tool not registered: ");
        jb_puts(&msg, name ? name : "(null)");
        result = _llm_error(msg.data);
        free(msg.data);
    }
    if (x->result_count++)
        jb_putc(&x->results, ',');
    jb_puts(&x->results, "{\"type\":\"tool_result\",\"tool_use_id\":");
    _llm_put_quoted(&x->results, id);
    jb_puts(&x->results, ",\"content\":");
    _llm_put_quoted(&x->results, result);
    if (!fn)
        jb_puts(&x->results, ",\"is_error\":true");
    jb_putc(&x->results, '}');
    free(result);
    free(input);
    free(name);
    free(id);
}

static void llm_exchange_block(const char *block, const char *end, void *ctx)
{
    llm_exchange *x = ctx;
    if (x->blocks++)
        jb_putc(x->messages, ',');
    jb_putn(x->messages, block, (size_t)(end - block));
    char *type = _llm_string_member(block, "type");
    if (type && strcmp(type, "tool_use") == 0)
        llm_answer_tool_use(x, block);
    free(type);
}

/* Appends the model's turn of a tool_use reply to the messages, runs the
 * tools it asks for and appends their results as the next user turn. */
static void llm_exchange_append(const char *reply, jb_buf *messages)
{
    llm_exchange x = {messages, 0, {0}, 0};
    jb_init(&x.results);
    jb_puts(messages, ",{\"role\":\"assistant\",\"content\":[");
    _llm_each_content_block(reply, llm_exchange_block, &x);
    jb_puts(messages, "]}");
    if (x.result_count) {
        jb_puts(messages, ",{\"role\":\"user\",\"content\":[");
        jb_putn(messages, x.results.data, (size_t)x.results.len);
        jb_puts(messages, "]}");
    }
    free(x.results.data);
}

/* Reads one reply of the conversation: the call's result, or null when the
 * conversation goes on, with the exchange appended to the messages. */
static char *llm_agentic_step(char *reply, jb_buf *messages, int request)
{
    if (!*reply) {
        free(reply);
        return _llm_error("empty response");
    }
    if (reply[0] == '{' && strstr(reply, "\"error\"") && !json_find_key(reply, "content"))
        return reply;
    char *text = _llm_content_text(reply);
    if (!text)
        text = _qo_plain_empty();
    char *stop = _llm_string_member(reply, "stop_reason");
    int tool_use = stop && strcmp(stop, "tool_use") == 0;
    int truncated = stop && strcmp(stop, "max_tokens") == 0;
    free(stop);
    if (tool_use)
        llm_exchange_append(reply, messages);
    free(reply);
    if (tool_use && request < LLM_AGENTIC_MAX_REQUESTS) {
        free(text);
        return NULL;
    }
    if (!tool_use && !truncated)
        return text;
    jb_buf out;
    jb_init(&out);
    if (tool_use) {
        jb_puts(&out, "[loop_cap_reached]\n");
        jb_puts(&out, text);
    } else {
        jb_puts(&out, text);
        jb_puts(&out, "\n[truncated]");
    }
    free(text);
    return out.data;
}

qo_value llm_call_agentic(qo_value model, qo_value system, qo_value prompt, qo_value tools)
{
    const char *sys = _qo_sv(system);
    const char *ask = _qo_sv(prompt);
    qo_list *list = _qo_as_list(tools);
    if (!list || list->count == 0)
        return QO_WORD(llm_chain_call(sys, ask));
    const char *m = model && *QO_STR(model) ? QO_STR(model) : LLM_DEFAULT_MODEL;
    char *tools_json = _llm_tools_json(tools);
    jb_buf messages;
    jb_init(&messages);
    jb_puts(&messages, "{\"role\":\"user\",\"content\":");
    _llm_put_quoted(&messages, ask);
    jb_putc(&messages, '}');
    char *result = NULL;
    for (int request = 1; !result; request++) {
        jb_buf body;
        jb_init(&body);
        _llm_put_head(&body, m, sys);
        jb_puts(&body, ",\"tools\":");
        jb_puts(&body, tools_json);
        jb_puts(&body, ",\"messages\":[");
        jb_putn(&body, messages.data, (size_t)messages.len);
        jb_puts(&body, "]}");
        char *reply = llm_request(body.data);
        free(body.data);
        result = llm_agentic_step(reply, &messages, request);
    }
    free(messages.data);
    free(tools_json);
    return QO_WORD(result);
}
