/*
 * otlp_records.c - the producers: log records, monotonic sums, spans and
 * events, each rendered at once as OTLP/JSON text and queued in its ring.
 *
 * Every text that comes from the program, or from a handle the program may
 * have changed, is escaped or checked before it enters a record (all but
 * the attributes, which are JSON by contract), so that one odd value cannot
 * make the collector refuse the whole batch it travels in.
 */
#include "telemetry_internal.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* Room for the escaped message of a log record, the name of a metric and
 * the name of a span. */
#define OTLP_MESSAGE_CAP 2048
#define OTLP_METRIC_NAME_CAP 256
#define OTLP_SPAN_NAME_CAP 1024

/* Where to cut written text of pos bytes when the next source byte
 * continues a UTF-8 character: before that character's lead byte, which
 * stands at most three bytes back; text that is no UTF-8 there is left. */
static size_t otlp_utf8_cut(const char *text, size_t pos)
{
    for (size_t k = 1; k <= 3 && k <= pos; k++) {
        unsigned char c = (unsigned char)text[pos - k];
        if ((c & 0xC0) == 0xC0)
            return pos - k;
        if ((c & 0xC0) != 0x80)
            break;
    }
    return pos;
}

size_t otlp_json_escape(const char *source, char *destination, size_t capacity)
{
    if (capacity == 0)
        return 0;
    const unsigned char *p = (const unsigned char *)(source ? source : "");
    size_t pos = 0;
    char hex[8];
    for (; *p; p++) {
        if (pos + 8 >= capacity) {
            /* A character split here would end the text in invalid
             * UTF-8, which a collector may refuse with the whole batch. */
            if ((*p & 0xC0) == 0x80)
                pos = otlp_utf8_cut(destination, pos);
            break;
        }
        const char *esc = *p >= 0x20 && *p != '"' && *p != '\\' ? NULL : _qo_json_escape_of(*p, 0, hex);
        if (!esc) {
            destination[pos++] = (char)*p;
            continue;
        }
        size_t n = strlen(esc);
        memcpy(destination + pos, esc, n);
        pos += n;
    }
    destination[pos] = '\0';
    return pos;
}

int otlp_severity_number(const char *text)
{
    static const struct {
        const char *text;
        int number;
    } levels[] = {
        {"TRACE", 1}, {"DEBUG", 5}, {"INFO", 9}, {"WARN", 13}, {"WARNING", 13}, {"ERROR", 17}, {"FATAL", 21},
    };
    for (size_t i = 0; i < sizeof levels / sizeof levels[0]; i++)
        if (strcmp(text, levels[i].text) == 0)
            return levels[i].number;
    return 9;
}

/* ---- rendering ------------------------------------------------------------
 * A record is built a fragment at a time while it is shorter than a record
 * may be; the room behind that limit takes the largest fragment added at
 * once, so fragments need no bound checks of their own, and a record that
 * reaches the limit is simply not queued. */

#define OTLP_RENDER_ROOM (2 * OTLP_RECORD_CAP + 64)

typedef struct otlp_render {
    size_t len;
    char text[OTLP_RENDER_ROOM];
} otlp_render;

/* n is at most OTLP_RECORD_CAP. */
static void otlp_add(otlp_render *r, const char *s, size_t n)
{
    if (r->len < OTLP_RECORD_CAP) {
        memcpy(r->text + r->len, s, n);
        r->len += n;
    }
}

#define OTLP_ADD_LITERAL(r, literal) otlp_add((r), (literal), sizeof(literal) - 1)

/* Text placed as it is: only as much of it is looked at as could fit. */
static void otlp_add_raw(otlp_render *r, const char *s)
{
    otlp_add(r, s, strnlen(s, OTLP_RECORD_CAP));
}

/* capacity is at most OTLP_RECORD_CAP. */
static void otlp_add_escaped(otlp_render *r, const char *s, size_t capacity)
{
    if (r->len < OTLP_RECORD_CAP)
        r->len += otlp_json_escape(s, r->text + r->len, capacity);
}

