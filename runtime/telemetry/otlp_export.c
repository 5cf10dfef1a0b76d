/*
 * otlp_export.c - the settings, the lazy start and the export thread that
 * posts the rings' records to the collector as OTLP/HTTP JSON.
 *
 * Telemetry is on for the whole process or off for good, as the
 * environment said at the first producer call. The export thread posts
 * with libcurl handles of its own and no lock that a producer takes, so a
 * collector that is down or slow costs producers nothing; what it answers
 * is read and discarded.
 */
#include "telemetry_internal.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int _otlp_initialized;
char *_otlp_endpoint;
char *_otlp_service_name;
char *_otlp_service_version;
int64_t _otlp_interval_ms = 2000;
static pthread_t _otlp_worker_thread;

__attribute__((noreturn)) static void *otlp_worker(void *unused);

/* Keeps cycles from overlapping, so the resource block and the envelope
 * buffer below belong to one cycle at a time. */
static pthread_mutex_t _otlp_export_mu = PTHREAD_MUTEX_INITIALIZER;
static char _otlp_envelope[OTLP_ENVELOPE_CAP];

/* ---- lazy start ---------------------------------------------------------- */

/* A copy of the variable's value, or of fallback when it is unset or "". */
static char *otlp_env_copy(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return strdup(v && *v ? v : fallback);
}

/* Called once, under the start mutex. A copy that cannot be made leaves
 * telemetry off rather than ending the program. */
static void otlp_start(void)
{
    const char *endpoint = getenv("OTLP_ENDPOINT");
    if (!endpoint || !*endpoint)
        return;
    char *url = strdup(endpoint);
    char *name = otlp_env_copy("OTEL_SERVICE_NAME", "qo-app");
    char *version = otlp_env_copy("OTEL_SERVICE_VERSION", "0.0.0");
    if (!url || !name || !version) {
        free(url);
        free(name);
        free(version);
        return;
    }
    size_t n = strlen(url);
    if (url[n - 1] == '/')
        url[n - 1] = '\0';
    _otlp_endpoint = url;
    _otlp_service_name = name;
    _otlp_service_version = version;
    /* Without the thread the records wait in their bounded rings: the
     * program goes on as it would with a collector that never answers. */
    if (pthread_create(&_otlp_worker_thread, NULL, otlp_worker, NULL) == 0)
        pthread_detach(_otlp_worker_thread);
}

void otlp_lazy_init(void)
{
    static pthread_mutex_t once_mu = PTHREAD_MUTEX_INITIALIZER;
    if (__atomic_load_n(&_otlp_initialized, __ATOMIC_ACQUIRE))
        return;
    pthread_mutex_lock(&once_mu);
    if (!__atomic_load_n(&_otlp_initialized, __ATOMIC_RELAXED)) {
        otlp_start();
        __atomic_store_n(&_otlp_initialized, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&once_mu);
}

/* ---- the resource block -------------------------------------------------- */

#define OTLP_RESOURCE_FORMAT                                                                             \
    "{\"attributes\":[{\"key\":\"service.name\",\"value\":{\"stringValue\":\"%s\"}},"                   \
    "{\"key\":\"service.version\",\"value\":{\"stringValue\":\"%s\"}},"                                  \
    "{\"key\":\"host.name\",\"value\":{\"stringValue\":\"%s\"}}]}"

/* An escaped value is at most capacity - 3 bytes long: the block with its
 * three values always fits whole, so it is never cut into invalid JSON. */
_Static_assert(sizeof OTLP_RESOURCE_FORMAT - 7 + 3 * (OTLP_RESOURCE_VALUE_CAP - 3) < OTLP_RESOURCE_CAP,
               "the resource block must fit with its longest values");

/* Built once, by the first cycle, and never rebuilt. */
static const char *otlp_resource_block(void)
{
    static char cached[OTLP_RESOURCE_CAP];
    static int built;
    if (!built) {
        char host[256] = "unknown";
        if (gethostname(host, 255) != 0)
            snprintf(host, sizeof host, "unknown");
        char name[OTLP_RESOURCE_VALUE_CAP], version[OTLP_RESOURCE_VALUE_CAP], host_text[OTLP_RESOURCE_VALUE_CAP];
        otlp_json_escape(_otlp_service_name, name, sizeof name);
        otlp_json_escape(_otlp_service_version, version, sizeof version);
        otlp_json_escape(host, host_text, sizeof host_text);
        snprintf(cached, sizeof cached, OTLP_RESOURCE_FORMAT, name, version, host_text);
        built = 1;
    }
    return cached;
}

/* ---- posting ------------------------------------------------------------- */

static size_t otlp_discard(char *bytes, size_t size, size_t count, void *unused)
{
    (void)bytes;
    (void)unused;
    return size * count;
}

/* POSTs body to the endpoint followed by path; the answer is discarded. */
static void otlp_post(const char *path, const char *body, size_t len)
{
    if (!body || len == 0 || !_otlp_endpoint)
        return;
    char url[1024];
    snprintf(url, sizeof url, "%s%s", _otlp_endpoint, path);
    CURL *h = curl_easy_init();
    if (!h)
        return;
    struct curl_slist *headers = curl_slist_append(NULL, "Content-Type: application/json");
    if (headers) {
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)len);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, OTLP_POST_TIMEOUT_MS);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, otlp_discard);
        _http_web_only(h);
        /* A refused, failed or slow post loses its batch: nothing is
         * retried, and producers never notice. */
        (void)curl_easy_perform(h);
        curl_slist_free_all(headers);
    }
    curl_easy_cleanup(h);
}

