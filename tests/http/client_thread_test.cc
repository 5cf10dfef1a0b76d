// Many threads making requests at once: each call has its own handle and
// buffers, and the timeout is cached without a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_standin.h"
#include "test_support.h"

using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;
using qo_test::Str;
using qo_test::W;

namespace {

// Checks that concurrent calls do not mix up their replies, using a server that echoes method,
// target and body. Each thread cycles through GET, POST, GET with headers and DELETE on targets
// that carry its own tag, and counts mismatches in one shared atomic. After the join, the server's
// record is checked for the request total and for headers that reached the wrong target.
TEST(HttpClientThreads, EightThreadsOfTwentyRequestsEachGetTheirOwnReplies) {
    constexpr int kThreads = 8, kRequests = 20;
    HttpStandin srv(
        [](const HttpRequest &r) { return HttpReply::Text(200, r.method + " " + r.target + " " + r.body); });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            qo_request_start();  // the error objects below are recorded
            std::string tag = "t" + std::to_string(t);
            qo_value headers = qo_map_new(1, W("X-Thread"), W(tag.c_str()));
            for (int i = 0; i < kRequests; i++) {
                std::string target = "/" + tag + "/" + std::to_string(i);
                std::string url = srv.url(target);
                qo_value r;
                // For thread 2 and i = 5 this is "POST /t2/5 ", and the POST branch appends the
                // body "t2".
                std::string expect = (i % 4 == 3 ? "DELETE " : i % 4 == 1 ? "POST " : "GET ") + target + " ";
                if (i % 4 == 0) r = http_get(W(url.c_str()));
                else if (i % 4 == 1) r = http_post_json(W(url.c_str()), W(tag.c_str())), expect += tag;
                else if (i % 4 == 2) r = http_get_with_headers(W(url.c_str()), headers);
                else r = http_delete(W(url.c_str()));
                if (Str(r) != expect) wrong++;
                free((void *)(uintptr_t)r);
                if (Str(http_get(W(""))) != "{\"error\":\"empty url\"}") wrong++;
            }
            qo_release(headers);
            qo_request_end();
        });
    }
    // The counter is final only once every thread has ended.
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), (size_t)(kThreads * kRequests));
    int with_header = 0;
    for (const auto &r : reqs) {
        if (!r.header("X-Thread").empty()) {
            with_header++;
            // Searching from position 0 only makes rfind a prefix test.
            EXPECT_EQ(r.path.rfind("/" + r.header("X-Thread") + "/", 0), 0u) << r.path;
        }
    }
    // Requests 2, 6, 10, 14 and 18 of each thread send the header: 8 * 5 = 40.
    EXPECT_EQ(with_header, kThreads * kRequests / 4);
}

}  // namespace