size_t otlp_decimal(long long v, char out[24])
{
    /* Two digits a step: every record carries two or three 19-digit times. */
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";
    char digits[24];
    size_t n = sizeof digits;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    while (u >= 100) {
        unsigned k = (unsigned)(u % 100) * 2;
        u /= 100;
        digits[--n] = pairs[k + 1];
        digits[--n] = pairs[k];
    }
    if (u >= 10) {
        digits[--n] = pairs[u * 2 + 1];
        digits[--n] = pairs[u * 2];
    } else {
        digits[--n] = (char)('0' + u);
    }
    size_t len = 0;
    if (v < 0)
        out[len++] = '-';
    memcpy(out + len, digits + n, sizeof digits - n);
    return len + sizeof digits - n;
}

/* A 64-bit integer as the decimal string that OTLP/JSON asks for. */
static void otlp_add_quoted_int(otlp_render *r, long long v)
{
    char d[24];
    size_t n = otlp_decimal(v, d);
    OTLP_ADD_LITERAL(r, "\"");
    otlp_add(r, d, n);
    OTLP_ADD_LITERAL(r, "\"");
}

/* The attributes member: nothing for null or "". */
static void otlp_add_attributes(otlp_render *r, const char *attributes)
{
    if (attributes && *attributes) {
        OTLP_ADD_LITERAL(r, ",\"attributes\":");
        otlp_add_raw(r, attributes);
    }
}

static void otlp_queue(otlp_ring *ring, const otlp_render *r)
{
    if (r->len >= 1 && r->len < OTLP_RECORD_CAP)
        otlp_ring_push(ring, r->text, r->len);
}

/* ---- producers -------------------------------------------------------------
 * Each producer only checks that telemetry is on; the rendering, with its
 * large buffer, lives in a function of its own, so the check costs no more
 * than a call. */

__attribute__((noinline)) static void otlp_log(const char *level, const char *message, const char *attributes)
{
    otlp_render r;
    r.len = 0;
    char number[24];
    OTLP_ADD_LITERAL(&r, "{\"timeUnixNano\":");
    otlp_add_quoted_int(&r, (long long)qo_now_instant());
    OTLP_ADD_LITERAL(&r, ",\"severityNumber\":");
    otlp_add(&r, number, otlp_decimal(otlp_severity_number(level), number));
    /* As large as a record: a text cut here would not fit a record anyway. */
    OTLP_ADD_LITERAL(&r, ",\"severityText\":\"");
    otlp_add_escaped(&r, level, OTLP_RECORD_CAP);
    OTLP_ADD_LITERAL(&r, "\",\"body\":{\"stringValue\":\"");
    otlp_add_escaped(&r, message, OTLP_MESSAGE_CAP);
    OTLP_ADD_LITERAL(&r, "\"}");
    otlp_add_attributes(&r, attributes);
    OTLP_ADD_LITERAL(&r, "}");
    otlp_queue(&_otlp_logs, &r);
}

qo_value emit_log(qo_value severity, qo_value message, qo_value attributes)
{
    if (!otlp_on())
        return 0;
    otlp_log(severity ? QO_STR(severity) : "INFO", QO_STR(message), QO_STR(attributes));
    return 1;
}

__attribute__((noinline)) static void otlp_metric(const char *name, long long value, const char *attributes)
{
    otlp_render r;
    r.len = 0;
    OTLP_ADD_LITERAL(&r, "{\"name\":\"");
    otlp_add_escaped(&r, name, OTLP_METRIC_NAME_CAP);
    OTLP_ADD_LITERAL(&r, "\",\"sum\":{\"aggregationTemporality\":2,\"isMonotonic\":true,\"dataPoints\":[{\"asInt\":");
    otlp_add_quoted_int(&r, value);
    OTLP_ADD_LITERAL(&r, ",\"timeUnixNano\":");
    otlp_add_quoted_int(&r, (long long)qo_now_instant());
    otlp_add_attributes(&r, attributes);
    OTLP_ADD_LITERAL(&r, "}]}}");
    otlp_queue(&_otlp_metrics, &r);
}

qo_value emit_metric(qo_value name, qo_value value, qo_value attributes)
{
    if (!otlp_on())
        return 0;
    otlp_metric(name ? QO_STR(name) : "unknown", (long long)value, QO_STR(attributes));
    return 1;
}

/* ---- spans -------------------------------------------------------------- */

/* Plain heap handle "trace:span:start:name", or null when it cannot be
 * allocated. */
