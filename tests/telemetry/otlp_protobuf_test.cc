// One posted body of each signal read by an independent reader of the OTLP
// wire schema: otlp_decode.js maps it onto the protobuf definitions that the
// npm package @opentelemetry/otlp-transformer ships, encodes, decodes and
// compares. The package is installed by the test set-up only
// (scripts/test-setup.d/otlp-transformer); without it, or without node, the
// test skips.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_standin.h"
#include "otlp_support.h"

using qo_test::HttpRequest;
using qo_test::HttpStandin;
using qo_test::W;

namespace {

// What the reader printed, and its exit status.
std::pair<std::string, int> Decode(const std::string &signal, const std::string &body) {
    qo_test::TempDir dir;
    std::string file = dir.write("body.json", body);
    std::string command = "node '" QO_OTLP_DECODE_JS "' " + signal + " '" QO_OTLP_TRANSFORMER_DIR "' < '" + file + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return {"popen failed", -1};
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ProtobufSchema, OneBodyOfEachSignalDecodesWithTheOtlpDefinitions) {
    if (system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed: no protobuf cross-check";
    if (access(QO_OTLP_TRANSFORMER_DIR "/build/src/generated/root.js", R_OK) != 0)
        GTEST_SKIP() << "@opentelemetry/otlp-transformer is not installed in " QO_OTLP_TRANSFORMER_DIR
                        " (scripts/test-setup.d/otlp-transformer installs it): no protobuf cross-check";
    HttpStandin srv;
    otlp_test::TurnOn(srv.base_url().c_str(), "shop", "1.2.3");
    const char *attrs = R"([{"key":"user","value":{"stringValue":"ann"}},{"key":"n","value":{"intValue":"3"}}])";
    emit_log(W("WARN"), W("disk \"low\"\t\x01"), W(attrs));
    emit_metric(W("debt"), -17, W(attrs));
    emit_event(W("cache.flush"));
    qo_value h = trace_span_start(W("GET /users"));
    trace_span_end(h);
    free((void *)(uintptr_t)h);
    _otlp_export_cycle();
    ASSERT_EQ(srv.request_count(), 3u);
    for (const HttpRequest &r : srv.requests()) {
        std::string signal = r.path.substr(4);  // "/v1/logs" -> "logs"
        auto [out, status] = Decode(signal, r.body);
        if (status == 77) GTEST_SKIP() << out;
        EXPECT_EQ(status, 0) << signal << ": " << out;
        EXPECT_EQ(out, "ok\n") << signal;
    }
}

}  // namespace
