// The records that the producers queue: their exact OTLP/JSON shapes, the
// severity table, escaping and cutting, attributes, span handles and their
// ids, and the size limit of a record. The export thread is kept asleep and
// the rings are drained by the test itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "otlp_support.h"

using otlp_test::DrainAll;
using otlp_test::json;
using qo_test::Str;
using qo_test::W;

namespace {

// Each fixture test calls producers, drains the rings they write to and checks the records, parsed
// or as raw text; two further tests call the escape and decimal writers directly. The rings belong
// to the process and a drain removes what it returns, so a test has to take out what it queued, or
// a later one in the same process would find stale records. The fixture turns telemetry on before
// the first producer call, because the environment is read just once.
class Records : public ::testing::Test {
protected:
    // Nothing listens there: no cycle runs while the tests look.
    void SetUp() override { otlp_test::TurnOn("http://127.0.0.1:9"); }
};

// The one record that the last producer call queued in the ring.
json Only(otlp_ring &ring) {
    // Draining until nothing is left makes a leftover from an earlier call fail the count, and
    // leaves the ring empty for the next call.
    std::vector<json> all = DrainAll(ring);
    EXPECT_EQ(all.size(), 1u);
    // With nothing drained the caller gets a null value, so its comparisons fail instead of
    // indexing an empty vector.
    return all.empty() ? json() : all[0];
}

// The raw text of the only waiting record.
std::string OnlyText(otlp_ring &ring) {
    // Parsing would hide which escape was written and how many bytes the record takes, so this
    // returns the drained bytes untouched. Two waiting records would come back joined by a comma.
    char out[OTLP_RECORD_CAP + 1];
    size_t n = otlp_drain(&ring, out, sizeof out - 1);
    return std::string(out, n);
}

TEST_F(Records, LogSeverityTextsAndNumbers) {
    // Severity words match by exact case: "warn" keeps its text but gets 9, the number of INFO. A
    // null severity is written as INFO, while an empty one stays empty.
    struct Case {
        const char *severity;  // null for a null word
        const char *text;
        int number;
    } cases[] = {
        {"TRACE", "TRACE", 1}, {"DEBUG", "DEBUG", 5}, {"INFO", "INFO", 9},  {nullptr, "INFO", 9},
        {"WARN", "WARN", 13},  {"WARNING", "WARNING", 13}, {"ERROR", "ERROR", 17}, {"FATAL", "FATAL", 21},
        {"warn", "warn", 9},   {"Error", "Error", 9},  {"", "", 9},  {"NOTICE", "NOTICE", 9},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(emit_log(c.severity ? W(c.severity) : 0, W("m"), 0), 1);
        json r = Only(_otlp_logs);
        otlp_test::ExpectLogRecord(r);
        EXPECT_EQ(r["severityText"], c.text) << (c.severity ? c.severity : "null");
        EXPECT_EQ(r["severityNumber"], c.number) << (c.severity ? c.severity : "null");
        EXPECT_EQ(r["body"]["stringValue"], "m");
    }
}

TEST_F(Records, OddSeverityTextsAreEscapedSoTheRecordStaysJson) {
    // The last text tries to close its own string and add a key "x".
    for (const char *odd : {"WA\"RN", "a\\b", "line\nbreak", "\x01\x7f", "sev\"},\"x\":{\"y\":\""}) {
        EXPECT_EQ(emit_log(W(odd), W("m"), 0), 1);
        json r = Only(_otlp_logs);
        EXPECT_EQ(r["severityText"], odd);
        EXPECT_EQ(r["severityNumber"], 9);
        // The four keys are the time, the severity number, the severity text and the body; one
        // more would mean that a text broke out of its string.
        EXPECT_EQ(r.size(), 4u) << r.dump();
    }
}

TEST_F(Records, MessagesAreEscapedExactly) {
    emit_log(W("INFO"), W("say \"hi\"\tnow\x01 back\\slash\r\n\x1f end\x7f\xc3\xa9"), 0);
    std::string text = OnlyText(_otlp_logs);
    // The raw literal holds the escapes as they stand in the record, backslashes included. The
    // ordinary literal joined to it holds bytes that go out unescaped: 0x7f and the two bytes of a
    // UTF-8 character.
    EXPECT_NE(text.find(R"("body":{"stringValue":"say \"hi\"\tnow\u0001 back\\slash\r\n\u001f end)"
                        "\x7f\xc3\xa9\"}"),
              std::string::npos)
        << text;
    // A null message still queues a record, with an empty body text.
    EXPECT_EQ(emit_log(W("INFO"), 0, 0), 1);
    EXPECT_EQ(Only(_otlp_logs)["body"]["stringValue"], "");
}

TEST_F(Records, LongTextsAreCutAtWholeCharacters) {
    // The message room is 2048 bytes and the writer stops once it is within
    // 8 of the end; a cut never splits an escape or a UTF-8 character. The
    // leading "a" puts the cut inside a character for every unit.
    struct Case {
        // The counts follow from 2048 - 8 = 2040. An escape may start while fewer than 2040 bytes
        // are written: after the "a", the 1020th quote starts at 2039 and ends at 2041. A UTF-8
        // character must end by 2040: 1019 two-byte ones end at 2039, and one more would reach
        // 2041.
        std::string unit;
        size_t units;  // whole units left after the cut
    } cases[] = {{"a", 2039}, {"\"", 1020}, {"\x01", 340}, {"\xc3\xa9", 1019}, {"\xe2\x82\xac", 679},
                 {"\xf0\x9f\x98\x80", 509}};
    for (const Case &c : cases) {
        std::string message = "a";
        while (message.size() < 5000) message += c.unit;
        emit_log(W("INFO"), W(message.c_str()), 0);
        json r = Only(_otlp_logs);
        // A character cut in half would make the record unparsable, and Only would then return
        // null; stopping here avoids converting that null to a string, which throws.
        ASSERT_TRUE(r.is_object()) << "unit " << json(c.unit).dump();
        std::string got = r["body"]["stringValue"];
        ASSERT_GE(got.size(), 1u);
        // Parsing has turned each escape back into its source byte, so units are counted in source
        // bytes, less the leading "a".
        size_t units = (got.size() - 1) / c.unit.size();
        EXPECT_EQ((got.size() - 1) % c.unit.size(), 0u) << json(c.unit).dump();
        EXPECT_EQ(units, c.units) << json(c.unit).dump();
        // Zero means that the kept text is an exact prefix of the message.
        EXPECT_EQ(message.compare(0, got.size(), got), 0);
    }
}

TEST(OtlpEscape, CapacityRulesAndTermination) {
    // Capacity less 8 is the room for text: "abc" gives one character at 9, two at 10 and none at
    // 8 or below. An escape that starts inside that room is finished, so a quote at 10 comes out
    // whole, while a two-byte character at 9 is left out.
    struct Case {
        const char *source;
        size_t capacity;
        const char *want;
    } cases[] = {
        {"abc", 9, "a"},        {"abc", 10, "ab"},     {"abc", 8, ""},      {"abc", 1, ""},
        {"", 64, ""},           {nullptr, 64, ""},     {"\"x", 10, "\\\""}, {"\x01z", 14, "\\u0001"},
        {"\xc3\xa9z", 9, ""},   {"\xc3\xa9z", 10, "\xc3\xa9"}, {"\xc3\xa9\xc3\xa9", 11, "\xc3\xa9"}, {"a\xe2\x82\xac", 11, "a"},
    };
    for (const Case &c : cases) {
        char out[64];
        // The filler makes a missing terminator show, even where the expected text is empty; a
        // zeroed buffer would hide it.
        memset(out, 'X', sizeof out);
        otlp_json_escape(c.source, out, c.capacity);
        EXPECT_STREQ(out, c.want) << (c.source ? c.source : "null") << " cap " << c.capacity;
    }
}

TEST(OtlpDecimal, MatchesPrintfOnEdgesAndGeneratedValues) {
    std::vector<long long> values = {0, 1, -1, 9, 10, 99, 100, -100, 101, 999, 1000, INT64_MAX, INT64_MIN,
                                     INT64_MAX - 1, INT64_MIN + 1, 1700000000000000000LL};
    // Powers of ten and their neighbours are where the number of digits changes. The bound ends
    // the loop after 10^17, so the multiplication cannot overflow.
    for (long long p = 1; p <= INT64_MAX / 10; p *= 10) {
        values.push_back(p);
        values.push_back(p - 1);
        values.push_back(-p);
    }
    std::mt19937_64 rng(7);
    // The shift is 1 to 63 bits, which gives values of every length and keeps them within
    // INT64_MAX, so changing the sign cannot overflow.
    for (int i = 0; i < 100000; i++) values.push_back((long long)(rng() >> (1 + rng() % 63)) * (i % 2 ? -1 : 1));
    for (long long v : values) {
        // The longest result, INT64_MIN, takes 20 characters. The returned length bounds the
        // string, so the test relies on no terminator.
        char want[32], got[24];
        snprintf(want, sizeof want, "%lld", v);
        ASSERT_EQ(std::string(got, otlp_decimal(v, got)), want);
    }
}

TEST_F(Records, AttributesAreInsertedVerbatimUnlessNullOrEmpty) {
    const char *attrs = R"([{"key":"user","value":{"stringValue":"ann"}},{"key":"n","value":{"intValue":"3"}}])";
    emit_log(W("INFO"), W("m"), W(attrs));
    EXPECT_EQ(Only(_otlp_logs)["attributes"], json::parse(attrs));
    emit_metric(W("hits"), 1, W(attrs));
    EXPECT_EQ(Only(_otlp_metrics)["sum"]["dataPoints"][0]["attributes"], json::parse(attrs));
    // The cast gives both list elements the type const char *; a bare nullptr would stop the list
    // type from being deduced.
    for (const char *none : {(const char *)nullptr, ""}) {
        emit_log(W("INFO"), W("m"), none ? W(none) : 0);
        EXPECT_FALSE(Only(_otlp_logs).contains("attributes"));
        emit_metric(W("hits"), 1, none ? W(none) : 0);
        EXPECT_FALSE(Only(_otlp_metrics)["sum"]["dataPoints"][0].contains("attributes"));
    }
}

TEST_F(Records, MetricsAreCumulativeMonotonicSumsOfOneIntegerPoint) {
    struct Case {
        const char *name;
        // The limits are included because INT64_MIN has no positive counterpart: a writer that
        // simply negated it would overflow.
        int64_t value;
        const char *want_name;
        const char *want_value;
    } cases[] = {
        {"requests", 42, "requests", "42"},
        {"debt", -17, "debt", "-17"},
        {nullptr, 0, "unknown", "0"},
        {"max", INT64_MAX, "max", "9223372036854775807"},
        {"min", INT64_MIN, "min", "-9223372036854775808"},
        {"q\"uote\n", 1, "q\"uote\n", "1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(emit_metric(c.name ? W(c.name) : 0, c.value, 0), 1);
        json r = Only(_otlp_metrics);
        otlp_test::ExpectMetricRecord(r);
        EXPECT_EQ(r["name"], c.want_name);
        EXPECT_EQ(r["sum"]["dataPoints"][0]["asInt"], c.want_value);
    }
    std::string long_name(1000, 'n');
    emit_metric(W(long_name.c_str()), 1, 0);
    EXPECT_LE(Only(_otlp_metrics)["name"].get<std::string>().size(), 248u);
}

TEST_F(Records, TimesAreNanosecondsOfTheRealTimeClock) {
    int64_t before = qo_now_instant();
    emit_log(W("INFO"), W("m"), 0);
    emit_metric(W("c"), 1, 0);
    qo_value h = trace_span_start(W("s"));
    trace_span_end(h);
    free((void *)(uintptr_t)h);
    int64_t after = qo_now_instant();
    // Both ends are inclusive, since two clock readings may be equal.
    auto in_range = [&](const json &v) {
        int64_t t = std::stoll(v.get<std::string>());
        return t >= before && t <= after;
    };
    EXPECT_TRUE(in_range(Only(_otlp_logs)["timeUnixNano"]));
    EXPECT_TRUE(in_range(Only(_otlp_metrics)["sum"]["dataPoints"][0]["timeUnixNano"]));
    // The span is kept in a variable because Only empties the ring, and a second call would find
    // nothing.
    json span = Only(_otlp_traces);
    EXPECT_TRUE(in_range(span["startTimeUnixNano"]));
    EXPECT_TRUE(in_range(span["endTimeUnixNano"]));
    EXPECT_LE(std::stoll(span["startTimeUnixNano"].get<std::string>()),
              std::stoll(span["endTimeUnixNano"].get<std::string>()));
}

// The four fields of a handle; false when it does not have them.
bool SplitHandle(const std::string &h, std::string *trace, std::string *span, std::string *start, std::string *name) {
    // Only the first three colons separate fields, so a name such as "a:b:c" stays whole in the
    // fourth.
    size_t a = h.find(':'), b = h.find(':', a + 1), c = h.find(':', b + 1);
    if (c == std::string::npos) return false;
    *trace = h.substr(0, a);
    *span = h.substr(a + 1, b - a - 1);
    *start = h.substr(b + 1, c - b - 1);
    *name = h.substr(c + 1);
    return true;
}

TEST_F(Records, SpanHandlesCarryFreshIdsAndEndIntoSpanRecords) {
    struct Case {
        const char *name;       // null for a null word
        const char *want_name;  // in the record
    } cases[] = {
        {"GET /users", "GET /users"},
        {nullptr, "span"},
        {"a:b:c", "a:b:c"},
        {"first\nsecond", "first"},
        {"q\"uote\\", "q\"uote\\"},
    };
    std::set<std::string> traces, spans;
    for (const Case &c : cases) {
        qo_value h = trace_span_start(c.name ? W(c.name) : 0);
        std::string trace, span, start, name;
        ASSERT_TRUE(SplitHandle(Str(h), &trace, &span, &start, &name)) << Str(h);
        EXPECT_TRUE(otlp_test::IsHexId(trace, 32)) << trace;
        EXPECT_TRUE(otlp_test::IsHexId(span, 16)) << span;
        EXPECT_TRUE(otlp_test::IsDecimal(start)) << start;
        // The handle carries the full name, line break included; the name is cut at the break only
        // when the span's end builds the record, as the "first\nsecond" case shows.
        EXPECT_EQ(name, c.name ? c.name : "span");
        traces.insert(trace);
        spans.insert(span);
        EXPECT_EQ(trace_span_end(h), 1);
        json r = Only(_otlp_traces);
        otlp_test::ExpectSpanRecord(r);
        EXPECT_EQ(r["traceId"], trace);
        EXPECT_EQ(r["spanId"], span);
        EXPECT_EQ(r["startTimeUnixNano"], start);
        EXPECT_EQ(r["name"], c.want_name);
        // The handle stays the caller's and may be ended again.
        EXPECT_EQ(trace_span_end(h), 1);
        EXPECT_EQ(DrainAll(_otlp_traces).size(), 1u);
        free((void *)(uintptr_t)h);
    }
    // A repeated id would leave a set smaller than the number of cases.
    EXPECT_EQ(traces.size(), std::size(cases));
    EXPECT_EQ(spans.size(), std::size(cases));
}

TEST_F(Records, HandlesThatDoNotParseOrCarryOddIdsQueueNothing) {
    // Unlike a null name, which becomes "span", an empty one stays empty, and the resulting handle
    // is refused when it is ended.
    qo_value empty = trace_span_start(W(""));
    std::string good = "0123456789abcdef0123456789abcdef:0123456789abcdef:1700000000000000000:name";
    std::vector<std::string> bad = {
        Str(empty),
        "",
        "no colons here",
        "0123456789abcdef0123456789abcdef:0123456789abcdef:1700000000000000000:",
        "0123456789abcdef0123456789abcdef:0123456789abcdef:notanumber:name",
        "0123456789ABCDEF0123456789abcdef:0123456789abcdef:1:name",   // upper case
        "0123456789abcdef0123456789abcde:0123456789abcdef:1:name",    // 31 digits
        "0123456789abcdef0123456789abcdef:0123456789abcdeg:1:name",   // not hex
        "0123456789abcdef0123456789abcdef\":0123456789abcdef:1:name", // a quote
        "0123456789abcdef0123456789abcdef:0123456789abcdef0:1:name",  // 17 digits
        std::string(70, 'a') + ":0123456789abcdef:1:name",
    };
    for (const std::string &h : bad) EXPECT_EQ(trace_span_end(W(h.c_str())), 0) << h;
    EXPECT_EQ(trace_span_end(0), 0);
    EXPECT_TRUE(DrainAll(_otlp_traces).empty());
    // A handle typed by hand is accepted when its fields are well formed. Its success also shows
    // that the zeros above came from the handles, not from telemetry being off.
    EXPECT_EQ(trace_span_end(W(good.c_str())), 1);
    json r = Only(_otlp_traces);
    EXPECT_EQ(r["startTimeUnixNano"], "1700000000000000000");
    EXPECT_EQ(r["name"], "name");
    free((void *)(uintptr_t)empty);
}

TEST_F(Records, SpanNamesAreReadBackToAtMost1023Bytes) {
    std::string name(3000, 'x');
    qo_value h = trace_span_start(W(name.c_str()));
    EXPECT_EQ(trace_span_end(h), 1);
    std::string got = Only(_otlp_traces)["name"];
    // This checks the content at whatever length came back; the next two lines bound the length.
    EXPECT_EQ(got, std::string(got.size(), 'x'));
    EXPECT_GE(got.size(), 1000u);
    EXPECT_LE(got.size(), 1023u);
    free((void *)(uintptr_t)h);
}

TEST_F(Records, EventsAreSpansThatStartAndEndAtOnce) {
    EXPECT_EQ(emit_event(W("cache.flush")), 1);
    EXPECT_EQ(emit_event(0), 1);
    // A null name falls back to "event", but an empty one queues nothing, which is why two spans
    // are expected below.
    EXPECT_EQ(emit_event(W("")), 0);
    std::vector<json> spans = DrainAll(_otlp_traces);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0]["name"], "cache.flush");
    EXPECT_EQ(spans[1]["name"], "event");
    for (const json &s : spans) otlp_test::ExpectSpanRecord(s);
    EXPECT_NE(spans[0]["spanId"], spans[1]["spanId"]);
}

