// The HTTP client against the loopback stand-in: bodies, error objects,
// redirects, the exact shape of the requests it sends, and downloads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/http_internal.h"
#include "http_standin.h"
#include "test_support.h"

using qo_test::HttpReply;
using qo_test::HttpStandin;
using qo_test::InArena;
using qo_test::Str;
using qo_test::TempDir;
using qo_test::W;

namespace {

// A response body is plain: the caller frees it.
std::string TakeBody(qo_value r) {
    // The text is copied before the buffer is released, so the result stays valid after the free.
    // The copy ends at the first NUL, which is why the binary test below reads its buffer
    // directly.
    std::string s = Str(r);
    free((void *)(uintptr_t)r);
    return s;
}

// The message of an error object, read with an independent parser; fails
// the test when the text is no error object.
std::string ErrorMessage(qo_value r) {
    EXPECT_NE(r, 0);
    // With exceptions turned off, malformed text yields a discarded value, for which is_object()
    // is false. The check then fails with the text in its message instead of the test dying on a
    // throw. Unlike TakeBody, this does not free r.
    nlohmann::json j = nlohmann::json::parse(Str(r), nullptr, false);
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains("error") && j["error"].is_string()) << Str(r);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the kernel picks a free one, and getsockname reads back
    // which. The socket never listens and is closed at once, so a connection to that port is
    // refused.
    bind(fd, (sockaddr *)&a, sizeof a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string BinaryBody(size_t n) {
    std::string b(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // The sequence is the same on every run. Bits 16 to 23 are used because the low bits of
        // such a generator repeat quickly. Each index divisible by 97, including 0, is forced to
        // NUL, so any code that treats the body as text stops at its very first byte.
        b[i] = (char)(i % 97 == 0 ? 0 : (x >> 16));
    }
    return b;
}

size_t FilesIn(const std::string &dir) {
    size_t n = 0;
    // Counts directory entries without descending. The download tests use it to notice a temporary
    // file left beside the target.
    for (const auto &e : std::filesystem::directory_iterator(dir)) (void)e, n++;
    return n;
}

class HttpClient : public InArena {
protected:
    HttpStandin srv;
};

// ---- error objects -----------------------------------------------------

TEST_F(HttpClient, TransferFailuresGiveErrorObjectsNeverNull) {
    std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    EXPECT_EQ(ErrorMessage(http_get(W(""))), "empty url");
    EXPECT_EQ(ErrorMessage(http_get(0)), "empty url");
    EXPECT_EQ(ErrorMessage(http_post(0, W("x"))), "empty url");
    EXPECT_NE(ErrorMessage(http_get(W(refused.c_str()))), "");
    EXPECT_NE(ErrorMessage(http_delete(W(refused.c_str()))), "");
    // libcurl's message quotes the scheme: the quotes must arrive escaped.
    std::string bogus = ErrorMessage(http_get(W("bogus://x/")));
    EXPECT_NE(bogus.find("\"bogus\""), std::string::npos) << bogus;
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(HttpClient, ConnectionClosedWithoutReplyIsAnError) {
    srv.on("/drop", HttpReply::Close());
    EXPECT_NE(ErrorMessage(http_get(W(srv.url("/drop").c_str()))), "");
}

// ---- bodies --------------------------------------------------------------

TEST_F(HttpClient, ErrorStatusesStillReturnTheirBody) {
    srv.on("/missing", HttpReply::Text(404, "no such page"));
    srv.on("/broken", HttpReply::Text(500, "{\"oops\":1}"));
    // An HTTP status is not a transfer failure here: the caller gets the body and no sign of the
    // 404. The download functions below differ, since for them a 404 is a failure.
    EXPECT_EQ(TakeBody(http_get(W(srv.url("/missing").c_str()))), "no such page");
    EXPECT_EQ(TakeBody(http_get(W(srv.url("/broken").c_str()))), "{\"oops\":1}");
}

TEST_F(HttpClient, EmptyBodyIsAnEmptyPlainString) {
    srv.on("/empty", HttpReply::Text(200, ""));
    EXPECT_EQ(TakeBody(http_get(W(srv.url("/empty").c_str()))), "");
}

TEST_F(HttpClient, RedirectIsFollowedToTheFinalBody) {
    srv.on("/old", HttpReply::Redirect("/hop"));
    // The first hop gives a relative location and this one a full URL with status 301, so both
    // forms are followed in a single chain.
    srv.on("/hop", HttpReply::Redirect(srv.url("/new"), 301));
    srv.on("/new", HttpReply::Text(200, "final"));
    EXPECT_EQ(TakeBody(http_get(W(srv.url("/old").c_str()))), "final");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].path, "/new");
}

TEST_F(HttpClient, BinaryBodyIsHeldByteExactAcrossManyWrites) {
    std::string body = BinaryBody(700 * 1024);
    srv.on("/bin", HttpReply::Bytes(body));
    qo_value r = http_get(W(srv.url("/bin").c_str()));
    const char *p = (const char *)(uintptr_t)r;
    // The caller's text ends at the first NUL; the buffer behind it holds
    // every byte that arrived, and a NUL after them.
    EXPECT_EQ(std::string(p), "");
    // memcmp is needed because the body is full of NULs. Together with the next check it relies on
    // the buffer holding all 716800 bytes plus one for the terminator.
    EXPECT_EQ(std::memcmp(p, body.data(), body.size()), 0);
    EXPECT_EQ(p[body.size()], '\0');
    free((void *)p);
}

// ---- request shapes --------------------------------------------------------

TEST_F(HttpClient, GetSendsTheUserAgentAndNoBody) {
    free((void *)(uintptr_t)http_get(W(srv.url("/g?x=1").c_str())));
    auto r = srv.last_request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/g?x=1");
    EXPECT_EQ(r.header("User-Agent"), "qo-runtime/1.0");
    EXPECT_EQ(r.body, "");
    // Checks that the header is absent altogether, which an empty body alone would not show, since
    // a request could still announce a length of 0.
    EXPECT_EQ(r.header_count("Content-Length"), 0u);
}

TEST_F(HttpClient, PostSendsTheBodyWithItsLength) {
    struct Case {
        const char *body;
        std::string sent;
    } cases[] = {{nullptr, ""}, {"", ""}, {"a=1&b=2", "a=1&b=2"}};
    for (const auto &c : cases) {
        free((void *)(uintptr_t)http_post(W(srv.url("/p").c_str()), W(c.body)));
        auto r = srv.last_request();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, c.sent);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.sent.size()));
    }
}

