// Whole requests against a running server, one server per test process:
// what handlers receive, what clients get back, the header map and its
// memory, files with NUL bytes, refusals, hostile requests, clients that
// vanish, and sockets that a child process must not inherit.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server_support.h"

using qo_http_test::Connect;
using qo_http_test::Exchange;
using qo_http_test::Get;
using qo_http_test::Parse;
using qo_http_test::ReadAll;
using qo_http_test::Response;
using qo_http_test::SendAll;
using qo_http_test::ServeAsync;
using qo_http_test::ServeOnThread;
using qo_http_test::WaitLive;
using qo_test::S;
using qo_test::TempDir;
using qo_test::W;

namespace {

// "method|path|body", built from runtime strings that die with the request.
qo_value echo(qo_value m, qo_value p, qo_value b) {
    // The operands are joined left to right: GET, /six and an empty body give "GET|/six|".
    qo_value s = qo_str_concat(m, W("|"));
    s = qo_str_concat(s, p);
    s = qo_str_concat(s, W("|"));
    return qo_str_concat(s, b);
}

// The header map as "name=value;" in map order, plus the method and body.
qo_value dump_headers(qo_value m, qo_value p, qo_value headers, qo_value b) {
    // Static, so the text is still there when the server writes the response after the return;
    // thread_local, so handlers running at once on different threads don't overwrite each other's
    // text.
    static thread_local std::string out;
    out = std::string(S(m)) + " " + S(p) + " [" + S(b) + "] ";
    qo_map *map = _qo_as_map(headers);
    // A word that is no map gives a null pointer here and so an empty list of headers. Keys are
    // plain C strings, while values are words that go through S.
    for (int64_t i = 0; map && i < map->count; i++) out += std::string(map->keys[i]) + "=" + S(map->values[i]) + ";";
    return W(out.c_str());
}

// Atomic because the handler stores it on a server thread and the test reads it on its own.
std::atomic<qo_value> kept_map{0};
qo_value keep_map(qo_value, qo_value, qo_value headers, qo_value) {
    // The extra reference keeps the map alive after the server drops its own at the end of the
    // request.
    kept_map = qo_retain(headers);
    return W("kept");
}

qo_value release_map(qo_value, qo_value, qo_value headers, qo_value) {
    // No retain comes first, so this gives up a reference the handler did not take. The map must
    // not be touched afterwards.
    qo_release(headers);  // the handler lets go of the map itself
    return W("released");
}

qo_value teapot(qo_value, qo_value, qo_value) {
    return http_response(418, W("{\"X-Tea\":\"earl grey\"}"), W("short and stout"));
}

qo_value status_object(qo_value, qo_value, qo_value) { return W("{\"__status__\": 201, \"id\": 7}"); }
qo_value interim(qo_value, qo_value, qo_value) {
    return http_response(100, W("{\"X\":\"1\"}"), W("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
}
qo_value no_content(qo_value, qo_value, qo_value) { return http_response(204, W(""), W("HTTP/1.1 200 OK")); }
qo_value not_modified(qo_value, qo_value, qo_value) {
    return http_response(304, W("{\"ETag\":\"v1\",\"Transfer-Encoding\":\"chunked\"}"), W("stale"));
}
qo_value own_framing(qo_value, qo_value, qo_value) {
    return http_response(200, W("{\"Transfer-Encoding\":\"chunked\",\"Content-Length\":\"1\",\"Connection\":\"keep-alive\"}"),
                         W("0\r\n\r\n"));
}
qo_value null_result(qo_value, qo_value, qo_value) { return 0; }

// The body names a file: its contents come back as fs_read returned them.
qo_value send_file(qo_value, qo_value, qo_value body) { return fs_read(body); }
// Reads the file but answers another text holding a NUL.
qo_value read_then_other(qo_value, qo_value, qo_value body) {
    // The result is ignored, but the read still leaves its byte count on this thread. The answer
    // below is a different text, so that count must not be applied to it: the client gets "xy",
    // cut at the NUL.
    fs_read(body);
    static const char other[] = "xy\0z";
    return W(other);
}

// The thread's request state as a handler finds it, and the thread it ran on.
std::atomic<pid_t> first_tid{0}, state_tid{0};
qo_value file_leaving_strings(qo_value m, qo_value p, qo_value body) {
    first_tid = gettid();
    // The joined strings are dropped on purpose: they stay recorded in the thread's arena, for the
    // server to clear before the next request on this thread.
    qo_str_concat(qo_str_concat(m, p), W("recorded"));
    return fs_read(body);
}
qo_value thread_state(qo_value, qo_value, qo_value) {
    static thread_local std::string out;
    state_tid = gettid();
    // These are the thread's own variables, read before this handler makes any runtime string. A
    // clean start reads "fs=0 nobuf head=0 arena=0/1": nothing recorded, with the arena switched
    // on for the request.
    out = "fs=" + std::to_string(_tl_fs_read_len) + (_tl_fs_read_buf ? " buf" : " nobuf") +
          " head=" + std::to_string(_tl_http_head_only) + " arena=" + std::to_string(_tl_arena.count) + "/" +
          std::to_string(_tl_arena_active);
    return W(out.c_str());
}

// 32 MiB is far more than socket buffers usually hold, so the server is still sending when a
// client leaves after its first bytes.
std::string big_body(32 << 20, 'z');
qo_value big(qo_value, qo_value, qo_value) { return W(big_body.c_str()); }

// "ok" when every socket the process holds is closed on exec.
qo_value sockets_cloexec(qo_value, qo_value, qo_value) {
    static thread_local std::string out;
    out = "ok";
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        struct stat st;
        // "." and ".." must be skipped by name, because atoi turns them into 0, a real descriptor.
        // The descriptor of the directory being read is skipped as well, along with everything
        // that is no socket.
        if (e->d_name[0] == '.' || fd == dirfd(d) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) out = "inherited fd " + std::to_string(fd);
    }
    closedir(d);
    return W(out.c_str());
}

// ---- requests and answers ---------------------------------------------------

TEST(ServerServe, HandlerAnswersOverIpv4AndIpv6) {
    qo_runtime_register_handler(W("echo"), echo);
    int port = ServeAsync("echo");
    // The whole answer is compared byte for byte. The body has 4 + 1 + 6 + 1 + 4 = 16 bytes, which
    // is the Content-Length.
    EXPECT_EQ(Exchange(port, "POST /p?q=1 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
              "Connection: close\r\n\r\nPOST|/p?q=1|body");
    EXPECT_EQ(Parse(Exchange(port, Get("/six"), true)).body, "GET|/six|");
}

TEST(ServerServe, BlockingServeOnItsThread) {
    qo_runtime_register_handler(W("echo"), echo);
    int port = ServeOnThread("echo", false);
    EXPECT_EQ(Parse(Exchange(port, Get("/b"))).body, "GET|/b|");
}

TEST(ServerServe, HeadReachesTheHandlerAsGetAndGetsNoBody) {
    qo_runtime_register_handler(W("echo"), echo);
    int port = ServeAsync("echo");
    // The handler sees GET and returns "GET|/h|", 7 bytes. Content-Length still gives that size
    // although the body is held back.
    EXPECT_EQ(Exchange(port, "HEAD /h HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"
              "Connection: close\r\n\r\n");
    // Only exactly "HEAD" is a HEAD request.
    EXPECT_EQ(Parse(Exchange(port, "head /h HTTP/1.1\r\n\r\n")).body, "head|/h|");
}

TEST(ServerServe, ResultForms) {
    qo_runtime_register_handler(W("teapot"), teapot);
    qo_runtime_register_handler(W("status"), status_object);
    qo_runtime_register_handler(W("null"), null_result);
    int port = ServeAsync("teapot");
    Response r = Parse(Exchange(port, Get("/")));
    // 418 gets the generic reason "Status", while 201 further down gets its own, "Created".
    EXPECT_EQ(r.status_line, "HTTP/1.1 418 Status");
    EXPECT_EQ(r.header("X-Tea"), "earl grey");
    EXPECT_EQ(r.body, "short and stout");
    http_set_handler(W("status"));
    r = Parse(Exchange(port, Get("/")));
    EXPECT_EQ(r.status_line, "HTTP/1.1 201 Created");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"id\": 7}");
    // A null result is an empty 200 answer, not an error.
    http_set_handler(W("null"));
    r = Parse(Exchange(port, Get("/")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), "0");
}

// What a handler asks for through http_response never frames the message
// otherwise than the server does: each answer is one response, whole.
TEST(ServerServe, TheServerAloneFramesTheResponse) {
    qo_runtime_register_handler(W("interim"), interim);
    qo_runtime_register_handler(W("no_content"), no_content);
    qo_runtime_register_handler(W("not_modified"), not_modified);
    qo_runtime_register_handler(W("own_framing"), own_framing);
    int port = ServeAsync("interim");
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"interim",
         "HTTP/1.1 500 Internal Server Error\r\nX: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 38\r\nConnection: close\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"no_content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {"not_modified", "HTTP/1.1 304 Not Modified\r\nETag: v1\r\nConnection: close\r\n\r\n"},
        {"own_framing",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
         "Connection: close\r\n\r\n0\r\n\r\n"},
    };
    for (auto &[name, bytes] : rows) {
        SCOPED_TRACE(name);
        http_set_handler(W(name));
        EXPECT_EQ(Exchange(port, Get("/")), bytes);
    }
}

TEST(ServerServe, FileContentsWithNulBytesGoOutWhole) {
    qo_runtime_register_handler(W("file"), send_file);
    qo_runtime_register_handler(W("other"), read_then_other);
    TempDir dir;
    // The length is given because the constructor would otherwise stop at the NUL: 4 + 1 + 5 = 10
    // bytes.
    std::string bytes("abcd\0fghij", 10);
    std::string path = dir.write("f.bin", bytes);
    std::string req = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
    int port = ServeAsync("file");
    Response r = Parse(Exchange(port, req));
    EXPECT_EQ(r.header("Content-Length"), "10");
    EXPECT_EQ(r.body, bytes);
    http_set_handler(W("other"));
    EXPECT_EQ(Parse(Exchange(port, req)).body, "xy");
}

TEST(ServerServe, AReusedWorkerStartsEveryRequestClean) {
    qo_runtime_register_handler(W("file"), file_leaving_strings);
    qo_runtime_register_handler(W("state"), thread_state);
    TempDir dir;
    std::string path = dir.write("f.bin", std::string("abcd\0fghij", 10));
    int port = ServeAsync("file");
    ASSERT_TRUE(WaitLive(0));
    // A HEAD request whose handler leaves recorded strings and the fs_read
    // count of a file with a NUL byte behind.
    std::string head = "HEAD / HTTP/1.1\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
    EXPECT_EQ(Parse(Exchange(port, head)).header("Content-Length"), "10");
    ASSERT_TRUE(WaitLive(0));  // the worker has parked, the only one: nothing else connected
    http_set_handler(W("state"));
    Response r = Parse(Exchange(port, Get("/")));
    EXPECT_EQ(state_tid.load(), first_tid.load());  // the same thread served both
    EXPECT_EQ(r.body, "fs=0 nobuf head=0 arena=0/1");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// ---- the v2 header map --------------------------------------------------------

TEST(ServerHeaderMap, NamesLowerCasedValuesTrimmedRepeatsJoined) {
    qo_runtime_register_handler_v2(W("dump"), dump_headers);
    int port = ServeOnThread("dump", true);
    std::string req =
        "POST /x HTTP/1.1\r\n"
        "Accept: a\r\n"
        "ACCEPT:  b \r\n"
        "X-Empty:\r\n"
        "NoColon\r\n"
        ": no name\r\n"
        "Host :spaced\r\n"
        "X-Tab:\t t \t\r\n"
        "x-ctl: replaces\r\n"
        "X-Colons: a:b:c\r\n"
        "accept: c\r\n"
        "Content-Length: 2\r\n"
        "\r\n"
        "hi";
    EXPECT_EQ(Parse(Exchange(port, req)).body,
              "POST /x [hi] accept=a, b, c;x-empty=;host =spaced;x-tab=t;x-ctl=replaces;x-colons=a:b:c;"
              "content-length=2;");
    // A control byte in a value makes the request no request at all.
    std::string ctl = req;
    ctl.insert(ctl.find("x-ctl"), "X-Ctl: \x01\r\n");
    EXPECT_EQ(Parse(Exchange(port, ctl)).status, 400);
    EXPECT_EQ(Parse(Exchange(port, "HEAD / HTTP/1.1\r\n\r\n")).header("Content-Length"), "9");  // "GET / [] "
}

std::string ManyHeaders(int i) {
    std::string h;
    // Twenty lines share seven names: X-0 to X-5 come three times and X-6 twice, so each request
    // also goes through the joining of repeated values.
    for (int k = 0; k < 20; k++) h += "X-" + std::to_string(k % 7) + ": value " + std::to_string(i) + "\r\n";
    return "GET /" + std::to_string(i) + " HTTP/1.1\r\n" + h + "\r\n";
}

size_t HeapInUse() {
    struct mallinfo2 mi = mallinfo2();
    // Blocks that malloc maps separately are not part of uordblks, so hblkhd is added to count
    // large ones too.
    return mi.uordblks + mi.hblkhd;
}

TEST(ServerHeaderMap, ThousandRequestsLeakNothing) {
    qo_runtime_register_handler_v2(W("dump"), dump_headers);
    qo_runtime_register_handler_v2(W("released"), release_map);
    int port = ServeOnThread("dump", true);
    for (int i = 0; i < 50; i++) Exchange(port, ManyHeaders(i));  // warm the allocator up
    // Requests still in progress would hold maps and inflate the baseline taken next.
    ASSERT_TRUE(WaitLive(0));
    int64_t maps = _qo_container_live();
    [[maybe_unused]] size_t heap = HeapInUse();
    for (int i = 0; i < 1000; i++) {
        // For the first 500 requests the server alone releases the map; for the rest the handler
        // releases it as well. The live count must balance both ways.
        if (i == 500) http_set_handler_v2(W("released"));
        std::string body = Parse(Exchange(port, ManyHeaders(i))).body;
        ASSERT_FALSE(body.empty());
    }
    ASSERT_TRUE(WaitLive(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last threads finish exiting
    EXPECT_EQ(_qo_container_live(), maps);
#if !defined(__SANITIZE_ADDRESS__)
    // Each request allocated about 2 KiB for its map: 1,000 of them leaked
    // would show as megabytes. (Under ASan the leak checker watches instead.)
    EXPECT_LT(HeapInUse(), heap + 256 * 1024);
#endif
}

TEST(ServerHeaderMap, AMapTheHandlerKeepsKeepsItsStrings) {
    qo_runtime_register_handler_v2(W("keep"), keep_map);
    int port = ServeOnThread("keep", true);
    EXPECT_EQ(Parse(Exchange(port, "GET / HTTP/1.1\r\nHost: kept.example\r\nA: 1\r\na: 2\r\n\r\n")).body, "kept");
    // The body can arrive before the server has finished with the map, so the reference count is
    // steady only once the connection has ended.
    ASSERT_TRUE(WaitLive(0));
    qo_value m = kept_map;
    ASSERT_NE(m, 0);
    qo_map *map = _qo_as_map(m);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->refcount, 1u);  // the server let go of its own reference
    EXPECT_EQ(qo_test::Str(qo_map_get(m, W("host"))), "kept.example");
    EXPECT_EQ(qo_test::Str(qo_map_get(m, W("a"))), "1, 2");
    // Whoever keeps the map also takes over its strings. The last release does not free them, so
    // they are freed here, and before it, because the loop still reads the map.
    for (int64_t i = 0; i < map->count; i++) {
        free(map->keys[i]);
        free((void *)(uintptr_t)map->values[i]);
    }
    qo_release(m);
}

// ---- requests the server will not serve, and hostile ones ---------------------

struct HostileRow {
    const char *name;
    std::string request;
    int status;        // 0: the connection closes without a byte
    std::string body;  // the handler's view when status is 200, else the body sent
};

std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

const std::string kBad = "Bad Request\n";

TEST(ServerHostile, EachRequestGetsADefinedAnswerOrACleanClose) {
    _http_head_timeout_ms = 500;
    qo_runtime_register_handler_v2(W("dump"), dump_headers);
    int port = ServeOnThread("dump", true);
    const std::string get = "GET / HTTP/1.1\r\n";
    const std::vector<HostileRow> rows = {
        {"two lengths, the last longer", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
         400, kBad},
        {"two lengths, the last shorter", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 1\r\n\r\nhello",
         400, kBad},
        {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200,
         "POST / [hello] content-length=5, 5;"},
        {"space before the colon", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", 400, kBad},
        {"hex length", "POST / HTTP/1.1\r\nContent-Length: 0x5\r\n\r\nhello", 400, kBad},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello", 400, kBad},
        {"length past the limit", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413, ""},
        {"length that overflows", "POST / HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\n", 413, ""},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501, ""},
        {"chunked beside a length",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, ""},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", 0, ""},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400, kBad},
        {"CR in a value", get + "X: a\rb\r\n\r\n", 400, kBad},
        {"folded line", get + "X: a\r\n  folded\r\n\r\n", 400, kBad},
        {"folded length", "POST / HTTP/1.1\r\nX: a\r\n Content-Length: 5\r\n\r\nhello", 400, kBad},
        {"header lines at the limit", get + Repeat("X: y\r\n", 100) + "\r\n", 200,
         "GET / [] x=" + Repeat("y, ", 99) + "y;"},
        {"header lines over the limit", get + Repeat("X: y\r\n", 101) + "\r\n", 431, ""},
        {"twenty thousand header lines", get + Repeat("Abcdefgh: y\r\n", 20000) + "\r\n", 431, ""},
        {"head past 1 MiB", get + "X: " + std::string(1 << 20, 'a') + "\r\n\r\n", 0, ""},
        {"no request line", "\r\n\r\n", 0, ""},
        {"request line without a target", "GET\r\n\r\n", 0, ""},
        {"empty method", " / HTTP/1.1\r\n\r\n", 200, " / [] "},
        {"long target", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\n\r\n", 200,
         "GET /" + std::string(100000, 'p') + " [] "},
        {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0, ""},
    };
    for (const HostileRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::string raw = Exchange(port, row.request);
        if (row.status == 0) {
            EXPECT_EQ(raw, "");
            continue;
        }
        Response r = Parse(raw);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        if (row.status != 200) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(row.body.size()));
        }
    }
    // And the server is still there.
    EXPECT_EQ(Parse(Exchange(port, Get("/still"))).status, 200);
}

TEST(ServerHostile, RefusedBodyIsNotRead) {
    qo_runtime_register_handler(W("echo"), echo);
    int port = ServeAsync("echo");
    // Exchange is not used because it would end the sending side. Here the connection stays open
    // with 4096 of 70000000 bytes sent, so the 413 has to come from the announced length alone.
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    // The client starts a 64 MiB body and waits for an answer before it
    // sends any more of it.
    SendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 70000000\r\n\r\n" + std::string(4096, 'b'));
    Response r = Parse(ReadAll(fd));
    close(fd);
    EXPECT_EQ(r.status_line, "HTTP/1.1 413 Content Too Large");
}

// A proxy in front that frames by the first length would pass the bytes
// after this head on as a request of their own, while the server would take
// them for the body: such a request is refused whole.
TEST(ServerHostile, DifferingLengthsAreRefused) {
    qo_runtime_register_handler(W("echo"), echo);
    int port = ServeAsync("echo");
    std::string smuggled = Get("/smuggled");
    EXPECT_EQ(Exchange(port, "POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " +
                                 std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
              "Connection: close\r\n\r\nBad Request\n");
}

// ---- clients that vanish, and children of handlers ----------------------------

TEST(ServerVanishing, ClientGoneMidResponseDoesNotEndTheProcess) {
    // The server runs in the test's own process, so a single SIGPIPE from a write to a closed
    // socket would end the test as well.
    signal(SIGPIPE, SIG_DFL);  // what a program has unless it changes it
    qo_runtime_register_handler(W("big"), big);
    int port = ServeAsync("big");
    for (int i = 0; i < 4; i++) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        SendAll(fd, Get("/"));
        char first[1024];
        // Waiting for the first bytes makes sure the response has begun before the client leaves.
        ASSERT_GT(recv(fd, first, sizeof first, 0), 0);
        if (i % 2) {
            // Lingering on with a time of zero makes close send a reset at once. Rounds 1 and 3
            // leave this way, rounds 0 and 2 with a plain close.
            linger l{1, 0};  // leave with a reset
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
    // Each broken connection must give its slot back, and the full 32 MiB answer below shows that
    // the server still works.
    ASSERT_TRUE(WaitLive(0));
    Response r = Parse(Exchange(port, Get("/")));
    EXPECT_EQ(r.body.size(), big_body.size());
}

TEST(ServerSockets, ClosedOnExec) {
    qo_runtime_register_handler(W("cloexec"), sockets_cloexec);
    int port = ServeAsync("cloexec");
    EXPECT_EQ(Parse(Exchange(port, Get("/"))).body, "ok");
}

}  // namespace
