/*
 * llm_chain.c - model requests: the two wire forms, the provider chain from
 * the environment, and the raw request to the vendor's Messages API.
 *
 * Nothing is kept between calls: the providers are read from the
 * environment every time, so a program may change them as it runs. Every
 * request carries a key, so it goes out through the HTTP client's
 * credentialed path (no redirect away from its origin), and what comes back
 * has the key masked before anyone sees it.
 */
#include "llm_internal.h"
#include "../http/http_internal.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The build for the test suites sets a closed loopback port here, so that
 * no test can reach the real service by accident. */
#ifndef QO_LLM_MESSAGES_URL
#define QO_LLM_MESSAGES_URL "https://api.anthropic.com/v1/messages"
#endif

const char *_llm_messages_url = QO_LLM_MESSAGES_URL;

#define LLM_VENDOR_VERSION "2023-06-01"
#define LLM_CHAT_DEFAULT_MODEL "talvix"
#define LLM_SLOTS 16
/* The chat form's URL is formed in a buffer of this size. */
#define LLM_URL_MAX 1024
#define LLM_MASK "[redacted]"

/* ---- texts -------------------------------------------------------------- */

char *_llm_scrub(char *text, const char *secret)
{
    if (!secret || !*secret || !strstr(text, secret))
        return text;
    size_t n = strlen(secret);
    jb_buf b;
    jb_init(&b);
    const char *p = text;
    for (const char *hit; (hit = strstr(p, secret)); p = hit + n) {
        jb_putn(&b, p, (size_t)(hit - p));
        jb_puts(&b, LLM_MASK);
    }
    jb_puts(&b, p);
    free(text);
    return b.data;
}

char *_llm_shown_url(const char *url, const char *key)
{
    jb_buf b;
    jb_init(&b);
    const char *authority = strstr(url, "://");
    authority = authority ? authority + 3 : url;
    const char *at = memrchr(authority, '@', strcspn(authority, "/?#"));
    if (at) {
        jb_putn(&b, url, (size_t)(authority - url));
        jb_puts(&b, LLM_MASK);
        jb_puts(&b, at);
    } else {
        jb_puts(&b, url);
    }
    return _llm_scrub(b.data, key);
}

char *_llm_chat_url(const char *url)
{
    jb_buf b;
    jb_init(&b);
    jb_puts(&b, url);
    if (!strstr(url, "/chat/completions") && !strstr(url, "/messages"))
        jb_puts(&b, "/v1/chat/completions");
    if (b.len > LLM_URL_MAX - 1) {
        b.len = LLM_URL_MAX - 1;
        b.data[b.len] = '\0';
    }
    return b.data;
}

void _llm_put_quoted(jb_buf *b, const char *s)
{
    char *esc = json_escape_alloc(s);
    jb_putc(b, '"');
    jb_puts(b, esc);
    jb_putc(b, '"');
    free(esc);
}

void _llm_put_head(jb_buf *b, const char *model, const char *system)
{
    jb_puts(b, "{\"model\":");
    jb_emit_escaped(b, model);
    jb_printf(b, ",\"max_tokens\":%d", LLM_MAX_TOKENS);
    if (system && *system) {
        jb_puts(b, ",\"system\":");
        _llm_put_quoted(b, system);
    }
}

/* ---- sending ------------------------------------------------------------ */

static struct curl_slist *llm_add_header(struct curl_slist *list, const char *head, const char *value)
{
    jb_buf line;
    jb_init(&line);
    jb_puts(&line, head);
    jb_puts(&line, value);
    struct curl_slist *grown = curl_slist_append(list, line.data);
    free(line.data);
    if (!grown)
        _qo_oom();
    return grown;
}

/* POSTs body to url with the form's headers and key. Plain string always:
 * the reply of any HTTP status, or the error object of a failed transfer,
 * with the key masked in it (a provider's error page may quote it). */
