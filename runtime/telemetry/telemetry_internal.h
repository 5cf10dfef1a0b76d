/*
 * telemetry_internal.h - what the telemetry files share with each other
 * (and with the tests). Nothing here is part of the public interface.
 *
 * Producers render each record at once as OTLP/JSON text and queue it in the
 * bounded ring of its signal; one detached export thread wakes every
 * interval, drains each ring and posts the batch to the collector. Producers
 * never do input or output and never wait for the collector.
 */
#ifndef QO_TELEMETRY_INTERNAL_H
#define QO_TELEMETRY_INTERNAL_H

#include "../http/http_internal.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slots per ring; one stays empty, so at most 4095 records wait. */
#define OTLP_RING_SLOTS 4096
/* A record is queued only when its text is 1 to OTLP_RECORD_CAP - 1 bytes. */
#define OTLP_RECORD_CAP 4096
/* Records one post carries at most. */
#define OTLP_BATCH_MAX 200
/* An envelope (the body of one post) is at most OTLP_ENVELOPE_CAP - 1 bytes. */
#define OTLP_ENVELOPE_CAP 32768
/* Room of the resource block, and of each of its three escaped values, cut
 * so that the block always fits whole. */
#define OTLP_RESOURCE_CAP 1024
#define OTLP_RESOURCE_VALUE_CAP 256
/* Limit of one post, connection included (milliseconds). */
#define OTLP_POST_TIMEOUT_MS 3000L

/* ---- settings (otlp_export.c) ------------------------------------------ */

/* Set (with release order) once the environment has been read, whether
 * telemetry turned on or not; the settings below are read without a lock
 * after an acquire load of it. Only the __atomic builtins touch it, which C
 * and the C++ tests share. */
extern int _otlp_initialized;
/* OTLP_ENDPOINT less one trailing "/"; null means telemetry is off. */
extern char *_otlp_endpoint;
extern char *_otlp_service_name;    /* OTEL_SERVICE_NAME, or "qo-app" */
extern char *_otlp_service_version; /* OTEL_SERVICE_VERSION, or "0.0.0" */
/* Milliseconds the export thread sleeps before each cycle (2000), read
 * with a relaxed atomic load. A test sets it before the first producer
 * call of its process. */
extern int64_t _otlp_interval_ms;

/* Reads the environment once per process and, with an endpoint, starts the
 * export thread. Every producer calls it first. */
void otlp_lazy_init(void);

/* Starts telemetry when no producer has yet; 1 when it is on, 0 when it is
 * off (either for good). */
static inline int otlp_on(void)
{
    if (!__atomic_load_n(&_otlp_initialized, __ATOMIC_ACQUIRE))
        otlp_lazy_init();
    return _otlp_endpoint != NULL;
}

/* One cycle of the export thread: drains and posts logs, then spans, then
 * metrics. Cycles never overlap, whoever runs them. */
void _otlp_export_cycle(void);

/* ---- rings (otlp_ring.c) ----------------------------------------------- */

/* A bounded FIFO of record texts, one per signal: at most
 * OTLP_RING_SLOTS - 1 records wait, and a full ring drops its oldest record
 * for the new one. Its fields are private to otlp_ring.c. */
typedef struct otlp_ring otlp_ring;

extern otlp_ring _otlp_logs;
extern otlp_ring _otlp_metrics;
extern otlp_ring _otlp_traces;

/* Queues a copy of the n bytes of text (1 <= n < OTLP_RECORD_CAP). A copy
 * that cannot be made is dropped without touching the ring. */
void otlp_ring_push(otlp_ring *r, const char *text, size_t n);
/* Takes the oldest records, at most OTLP_BATCH_MAX of them and no more than
 * fit room bytes once joined with ",", and writes them so joined to out
 * (not terminated); the rest stay for the next drain. Returns the bytes
 * written: 0 when the ring is empty. */
size_t otlp_drain(otlp_ring *r, char *out, size_t room);

/* ---- records (otlp_records.c) ------------------------------------------ */

/* Escapes source (null as "") into destination for splicing between JSON
 * quotes: tab, LF, CR, quote and backslash as two-character escapes, other
 * bytes below 0x20 as "\u%04x", all else unchanged. Stops before the source
 * byte at which the output reaches capacity - 8, never inside an escape or
 * a UTF-8 sequence; a capacity below 9 gives "". Always terminated (but for
 * a capacity of 0); returns the length written. */
size_t otlp_json_escape(const char *source, char *destination, size_t capacity);
/* The severityNumber of a severity text (exact, case-sensitive). */
int otlp_severity_number(const char *text);
/* v in decimal, unterminated; returns the length. */
size_t otlp_decimal(long long v, char out[24]);

/* What a span handle "trace:span:start:name" holds. */
typedef struct otlp_span_fields {
    char trace_id[33];
    char span_id[17];
    long long start;
    char name[1024];
} otlp_span_fields;
/* 1 when handle reads as "%63[^:]:%31[^:]:%lld:%1023[^\n]" reads it, with
 * a trace id of 32 and a span id of 16 lowercase hex digits; else 0. */
int otlp_parse_handle(const char *handle, otlp_span_fields *fields);

/* ---- span ids (otlp_ids.c) --------------------------------------------- */

/* Writes a fresh trace id (32 lowercase hex digits) and span id (16) with
 * their NULs. Ids never repeat within the process, on any thread; neither
 * is ever all zeros. */
void otlp_new_ids(char trace_id[33], char span_id[17]);

#ifdef __cplusplus
}
#endif

#endif /* QO_TELEMETRY_INTERNAL_H */
