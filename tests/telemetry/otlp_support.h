// What the telemetry suites share: turning telemetry on toward a stand-in
// collector, taking records out of the rings, and checking records and
// envelopes against the OTLP JSON rules with nlohmann-json (never with the
// runtime's own parser).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/telemetry_internal.h"
#include "test_support.h"

namespace otlp_test {

using json = nlohmann::json;

// An interval that leaves every export cycle to the test itself.
constexpr int64_t kManual = 3600 * 1000;

// Sets the environment that the first producer call of the process reads
// (null unsets a variable), and starts telemetry.
inline void TurnOn(const char *endpoint, const char *name = nullptr, const char *version = nullptr,
                   int64_t interval_ms = kManual) {
    _otlp_interval_ms = interval_ms;
    auto set = [](const char *var, const char *value) { value ? setenv(var, value, 1) : unsetenv(var); };
    set("OTLP_ENDPOINT", endpoint);
    set("OTEL_SERVICE_NAME", name);
    set("OTEL_SERVICE_VERSION", version);
    otlp_lazy_init();
}

// Runs body(t) for t = 0 .. n-1 on n threads that start together, and
// waits for them all.
template <class Body>
void OnThreads(int n, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
        threads.emplace_back([t, &go, &body] {
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    go = true;
    for (std::thread &th : threads) th.join();
}

// Parses text that must be JSON; a failure names the text.
inline json Parse(const std::string &text) {
    json j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << text.substr(0, 400);
    return j;
}

// One drain of the ring into room bytes, as the records it took.
inline std::vector<json> DrainOnce(otlp_ring &ring, size_t room = OTLP_ENVELOPE_CAP - 1) {
    std::string out(room, '\0');
    size_t n = otlp_drain(&ring, &out[0], room);
    if (n == 0) return {};
    json batch = Parse("[" + out.substr(0, n) + "]");
    return batch.is_array() ? batch.get<std::vector<json>>() : std::vector<json>{};
}

// Every record waiting in the ring, oldest first.
inline std::vector<json> DrainAll(otlp_ring &ring) {
    std::vector<json> all;
    for (;;) {
        std::vector<json> some = DrainOnce(ring);
        if (some.empty()) return all;
        all.insert(all.end(), some.begin(), some.end());
    }
}

inline bool Matches(const json &v, const std::regex &pattern) {
    return v.is_string() && std::regex_match(v.get<std::string>(), pattern);
}
// 64-bit integers travel as decimal strings.
inline bool IsDecimal(const json &v) {
    static const std::regex decimal("-?(0|[1-9][0-9]{0,18})");
    return Matches(v, decimal);
}
inline bool IsHexId(const json &v, int digits) {
    static const std::regex hex16("[0-9a-f]{16}"), hex32("[0-9a-f]{32}");
    return Matches(v, digits == 32 ? hex32 : hex16);
}

// Every key of every object is lowerCamelCase.
inline void ExpectCamelKeys(const json &j) {
    static const std::regex camel("[a-z][A-Za-z0-9]*");
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            EXPECT_TRUE(std::regex_match(it.key(), camel)) << it.key();
            ExpectCamelKeys(it.value());
        }
    } else if (j.is_array()) {
        for (const json &item : j) ExpectCamelKeys(item);
    }
}

// The record's keys are exactly these, attributes allowed besides.
inline void ExpectKeys(const json &r, std::vector<std::string> keys) {
    ASSERT_TRUE(r.is_object()) << r.dump();
    for (const std::string &k : keys) EXPECT_TRUE(r.contains(k)) << "no " << k << " in " << r.dump();
    size_t extra = r.contains("attributes") ? 1 : 0;
    EXPECT_EQ(r.size(), keys.size() + extra) << r.dump();
}

inline void ExpectLogRecord(const json &r) {
    ExpectKeys(r, {"timeUnixNano", "severityNumber", "severityText", "body"});
    EXPECT_TRUE(IsDecimal(r["timeUnixNano"])) << r.dump();
    EXPECT_TRUE(r["severityNumber"].is_number_integer());
    EXPECT_TRUE(r["severityText"].is_string());
    ASSERT_TRUE(r["body"].is_object());
    EXPECT_EQ(r["body"].size(), 1u);
    EXPECT_TRUE(r["body"]["stringValue"].is_string());
    ExpectCamelKeys(r);
}

inline void ExpectSpanRecord(const json &r) {
    ExpectKeys(r, {"traceId", "spanId", "name", "kind", "startTimeUnixNano", "endTimeUnixNano", "status"});
    EXPECT_TRUE(IsHexId(r["traceId"], 32)) << r.dump();
    EXPECT_TRUE(IsHexId(r["spanId"], 16)) << r.dump();
    EXPECT_TRUE(r["name"].is_string());
    EXPECT_EQ(r["kind"], 1);
    EXPECT_TRUE(IsDecimal(r["startTimeUnixNano"]));
    EXPECT_TRUE(IsDecimal(r["endTimeUnixNano"]));
    EXPECT_EQ(r["status"], json::parse(R"({"code":1})"));
    ExpectCamelKeys(r);
}

inline void ExpectMetricRecord(const json &r) {
    ExpectKeys(r, {"name", "sum"});
    EXPECT_TRUE(r["name"].is_string());
    const json &sum = r["sum"];
    ASSERT_TRUE(sum.is_object());
    EXPECT_EQ(sum.size(), 3u);
    EXPECT_EQ(sum["aggregationTemporality"], 2);
    EXPECT_EQ(sum["isMonotonic"], true);
    ASSERT_TRUE(sum["dataPoints"].is_array());
    ASSERT_EQ(sum["dataPoints"].size(), 1u);
    const json &point = sum["dataPoints"][0];
    ExpectKeys(point, {"asInt", "timeUnixNano"});
    EXPECT_TRUE(IsDecimal(point["asInt"])) << r.dump();
    EXPECT_TRUE(IsDecimal(point["timeUnixNano"]));
    ExpectCamelKeys(r);
}

enum class Signal { Logs, Traces, Metrics };

struct SignalShape {
    const char *path, *resource_key, *scope_key, *records_key;
    void (*check)(const json &);
};

inline SignalShape ShapeOf(Signal s) {
    switch (s) {
    case Signal::Logs: return {"/v1/logs", "resourceLogs", "scopeLogs", "logRecords", ExpectLogRecord};
    case Signal::Traces: return {"/v1/traces", "resourceSpans", "scopeSpans", "spans", ExpectSpanRecord};
    default: return {"/v1/metrics", "resourceMetrics", "scopeMetrics", "metrics", ExpectMetricRecord};
    }
}

// The resource attributes that every envelope carries.
struct Resource {
    std::string name, version, host;
};

// Checks one posted body of the signal, records included, and returns its
// records (none when the envelope is malformed).
inline std::vector<json> ExpectEnvelope(const std::string &body, Signal signal, const Resource &want) {
    SignalShape shape = ShapeOf(signal);
    EXPECT_LT(body.size(), (size_t)OTLP_ENVELOPE_CAP);
    json doc = Parse(body);
    if (!doc.is_object()) return {};
    ExpectCamelKeys(doc);
    EXPECT_EQ(doc.size(), 1u);
    const json &resources = doc[shape.resource_key];
    if (!resources.is_array() || resources.size() != 1) {
        ADD_FAILURE() << body.substr(0, 400);
        return {};
    }
    const json &rs = resources[0];
    EXPECT_EQ(rs.size(), 2u);
    json attrs = json::array();
    for (auto [key, value] : {std::pair<const char *, const std::string &>{"service.name", want.name},
                              {"service.version", want.version},
                              {"host.name", want.host}})
        attrs.push_back({{"key", key}, {"value", {{"stringValue", value}}}});
    EXPECT_EQ(rs["resource"], json({{"attributes", attrs}}));
    const json &scopes = rs[shape.scope_key];
    if (!scopes.is_array() || scopes.size() != 1) {
        ADD_FAILURE() << body.substr(0, 400);
        return {};
    }
    EXPECT_EQ(scopes[0].size(), 2u);
    EXPECT_EQ(scopes[0]["scope"], json({{"name", "qo-runtime"}}));
    const json &records = scopes[0][shape.records_key];
    if (!records.is_array()) {
        ADD_FAILURE() << body.substr(0, 400);
        return {};
    }
    EXPECT_GE(records.size(), 1u);
    EXPECT_LE(records.size(), (size_t)OTLP_BATCH_MAX);
    for (const json &r : records) shape.check(r);
    return records.get<std::vector<json>>();
}

}  // namespace otlp_test