/* ---- the export thread --------------------------------------------------- */

typedef struct otlp_signal {
    otlp_ring *ring;
    const char *path;
    const char *resource_key; /* "resourceLogs", ... */
    const char *scope_key;    /* "scopeLogs", ... */
    const char *records_key;  /* "logRecords", ... */
} otlp_signal;

static const otlp_signal _otlp_signals[] = {
    {&_otlp_logs, "/v1/logs", "resourceLogs", "scopeLogs", "logRecords"},
    {&_otlp_traces, "/v1/traces", "resourceSpans", "scopeSpans", "spans"},
    {&_otlp_metrics, "/v1/metrics", "resourceMetrics", "scopeMetrics", "metrics"},
};

/* Drains as many of the ring's records as fit one envelope and posts them;
 * an empty ring posts nothing. */
static void otlp_export_signal(const otlp_signal *s, const char *resource)
{
    static const char tail[] = "]}]}]}";
    int head = snprintf(_otlp_envelope, sizeof _otlp_envelope,
                        "{\"%s\":[{\"resource\":%s,\"%s\":[{\"scope\":{\"name\":\"qo-runtime\"},\"%s\":[",
                        s->resource_key, resource, s->scope_key, s->records_key);
    size_t room = sizeof _otlp_envelope - 1 - (size_t)head - (sizeof tail - 1);
    size_t n = otlp_drain(s->ring, _otlp_envelope + head, room);
    if (n == 0)
        return;
    memcpy(_otlp_envelope + head + n, tail, sizeof tail);
    otlp_post(s->path, _otlp_envelope, (size_t)head + n + sizeof tail - 1);
}

void _otlp_export_cycle(void)
{
    pthread_mutex_lock(&_otlp_export_mu);
    const char *resource = otlp_resource_block();
    for (size_t i = 0; i < sizeof _otlp_signals / sizeof _otlp_signals[0]; i++)
        otlp_export_signal(&_otlp_signals[i], resource);
    pthread_mutex_unlock(&_otlp_export_mu);
}

static void otlp_sleep_ms(int64_t ms)
{
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* The export thread's start routine (its argument is ignored). */
__attribute__((noreturn)) static void *otlp_worker(void *unused)
{
    (void)unused;
    for (;;) {
        otlp_sleep_ms(__atomic_load_n(&_otlp_interval_ms, __ATOMIC_RELAXED));
        _otlp_export_cycle();
    }
}
