// The loopback stand-in that the client tests (and later the peer, model,
// embedding and telemetry tests) talk to, driven by libcurl directly.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http_standin.h"

using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;

namespace {

// Drives the scripted HTTP server from http_standin.h through libcurl and checks both ends of each
// exchange: the replies curl receives and the requests the server recorded. GetAll sends a list of
// GETs over one easy handle, and the upload test posts the same body twice under different
// transfer headers. Collect is the write callback for both and appends to the std::string set as
// CURLOPT_WRITEDATA; Feed is the read callback that drains an Upload.
size_t Collect(char *p, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(p, size * n);
    return size * n;
}

// The offset counts bytes already handed to curl and stays at or below data.size(), so the
// subtraction in Feed cannot wrap. Nothing rewinds it, so each transfer needs a new Upload.
struct Upload {
    std::string data;
    size_t off = 0;
};

// Once the data is used up this returns 0, which curl takes as the end of the body. The upload
// test's 23890 bytes need at least 3413 calls with data, the last one carrying 6 bytes.
size_t Feed(char *buf, size_t size, size_t n, void *in) {
    auto *u = static_cast<Upload *>(in);
    size_t k = std::min(size * n, std::min<size_t>(7, u->data.size() - u->off));  // many small chunks
    std::memcpy(buf, u->data.data() + u->off, k);
    u->off += k;
    return k;
}

// GETs each path on one handle (so on one connection while it stays open).
std::vector<std::string> GetAll(HttpStandin &srv, std::vector<std::string> paths, long *codes = nullptr) {
    std::vector<std::string> bodies;
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    for (size_t i = 0; i < paths.size(); i++) {
        std::string body, url = srv.url(paths[i]);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        // Set again for each path, because the string it points to lives for one iteration only.
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(h);
        // The caller's array must have room for one code per path.
        if (codes) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &codes[i]);
        bodies.push_back(body);
    }
    curl_easy_cleanup(h);
    return bodies;
}

TEST(Standin, ScriptsSequencesAndFallbackOnOneKeptAliveConnection) {
    HttpStandin srv([](const HttpRequest &r) { return HttpReply::Text(201, "fallback " + r.target); });
    // The last reply of a sequence repeats, so the third request gets "two" again. The query plays
    // no part in the match: "/seq?x" takes the second reply.
    srv.on("/seq", std::vector<HttpReply>{HttpReply::Text(200, "one"), HttpReply::Text(200, "two")});
    srv.on("/fixed", HttpReply::Json("{}"));
    long codes[5];
    auto bodies = GetAll(srv, {"/seq", "/seq?x", "/seq", "/fixed", "/other?q=1"}, codes);
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "two", "{}", "fallback /other?q=1"}));
    EXPECT_EQ(codes[4], 201);
    EXPECT_EQ(srv.connection_count(), 1u);
    ASSERT_TRUE(srv.wait_for_requests(5, 1000));
    EXPECT_EQ(srv.requests()[1].target, "/seq?x");
    EXPECT_EQ(srv.requests()[1].path, "/seq");
    srv.clear_requests();
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(Standin, UnscriptedPathsAre404AndRawRepliesGoOutVerbatim) {
    HttpStandin srv;
    srv.on("/raw", HttpReply::Raw("HTTP/1.1 299 Odd\r\nX-Y: z\r\nContent-Length: 2\r\n\r\nhi"));
    long codes[2];
    auto bodies = GetAll(srv, {"/nothing", "/raw"}, codes);
    EXPECT_EQ(codes[0], 404);
    EXPECT_EQ(bodies[0], "not found");
    EXPECT_EQ(codes[1], 299);
    EXPECT_EQ(bodies[1], "hi");
}

TEST(Standin, ChunkedAndContinuedUploadsArriveWhole) {
    HttpStandin srv;
    std::string data;
    for (int i = 0; i < 5000; i++) data += std::to_string(i) + ",";
    for (bool chunked : {true, false}) {
        Upload up{data};
        CURL *h = curl_easy_init();
        std::string url = srv.url("/up"), sink;
        curl_slist *hdrs = curl_slist_append(nullptr, chunked ? "Transfer-Encoding: chunked" : "Expect: 100-continue");
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, Feed);
        curl_easy_setopt(h, CURLOPT_READDATA, &up);
        // Without a size curl cannot announce a length, which is why the chunked round leaves it
        // out.
        if (!chunked) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, (long)data.size());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
        curl_easy_cleanup(h);
        // Curl keeps the list by pointer, so it is freed only after the handle is gone.
        curl_slist_free_all(hdrs);
        auto r = srv.last_request();
        EXPECT_EQ(r.body, data) << (chunked ? "chunked" : "continued");
        EXPECT_EQ(r.raw.compare(0, 9, "POST /up "), 0);
    }
}

}  // namespace
