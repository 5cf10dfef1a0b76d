// One real timeout: QO_HTTP_TIMEOUT_MS is read by the first request of the
// process, so this suite keeps a binary of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "http_standin.h"
#include "test_support.h"

using qo_test::HttpReply;
using qo_test::HttpStandin;
using qo_test::Str;
using qo_test::W;

namespace {

class HttpTimeout : public qo_test::InArena {};

// Milliseconds that one GET to a silent server takes, and its error message.
std::pair<long, std::string> SilentGet(const std::string &url) {
    auto t0 = std::chrono::steady_clock::now();
    qo_value r = http_get(W(url.c_str()));
    auto elapsed = std::chrono::steady_clock::now() - t0;
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    nlohmann::json j = nlohmann::json::parse(Str(r), nullptr, false);
    bool is_error = j.is_object() && j.contains("error") && j["error"].is_string();
    std::string msg = is_error ? j["error"].get<std::string>() : "";
    return {ms, msg};
}

TEST_F(HttpTimeout, SilentServerTimesOutAfterTheSetMillisecondsReadOnce) {
    HttpStandin srv;
    srv.on("/silent", HttpReply::Silence());
    setenv("QO_HTTP_TIMEOUT_MS", "250", 1);
    auto first = SilentGet(srv.url("/silent"));
    EXPECT_GE(first.first, 200);
    EXPECT_LT(first.first, 10000);
    EXPECT_NE(first.second.find("timed out"), std::string::npos) << first.second;

    // Later changes of the variable have no effect.
    setenv("QO_HTTP_TIMEOUT_MS", "30000", 1);
    auto second = SilentGet(srv.url("/silent"));
    EXPECT_LT(second.first, 10000);
    EXPECT_NE(second.second.find("timed out"), std::string::npos) << second.second;
}

}  // namespace
