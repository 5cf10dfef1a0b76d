// The 64-connection cap and what frees its slots: clients that close,
// clients that stay silent past the head deadline or past the short grace
// while others wait, clients whose body stalls, and an accept loop that
// runs out of descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server_support.h"

using qo_http_test::Connect;
using qo_http_test::Exchange;
using qo_http_test::FillSlots;
using qo_http_test::Get;
using qo_http_test::LiveConnections;
using qo_http_test::Parse;
using qo_http_test::ReadAll;
using qo_http_test::Readable;
using qo_http_test::SendAll;
using qo_http_test::ServeAsync;
using qo_http_test::WaitLive;
using qo_test::W;

namespace {

// Runs the server inside the test process and watches, through plain sockets, when it gives up a
// connection slot. Each test sets the limits it needs, registers a handler, starts the server with
// ServeAsync and then connects clients that idle, trickle, stall or wait. FillSlots takes up the
// slots, so that one more client shows whether and when a slot is freed. A connection that is cut
// off reads as an empty string, and one that is served reads as the handler's body.
qo_value ok(qo_value, qo_value, qo_value) { return W("ok"); }

// The sleep far outlasts the 200 ms grace of the test that uses it, so a client is surely waiting
// while these connections are busy.
qo_value slow_ok(qo_value, qo_value, qo_value) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return W("slow ok");
}

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(ServerCap, SixtyFifthWaitsUntilOneCloses) {
    // A grace of 60 s keeps the waiting client from pushing out idle ones, so only the close below
    // can free a slot.
    _http_busy_head_ms = 60000;
    qo_runtime_register_handler(W("ok"), ok);
    int port = ServeAsync("ok");
    std::vector<int> idle = FillSlots(port);

    int late = Connect(port);  // accepted by the system, not yet by the server
    ASSERT_GE(late, 0);
    ASSERT_TRUE(SendAll(late, Get("/late")));
    EXPECT_FALSE(Readable(late, 500));
    EXPECT_EQ(LiveConnections(), HTTP_MAX_CONNECTIONS);

    close(idle.back());  // one slot comes back
    // Taken off the list so that the loop at the end does not close the same descriptor twice.
    idle.pop_back();
    EXPECT_EQ(Parse(ReadAll(late)).body, "ok");
    close(late);
    for (int fd : idle) close(fd);
    EXPECT_TRUE(WaitLive(0));
}

TEST(ServerCap, HeadDeadlineFreesTheSlots) {
    _http_head_timeout_ms = 700;
    // With the grace this long, only the 700 ms head deadline can free a slot.
    _http_busy_head_ms = 60000;
    qo_runtime_register_handler(W("ok"), ok);
    int port = ServeAsync("ok");
    auto t0 = Clock::now();
    std::vector<int> idle = FillSlots(port);
    int late = Connect(port);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(SendAll(late, Get("/late")));
    EXPECT_EQ(Parse(ReadAll(late)).body, "ok");
    long ms = MsSince(t0);
    EXPECT_GE(ms, 600);
    EXPECT_LT(ms, 8000);
    close(late);
    for (int fd : idle) EXPECT_EQ(ReadAll(fd, 3000), "");  // cut off without a response
    for (int fd : idle) close(fd);
}

TEST(ServerCap, AWaitingClientCutsHeadsOlderThanTheGrace) {
    qo_runtime_register_handler(W("ok"), ok);
    int port = ServeAsync("ok");
    std::vector<int> idle = FillSlots(port);
    // Timed from after the slots are full, so this measures only the late client's wait.
    auto t0 = Clock::now();
    int late = Connect(port);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(SendAll(late, Get("/late")));
    EXPECT_EQ(Parse(ReadAll(late)).body, "ok");
    long ms = MsSince(t0);
    EXPECT_LT(ms, 5000);  // the grace is 1 s, the head deadline 10 s
    close(late);
    // The heads older than the grace were cut; none got a response.
    int cut = 0;
    for (int fd : idle) {
        // An idle connection that is still open has nothing to read; one that the server cut is
        // readable at once, with end of file.
        if (Readable(fd, 0)) {
            EXPECT_EQ(ReadAll(fd, 1000), "");
            cut++;
        }
        close(fd);
    }
    EXPECT_GE(cut, 1);
}

TEST(ServerCap, ConnectionsWithTheirHeadAreNeverCut) {
    _http_busy_head_ms = 200;
    qo_runtime_register_handler(W("slow"), slow_ok);
    int port = ServeAsync("slow");
    std::vector<int> busy;
    // One client more than there are slots, so the last has to wait for a handler to finish while
    // the grace runs out.
    for (int i = 0; i < HTTP_MAX_CONNECTIONS + 1; i++) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, Get("/" + std::to_string(i))));
        busy.push_back(fd);
    }
    for (int fd : busy) {
        EXPECT_EQ(Parse(ReadAll(fd)).body, "slow ok");
        close(fd);
    }
}

TEST(ServerTimeouts, TrickledHeadIsCutOff) {
    _http_head_timeout_ms = 600;
    qo_runtime_register_handler(W("ok"), ok);
    int port = ServeAsync("ok");
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    std::string req = Get("/slow");
    auto t0 = Clock::now();
    std::string got;
    // One byte every 100 ms would need 2.5 s for this head.
    for (size_t i = 0; i < req.size(); i++) {
        // The server may close in mid-send; MSG_NOSIGNAL turns the resulting SIGPIPE into an error
        // return.
        if (send(fd, &req[i], 1, MSG_NOSIGNAL) != 1) break;
        // Sets the pace of 100 ms a byte and also ends the loop as soon as the server closes.
        if (Readable(fd, 100)) break;
    }
    got = ReadAll(fd, 3000);
    long ms = MsSince(t0);
    close(fd);
    EXPECT_EQ(got, "");
    // Less than the 2.5 s of the whole head, so the deadline covers the head in total and does not
    // restart with each byte.
    EXPECT_LT(ms, 2000);
}

TEST(ServerTimeouts, StalledBodyIsCutOff) {
    _http_io_timeout_ms = 400;
    qo_runtime_register_handler(W("ok"), ok);
    int port = ServeAsync("ok");
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    // Ten bytes are announced and three sent, so the server is left waiting for seven.
    SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(ReadAll(fd, 5000), "");
    long ms = MsSince(t0);
    close(fd);
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(WaitLive(0));
}

TEST(ServerAccept, RunningOutOfDescriptorsIsWaitedOut) {
    qo_runtime_register_handler(W("ok"), ok);
    int port = ServeAsync("ok");
    EXPECT_EQ(Parse(Exchange(port, Get("/"))).body, "ok");

    // Made before the limit drops, because the client needs a descriptor of its own. The system
    // hands out the lowest free number: if this is 9, then 0 to 9 are taken and a limit of 10
    // leaves none for accept.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = (rlim_t)fd + 1;  // no new descriptor can be made now
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    // The system completes the handshake from the listen queue, so this succeeds although the
    // server cannot accept yet.
    ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    SendAll(fd, Get("/"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // accept fails meanwhile
    // Only the soft limit was lowered, so it can be raised again, and the queued connection must
    // then be served.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(Parse(ReadAll(fd)).body, "ok");
    close(fd);
}

}  // namespace
