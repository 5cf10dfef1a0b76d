// Export to a collector played by the loopback stand-in: the paths and the
// envelopes of the three signals, the resource attributes, the batch and
// size limits of a post, collectors that fail or never answer, and the
// export thread beside producers on 16 threads (this suite also runs under
// ThreadSanitizer). Most tests run the export cycles themselves; the last
// ones let the export thread run on a short interval.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_standin.h"
#include "otlp_support.h"

using otlp_test::json;
using otlp_test::Resource;
using otlp_test::Signal;
using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;
using qo_test::W;

namespace {

std::string HostName() {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    return host;
}

Resource Defaults() { return {"qo-app", "0.0.0", HostName()}; }

std::string Message(const json &record) { return record["body"]["stringValue"]; }

void EmitNumbered(int from, int to) {
    for (int i = from; i < to; i++) EXPECT_EQ(emit_log(W("INFO"), W(("m" + std::to_string(i)).c_str()), 0), 1);
}

// The log records of every request, in arrival order, each body checked.
std::vector<json> PostedLogs(const HttpStandin &srv, const Resource &want) {
    std::vector<json> all;
    for (const HttpRequest &r : srv.requests()) {
        EXPECT_EQ(r.path, "/v1/logs");
        std::vector<json> some = otlp_test::ExpectEnvelope(r.body, Signal::Logs, want);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

TEST(Export, EachSignalGoesToItsPathInAnOtlpEnvelope) {
    HttpStandin srv;
    // One trailing "/" of the endpoint is dropped.
    otlp_test::TurnOn((srv.base_url() + "/").c_str(), "shop", "1.2.3");
    emit_log(W("WARN"), W("disk low"), 0);
    emit_metric(W("orders"), 7, 0);
    qo_value h = trace_span_start(W("checkout"));
    trace_span_end(h);
    free((void *)(uintptr_t)h);
    _otlp_export_cycle();
    std::vector<HttpRequest> got = srv.requests();
    ASSERT_EQ(got.size(), 3u);
    Resource want{"shop", "1.2.3", HostName()};
    struct Expect {
        Signal signal;
        const char *path;
    } order[] = {{Signal::Logs, "/v1/logs"}, {Signal::Traces, "/v1/traces"}, {Signal::Metrics, "/v1/metrics"}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].method, "POST");
        EXPECT_EQ(got[i].target, order[i].path);
        EXPECT_EQ(got[i].header("Content-Type"), "application/json");
        EXPECT_EQ(got[i].header("Content-Length"), std::to_string(got[i].body.size()));
        std::vector<json> records = otlp_test::ExpectEnvelope(got[i].body, order[i].signal, want);
        ASSERT_EQ(records.size(), 1u);
    }
    EXPECT_EQ(otlp_test::Parse(got[0].body)["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["severityNumber"], 13);
    EXPECT_EQ(otlp_test::Parse(got[1].body)["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["name"], "checkout");
    EXPECT_EQ(otlp_test::Parse(got[2].body)["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0]["name"], "orders");
    // Empty rings post nothing.
    _otlp_export_cycle();
    EXPECT_EQ(srv.request_count(), 3u);
}

TEST(Export, UnsetServiceNameAndVersionTakeTheirDefaults) {
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str());
    emit_log(W("INFO"), W("m"), 0);
    _otlp_export_cycle();
    EXPECT_EQ(PostedLogs(srv, Defaults()).size(), 1u);
}

TEST(Export, EmptyServiceNameAndVersionCountAsUnset) {
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str(), "", "");
    emit_log(W("INFO"), W("m"), 0);
    _otlp_export_cycle();
    EXPECT_EQ(PostedLogs(srv, Defaults()).size(), 1u);
}

TEST(Export, OddServiceNameAndVersionAreEscaped) {
    HttpStandin srv;
    const char *name = "we\"ird\\name\n\x01";
    const char *version = "1.0\"}]}";
    otlp_test::TurnOn(srv.base_url().c_str(), name, version);
    emit_log(W("INFO"), W("m"), 0);
    _otlp_export_cycle();
    EXPECT_EQ(PostedLogs(srv, {name, version, HostName()}).size(), 1u);
}

TEST(Export, LongResourceValuesAreCutButTheBlockStaysWhole) {
    HttpStandin srv;
    std::string name(2000, 'n'), version(2000, 'v');
    otlp_test::TurnOn(srv.base_url().c_str(), name.c_str(), version.c_str());
    emit_log(W("INFO"), W("m"), 0);
    _otlp_export_cycle();
    ASSERT_EQ(srv.request_count(), 1u);
    json doc = otlp_test::Parse(srv.last_request().body);
    const json &attrs = doc["resourceLogs"][0]["resource"]["attributes"];
    ASSERT_EQ(attrs.size(), 3u);
    for (int i = 0; i < 2; i++) {
        std::string v = attrs[i]["value"]["stringValue"];
        EXPECT_GE(v.size(), 200u);
        EXPECT_EQ(v, std::string(v.size(), i == 0 ? 'n' : 'v'));
    }
    EXPECT_EQ(attrs[2]["value"]["stringValue"], HostName());
}

TEST(Export, AnOddHostNameIsEscaped) {
    // A private UTS namespace lets this process alone carry the odd name.
    if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no private UTS namespace here (needs CAP_SYS_ADMIN)";
    const char odd[] = "host\"name\\x";
    ASSERT_EQ(sethostname(odd, sizeof odd - 1), 0);
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str());
    emit_log(W("INFO"), W("m"), 0);
    _otlp_export_cycle();
    EXPECT_EQ(PostedLogs(srv, {"qo-app", "0.0.0", odd}).size(), 1u);
}

TEST(Export, ACyclePostsAtMost200RecordsPerSignal) {
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str());
    EmitNumbered(0, 250);
    _otlp_export_cycle();
    ASSERT_EQ(srv.request_count(), 1u);
    _otlp_export_cycle();
    _otlp_export_cycle();
    std::vector<HttpRequest> got = srv.requests();
    ASSERT_EQ(got.size(), 2u);
    std::vector<json> first = otlp_test::ExpectEnvelope(got[0].body, Signal::Logs, Defaults());
    std::vector<json> second = otlp_test::ExpectEnvelope(got[1].body, Signal::Logs, Defaults());
    ASSERT_EQ(first.size(), 200u);
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(Message(first[0]), "m0");
    EXPECT_EQ(Message(second[0]), "m200");
    EXPECT_EQ(Message(second[49]), "m249");
}

TEST(Export, ABatchOverTheSizeCapPostsWhatFitsAndTheRestNextTime) {
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str());
    // 200 spans of about 300 bytes, and 20 logs of about 4000 bytes: neither
    // fits one envelope of 32767 bytes.
    std::vector<std::string> span_names;
    for (int i = 0; i < 200; i++) {
        span_names.push_back(std::to_string(i) + ":" + std::string(100, 's'));
        EXPECT_EQ(emit_event(W(span_names.back().c_str())), 1);
    }
    std::string filler(3900, 'x');
    for (int i = 0; i < 20; i++) emit_log(W("INFO"), W((std::to_string(i) + filler).c_str()), 0);
    std::vector<std::string> spans_seen, logs_seen;
    for (int cycle = 0; cycle < 6; cycle++) {
        srv.clear_requests();
        _otlp_export_cycle();
        for (const HttpRequest &r : srv.requests()) {
            EXPECT_LT(r.body.size(), (size_t)OTLP_ENVELOPE_CAP);
            bool spans = r.path == "/v1/traces";
            std::vector<json> records =
                otlp_test::ExpectEnvelope(r.body, spans ? Signal::Traces : Signal::Logs, Defaults());
            for (const json &rec : records) {
                if (spans)
                    spans_seen.push_back(rec["name"]);
                else
                    logs_seen.push_back(Message(rec).substr(0, 2));
            }
            if (cycle == 0) {
                EXPECT_GT(r.body.size(), (size_t)OTLP_ENVELOPE_CAP - 4200) << r.path;
            }
        }
    }
    EXPECT_EQ(spans_seen, span_names);
    ASSERT_EQ(logs_seen.size(), 20u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(logs_seen[i], std::to_string(i) + (i < 10 ? "x" : ""));
}

TEST(Export, RepliesOfAFailingCollectorAreDiscardedAndNothingIsRetried) {
    HttpStandin srv;
    srv.on("/v1/logs", HttpReply::Text(500, "COLLECTOR-REPLY-500"));
    srv.on("/v1/traces", HttpReply::Json("{\"partialSuccess\":{\"note\":\"COLLECTOR-REPLY-200\"}}"));
    otlp_test::TurnOn(srv.base_url().c_str());
    qo_test::CaptureFd out(1);
    emit_log(W("INFO"), W("first"), 0);
    emit_event(W("e"));
    _otlp_export_cycle();
    _otlp_export_cycle();
    emit_log(W("INFO"), W("second"), 0);
    _otlp_export_cycle();
    std::string printed = out.finish();
    EXPECT_EQ(printed.find("COLLECTOR-REPLY"), std::string::npos) << printed;
    std::vector<json> logs;
    for (const HttpRequest &r : srv.requests())
        if (r.path == "/v1/logs")
            for (const json &rec : otlp_test::ExpectEnvelope(r.body, Signal::Logs, Defaults()))
                logs.push_back(Message(rec));
    EXPECT_EQ(logs, (std::vector<json>{"first", "second"}));
    EXPECT_EQ(srv.request_count(), 3u);
}

TEST(Export, ACollectorThatNeverAnswersBlocksNoProducer) {
    HttpStandin srv;
    srv.on("/v1/logs", std::vector<HttpReply>{HttpReply::Silence(), HttpReply::Json("{}")});
    otlp_test::TurnOn(srv.base_url().c_str());
    emit_log(W("INFO"), W("lost"), 0);
    std::thread cycle(_otlp_export_cycle);
    ASSERT_TRUE(srv.wait_for_requests(1, 10000));
    // The post hangs until its 3-second limit; every producer returns.
    for (int i = 0; i < 1000; i++) ASSERT_EQ(emit_log(W("INFO"), W(("m" + std::to_string(i)).c_str()), 0), 1);
    for (int i = 0; i < 100; i++) ASSERT_EQ(emit_metric(W("n"), i, 0), 1);
    cycle.join();
    _otlp_export_cycle();
    std::vector<std::string> log_bodies;
    for (const HttpRequest &r : srv.requests())
        if (r.path == "/v1/logs") log_bodies.push_back(r.body);
    ASSERT_EQ(log_bodies.size(), 2u);
    std::vector<json> records = otlp_test::ExpectEnvelope(log_bodies[1], Signal::Logs, Defaults());
    ASSERT_EQ(records.size(), 200u);
    EXPECT_EQ(Message(records[0]), "m0");
}

TEST(Export, TheExportThreadPostsOnItsOwn) {
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str(), "svc", "9", 20);
    emit_log(W("ERROR"), W("by the thread"), 0);
    ASSERT_TRUE(srv.wait_for_requests(1, 20000));
    std::vector<json> records = PostedLogs(srv, {"svc", "9", HostName()});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Message(records[0]), "by the thread");
    EXPECT_EQ(records[0]["severityNumber"], 17);
}

TEST(Export, SixteenProducerThreadsBesideTheExportThread) {
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str(), nullptr, nullptr, 5);
    constexpr int kThreads = 16, kEach = 300;
    otlp_test::OnThreads(kThreads, [](int t) {
        for (int i = 0; i < kEach; i++) {
            std::string m = "t" + std::to_string(t) + "-" + std::to_string(i);
            emit_log(W("INFO"), W(m.c_str()), 0);
            emit_metric(W(m.c_str()), i, 0);
            qo_value h = trace_span_start(W(m.c_str()));
            trace_span_end(h);
            free((void *)(uintptr_t)h);
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Whatever is still queued goes out with the next cycles.
    for (int i = 0; i < 40; i++) _otlp_export_cycle();
    size_t counts[3] = {0, 0, 0};
    std::vector<std::vector<int>> last(3, std::vector<int>(kThreads, -1));
    for (const HttpRequest &r : srv.requests()) {
        int k = r.path == "/v1/logs" ? 0 : r.path == "/v1/traces" ? 1 : 2;
        Signal s = k == 0 ? Signal::Logs : k == 1 ? Signal::Traces : Signal::Metrics;
        for (const json &rec : otlp_test::ExpectEnvelope(r.body, s, Defaults())) {
            std::string m = k == 0 ? Message(rec) : rec["name"].get<std::string>();
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(m.c_str(), "t%d-%d", &t, &i), 2) << m;
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_GT(i, last[k][t]) << "record posted twice or out of order: " << m;
            last[k][t] = i;
            counts[k]++;
        }
    }
    for (size_t c : counts) {
        EXPECT_GT(c, 0u);
        EXPECT_LE(c, (size_t)kThreads * kEach);
    }
}

}  // namespace