TEST_F(HttpClient, LargePostIsAnsweredAfterContinue) {
    // 3 MiB is large enough for libcurl to announce the body with Expect: 100-continue and hold it
    // back at first. The request completes properly only if the full body follows after that.
    std::string big(3 << 20, 'q');
    free((void *)(uintptr_t)http_post(W(srv.url("/big").c_str()), W(big.c_str())));
    auto r = srv.last_request();
    EXPECT_EQ(r.header("Expect"), "100-continue");
    EXPECT_EQ(r.body, big);
}

TEST_F(HttpClient, PostJsonCarriesTheJsonContentType) {
    free((void *)(uintptr_t)http_post_json(W(srv.url("/j").c_str()), W("{\"a\":1}")));
    auto r = srv.last_request();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // libcurl adds a form content type of its own to a POST, so the count shows that the JSON type
    // replaced it and was not sent in addition.
    EXPECT_EQ(r.header_count("Content-Type"), 1u);
    EXPECT_EQ(r.body, "{\"a\":1}");
}

TEST_F(HttpClient, FormAuthSendsAuthorizationOnlyWhenGiven) {
    struct Case {
        const char *auth;
        bool sent;
    } cases[] = {{nullptr, false}, {"", false}, {"Basic dTpw", true}, {"Bearer a b  c", true}};
    for (const auto &c : cases) {
        free((void *)(uintptr_t)http_post_form_auth(W(srv.url("/f").c_str()), W("k=v"), W(c.auth)));
        auto r = srv.last_request();
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.header_count("Authorization"), c.sent ? 1u : 0u) << (c.auth ? c.auth : "null");
        if (c.sent) {
            EXPECT_EQ(r.header("Authorization"), c.auth);
        }
        EXPECT_EQ(r.body, "k=v");
    }
}