static char *otlp_span_handle(const char *name)
{
    char trace_id[33], span_id[17], start[24];
    otlp_new_ids(trace_id, span_id);
    size_t start_len = otlp_decimal((long long)qo_now_instant(), start);
    size_t name_len = strlen(name);
    char *handle = malloc(name_len + 80);
    if (!handle)
        return NULL;
    char *p = handle;
    memcpy(p, trace_id, 32);
    p[32] = ':';
    memcpy(p + 33, span_id, 16);
    p[49] = ':';
    memcpy(p + 50, start, start_len);
    p += 50 + start_len;
    *p++ = ':';
    memcpy(p, name, name_len + 1);
    return handle;
}

/* n lowercase hex digits followed by c. */
static int otlp_hex_field(const char *s, size_t n, char c)
{
    for (size_t i = 0; i < n; i++)
        if (!_qo_is_digit((unsigned char)s[i]) && !(s[i] >= 'a' && s[i] <= 'f'))
            return 0;
    return s[n] == c;
}

int otlp_parse_handle(const char *handle, otlp_span_fields *f)
{
    /* Ids go between quotes unescaped, and a handle is the program's text,
     * so only ids of the form trace_span_start makes are taken. */
    if (!otlp_hex_field(handle, 32, ':') || !otlp_hex_field(handle + 33, 16, ':'))
        return 0;
    memcpy(f->trace_id, handle, 32);
    f->trace_id[32] = '\0';
    memcpy(f->span_id, handle + 33, 16);
    f->span_id[16] = '\0';
    /* The start time reads as "%lld" reads it: blanks, a sign, decimal
     * digits, clamped to the range of a long long. */
    const char *p = handle + 50;
    while (_qo_is_space((unsigned char)*p))
        p++;
    int negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (!_qo_is_digit((unsigned char)*p))
        return 0;
    unsigned long long limit = negative ? (unsigned long long)LLONG_MAX + 1 : (unsigned long long)LLONG_MAX;
    unsigned long long v = 0;
    for (; _qo_is_digit((unsigned char)*p); p++) {
        unsigned d = (unsigned)(*p - '0');
        v = v > (limit - d) / 10 ? limit : v * 10 + d;
    }
    f->start = negative ? (long long)(0ULL - v) : (long long)v;
    if (*p++ != ':')
        return 0;
    /* The name: up to a line feed, at most 1023 bytes, not empty. */
    size_t n = 0;
    while (n < sizeof f->name - 1 && p[n] && p[n] != '\n')
        n++;
    if (n == 0)
        return 0;
    memcpy(f->name, p, n);
    f->name[n] = '\0';
    return 1;
}

__attribute__((noinline)) static qo_value otlp_span_end(const char *handle)
{
    otlp_span_fields f;
    if (!otlp_parse_handle(handle, &f))
        return 0;
    long long end = (long long)qo_now_instant();
    otlp_render r;
    r.len = 0;
    OTLP_ADD_LITERAL(&r, "{\"traceId\":\"");
    otlp_add(&r, f.trace_id, 32);
    OTLP_ADD_LITERAL(&r, "\",\"spanId\":\"");
    otlp_add(&r, f.span_id, 16);
    OTLP_ADD_LITERAL(&r, "\",\"name\":\"");
    otlp_add_escaped(&r, f.name, OTLP_SPAN_NAME_CAP);
    OTLP_ADD_LITERAL(&r, "\",\"kind\":1,\"startTimeUnixNano\":");
    otlp_add_quoted_int(&r, f.start);
    OTLP_ADD_LITERAL(&r, ",\"endTimeUnixNano\":");
    otlp_add_quoted_int(&r, end);
    OTLP_ADD_LITERAL(&r, ",\"status\":{\"code\":1}}");
    otlp_queue(&_otlp_traces, &r);
    return 1;
}

qo_value trace_span_start(qo_value name)
{
    (void)otlp_on(); /* the handle is made whether telemetry is on or not */
    return QO_WORD(qo_arena_record(otlp_span_handle(name ? QO_STR(name) : "span")));
}

qo_value trace_span_end(qo_value handle)
{
    if (!otlp_on() || !handle)
        return 0;
    return otlp_span_end(QO_STR(handle));
}

qo_value emit_event(qo_value name)
{
    if (!otlp_on())
        return 0;
    char *handle = otlp_span_handle(name ? QO_STR(name) : "event");
    if (!handle)
        return 0;
    qo_value ended = otlp_span_end(handle);
    free(handle);
    return ended;
}
