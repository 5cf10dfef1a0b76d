// Event broadcasts: the exact body, every channel in table order, and a
// broadcast that goes on past peers that are dead, silent, noisy or not
// reachable over HTTP at all.
#include "korvan_support.h"

#include <cstdlib>

using namespace korvan_test;

namespace {

class Emit : public KorvanTest {
protected:
    HttpStandin peer;
    // A channel whose base URL is the stand-in followed by prefix, so that
    // the request's path says which channel it came through.
    void Connect(const std::string &name, const std::string &prefix) {
        korvan_connect(W((name + "@" + peer.url(prefix)).c_str()));
    }
    std::vector<std::string> Paths() {
        std::vector<std::string> out;
        for (const auto &r : peer.requests()) out.push_back(r.path);
        return out;
    }
};

TEST_F(Emit, PostsTheEventBody) {
    qo_vyr_init(W("alice"), W("alice@http://10.9.9.9:7770"), 0, 0, 0);
    Connect("bob", "");
    int64_t before = NowMs();
    korvan_emit(W("status \"changed\""), W("{\"load\":0.5}\n"));
    int64_t after = NowMs();
    ASSERT_EQ(peer.request_count(), 1u);
    HttpRequest r = peer.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/korvan/event");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json j = json::parse(r.body);
    ASSERT_TRUE(j["timestamp"].is_number_integer());
    int64_t ts = j["timestamp"].get<int64_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(r.body, "{\"type\":\"status \\\"changed\\\"\",\"payload\":\"{\\\"load\\\":0.5}\\n\","
                      "\"source\":\"alice@http://10.9.9.9:7770\",\"timestamp\":" +
                          std::to_string(ts) + "}");
}

TEST_F(Emit, NullsAndNoIdentity) {
    Connect("bob", "");
    korvan_emit(0, 0);
    json j = json::parse(peer.last_request().body);
    EXPECT_EQ(j["type"], "");
    EXPECT_EQ(j["payload"], "");
    EXPECT_EQ(j["source"], "(unknown)");
}

TEST_F(Emit, WithoutChannelsNothingIsSent) {
    korvan_emit(W("t"), W("p"));
    EXPECT_EQ(peer.connection_count(), 0u);
}

TEST_F(Emit, GoesToEveryChannelInTableOrder) {
    Connect("c", "/c");
    Connect("a", "/a");
    Connect("b", "/b");
    korvan_emit(W("t"), W("p"));
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/c/korvan/event", "/a/korvan/event", "/b/korvan/event"}));
    std::string body = peer.requests()[0].body;
    for (const auto &r : peer.requests()) EXPECT_EQ(r.body, body);  // one time stamp for all
}

// Replies are dropped, whatever they are: a large one, an error page, an
// error object, no reply at all. The leak checker sees each one freed.
TEST_F(Emit, GoesOnPastPeersThatFailOrMisbehave) {
    setenv("QO_HTTP_TIMEOUT_MS", "300", 1);
    peer.on("/big/korvan/event", HttpReply::Bytes(std::string(10 << 20, 'z')));
    peer.on("/err/korvan/event", HttpReply::Json(R"({"error":"not today"})", 503));
    peer.on("/silent/korvan/event", HttpReply::Silence());
    peer.on("/closed/korvan/event", HttpReply::Close());
    korvan_connect(W(("dead@" + ClosedUrl()).c_str()));
    Connect("big", "/big");
    Connect("err", "/err");
    Connect("silent", "/silent");
    Connect("closed", "/closed");
    Connect("last", "/last");
    for (int round = 0; round < 3; round++) korvan_emit(W("t"), W("p"));
    std::vector<std::string> once = {"/big/korvan/event", "/err/korvan/event", "/silent/korvan/event",
                                     "/closed/korvan/event", "/last/korvan/event"};
    std::vector<std::string> expected;
    for (int round = 0; round < 3; round++) expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(Paths(), expected);
}

TEST_F(Emit, SkipsChannelsThatAreNotHttp) {
    std::string host = peer.base_url().substr(7);
    korvan_connect(W("f@file:///etc/hostname"));
    korvan_connect(W(("g@gopher://" + host).c_str()));
    korvan_connect(W(("n@" + host).c_str()));
    Connect("ok", "/ok");
    korvan_emit(W("t"), W("p"));
    EXPECT_EQ(Paths(), (std::vector<std::string>{"/ok/korvan/event"}));
    EXPECT_EQ(peer.connection_count(), 1u);
}

// Outside a request no arena takes the error objects of failed requests:
// the broadcast frees them itself (the leak checker would name them).
TEST(EmitOutsideARequest, FreesWhatFailedRequestsGaveBack) {
    HttpStandin peer;
    peer.on("/korvan/event", HttpReply::Text(500, "trouble"));
    // Recorded results are the caller's own while no arena is on.
    for (const std::string &id : {"dead@" + ClosedUrl(), PeerId("live", peer)})
        free((void *)(uintptr_t)korvan_connect(W(id.c_str())));
    for (int i = 0; i < 3; i++) korvan_emit(W("t"), W("p"));
    EXPECT_EQ(peer.request_count(), 3u);
}

}  // namespace