TEST_F(HttpClient, DeleteSendsNoBody) {
    free((void *)(uintptr_t)http_delete(W(srv.url("/item/7").c_str())));
    auto r = srv.last_request();
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.path, "/item/7");
    EXPECT_EQ(r.body, "");
    // The four characters are the blank line that ends the headers. The raw request must stop
    // right there, so not even a stray byte follows.
    EXPECT_EQ(r.raw.find("\r\n\r\n") + 4, r.raw.size());
}

TEST_F(HttpClient, HeaderMapEntriesAreSentInOrderSkippingNullValues) {
    // The count is in pairs, so 3 is followed by six values. The same map serves two requests
    // before the test releases it, so neither call may use up the caller's reference.
    qo_value h = qo_map_new(3, W("X-First"), W("1"), W("X-Null"), (qo_value)0, W("X-Last"), W("two words"));
    free((void *)(uintptr_t)http_get_with_headers(W(srv.url("/h").c_str()), h));
    auto r = srv.last_request();
    EXPECT_EQ(r.header("X-First"), "1");
    EXPECT_EQ(r.header("X-Last"), "two words");
    EXPECT_EQ(r.header_count("X-Null"), 0u);
    EXPECT_LT(r.raw.find("X-First: 1\r\n"), r.raw.find("X-Last: two words\r\n"));

    free((void *)(uintptr_t)http_post_with_headers(W(srv.url("/h").c_str()), W("b"), h));
    r = srv.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("X-First"), "1");
    EXPECT_EQ(r.body, "b");
    qo_release(h);
}

TEST_F(HttpClient, HeadersThatWouldInjectLinesAreLeftOut) {
    // One good entry beside four bad ones: a value with CR LF, a value with a bare LF, a name with
    // a line break, and a small integer where a string is expected. The good one must still be
    // sent.
    qo_value h = qo_map_new(5, W("X-Ok"), W("fine"), W("X-Val"), W("a\r\nX-Evil: 1"), W("X-Lf"), W("a\nX-Evil: 2"),
                            W("X-Bad\r\nX-Evil"), W("3"), W("X-Int"), (qo_value)42);
    free((void *)(uintptr_t)http_get_with_headers(W(srv.url("/h").c_str()), h));
    auto r = srv.last_request();
    EXPECT_EQ(r.header("X-Ok"), "fine");
    // X-Val and X-Lf are in the list because an unsuitable entry has to go entirely. Cutting it at
    // the line break would still send a header that the caller never wrote.
    for (const char *name : {"X-Evil", "X-Val", "X-Lf", "X-Bad", "X-Int"})
        EXPECT_EQ(r.header_count(name), 0u) << name;
    qo_release(h);

    free((void *)(uintptr_t)http_post_form_auth(W(srv.url("/f").c_str()), W(""), W("Basic x\r\nX-Evil: 1")));
    r = srv.last_request();
    EXPECT_EQ(r.header_count("Authorization"), 0u);
    EXPECT_EQ(r.header_count("X-Evil"), 0u);
}

TEST(HeadersFromMap, NullAndEmptyMapsGiveNoList) {
    EXPECT_EQ(headers_from_map(0), nullptr);
    qo_value m = qo_map_new(0);
    EXPECT_EQ(headers_from_map(m), nullptr);
    qo_release(m);
    // A list is the wrong kind of value for headers and must give no list either, even though its
    // content looks like a header line.
    qo_value l = qo_list_new(1, W("X: y"));
    EXPECT_EQ(headers_from_map(l), nullptr);
    qo_release(l);
}