static char *llm_post(const char *url, const char *key, int vendor, const char *body)
{
    struct curl_slist *headers = llm_add_header(NULL, "Content-Type: ", "application/json");
    if (vendor) {
        headers = llm_add_header(headers, "x-api-key: ", key);
        headers = llm_add_header(headers, "anthropic-version: ", LLM_VENDOR_VERSION);
    } else {
        headers = llm_add_header(headers, "Authorization: Bearer ", key);
    }
    int is_error;
    char *reply = _http_request_credentialed("POST", url, body, headers, &is_error);
    curl_slist_free_all(headers);
    if (is_error) {
        /* The error object is recorded: the arena's while it is on, and
         * otherwise ours to free. */
        char *plain = _qo_plain_strdup(reply);
        if (!_tl_arena_active)
            free(reply);
        reply = plain;
    }
    return _llm_scrub(reply, key);
}

/* ---- one provider ------------------------------------------------------- */

char *llm_provider_request(const char *url, const char *key, int vendor, const char *model,
                           const char *system, const char *prompt, int *answered)
{
    jb_buf body;
    jb_init(&body);
    _llm_put_head(&body, model ? model : vendor ? LLM_DEFAULT_MODEL : LLM_CHAT_DEFAULT_MODEL,
                  vendor ? system : NULL);
    jb_puts(&body, ",\"messages\":[");
    if (!vendor && system && *system) {
        jb_puts(&body, "{\"role\":\"system\",\"content\":");
        _llm_put_quoted(&body, system);
        jb_puts(&body, "},");
    }
    jb_puts(&body, "{\"role\":\"user\",\"content\":");
    _llm_put_quoted(&body, prompt ? prompt : "");
    jb_puts(&body, "}]}");

    char *chat_url = vendor ? NULL : _llm_chat_url(url ? url : "");
    char *reply = llm_post(vendor ? url : chat_url, key, vendor, body.data);
    free(chat_url);
    free(body.data);

    int extracted = 0;
    char *text = vendor ? _llm_read_messages(reply, &extracted) : _llm_read_choices(reply);
    /* The chat reader gives "" unless it found the answer. */
    if (!vendor)
        extracted = *text != '\0';
    if (answered)
        *answered = extracted && *text && _llm_is_json_object(reply);
    free(reply);
    return text;
}

/* ---- the chain ---------------------------------------------------------- */

static const char *llm_slot_var(int n, const char *what)
{
    char name[48];
    snprintf(name, sizeof name, "TALVIX_LLM_%d_%s", n, what);
    return getenv(name);
}

char *llm_chain_call(const char *system, const char *prompt)
{
    for (int n = 0; n < LLM_SLOTS; n++) {
        const char *url = llm_slot_var(n, "URL");
        const char *key = llm_slot_var(n, "KEY");
        if (!url || !*url || !key || !*key)
            break;
        const char *format = llm_slot_var(n, "FORMAT");
        int vendor = format && strcmp(format, "anthropic") == 0;
        const char *model = llm_slot_var(n, "MODEL");
        char *shown = _llm_shown_url(url, key);
        fprintf(stderr, "[llm] trying provider %d (%s)\n", n, shown);
        free(shown);
        int answered;
        char *text = llm_provider_request(url, key, vendor, model, system, prompt, &answered);
        if (answered)
            return text;
        free(text);
        fprintf(stderr, "[llm] provider %d failed or empty, trying next\n", n);
    }
    const char *key = getenv("ANTHROPIC_API_KEY");
    if (key && *key) {
        fprintf(stderr, "[llm] using legacy ANTHROPIC_API_KEY fallback\n");
        return llm_provider_request(_llm_messages_url, key, 1, NULL, system, prompt, NULL);
    }
    return _llm_error("no LLM providers configured");
}

char *llm_request(const char *body)
{
    const char *key = getenv("ANTHROPIC_API_KEY");
    if (!key || !*key)
        return _llm_error("ANTHROPIC_API_KEY not set");
    return llm_post(_llm_messages_url, key, 1, body);
}

/* ---- exported ----------------------------------------------------------- */

qo_value llm_call(qo_value model, qo_value prompt)
{
    (void)model;
    return QO_WORD(llm_chain_call(NULL, _qo_sv(prompt)));
}

qo_value llm_call_system(qo_value model, qo_value system, qo_value prompt)
{
    (void)model;
    return QO_WORD(llm_chain_call(QO_STR(system), _qo_sv(prompt)));
}
