/*
 * llm_internal.h - what the LLM client's files share with each other (and
 * with its tests). Nothing here is part of the public interface.
 *
 * Every string these functions return is a plain heap string that the
 * caller frees, whichever way the request went.
 */
#ifndef QO_LLM_INTERNAL_H
#define QO_LLM_INTERNAL_H

#include "../core/core_internal.h"

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- requests and the provider chain (llm_chain.c) --------------------- */

/* The vendor's public Messages API, where the chain's fallback and every
 * llm_request go. The only way to change it is to assign it (the tests
 * do); no environment variable does. */
extern const char *_llm_messages_url;

#define LLM_MAX_TOKENS 4096
#define LLM_DEFAULT_MODEL "claude-sonnet-4-5"

/* The first accepted answer of the configured providers, else the reply of
 * the fallback to the vendor's API whatever it is, else the error object
 * "no LLM providers configured". system may be null or "" (none). */
char *llm_chain_call(const char *system, const char *prompt);

/* One request to one provider in its form (vendor non-zero: the vendor's
 * Messages form), read by that form's reader. model null gives the form's
 * default; system null or "" sends none; prompt null reads as "".
 * *answered (when not null) is 1 when the reader took a non-empty answer
 * from a well-formed JSON reply: the chain accepts nothing else. */
char *llm_provider_request(const char *url, const char *key, int vendor, const char *model,
                           const char *system, const char *prompt, int *answered);

/* The raw reply of the vendor's Messages API to body, sent unchanged with
 * ANTHROPIC_API_KEY; the error object "ANTHROPIC_API_KEY not set" without
 * the key, or that of a failed transfer. */
char *llm_request(const char *body);

/* The OpenAI-compatible form's URL for the configured one: unchanged when
 * it holds "/chat/completions" or "/messages", else followed by
 * "/v1/chat/completions"; cut to 1023 bytes. */
char *_llm_chat_url(const char *url);

/* url as the diagnostics show it: a user name or password in it and every
 * occurrence of key are masked. */
char *_llm_shown_url(const char *url, const char *key);

/* text with every occurrence of secret (when not null or "") replaced by
 * "[redacted]"; text itself is taken over (freed or returned). */
char *_llm_scrub(char *text, const char *secret);

/* Writers of request bodies: s (null as "") escaped by json_escape_alloc in
 * quotes, and the opening of a body: {"model":..,"max_tokens":4096, and
 * "system" when system is neither null nor "". */
void _llm_put_quoted(jb_buf *b, const char *s);
void _llm_put_head(jb_buf *b, const char *model, const char *system);

/* ---- reading replies (llm_reply.c) -------------------------------------- */

/* A plain error object {"error":"<message escaped>"}. */
char *_llm_error(const char *message);

/* The decoded string of the top-level key of the object at json, or null
 * when the key is missing or holds no string. */
char *_llm_string_member(const char *json, const char *key);

/* Calls each(element, end, ctx) for the object elements of the array that
 * the top-level "content" of reply holds, in order, up to "]" or the first
 * element that is not an object. 0 when there is no such array. */
int _llm_each_content_block(const char *reply, void (*each)(const char *, const char *, void *), void *ctx);

/* The decoded texts of the reply's "text" content blocks joined without
 * separators; null when the reply has no "content" array. */
char *_llm_content_text(const char *reply);

/* The Messages form's reader: the joined texts, or a copy of the whole
 * reply when it is an error, has no "content" array or is empty.
 * *extracted (when not null) is 1 for the joined texts. */
char *_llm_read_messages(const char *reply, int *extracted);
char *llm_extract_text(const char *reply);

/* The chat-completions form's reader: the decoded "content" string of the
 * first choice's message, or "" at the first rule the reply breaks. */
char *_llm_read_choices(const char *reply);

/* 1 when text is one well-formed JSON object and nothing else but JSON
 * white space. */
int _llm_is_json_object(const char *text);

/* ---- tools and the tool-use loop (llm_tools.c) -------------------------- */

typedef struct llm_tool {
    char *name; /* plain heap copy, kept for the life of the process */
    qo_llm_tool_fn fn;
} llm_tool;

#define LLM_TOOL_MAX 64
/* Requests one conversation may make. */
#define LLM_AGENTIC_MAX_REQUESTS 10

extern llm_tool _llm_tools[LLM_TOOL_MAX];
extern int _llm_tool_count;
extern pthread_mutex_t _llm_tool_mu;

/* The "tools" array of a request for a list of tool description maps. */
char *_llm_tools_json(qo_value tools);

/* ---- images (llm_vision.c) ---------------------------------------------- */

/* Standard padded base64 of n bytes, a plain string; null when it cannot be
 * allocated. */
char *_llm_base64(const unsigned char *bytes, size_t n);

/* The media type an image file's name calls for. */
const char *_llm_image_media_type(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* QO_LLM_INTERNAL_H */