TEST_F(Records, HandlesAreRecordedInAnActiveArena) {
    // Under the leak checker: the arena frees the handles it recorded, and
    // the one made outside it is the caller's.
    qo_request_start();
    for (int i = 0; i < 10; i++) EXPECT_EQ(trace_span_end(trace_span_start(W("in request"))), 1);
    qo_request_end();
    qo_value plain = trace_span_start(W("outside"));
    qo_request_start();
    qo_request_end();
    // Ending the handle after a whole request has come and gone shows that the arena left it
    // alone.
    EXPECT_EQ(trace_span_end(plain), 1);
    free((void *)(uintptr_t)plain);
    // Ten spans from the request and one from outside: the records outlive the arena that held
    // their handles.
    EXPECT_EQ(DrainAll(_otlp_traces).size(), 11u);
}

TEST_F(Records, RecordsOf4095BytesAreQueuedAndLargerOnesDropped) {
    // The attributes text pads a log record to an exact length.
    auto record_len = [](size_t pad) {
        // Spaces between the brackets are valid JSON, and each one lengthens the record by exactly
        // one byte.
        std::string attrs = "[" + std::string(pad, ' ') + "]";
        EXPECT_EQ(emit_log(W("INFO"), W("m"), W(attrs.c_str())), 1);
        return OnlyText(_otlp_logs).size();
    };
    size_t base = record_len(0);
    ASSERT_GT(base, 0u);
    // The unpadded length is measured, not assumed. If it were 130, a pad of 3965 would reach
    // 4095, and one more space would go over.
    size_t pad = OTLP_RECORD_CAP - 1 - base;
    EXPECT_EQ(record_len(pad), (size_t)OTLP_RECORD_CAP - 1);
    std::string attrs = "[" + std::string(pad + 1, ' ') + "]";
    // The producer returns 1 even for a dropped record, so only the empty ring shows the drop.
    EXPECT_EQ(emit_log(W("INFO"), W("m"), W(attrs.c_str())), 1);
    EXPECT_TRUE(DrainAll(_otlp_logs).empty());
    // A severity text too long for a record drops the record the same way.
    std::string level(5000, 'L');
    EXPECT_EQ(emit_log(W(level.c_str()), W("m"), 0), 1);
    EXPECT_TRUE(DrainAll(_otlp_logs).empty());
}

}  // namespace
