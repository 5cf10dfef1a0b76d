// Requests that carry a credential follow redirects only within the origin
// (scheme, host and port) of the request: a hop anywhere else is stopped
// before a byte of it, the credential header included, is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <curl/curl.h>
#include <string>

#include "http/http_internal.h"
#include "http_standin.h"
#include "test_support.h"

using qo_test::HttpReply;
using qo_test::HttpStandin;
using qo_test::InArena;

namespace {

const char kKeyLine[] = "x-api-key: key-that-stays-home";

struct Result {
    std::string text;
    int is_error = -1;
};

// One credentialed request (or, with pinned false, the unpinned internal
// request) carrying kKeyLine.
Result Send(const std::string &method, const std::string &url, const char *body, bool pinned = true) {
    curl_slist *headers = curl_slist_append(nullptr, kKeyLine);
    Result r;
    char *out = pinned ? _http_request_credentialed(method.c_str(), url.c_str(), body, headers, &r.is_error)
                       : _http_request(method.c_str(), url.c_str(), body, headers, &r.is_error);
    curl_slist_free_all(headers);
    r.text = out;
    if (r.is_error == 0) free(out);
    return r;
}

std::string ErrorMessage(const Result &r) {
    EXPECT_EQ(r.is_error, 1) << r.text;
    nlohmann::json j = nlohmann::json::parse(r.text, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

class OriginPin : public InArena {
protected:
    HttpStandin home;
    HttpStandin elsewhere;
};

TEST_F(OriginPin, RedirectsWithinTheOriginAreFollowedWithTheirHeaders) {
    home.on("/a", HttpReply::Redirect("/b", 307));
    // The scheme and host in capitals name the same origin.
    home.on("/b", HttpReply::Redirect("HTTP://127.0.0.1:" + std::to_string(home.port()) + "/c", 307));
    home.on("/c", HttpReply::Text(200, "arrived"));
    Result r = Send("POST", home.url("/a"), "{\"q\":1}");
    EXPECT_EQ(r.is_error, 0);
    EXPECT_EQ(r.text, "arrived");
    auto reqs = home.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].path, "/c");
    EXPECT_EQ(reqs[2].method, "POST");  // 307 keeps the method and body on each hop
    EXPECT_EQ(reqs[2].body, "{\"q\":1}");
    EXPECT_EQ(reqs[2].header("x-api-key"), "key-that-stays-home");
}

TEST_F(OriginPin, RedirectsToAnotherOriginAreRefusedBeforeAnyByteIsSent) {
    const std::string other_port = elsewhere.url("/steal");
    const std::string other_host = "http://localhost:" + std::to_string(home.port()) + "/steal";
    for (const std::string &target : {other_port, other_host}) {
        SCOPED_TRACE(target);
        home.clear_requests();
        home.on("/start", HttpReply::Redirect(target, 308));
        Result r = Send("POST", home.url("/start"), "{}");
        EXPECT_EQ(ErrorMessage(r), "redirect to another origin not followed");
        EXPECT_EQ(home.request_count(), 1u);  // nothing reached /steal, not even on the same port
        EXPECT_EQ(elsewhere.request_count(), 0u);
        EXPECT_EQ(r.text.find("key-that-stays-home"), std::string::npos);
    }
}

TEST_F(OriginPin, OnlyThePinnedRequestStopsAtTheOriginsEdge) {
    home.on("/start", HttpReply::Redirect(elsewhere.url("/landed")));
    elsewhere.on("/landed", HttpReply::Text(200, "landed"));
    Result unpinned = Send("GET", home.url("/start"), nullptr, false);
    EXPECT_EQ(unpinned.text, "landed");
    EXPECT_EQ(elsewhere.last_request().header("x-api-key"), "key-that-stays-home");
    elsewhere.clear_requests();
    Result pinned = Send("GET", home.url("/start"), nullptr);
    EXPECT_EQ(ErrorMessage(pinned), "redirect to another origin not followed");
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(OriginPin, TransferFailuresKeepTheirOwnMessages) {
    EXPECT_EQ(ErrorMessage(Send("POST", "", "{}")), "empty url");
    home.on("/drop", HttpReply::Close());
    std::string msg = ErrorMessage(Send("POST", home.url("/drop"), "{}"));
    EXPECT_NE(msg, "");
    EXPECT_NE(msg, "redirect to another origin not followed");
}

}  // namespace
