// Many clients at once: handlers on many threads, the selection changing
// under load, the header map built on every worker, and every slot given
// back afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server_support.h"

using qo_http_test::Exchange;
using qo_http_test::FillSlots;
using qo_http_test::Get;
using qo_http_test::Parse;
using qo_http_test::ReadAll;
using qo_http_test::SendAll;
using qo_http_test::ServeAsync;
using qo_http_test::ServeOnThread;
using qo_http_test::WaitLive;
using qo_test::S;
using qo_test::W;

namespace {

// Load makes 32 x 20 = 640 exchanges. 32 clients are half of the 64 connections that
// SixtyFourAdmitted opens, so Load by itself does not need every slot.
constexpr int kClients = 32;
constexpr int kRequests = 20;

// Sleeps a little and answers with runtime strings made on its own thread.
qo_value sleepy(qo_value, qo_value path, qo_value) {
    // The pause keeps handlers of different clients running at the same time; without it they
    // could finish one after another and hide shared state.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return qo_str_concat(W("path="), path);
}

// Differs from sleepy in its prefix, so a body tells which of the two handlers made it.
qo_value other(qo_value, qo_value path, qo_value) { return qo_str_concat(W("other="), path); }

qo_value host_of(qo_value, qo_value, qo_value headers, qo_value) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The name is looked up in lower case while the requests send "X-Client", so the answer is
    // right only if the header map folds the case of names.
    return qo_map_get(headers, W("x-client"));
}

// Runs kClients threads of kRequests requests each; returns the failures.
template <typename Check>
int Load(Check check) {
    // Atomic because the client threads add to it without a lock.
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
        // c is copied since the loop goes on changing it; check and failures are taken by
        // reference, which holds because the threads are joined before this function returns.
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRequests; i++)
                if (!check(c, i)) failures++;
        });
    }
    for (auto &t : clients) t.join();
    return failures;
}

// Every slot came back: 64 new connections are all admitted at once, and
// each is then answered.
void SixtyFourAdmitted(int port, const std::string &request, const std::string &body) {
    // A failed ASSERT leaves just this helper, not the test that called it. Waiting for 0 first
    // keeps a connection that is still closing from holding a slot.
    ASSERT_TRUE(WaitLive(0));
    std::vector<int> fds = FillSlots(port);
    // Requests go out on all connections before any answer is read, so the whole set is open
    // together.
    for (int fd : fds) SendAll(fd, request);
    for (int fd : fds) {
        EXPECT_EQ(Parse(ReadAll(fd)).body, body);
        close(fd);
    }
    EXPECT_TRUE(WaitLive(0));
}

TEST(ServerLoad, ManyClientsThenEverySlotIsBack) {
    qo_runtime_register_handler(W("sleepy"), sleepy);
    int port = ServeAsync("sleepy");
    // The path names client and request: client 3, request 7 asks for "/3/7" and must get
    // "path=/3/7". An answer crossed between threads counts as a failure.
    int failures = Load([&](int c, int i) {
        std::string path = "/" + std::to_string(c) + "/" + std::to_string(i);
        return Parse(Exchange(port, Get(path))).body == "path=" + path;
    });
    EXPECT_EQ(failures, 0);
    SixtyFourAdmitted(port, Get("/again"), "path=/again");
}

TEST(ServerLoad, SilentConnectionsAreCutForClientsThatWait) {
    // The connections opened below send nothing, so Load's clients get their turn only once this
    // limit frees the slots.
    _http_busy_head_ms = 300;
    qo_runtime_register_handler(W("sleepy"), sleepy);
    int port = ServeAsync("sleepy");
    std::vector<int> silent = FillSlots(port);
    int failures = Load([&](int c, int i) {
        std::string path = "/" + std::to_string(c) + "/" + std::to_string(i);
        return Parse(Exchange(port, Get(path))).body == "path=" + path;
    });
    EXPECT_EQ(failures, 0);
    for (int fd : silent) {
        EXPECT_EQ(ReadAll(fd, 2000), "");  // cut without a response
        close(fd);
    }
    SixtyFourAdmitted(port, Get("/again"), "path=/again");
}

TEST(ServerLoad, HeaderMapsOnEveryWorker) {
    qo_runtime_register_handler_v2(W("host_of"), host_of);
    int port = ServeOnThread("host_of", true);
    int failures = Load([&](int c, int i) {
        std::string id = std::to_string(c) + "." + std::to_string(i);
        // Accept comes twice in different case, so each worker's map also has to cope with a
        // repeated name.
        std::string req = "GET / HTTP/1.1\r\nX-Client: " + id + "\r\nAccept: a\r\naccept: b\r\n\r\n";
        return Parse(Exchange(port, req)).body == id;
    });
    EXPECT_EQ(failures, 0);
    SixtyFourAdmitted(port, "GET / HTTP/1.1\r\nX-Client: last\r\n\r\n", "last");
}

TEST(ServerLoad, TwoKindsOfServerShareSlotsAndWorkers) {
    qo_runtime_register_handler(W("sleepy"), sleepy);
    qo_runtime_register_handler_v2(W("host_of"), host_of);
    int v1 = ServeAsync("sleepy");
    int v2 = ServeOnThread("host_of", true);
    int failures = Load([&](int c, int i) {
        std::string id = std::to_string(c) + "." + std::to_string(i);
        // Odd sums go to v1 and even ones to v2, so a client alternates and each server gets 320
        // of the 640 requests.
        if ((c + i) % 2)
            return Parse(Exchange(v1, Get("/" + id))).body == "path=/" + id;
        return Parse(Exchange(v2, "GET / HTTP/1.1\r\nX-Client: " + id + "\r\n\r\n")).body == id;
    });
    EXPECT_EQ(failures, 0);
    SixtyFourAdmitted(v2, "GET / HTTP/1.1\r\nX-Client: v2\r\n\r\n", "v2");
}

TEST(ServerLoad, SelectionAndRegistrationChangeUnderLoad) {
    qo_runtime_register_handler(W("sleepy"), sleepy);
    qo_runtime_register_handler(W("other"), other);
    int port = ServeAsync("sleepy");
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        for (int n = 0; !done; n++) {
            // On even n "sleepy" is selected and "other" registered again; on odd n the reverse.
            // The name registered again is thus the one not selected just then.
            http_set_handler(W(n % 2 ? "other" : "sleepy"));
            qo_runtime_register_handler(W(n % 2 ? "sleepy" : "other"), n % 2 ? sleepy : other);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int failures = Load([&](int c, int i) {
        std::string path = "/" + std::to_string(c) + "/" + std::to_string(i);
        std::string body = Parse(Exchange(port, Get(path))).body;
        // Either handler may answer, as the selection can change while a request is under way, but
        // the path must still be the client's own.
        return body == "path=" + path || body == "other=" + path;
    });
    // Must come before the join, or the switcher would loop for ever.
    done = true;
    switcher.join();
    EXPECT_EQ(failures, 0);
    // Registering a known name again must replace its entry; the switcher's many calls add none.
    EXPECT_EQ(_http_handler_count, 2);
}

}  // namespace
