// The request reader and the response writer over socketpairs: exact bytes
// in, exact bytes out, with no server around them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server_support.h"

using qo_http_test::Parse;
using qo_http_test::ReadAll;
using qo_http_test::Response;
using qo_http_test::SendAll;
using qo_test::InArena;
using qo_test::Str;
using qo_test::TempDir;
using qo_test::W;

namespace {

// ---- the reader -------------------------------------------------------------

struct Read {
    // The reader tests expect 0, -1 or an HTTP status, so a result that was never filled in
    // matches none of them.
    int rc = -2;
    // Null is noted apart from the text, because a std::string cannot tell a null pointer from an
    // empty string, and the failure rows depend on the difference.
    bool method_null = true, path_null = true, body_null = true, headers_null = true;
    std::string method, path, headers;
    std::string body;  // up to the length the test asks for (NULs included)
};

// Feeds bytes to http_read_request from another thread (whole, or one byte
// per send), then closes the writing end unless hold_open.
Read ReadFrom(const std::string &bytes, bool want_headers, bool byte_by_byte, size_t body_len = std::string::npos,
              bool hold_open = false) {
    // The reader under test gets sv[0]; sv[1] plays the client.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Feeding runs on its own thread because a request can be larger than the socket buffer holds.
    // A sender on this thread would then block before the reader had started to drain it.
    std::thread feeder([&] {
        if (byte_by_byte) {
            // One send per byte makes the reader meet the head and the body in many small pieces.
            // MSG_NOSIGNAL turns a failed send into a return value, which ends the loop.
            for (char c : bytes)
                if (send(sv[1], &c, 1, MSG_NOSIGNAL) != 1) break;
        } else {
            SendAll(sv[1], bytes);
        }
        // Ending the sending side gives the reader an end of input. Rows such as "body cut short",
        // which announces 10 bytes and sends 3, need it to fail with -1 instead of waiting for the
        // rest.
        if (!hold_open) shutdown(sv[1], SHUT_WR);
    });
    // The first three pointers are read and freed below whatever the return code is, so
    // http_read_request has to set them on failure too. h starts as null because its address is
    // passed only when the headers are wanted.
    char *m, *p, *b, *h = nullptr;
    Read r;
    r.rc = http_read_request(sv[0], &m, &p, &b, want_headers ? &h : nullptr);
    // The feeder still uses sv[1], so it has to finish before the descriptors are closed and their
    // numbers can be reused.
    feeder.join();
    close(sv[0]);
    close(sv[1]);
    r.method_null = !m, r.path_null = !p, r.body_null = !b, r.headers_null = !h;
    if (m) r.method = m;
    if (p) r.path = p;
    if (h) r.headers = h;
    // Without a length the copy stops at the first NUL. With one it takes exactly that many bytes,
    // so a caller may ask for the body and its terminator but nothing beyond.
    if (b) r.body = body_len == std::string::npos ? std::string(b) : std::string(b, body_len);
    // The strings belong to the caller. free accepts null, so refused requests take the same path
    // as parsed ones.
    free(m), free(p), free(b), free(h);
    return r;
}

// One request and what the reader must make of it. An rc of 0 means parsed, a positive rc is the
// HTTP status to refuse with, and -1 is a failure that carries no status. The four strings count
// only when rc is 0.
struct ReaderRow {
    const char *name;
    std::string request;
    int rc;
    std::string method, path, headers, body;
};

// Builds n distinct header lines, each with its own CRLF: Lines(2) is "X-0: v", CRLF, "X-1: v",
// CRLF. The caller adds one more CRLF to end the head.
std::string Lines(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
}

// The expected headers text is the raw block between the request line and the blank line, without
// its last CRLF; that is why the row at the limit cuts two bytes off Lines(100). Rows with a NUL
// pass an explicit size, since a plain literal would stop there: 16 bytes of request line, 6 of
// header and 4 of line ends make 26. The length 67108865 is 64 MiB plus one.
const std::vector<ReaderRow> &ReaderRows() {
    // Built on the first call and kept, so both passes of the table test share it. The order of
    // checks shows in the rows: two oversized lengths that differ give 400, while a single
    // oversized length gives 413, and a transfer coding gives 501 even beside a valid length.
    static const std::vector<ReaderRow> rows = {
        {"bare", "GET / HTTP/1.1\r\n\r\n", 0, "GET", "/", "", ""},
        {"target as sent", "GET /a%20b?q=1&r HTTP/1.1\r\nHost: h\r\n\r\n", 0, "GET", "/a%20b?q=1&r", "Host: h", ""},
        {"lower-case length", "POST /p HTTP/1.1\r\nHost: a\r\ncontent-length: 5\r\n\r\nhello", 0, "POST", "/p",
         "Host: a\r\ncontent-length: 5", "hello"},
        {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello", 400,
         "", "", "", ""},
        {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 005\r\n\r\nhello", 0, "POST",
         "/", "Content-Length: 5\r\ncontent-length: 005", "hello"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc", 400, "", "", "", ""},
        {"bytes past the length dropped", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhello", 0, "POST", "/",
         "Content-Length: 2", "he"},
        {"hex length", "POST / HTTP/1.1\r\nContent-Length: 0x5\r\n\r\nhello", 400, "", "", "", ""},
        {"space before colon", "POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", 400, "", "", "", ""},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length:  +5\r\n\r\nhello", 400, "", "", "", ""},
        {"length after many zeros", "POST / HTTP/1.1\r\nContent-Length: " + std::string(40, '0') + "5\r\n\r\nhello",
         0, "POST", "/", "Content-Length: " + std::string(40, '0') + "5", "hello"},
        {"length after much white space", "POST / HTTP/1.1\r\nContent-Length:" + std::string(40, ' ') + "5\r\n\r\nhello",
         0, "POST", "/", "Content-Length:" + std::string(40, ' ') + "5", "hello"},
        {"length over the limit after many zeros",
         "POST / HTTP/1.1\r\nContent-Length: " + std::string(40, '0') + "67108865\r\n\r\n", 413, "", "", "", ""},
        {"empty length, never read from the next line", "POST / HTTP/1.1\r\nContent-Length:\r\n55: x\r\n\r\nab", 400,
         "", "", "", ""},
        {"protocol version ignored", "PUT /x SOMETHING ELSE\r\n\r\n", 0, "PUT", "/x", "", ""},
        {"second space ends the path", "GET /a b HTTP/1.1\r\n\r\n", 0, "GET", "/a", "", ""},
        {"empty method", " / HTTP/1.1\r\n\r\n", 0, "", "/", "", ""},
        {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, "", "", "", ""},
        {"no space", "GARBAGE\r\n\r\n", -1, "", "", "", ""},
        {"no second space", "GET /\r\n\r\n", -1, "", "", "", ""},
        {"spaces of the headers are not the request line", "GET\r\nHost: a b\r\n\r\n", -1, "", "", "", ""},
        {"NUL in the head", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400, "", "", "", ""},
        {"bare LF never ends the head", "GET / HTTP/1.1\nHost: a\n\n", -1, "", "", "", ""},
        {"nothing sent", "", -1, "", "", "", ""},
        {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", -1, "", "", "", ""},
        {"chunked refused", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501, "",
         "", "", ""},
        {"chunked refused over a length", "POST / HTTP/1.1\r\nContent-Length: 5\r\ntransfer-encoding: x\r\n\r\nhello",
         501, "", "", "", ""},
        {"largest body announced", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413, "", "", "", ""},
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413, "", "", "", ""},
        {"header lines at the limit", "GET / HTTP/1.1\r\n" + Lines(100) + "\r\n", 0, "GET", "/",
         Lines(100).substr(0, Lines(100).size() - 2), ""},
        {"header lines over the limit", "GET / HTTP/1.1\r\n" + Lines(101) + "\r\n", 431, "", "", "", ""},
        // Framing that a proxy in front could read otherwise is refused;
        // what follows the grammar is read as before.
        {"length between spaces and tabs", "POST / HTTP/1.1\r\nContent-Length:\t 5 \t\r\n\r\nhello", 0, "POST", "/",
         "Content-Length:\t 5 \t", "hello"},
        {"another field that starts like the length", "POST / HTTP/1.1\r\nContent-Lengthy: 5\r\n\r\nhello", 0,
         "POST", "/", "Content-Lengthy: 5", ""},
        {"tab and 8-bit bytes in a value", "GET / HTTP/1.1\r\nX: a\tb \xc3\xa9\xff\r\n\r\n", 0, "GET", "/",
         "X: a\tb \xc3\xa9\xff", ""},
        {"two numbers in a length", "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\nhello", 400, "", "", "", ""},
        {"a list of lengths", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", 400, "", "", "", ""},
        {"length that differs only past the limit",
         "POST / HTTP/1.1\r\nContent-Length: 99999999999999999998\r\nContent-Length: 99999999999999999999\r\n\r\n",
         400, "", "", "", ""},
        {"tab before the colon", "POST / HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello", 400, "", "", "", ""},
        {"space before the colon of a transfer coding",
         "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400, "", "", "", ""},
        {"folded length", "POST / HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\nhello", 400, "", "", "", ""},
        {"folded value", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", 400, "", "", "", ""},
        {"first header line led by a space", "POST / HTTP/1.1\r\n Content-Length: 5\r\n\r\nhello", 400, "", "", "",
         ""},
        {"bare LF in a value", "GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", 400, "", "", "", ""},
        {"control byte in a value", "GET / HTTP/1.1\r\nX: \x01\r\n\r\n", 400, "", "", "", ""},
        {"DEL in a name", "GET / HTTP/1.1\r\nX\x7f: a\r\n\r\n", 400, "", "", "", ""},
        {"bare CR in the request line", "GET /a\rb HTTP/1.1\r\n\r\n", 400, "", "", "", ""},
        {"tab in the request line", "GET /a\tb HTTP/1.1\r\n\r\n", 400, "", "", "", ""},
        {"NUL in the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400, "", "", "", ""},
    };
    return rows;
}

// Each row runs twice, whole and byte by byte, and must give the same result. The second pass lets
// a read end between CR and LF, inside a header name or inside the body.
TEST(ServerReader, Table) {
    for (bool byte_by_byte : {false, true}) {
        for (const ReaderRow &row : ReaderRows()) {
            SCOPED_TRACE(std::string(row.name) + (byte_by_byte ? " (one byte per send)" : ""));
            Read r = ReadFrom(row.request, true, byte_by_byte);
            EXPECT_EQ(r.rc, row.rc);
            if (row.rc != 0) {
                // A refused or failed request must hand out nothing, not even the parts that had
                // been read before the fault was found.
                EXPECT_TRUE(r.method_null && r.path_null && r.body_null && r.headers_null);
                continue;
            }
            EXPECT_EQ(r.method, row.method);
            EXPECT_EQ(r.path, row.path);
            EXPECT_EQ(r.headers, row.headers);
            EXPECT_EQ(r.body, row.body);
        }
    }
}

// What the reader answers for a request it is handed whole.
int ReadCode(const std::string &bytes) {
    // No feeder thread here: the requests are short enough to fit in the socket buffer, so the
    // sends finish before anything reads. That keeps each call cheap, and the test below makes
    // 36864 of them (256 values, 18 places, 4 tails, 2 requests).
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SendAll(sv[1], bytes);
    shutdown(sv[1], SHUT_WR);
    char *m, *p, *b;
    int rc = http_read_request(sv[0], &m, &p, &b, nullptr);
    free(m), free(p), free(b);
    close(sv[0]);
    close(sv[1]);
    return rc;
}

// Every byte value at every place of lines around the word size: a control
// byte is refused wherever it stands, the tab only in the request line.
TEST(ServerReader, EveryControlByteIsRefused) {
    // Bytes from 0x80 up are expected to pass in both places. So is the space: in the target it
    // ends the path early and leaves the rest to the ignored protocol part, which still gives 0.
    for (int c = 0; c < 256; c++) {
        bool control = c < 0x20 || c == 0x7f;
        for (size_t before = 0; before <= 17; before++) {
            // The last tail keeps the varied part at 18 bytes while the tested byte moves through
            // it; with before at 5 the tails are 0, 1, 8 and 12 bytes. The casts give the list one
            // element type, which the loop needs to deduce it.
            for (size_t after : {size_t(0), size_t(1), size_t(8), 17 - before}) {
                SCOPED_TRACE(std::to_string(c) + " after " + std::to_string(before) + " bytes, before " +
                             std::to_string(after));
                std::string at = std::string(before, 'v') + (char)c + std::string(after, 'v');
                EXPECT_EQ(ReadCode("GET /" + at + " HTTP/1.1\r\n\r\n"), control ? 400 : 0);
                // ReadCode asks for no headers, so this also shows that header bytes are checked
                // when the caller does not want the text.
                EXPECT_EQ(ReadCode("GET / HTTP/1.1\r\nX:" + at + "\r\n\r\n"), control && c != '\t' ? 400 : 0);
            }
        }
    }
}

TEST(ServerReader, HeaderLineLimitOnlyWhereHeadersAreWanted) {
    // 5000 lines are far past the 100 that the table allows, yet come to about 54 KB, well under
    // the size limit of a head. Only the line count could refuse this request, and it must not
    // when no headers are asked for.
    Read r = ReadFrom("GET / HTTP/1.1\r\n" + Lines(5000) + "\r\n", false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.headers_null);
    EXPECT_EQ(r.path, "/");
}

TEST(ServerReader, BodyKeepsNulBytes) {
    // The array ends with the written NUL, which is the fourth body byte, and then the literal's
    // own terminator. Taking sizeof minus 1 drops the terminator and keeps the body byte.
    const char raw[] = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\0b\0";
    // Asks for 5 bytes of a 4-byte body, to see the NUL that the reader puts after it.
    Read r = ReadFrom(std::string(raw, sizeof raw - 1), false, true, 5);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.body, std::string("a\0b\0\0", 5));  // the four bytes and the NUL after them
}

TEST(ServerReader, BodyArrivingLater) {
    // Too long to count on arriving together with the head, so the reader has to keep what it
    // already holds and go on reading until 300000 bytes are there.
    std::string body(300000, 'b');
    Read r = ReadFrom("POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + body, false, false);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.body, body);
}

TEST(ServerReader, HeadsAcrossEveryGrowth) {
    // Heads ending around the 4096-byte first buffer, after several
    // doublings, and exactly at the last byte a 1 MiB buffer can hold.
    std::string line = "GET / HTTP/1.1\r\nX: ";
    for (size_t total : {4094u, 4095u, 4096u, 4097u, 8191u, 300000u, 1048575u}) {
        SCOPED_TRACE(total);
        // The filler makes the whole request exactly total bytes long. The fixed start is 19 bytes
        // and the end is 4, so a total of 4096 takes 4073 filler bytes.
        std::string req = line + std::string(total - line.size() - 4, 'v') + "\r\n\r\n";
        ASSERT_EQ(req.size(), total);
        Read r = ReadFrom(req, true, false);
        EXPECT_EQ(r.rc, 0);
        // Takes off the 16 bytes of the request line with its CRLF and the 4 that end the head.
        // For 4096 that leaves 4076: "X: " and the 4073 filler bytes.
        EXPECT_EQ(r.headers.size(), total - 16 - 4);
    }
}

TEST(ServerReader, HeadPastOneMebibyteFails) {
    std::string line = "GET / HTTP/1.1\r\nX: ";
    // One byte more than the largest head accepted in the test above. The reader answers -1 here,
    // not a status such as the 431 for too many lines.
    std::string req = line + std::string(1048576 - line.size() - 4, 'v') + "\r\n\r\n";
    ASSERT_EQ(req.size(), 1048576u);
    EXPECT_EQ(ReadFrom(req, true, false).rc, -1);
}

TEST(ServerReader, HeadDeadlineCutsATrickle) {
    // Shortens the time allowed for a head, so that the test can outlast it quickly.
    _http_head_timeout_ms = 400;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Set by this thread and read by the trickle, hence atomic. It lets the join return after
    // about one more sleep instead of after the whole request.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // 119 bytes at 50 ms each take about 6 seconds, and the blank line never comes. Every gap
        // is far below 400 ms, so a timeout that started again with each byte would not fire; a
        // deadline over the whole head does.
        std::string req = "GET / HTTP/1.1\r\nX: " + std::string(100, 'a');
        for (size_t i = 0; i < req.size() && !done; i++) {
            send(sv[1], &req[i], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    char *m, *p, *b;
    auto t0 = std::chrono::steady_clock::now();
    // The sending end stays open throughout, so the failure cannot come from an end of input.
    EXPECT_EQ(http_read_request(sv[0], &m, &p, &b, nullptr), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    trickle.join();
    // The lower bound leaves 50 ms for timer rounding. The upper one is about half the time the
    // trickle would need, so passing it means that the reader was cut off and did not just run out
    // of bytes.
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 3000);
    close(sv[0]);
    close(sv[1]);
}

// ---- the writer -------------------------------------------------------------

// What http_send_response writes for text (head_only as for HEAD).
std::string Written(const char *text, bool head_only = false) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string out;
    // Reads while the writer writes. A response larger than the socket buffer would otherwise
    // block http_send_response with nobody at the other end.
    std::thread reader([&] { out = ReadAll(sv[1]); });
    // The writer takes the HEAD mode from this variable and not from an argument. It is put back
    // to 0 after the call so that the next response carries its body again.
    _tl_http_head_only = head_only;
    http_send_response(sv[0], text);
    _tl_http_head_only = 0;
    // Closing the writing end lets ReadAll see the end of the response; without it the reader
    // would wait out its 10 second timeout. The join then has to come before out is returned.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    return out;
}

TEST(ServerWriter, PlainTextExactBytes) {
    EXPECT_EQ(Written("hello"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\nhello");
    // Null text is a valid result and is sent as an empty 200 response.
    EXPECT_EQ(Written(nullptr),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
}

TEST(ServerWriter, HeadSendsTheLengthAndNoBody) {
    EXPECT_EQ(Written("hello", true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
              "Connection: close\r\n\r\n");
    // The same holds for an envelope: the length is that of the decoded body "abc", although no
    // body byte follows.
    Response r = Parse(Written("{\"qo_http_response\":1,\"status\":201,\"headers\":{\"X\":\"1\"},\"body\":\"abc\"}", true));
    EXPECT_EQ(r.status_line, "HTTP/1.1 201 Created");
    EXPECT_EQ(r.header("X"), "1");
    EXPECT_EQ(r.header("Content-Length"), "3");
    EXPECT_EQ(r.body, "");
}

// A handler's result text and the response it must become. The headers are compared as an ordered
// list, so an extra, absent or moved header fails the row.
struct WriterRow {
    const char *name;
    std::string text;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // every header, in order
    std::string body;
};

// The three headers that the server adds after the handler's own, in the order it sends them. len
// is the size of the body sent, which can differ from that of the handler's text.
std::vector<std::pair<std::string, std::string>> Tail(const char *type, size_t len) {
    return {{"Content-Type", type}, {"Content-Length", std::to_string(len)}, {"Connection", "close"}};
}

// These two are what the writer picks for text bodies when the handler names no type: JSON when
// the first character after white space is { or [, plain text otherwise.
const char *kText = "text/plain; charset=utf-8";
const char *kJson = "application/json; charset=utf-8";

// Each row's text through the writer: status line, every header, body.
void ExpectWritten(const std::vector<WriterRow> &rows) {
    for (const WriterRow &row : rows) {
        SCOPED_TRACE(row.name);
        Response r = Parse(Written(row.text.c_str()));
        // A response without a complete head ends this helper, since comparing its parts would
        // mean nothing; the remaining rows are then not run.
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status_line, row.status_line);
        EXPECT_EQ(r.headers, row.headers);
        EXPECT_EQ(r.body, row.body);
    }
}

TEST(ServerWriter, ResultForms) {
    // Left open without its closing brace, so that each row can add members. It is 21 bytes long;
    // with the 13 of the status member, the unparsed envelope row expects a length of 34.
    const std::string env = "{\"qo_http_response\":1";
    // Three forms are covered: an envelope, an object that starts with "__status__", and plain
    // text. A status counts only as a plain integer from 100 to 599. Otherwise an envelope falls
    // back to 200, while a status object is sent unchanged. When the status is taken, its key and
    // comma are cut out, so {"__status__": 201, "id": 7} goes out as the 9 bytes {"id": 7}.
    std::vector<WriterRow> rows = {
        {"envelope", env + ",\"status\":404,\"headers\":{},\"body\":\"no\"}", "HTTP/1.1 404 Not Found",
         Tail(kText, 2), "no"},
        {"envelope alone", env + "}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"envelope with trailing text", env + ",\"body\":\"b\"} trailing", "HTTP/1.1 200 OK", Tail(kText, 1), "b"},
        {"teapot", env + ",\"status\":418,\"body\":\"t\"}", "HTTP/1.1 418 Status", Tail(kText, 1), "t"},
        {"413 has a reason", env + ",\"status\":413}", "HTTP/1.1 413 Content Too Large", Tail(kText, 0), ""},
        {"status as a string", env + ",\"status\":\"404\"}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"status below range", env + ",\"status\":99}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"status above range", env + ",\"status\":600}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"status with a fraction", env + ",\"status\":404.0}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"status with an exponent", env + ",\"status\":4e2}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"status negative", env + ",\"status\":-404}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"status true", env + ",\"status\":true}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"last status wins", env + ",\"status\":201,\"status\":202}", "HTTP/1.1 202 Accepted", Tail(kText, 0), ""},
        {"body null", env + ",\"body\":null}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"body a number", env + ",\"body\":12345}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"body an object", env + ",\"body\":{\"a\":\"b\"}}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"body escapes decoded", env + ",\"body\":\"a\\\"b\\\\c\\n\"}", "HTTP/1.1 200 OK", Tail(kText, 6),
         "a\"b\\c\n"},
        {"envelope headers in order",
         env + ",\"headers\":{\"X-B\":\"2\",\"X-A\":\"1\"},\"body\":\"[1]\"}", "HTTP/1.1 200 OK",
         {{"X-B", "2"}, {"X-A", "1"}, {"Content-Type", kJson}, {"Content-Length", "3"}, {"Connection", "close"}},
         "[1]"},
        {"length and connection never from the handler",
         env + ",\"headers\":{\"content-length\":\"99\",\"CONNECTION\":\"keep-alive\"},\"body\":\"x\"}",
         "HTTP/1.1 200 OK", Tail(kText, 1), "x"},
        {"handler's content type wins",
         env + ",\"headers\":{\"content-type\":\"text/css\"},\"body\":\"{a}\"}", "HTTP/1.1 200 OK",
         {{"content-type", "text/css"}, {"Content-Length", "3"}, {"Connection", "close"}}, "{a}"},
        {"header values that are not strings",
         env + ",\"headers\":{\"X-N\":5,\"X-O\":{\"a\":\"b\"},\"X-L\":[\"v\"],\"X-Z\":null,\"X-S\":\"s\"}}",
         "HTTP/1.1 200 OK", {{"X-S", "s"}, {"Content-Type", kText}, {"Content-Length", "0"}, {"Connection", "close"}},
         ""},
        {"repeated header keeps its place, takes the last value",
         env + ",\"headers\":{\"X\":\"1\",\"Y\":\"y\",\"X\":\"2\"}}", "HTTP/1.1 200 OK",
         {{"X", "2"}, {"Y", "y"}, {"Content-Type", kText}, {"Content-Length", "0"}, {"Connection", "close"}}, ""},
        {"headers that are not an object", env + ",\"headers\":[\"X: 1\"],\"body\":\"\"}", "HTTP/1.1 200 OK",
         Tail(kText, 0), ""},
        {"no response splitting",
         env + ",\"headers\":{\"X-Bad\\r\\nSet-Cookie\":\"a\",\"X-V\":\"a\\r\\nSet-Cookie: b\",\"X-LF\":\"a\\nb\","
               "\"X-CR\":\"a\\rb\",\"\":\"empty\",\"X Y\":\"space\",\"X:Y\":\"colon\",\"X\\u00e9\":\"8bit\","
               "\"X-Ok\":\"tab\\tand \\u00e9 fine\"}}",
         "HTTP/1.1 200 OK",
         {{"X-Ok", "tab\tand \xc3\xa9 fine"}, {"Content-Type", kText}, {"Content-Length", "0"}, {"Connection", "close"}},
         ""},
        {"envelope that does not parse is plain", env + ",\"status\":404", "HTTP/1.1 200 OK",
         Tail(kJson, env.size() + 13), env + ",\"status\":404"},
        {"envelope with a broken nested value is plain", env + ",\"x\":[1,{\"a\" 2}],\"status\":404}", "HTTP/1.1 200 OK",
         Tail(kJson, env.size() + 30), env + ",\"x\":[1,{\"a\" 2}],\"status\":404}"},
        {"status object", "{\"__status__\": 201, \"id\": 7}", "HTTP/1.1 201 Created", Tail(kJson, 9), "{\"id\": 7}"},
        {"status object alone", "{\"__status__\":404}", "HTTP/1.1 404 Not Found", Tail(kJson, 2), "{}"},
        {"status object with white space", " \n{ \"__status__\"\t:\r500 ,\n  \"e\":1}",
         "HTTP/1.1 500 Internal Server Error", Tail(kJson, 7), "{\"e\":1}"},
        {"status object with a string status", "{\"__status__\":\"404\"}", "HTTP/1.1 200 OK", Tail(kJson, 20),
         "{\"__status__\":\"404\"}"},
        {"status object below range", "{\"__status__\":99}", "HTTP/1.1 200 OK", Tail(kJson, 17),
         "{\"__status__\":99}"},
        {"status object with a long number", "{\"__status__\":2000000000000000000000201}", "HTTP/1.1 200 OK",
         Tail(kJson, 40), "{\"__status__\":2000000000000000000000201}"},
        {"status object cut after the number", "{\"__status__\":201 x", "HTTP/1.1 200 OK", Tail(kJson, 19),
         "{\"__status__\":201 x"},
        {"status key not first", "{\"a\":1,\"__status__\":201}", "HTTP/1.1 200 OK", Tail(kJson, 24),
         "{\"a\":1,\"__status__\":201}"},
    };
    ExpectWritten(rows);
}

// The envelope is what the parser makes of the text: names are compared
// decoded, and a repeated member keeps its last value, "headers" and "body"
// included.
TEST(ServerWriter, EnvelopeMembersAsTheParserReadsThem) {
    const std::string env = "{\"qo_http_response\":1";
    // A repeated "headers" replaces the earlier object as a whole and is not merged with it, so
    // X-A is gone. The double 4.94e-322 has a bit pattern equal to the integer 100, so code that
    // read the number without checking its type would take it for a valid status. A "status"
    // nested inside another member does not count.
    std::vector<WriterRow> rows = {
        {"escaped member names", env + ",\"st\\u0061tus\":201,\"b\\u006fdy\":\"x\"}", "HTTP/1.1 201 Created",
         Tail(kText, 1), "x"},
        {"last headers object wins", env + ",\"headers\":{\"X-A\":\"1\"},\"headers\":{\"X-B\":\"2\"}}",
         "HTTP/1.1 200 OK",
         {{"X-B", "2"}, {"Content-Type", kText}, {"Content-Length", "0"}, {"Connection", "close"}}, ""},
        {"headers replaced by a non-object", env + ",\"headers\":{\"X-A\":\"1\"},\"headers\":null}",
         "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"last body wins", env + ",\"body\":\"one\",\"body\":\"two\"}", "HTTP/1.1 200 OK", Tail(kText, 3), "two"},
        {"body replaced by a non-string", env + ",\"body\":\"one\",\"body\":false}", "HTTP/1.1 200 OK",
         Tail(kText, 0), ""},
        {"a tiny double is no status", env + ",\"status\":4.94e-322}", "HTTP/1.1 200 OK", Tail(kText, 0), ""},
        {"white space and nesting between members",
         env + " , \"x\" : [ {\"status\":500} , \"]\" ] ,\n\"status\"\t:\r404 , \"body\" : \"b\" }",
         "HTTP/1.1 404 Not Found", Tail(kText, 1), "b"},
    };
    ExpectWritten(rows);
}

// Only the server frames the message: no interim responses, no content
// after a 204 or 304, and no framing header from the handler.
TEST(ServerWriter, FramingIsTheServersOwn) {
    const std::string env = "{\"qo_http_response\":1";
    // What remains when a response may have no content and the handler set no headers. Inside this
    // test the name hides the close function.
    const std::vector<std::pair<std::string, std::string>> close = {{"Connection", "close"}};
    // Statuses 100 to 199 become 500 but keep the handler's headers and body. A client may take a
    // 1xx as interim and wait for the real response, and the body "HTTP/1.1 200 OK" would then
    // pass for its start. For 204 and 304 the server sends neither a length nor a type of its own,
    // while 205 keeps Content-Length: 0.
    std::vector<WriterRow> rows = {
        {"100 is no interim response", env + ",\"status\":100,\"headers\":{\"X\":\"1\"},\"body\":\"b\"}",
         "HTTP/1.1 500 Internal Server Error",
         {{"X", "1"}, {"Content-Type", kText}, {"Content-Length", "1"}, {"Connection", "close"}}, "b"},
        {"101", env + ",\"status\":101}", "HTTP/1.1 500 Internal Server Error", Tail(kText, 0), ""},
        {"199", env + ",\"status\":199,\"body\":\"HTTP/1.1 200 OK\"}", "HTTP/1.1 500 Internal Server Error",
         Tail(kText, 15), "HTTP/1.1 200 OK"},
        {"1xx status object", "{\"__status__\":103,\"a\":1}", "HTTP/1.1 500 Internal Server Error", Tail(kJson, 7),
         "{\"a\":1}"},
        {"200 keeps its body", env + ",\"status\":200,\"body\":\"b\"}", "HTTP/1.1 200 OK", Tail(kText, 1), "b"},
        {"204 without its body", env + ",\"status\":204,\"body\":\"HTTP/1.1 200 OK\"}", "HTTP/1.1 204 No Content",
         close, ""},
        {"304 without its body, the handler's headers kept",
         env + ",\"status\":304,\"headers\":{\"ETag\":\"\\\"v1\\\"\",\"Content-Type\":\"text/css\"},\"body\":\"x\"}",
         "HTTP/1.1 304 Not Modified", {{"ETag", "\"v1\""}, {"Content-Type", "text/css"}, {"Connection", "close"}}, ""},
        {"204 status object", "{\"__status__\":204,\"a\":1}", "HTTP/1.1 204 No Content", close, ""},
        {"205 keeps its length", env + ",\"status\":205}", "HTTP/1.1 205 Status", Tail(kText, 0), ""},
        {"transfer coding never from the handler",
         env + ",\"headers\":{\"Transfer-Encoding\":\"chunked\",\"X\":\"1\",\"transfer-ENCODING\":\"gzip\",\"TE\":\"t\"},"
               "\"body\":\"0\\r\\n\\r\\n\"}",
         "HTTP/1.1 200 OK",
         {{"X", "1"}, {"TE", "t"}, {"Content-Type", kText}, {"Content-Length", "5"}, {"Connection", "close"}},
         "0\r\n\r\n"},
    };
    ExpectWritten(rows);
    // Byte for byte, and the same for a HEAD request.
    const std::string no_content = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(Written((env + ",\"status\":204,\"body\":\"gone\"}").c_str()), no_content);
    EXPECT_EQ(Written((env + ",\"status\":204,\"body\":\"gone\"}").c_str(), true), no_content);
}

TEST(ServerWriter, EnvelopeSendsAtMostAHundredHeaders) {
    std::string env = "{\"qo_http_response\":1,\"headers\":{";
    // 150 different names, then X-0 once more. The first 100 are kept, X-0 to X-99, and the rest
    // are dropped, but the late X-0 must still find its entry.
    for (int i = 0; i < 150; i++) env += (i ? "," : "") + std::string("\"X-") + std::to_string(i) + "\":\"v\"";
    env += ",\"X-0\":\"late\"},\"body\":\"b\"}";
    Response r = Parse(Written(env.c_str()));
    ASSERT_EQ(r.headers.size(), 103u);  // and Content-Type, Content-Length, Connection
    // A name already held still takes its last value.
    EXPECT_EQ(r.headers[0], std::make_pair(std::string("X-0"), std::string("late")));
    EXPECT_EQ(r.headers[99].first, "X-99");
    // Members after the dropped headers are still read.
    EXPECT_EQ(r.body, "b");
}

TEST(ServerWriter, DeepEnvelopeIsPlainAndHarmless) {
    // The arrays are never closed, so the text is not valid JSON and must come back whole as the
    // body. At 200000 levels, a parser that called itself for each level without a bound could run
    // out of stack.
    std::string deep = "{\"qo_http_response\":1,\"x\":" + std::string(200000, '[') + "}";
    Response r = Parse(Written(deep.c_str()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, deep);
}

TEST(ServerWriter, SniffedTypes) {
    struct Row {
        std::string body;
        const char *type;
    };
    // Signatures are tested at and just below their shortest length: FF D8 is enough for a JPEG, a
    // lone FF is not. Image and font signatures depend on case, as "woff" shows, while the HTML
    // and SVG marks do not and may follow white space.
    const std::vector<Row> rows = {
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"\xFF\xD8", "image/jpeg"},
        {"\xFF", kText},
        {"\x89PNG\r\n", "image/png"},
        {"\x89PN", kText},
        {"GIF89a", "image/gif"},
        {"GIF8", "image/gif"},
        {"RIFF", "image/webp"},
        {"RIFF....WAVE", "image/webp"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"woff", kText},
        {"<!DOCTYPE html>", "text/html; charset=utf-8"},
        {" \t\r\n<!doctype html>", "text/html; charset=utf-8"},
        {"<!DOCTYP", kText},
        {"  <html>...", "text/html; charset=utf-8"},
        {"<HTML", "text/html; charset=utf-8"},
        {"<htm", kText},
        {"<svg xmlns=\"x\">", "image/svg+xml"},
        {"\n<SVG", "image/svg+xml"},
        {"[1,2]", kJson},
        {"\r\n {", kJson},
        {"\f{", kText},  // form feed is not white space here
        {"", kText},
        {"   ", kText},
        {"hello", kText},
        {std::string("\0{", 2), kText},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body);
        // The body goes in with its length, so the row that starts with a NUL can be tested;
        // through Written it would be empty text.
        EXPECT_STREQ(_http_sniff_type(row.body.data(), row.body.size()), row.type);
    }
    // And on the wire.
    EXPECT_EQ(Parse(Written("\x89PNG")).header("Content-Type"), "image/png");
}

TEST(ServerWriter, ReasonPhrases) {
    // The last five rows have no phrase of their own and get the fallback "Status". That includes
    // 431, which the reader can return.
    const std::vector<std::pair<int, const char *>> rows = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"}, {410, "Gone"},
        {413, "Content Too Large"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {100, "Status"},
        {206, "Status"}, {418, "Status"}, {431, "Status"}, {599, "Status"},
    };
    for (auto &[status, reason] : rows) EXPECT_STREQ(_http_reason(status), reason) << status;
}

TEST(ServerWriter, FileContentsGoOutWhole) {
    TempDir dir;
    // The NUL at index 4 separates the two ways of measuring: the text ends after 4 bytes, the
    // file after 10.
    std::string bytes("abcd\0fghij", 10);
    std::string path = dir.write("f.bin", bytes);
    qo_request_start();
    qo_value text = fs_read(W(path.c_str()));
    ASSERT_EQ(_tl_fs_read_len, 10);
    // The pointer is the very one that fs_read returned, which is what lets the writer use the
    // recorded count. The response is written before the request ends, while the text is still in
    // use.
    Response r = Parse(Written(qo_test::S(text)));
    qo_request_end();
    EXPECT_EQ(r.header("Content-Length"), "10");
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(_tl_fs_read_len, 0);  // cleared by the response
    EXPECT_EQ(_tl_fs_read_buf, nullptr);
    // With the count gone, the next text is measured to its NUL.
    EXPECT_EQ(Parse(Written(bytes.c_str())).body, "abcd");
}

// The count that fs_read leaves describes its own buffer and no other: a
// text handed over while it is still set is measured to its NUL.
TEST(ServerWriter, ReadCountGoesOnlyWithItsBuffer) {
    TempDir dir;
    // The recorded count, 4096, is far larger than the 6 bytes of the text sent below. Applying it
    // to that text would read well past its end.
    std::string bytes(4096, 'f');
    bytes[10] = '\0';
    std::string path = dir.write("f.bin", bytes);
    qo_request_start();
    fs_read(W(path.c_str()));
    ASSERT_EQ(_tl_fs_read_len, 4096);
    std::string other = "short";
    Response r = Parse(Written(other.c_str()));
    qo_request_end();
    EXPECT_EQ(r.header("Content-Length"), "5");
    EXPECT_EQ(r.body, "short");
    // The response clears the record even though it did not use it, so it cannot reach a later
    // one.
    EXPECT_EQ(_tl_fs_read_len, 0);
    EXPECT_EQ(_tl_fs_read_buf, nullptr);
}

TEST(ServerWriter, LargeBodyExact) {
    std::string big(3 << 20, 'x');
    // Marks every 4099th byte, a step that does not line up with power-of-two blocks, so a lost,
    // repeated or swapped block would shift the marks. At 4099 the remainder by 26 is 17, which
    // gives 'r'. No byte is NUL, so the text is measured to its full 3 MiB.
    for (size_t i = 0; i < big.size(); i += 4099) big[i] = (char)('a' + i % 26);
    Response r = Parse(Written(big.c_str()));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(r.body, big);
}

TEST(ServerWriter, ClosedPeerRaisesNoSignal) {
    // With the default action a SIGPIPE ends the process, so getting past the send below is itself
    // part of the test.
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    std::string big(1 << 20, 'x');
    http_send_response(sv[0], big.c_str());  // would end the process with SIGPIPE
    close(sv[0]);
    // Reads the current action without changing it, to see that the writer did not avoid the
    // signal by ignoring it for the whole process.
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);  // and the disposition stays the program's
}

TEST(ServerWriter, RefusalAnswersAndDrains) {
    const std::vector<std::pair<int, std::string>> rows = {
        {413,
         "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {400,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
         "Connection: close\r\n\r\nBad Request\n"},
    };
    for (auto &[status, bytes] : rows) {
        SCOPED_TRACE(status);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Nothing reads yet, as the refusal starts on the next line, so these bytes have to fit in
        // the socket buffer or this send would block.
        SendAll(sv[1], std::string(100000, 'b'));  // an unread body the client is still sending
        // The status is copied under its own name because before C++20 a lambda cannot capture a
        // structured binding directly.
        std::thread refuse([&, status = status] { _http_send_refusal(sv[0], status); });
        // Collects the answer until the server ends its sending side, while this end is still
        // open. An answer held back until the client had left would not show up here.
        std::string out = ReadAll(sv[1]);
        close(sv[1]);  // the client leaves: the drain ends
        // The refusal may still be draining sv[0], so its thread is joined before that end is
        // closed.
        refuse.join();
        close(sv[0]);
        EXPECT_EQ(out, bytes);
    }
}

// ---- building an envelope ---------------------------------------------------

class ServerEnvelope : public InArena {};

TEST_F(ServerEnvelope, Table) {
    struct Row {
        qo_value status;
        const char *headers;
        const char *body;
        std::string text;
    };
    // A status outside 100 to 599 becomes 200. Headers are judged by their first and last
    // character alone: "{not checked}" is passed on as it is, while "[1]", "{" and " {}" become
    // {}. The status (1 << 32) | 201 is 4294967497; cut to 32 bits it would read 201, so the 200
    // shows that the full value is compared. In the body, control bytes, quotes and backslashes
    // are escaped, but a slash is not.
    const std::vector<Row> rows = {
        {404, "", "no", "{\"qo_http_response\":1,\"status\":404,\"headers\":{},\"body\":\"no\"}"},
        {700, "[1]", "a\"b", "{\"qo_http_response\":1,\"status\":200,\"headers\":{},\"body\":\"a\\\"b\"}"},
        {100, nullptr, nullptr, "{\"qo_http_response\":1,\"status\":100,\"headers\":{},\"body\":\"\"}"},
        {599, "{\"X\":\"1\"}", "", "{\"qo_http_response\":1,\"status\":599,\"headers\":{\"X\":\"1\"},\"body\":\"\"}"},
        {99, "{}", "", "{\"qo_http_response\":1,\"status\":200,\"headers\":{},\"body\":\"\"}"},
        {600, "{", "", "{\"qo_http_response\":1,\"status\":200,\"headers\":{},\"body\":\"\"}"},
        {-404, "x}", "", "{\"qo_http_response\":1,\"status\":200,\"headers\":{},\"body\":\"\"}"},
        {(qo_value)((1ull << 32) | 201), "{not checked}", "",
         "{\"qo_http_response\":1,\"status\":200,\"headers\":{not checked},\"body\":\"\"}"},
        {204, " {}", "\x01\b\f\n\r\t\\/",
         "{\"qo_http_response\":1,\"status\":204,\"headers\":{},\"body\":\"\\u0001\\b\\f\\n\\r\\t\\\\/\"}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Str(http_response(row.status, W(row.headers), W(row.body))), row.text);
    }
}

TEST_F(ServerEnvelope, RecordedInsideARequest) {
    // Compared with the count from before, so entries that the fixture may have made do not
    // matter.
    int64_t before = _tl_arena.count;
    qo_value e = http_response(201, W("{}"), W("x"));
    EXPECT_EQ(_tl_arena.count, before + 1);
    // The recorded entry is the returned pointer itself, not a copy of the text.
    EXPECT_EQ(_tl_arena.items[_tl_arena.count - 1], qo_test::S(e));
}

TEST(ServerEnvelopeOutsideARequest, IsTheCallersToFree) {
    // An active request would record the text and so change who frees it, which would make the
    // free below wrong.
    ASSERT_EQ(_tl_arena_active, 0);
    qo_value e = http_response(201, W("{}"), W("x"));
    EXPECT_EQ(_tl_arena.count, 0);
    // A qo_value carries the pointer as an integer, so it goes through uintptr_t to become one
    // again.
    free((void *)(uintptr_t)e);
}

TEST_F(ServerEnvelope, RoundTripThroughTheWriter) {
    std::string body;
    // Covers every ASCII byte that needs an escape. Zero is left out because it would end the C
    // string; the euro sign added below brings in a multi-byte character.
    for (int c = 1; c < 128; c++) body += (char)c;
    body += "\xe2\x82\xac end";
    nlohmann::json headers = {{"X-Trace", "a b"}, {"Content-Type", "application/octet-stream"}};
    // The dumped JSON lives only until the end of this statement and e is used after it, so the
    // envelope must hold its own copy of the headers.
    qo_value e = http_response(202, W(headers.dump().c_str()), W(body.c_str()));
    // The envelope is JSON that an independent parser reads back.
    nlohmann::json parsed = nlohmann::json::parse(qo_test::S(e), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    EXPECT_EQ(parsed["status"], 202);
    Response r = Parse(Written(qo_test::S(e)));
    EXPECT_EQ(r.status_line, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(r.header("X-Trace"), "a b");
    // The handler's type replaces the one that the writer would have picked from the body.
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.body, body);
}

}  // namespace
