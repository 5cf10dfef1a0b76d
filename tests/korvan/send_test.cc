// Point-to-point messages: the exact request, the handle rules, which base
// URLs a request may go to, and every kind of reply a peer can give (or
// not give) coming back unchanged.
#include "korvan_support.h"

#include <cstdlib>

using namespace korvan_test;

namespace {

class Send : public KorvanTest {
protected:
    HttpStandin peer;
    std::string Handle(const std::string &name = "bob") { return Str(korvan_connect(W(PeerId(name, peer).c_str()))); }
};

TEST_F(Send, PostsTheMessageAndReturnsTheReply) {
    peer.on("/korvan/recv", HttpReply::Json(R"({"ack":"got it"})"));
    qo_vyr_init(W("alice"), W("alice@http://10.9.9.9:7770"), W("ops"), 0, 0);
    std::string h = Handle();
    std::string content = "hi \"bob\"\\\n\r\t\b\f\x01 \xc3\xa9";
    std::string reply = Str(korvan_send(W(h.c_str()), W(content.c_str())));
    EXPECT_EQ(reply, R"({"ack":"got it"})");

    ASSERT_EQ(peer.request_count(), 1u);
    HttpRequest r = peer.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/korvan/recv");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // One object without white space, keys in order, strings escaped as
    // json_escape_alloc does (control bytes other than TAB, LF, CR as \u).
    EXPECT_EQ(r.body, "{\"channel\":\"" + h +
                          "\",\"from\":\"alice@http://10.9.9.9:7770\",\"content\":"
                          "\"hi \\\"bob\\\"\\\\\\n\\r\\t\\u0008\\u000c\\u0001 \xc3\xa9\"}");
    json j = json::parse(r.body);
    EXPECT_EQ(j["channel"], h);
    EXPECT_EQ(j["content"], content);
}

TEST_F(Send, FromIsUnknownBeforeTheIdentity) {
    std::string h = Handle();
    korvan_send(W(h.c_str()), 0);
    json j = json::parse(peer.last_request().body);
    EXPECT_EQ(j, json({{"channel", h}, {"from", "(unknown)"}, {"content", ""}}));
}

// qo_vyr_init keeps the caller's string itself: what it holds at the time
// of sending is what goes out.
TEST_F(Send, FromIsReadFromTheCallersString) {
    static char id[] = "first@http://a";
    qo_vyr_init(W("x"), W(id), 0, 0, 0);
    std::memcpy(id, "later", 6);
    std::string h = Handle();
    korvan_send(W(h.c_str()), W("m"));
    EXPECT_EQ(json::parse(peer.last_request().body)["from"], "later");
}

TEST_F(Send, HandleMadeElsewhereOpensItsChannel) {
    std::string id = PeerId("carol", peer);
    std::string h = "ch:" + id;
    korvan_send(W(h.c_str()), W("hello"));
    ASSERT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(peer.last_request().path, "/korvan/recv");
    auto all = Channels();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id_text, id);
    EXPECT_EQ(Str(korvan_connect(W(id.c_str()))), h);
}

TEST_F(Send, InvalidHandlesSendNothingAndAddNoChannel) {
    std::string id = PeerId("bob", peer);
    const std::string handles[] = {id, "CH:" + id, "Ch:" + id, "ch", "ch:", ""};
    for (const std::string &h : handles) {
        EXPECT_EQ(ErrorMessage(Str(korvan_send(W(h.c_str()), W("m")))), "invalid channel") << h;
    }
    EXPECT_EQ(ErrorMessage(Str(korvan_send(0, W("m")))), "invalid channel");
    EXPECT_EQ(peer.connection_count(), 0u);
    EXPECT_EQ(ChannelCount(), 0);
}

// The peer's body whatever the status, and whatever it holds.
TEST_F(Send, RepliesComeBackByteForByte) {
    const HttpReply replies[] = {
        HttpReply::Text(500, "internal trouble"),
        HttpReply::Text(404, "not here"),
        HttpReply::Text(200, "plain words, not JSON"),
        HttpReply::Json(R"({"error":"the peer's own"})"),
        HttpReply::Text(204, ""),
    };
    const char *bodies[] = {"internal trouble", "not here", "plain words, not JSON", R"({"error":"the peer's own"})",
                            ""};
    std::string h = Handle();
    for (size_t i = 0; i < std::size(replies); i++) {
        peer.on("/korvan/recv", replies[i]);
        EXPECT_EQ(Str(korvan_send(W(h.c_str()), W("m"))), bodies[i]) << i;
    }
}

TEST_F(Send, TenMegabyteReplyComesBackWhole) {
    std::string big(10 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = (char)('a' + i / 4096 % 26);
    peer.on("/korvan/recv", HttpReply::Bytes(big));
    std::string h = Handle();
    EXPECT_EQ(Str(korvan_send(W(h.c_str()), W("m"))), big);
}

TEST_F(Send, UnreachablePeerGivesTheClientsErrorObject) {
    std::string h = Str(korvan_connect(W(("gone@" + ClosedUrl()).c_str())));
    std::string msg = ErrorMessage(Str(korvan_send(W(h.c_str()), W("m"))));
    EXPECT_NE(msg, "");
    EXPECT_NE(msg, "invalid channel");
}

TEST_F(Send, SilentPeerTimesOut) {
    setenv("QO_HTTP_TIMEOUT_MS", "300", 1);  // read at this process's first request
    peer.on("/korvan/recv", HttpReply::Silence());
    std::string h = Handle();
    std::string msg = ErrorMessage(Str(korvan_send(W(h.c_str()), W("m"))));
    EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
}

// ---- which base URLs a request may go to -----------------------------------

TEST_F(Send, OnlyHttpAndHttpsBaseUrlsAreReached) {
    qo_test::TempDir dir;
    std::string secret = dir.write("secret", "the local secret");
    std::string host = peer.base_url().substr(7);  // "127.0.0.1:PORT"
    const std::string refused[] = {
        "file://" + secret,
        "FILE://" + secret,
        "ftp://" + host,
        "gopher://" + host,
        "dict://" + host,
        host,  // no scheme: libcurl would guess one
        " http://" + host,
        "http:/" + host,
    };
    for (const std::string &url : refused) {
        std::string h = Str(korvan_connect(W(("p@" + url).c_str())));
        std::string reply = Str(korvan_send(W(h.c_str()), W("m")));
        EXPECT_EQ(ErrorMessage(reply), "peer url is not http or https") << url;
    }
    EXPECT_EQ(peer.connection_count(), 0u);

    peer.on("/korvan/recv", HttpReply::Json("{}"));
    const std::string allowed[] = {"http://" + host, "HTTP://" + host, "hTtP://" + host};
    for (const std::string &url : allowed) {
        std::string h = Str(korvan_connect(W(("q@" + url).c_str())));
        EXPECT_EQ(Str(korvan_send(W(h.c_str()), W("m"))), "{}") << url;
    }
    EXPECT_EQ(peer.request_count(), 3u);
}

// A peer cannot lead the request elsewhere by redirecting it either.
TEST_F(Send, RedirectToAnotherSchemeIsNotFollowed) {
    qo_test::TempDir dir;
    std::string secret = dir.write("secret", "the local secret");
    peer.on("/korvan/recv", HttpReply::Redirect("file://" + secret));
    std::string h = Handle();
    std::string reply = Str(korvan_send(W(h.c_str()), W("m")));
    EXPECT_NE(ErrorMessage(reply), "");
    EXPECT_EQ(reply.find("local secret"), std::string::npos);
}

}  // namespace