// ---- downloads --------------------------------------------------------------

TEST_F(HttpClient, DownloadStoresBinaryBytesAndReplacesTheFile) {
    TempDir dir;
    std::string path = dir.write("out.bin", "old contents");
    // A mode that a newly created file would hardly get by default, so finding 0640 afterwards
    // shows that it was carried over from the old file.
    chmod(path.c_str(), 0640);
    std::string body = BinaryBody(300 * 1024);
    srv.on("/bin", HttpReply::Bytes(body));
    EXPECT_EQ(http_get_to_file(W(srv.url("/bin").c_str()), 0, W(path.c_str())), 1);
    EXPECT_EQ(qo_test::ReadFile(path), body);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only out.bin may remain, so whatever the download used on the way must be gone.
    EXPECT_EQ(FilesIn(dir.path()), 1u);
}

TEST_F(HttpClient, FailedDownloadKeepsWhatWasThereAndLeavesNothingElse) {
    TempDir dir;
    std::string kept = dir.write("kept.txt", "precious");
    std::string absent = dir.file("absent.txt");
    srv.on("/missing", HttpReply::Text(404, "not here"));
    // Announces 100 bytes, sends the 7 of "partial" and ends. The status is 200, so the failure
    // shows only once part of the body has already arrived.
    srv.on("/cut", HttpReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
    std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    // Three kinds of failure, a bad status, a broken transfer and no connection, are each tried on
    // an existing file and on a path where nothing stands. After every round kept.txt must be the
    // only entry.
    for (const std::string &url : {srv.url("/missing"), srv.url("/cut"), refused}) {
        EXPECT_EQ(http_get_to_file(W(url.c_str()), 0, W(kept.c_str())), 0) << url;
        EXPECT_EQ(qo_test::ReadFile(kept), "precious") << url;
        EXPECT_EQ(http_get_to_file(W(url.c_str()), 0, W(absent.c_str())), 0) << url;
        EXPECT_FALSE(std::filesystem::exists(absent)) << url;
        EXPECT_EQ(FilesIn(dir.path()), 1u) << url;
    }
}

// Whatever stands at the path stays what it was: a FIFO (or a device) is
// written into, not replaced by a file; a symlink stays a link and its target
// gets the bytes; a replaced file keeps its owner and mode; a file that may
// not be written is refused.
TEST_F(HttpClient, DownloadKeepsTheKindOfWhatStandsAtThePath) {
    TempDir dir;
    std::string body = BinaryBody(20 * 1024);  // fits a pipe's buffer
    srv.on("/bin", HttpReply::Bytes(body));
    std::string url = srv.url("/bin");

    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader has to exist first: opening a FIFO for writing blocks until someone has it open
    // for reading. O_NONBLOCK lets this side open without waiting for a writer, and keeps the read
    // below from hanging if nothing was written.
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    EXPECT_EQ(http_get_to_file(W(url.c_str()), 0, W(fifo.c_str())), 1);
    // One byte more than expected, so that surplus output would show up as a larger n instead of
    // being cut off unnoticed.
    std::string got(body.size() + 1, '\0');
    ssize_t n = read(rd, got.data(), got.size());
    close(rd);
    EXPECT_TRUE(n == (ssize_t)body.size() && got.compare(0, body.size(), body) == 0) << "fifo got " << n;
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    std::string real = dir.write("real.txt", "old");
    std::string link = dir.file("link");
    // The link's target is relative and so is resolved from the link's own directory, not from the
    // directory the test runs in.
    ASSERT_EQ(symlink("real.txt", link.c_str()), 0);
    EXPECT_EQ(http_get_to_file(W(url.c_str()), 0, W(link.c_str())), 1);
    // lstat looks at the link itself. stat would follow it and report a regular file whether or
    // not the link had survived.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(qo_test::ReadFile(real) == body) << "link target";

    std::string owned = dir.write("owned.txt", "old");
    chmod(owned.c_str(), 0604);
    bool root = geteuid() == 0;
    if (root) {
        // Giving a file to another owner takes root, so the owner check is made only then, with
        // ids that differ from root's own.
        ASSERT_EQ(chown(owned.c_str(), 4242, 4343), 0);
    }
    EXPECT_EQ(http_get_to_file(W(url.c_str()), 0, W(owned.c_str())), 1);
    ASSERT_EQ(stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }

    if (!root) {  // root may write any file
        std::string locked = dir.write("locked.txt", "keep");
        chmod(locked.c_str(), 0444);
        // Replacing a file by a rename needs write permission only on its directory, which the
        // test has. The refusal must therefore come from the permissions of the file itself.
        EXPECT_EQ(http_get_to_file(W(url.c_str()), 0, W(locked.c_str())), 0);
        EXPECT_EQ(qo_test::ReadFile(locked), "keep");
    }
}

TEST_F(HttpClient, DownloadWithoutUrlOrPathCreatesNothing) {
    TempDir dir;
    std::string path = dir.file("x");
    EXPECT_EQ(http_get_to_file(W(""), 0, W(path.c_str())), 0);
    EXPECT_EQ(http_get_to_file(0, 0, W(path.c_str())), 0);
    EXPECT_EQ(http_get_to_file(W(srv.url("/").c_str()), 0, W("")), 0);
    EXPECT_EQ(http_get_to_file(W(srv.url("/").c_str()), 0, 0), 0);
    EXPECT_EQ(FilesIn(dir.path()), 0u);
    // The two calls with a good URL but no path show that the path is checked before anything is
    // sent.
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(HttpClient, PostDownloadSendsBodyAndHeaders) {
    TempDir dir;
    srv.on("/q", HttpReply::Json("{\"r\":2}"));
    qo_value h = qo_map_new(1, W("X-Key"), W("k1"));
    std::string path = dir.file("r.json");
    EXPECT_EQ(http_post_to_file(W(srv.url("/q").c_str()), W("{\"a\":1}"), h, W(path.c_str())), 1);
    EXPECT_EQ(qo_test::ReadFile(path), "{\"r\":2}");
    auto r = srv.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.header("X-Key"), "k1");
    qo_release(h);
}

TEST_F(HttpClient, DownloadIntoAMissingDirectoryFails) {
    TempDir dir;
    std::string path = dir.file("no/such/dir/x");
    EXPECT_EQ(http_get_to_file(W(srv.url("/").c_str()), 0, W(path.c_str())), 0);
    // The destination must be found unusable before the request goes out, so the server never sees
    // a download that could not have been stored.
    EXPECT_EQ(srv.request_count(), 0u);
}

// ---- the runtime's own requests --------------------------------------------

TEST_F(HttpClient, InternalRequestSaysWhichKindItReturned) {
    srv.on("/ok", HttpReply::Text(503, "busy"));
    // Starts at a value that is neither answer, so the 0 expected below must have been written by
    // the call. As with the public functions, a 503 with a body counts as a reply and not as an
    // error.
    int is_error = -1;
    char *r = _http_request("POST", srv.url("/ok").c_str(), "{}", nullptr, &is_error);
    EXPECT_EQ(is_error, 0);
    EXPECT_STREQ(r, "busy");
    free(r);

    r = _http_request("GET", "", nullptr, nullptr, &is_error);
    EXPECT_EQ(is_error, 1);
    EXPECT_EQ(ErrorMessage(W(r)), "empty url");
}

TEST_F(HttpClient, InternalRequestsStayOnHttpAndHttps) {
    TempDir dir;
    std::string file = dir.write("secret.txt", "local secret");
    std::string file_url = "file://" + file;
    // The exported functions keep libcurl's defaults...
    EXPECT_EQ(TakeBody(http_get(W(file_url.c_str()))), "local secret");
    // ...the runtime's own callers reach nothing but the web.
    int is_error = 0;
    char *r = _http_request("GET", file_url.c_str(), nullptr, nullptr, &is_error);
    EXPECT_EQ(is_error, 1);
    // The refusal must not carry the file's contents inside the error text either.
    EXPECT_EQ(Str(W(r)).find("local secret"), std::string::npos);

    // The first address is plain http, so only the rule for redirects can stop this one. The port
    // is closed, and the message has to mention ftp, which tells a refused scheme from a mere
    // failure to connect.
    srv.on("/to-ftp", HttpReply::Redirect("ftp://127.0.0.1:" + std::to_string(ClosedPort()) + "/x"));
    r = _http_request("GET", srv.url("/to-ftp").c_str(), nullptr, nullptr, &is_error);
    EXPECT_EQ(is_error, 1);
    EXPECT_NE(ErrorMessage(W(r)).find("ftp"), std::string::npos);
}

// ---- pieces -----------------------------------------------------------------

TEST(HttpTimeout, ParseFollowsTheLeadingNumber) {
    struct Case {
        const char *text;
        int64_t ms;
    } cases[] = {
        {nullptr, 60000}, {"", 60000},    {"0", 60000},   {"-5", 60000},  {"abc", 60000}, {" ", 60000},
        {"+", 60000},     {"250", 250},   {"1500ms", 1500}, {"  42", 42}, {"+7", 7},      {"1", 1},
        {"0x10", 60000},  {"12.9", 12},   {"\t9", 9},
    };
    for (const auto &c : cases) EXPECT_EQ(_http_timeout_parse(c.text), c.ms) << (c.text ? c.text : "null");
}

TEST(HttpWriteCallback, AppendsAndKeepsTheTextTerminated) {
    // Starts at 1024 bytes and receives 300 * 37 = 11100, so the buffer has to grow several chunks
    // in. Growth may move it, which is why the end of the test frees b.data and not a pointer
    // saved earlier.
    http_body_buf b = {(char *)malloc(1024), 0, 1024};
    b.data[0] = '\0';
    std::string expect;
    for (int i = 0; i < 300; i++) {
        std::string chunk(37, (char)('a' + i % 26));
        ASSERT_EQ(http_write_cb(chunk.data(), 1, chunk.size(), &b), chunk.size());
        expect += chunk;
    }
    EXPECT_EQ(b.len, (int64_t)expect.size());
    EXPECT_EQ(std::string(b.data), expect);
    // The length does not count the terminator, so the capacity must always leave one byte more
    // than the length.
    EXPECT_GE(b.cap, b.len + 1);
    free(b.data);
}

TEST(HttpWriteCallback, RefusesWhatCannotBeHeld) {
    char small[16] = "";
    char bytes[32] = {0};
    // A buffer nearly at the limit takes no more: libcurl then fails the
    // transfer as a write error instead of the process ending.
    http_body_buf full = {small, HTTP_CLIENT_BODY_MAX - 8, 16};
    // 8 more bytes would bring the length exactly to the limit, with no room for the terminating
    // NUL. The buffer is a local array, so the refusal must also come before any attempt to
    // enlarge it.
    EXPECT_EQ(http_write_cb(bytes, 1, 8, &full), 0u);
    EXPECT_EQ(full.len, HTTP_CLIENT_BODY_MAX - 8);
    http_body_buf b = {(char *)malloc(16), 0, 16};
    // The product of size and count overflows: with a 64-bit size_t it wraps to SIZE_MAX - 3,
    // which is -4 when read as signed. A plain comparison with the upper limit could let that
    // pass, so the overflow itself must be caught.
    EXPECT_EQ(http_write_cb(bytes, SIZE_MAX / 2, 4, &b), 0u);
    EXPECT_EQ(b.len, 0);
    free(b.data);
}

}  // namespace
