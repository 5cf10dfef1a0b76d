// Two runtime processes over loopback, each serving the peer paths with its
// own handlers: this test process, and korvan_peer_program started beside
// it. Events go both ways, messages get the other program's answer, and
// memory queries are answered from the other process's graph.
#include "korvan_support.h"

#include "peer_processes.h"

using namespace korvan_test;

namespace {

class TwoProcesses : public KorvanTest {
protected:
    void SetUp() override {
        KorvanTest::SetUp();
        _korvan_field_wait_ms = 10000;
        self_id_ = ServeInbox("a");
        ASSERT_NE(self_id_, "");
    }

    // Starts the other process, which sends its events to this one, and
    // opens a channel to it.
    void StartPeer(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--peer", self_id_, "--lifetime-ms", "90000"});
        peer_ = StartPeerProcess("b", options);
        ASSERT_NE(peer_.id, "");
        peer_id_ = peer_.id;
        handle_ = Str(korvan_connect(W(peer_id_.c_str())));
    }

    std::string self_id_, peer_id_, handle_;
    PeerProcess peer_;
};

TEST_F(TwoProcesses, EventsTravelBothWaysInOrder) {
    StartPeer();
    const char *payloads[] = {"first", "second \"quoted\"", "third\nline"};
    for (const char *p : payloads) korvan_emit(W("ping"), W(p));
    for (const char *p : payloads) {
        qo_value ev = korvan_field(W("pong"));
        ASSERT_EQ(Keys(ev), (std::vector<std::string>{"type", "payload", "source_vyr", "timestamp"})) << p;
        EXPECT_EQ(Str(qo_map_get(ev, W("type"))), "pong");
        EXPECT_EQ(Str(qo_map_get(ev, W("payload"))), p);
        EXPECT_EQ(Str(qo_map_get(ev, W("source_vyr"))), peer_id_);
    }
    EXPECT_TRUE(peer_.process->running());
}

TEST_F(TwoProcesses, EveryEventOfABurstArrives) {
    StartPeer();
    const int kEvents = 300;
    for (int i = 0; i < kEvents; i++) korvan_emit(W("load"), W(std::to_string(i).c_str()));
    korvan_emit(W("load"), W("end"));
    qo_value done = korvan_field(W("load-done"));
    EXPECT_EQ(Str(qo_map_get(done, W("payload"))), std::to_string(kEvents));
}

TEST_F(TwoProcesses, MessageGetsTheOtherProgramsAnswer) {
    StartPeer();
    std::string reply = Str(korvan_send(W(handle_.c_str()), W("hello, b")));
    json j = json::parse(reply);
    EXPECT_EQ(j, json({{"agent", peer_id_}, {"from", self_id_}, {"content", "hello, b"}}));
}

TEST_F(TwoProcesses, MemoryQueryIsAnsweredFromTheOthersGraph) {
    StartPeer({"--node", "apples are red=0.5", "--node", "pears are green=0.25", "--node", "Apples and pears=0.75"});
    korvan_strengthen(W(peer_id_.c_str()), D(0.5));
    auto results = Results(korvan_activate(W("apples")));
    ASSERT_EQ(results.size(), 2u);
    const char *contents[] = {"apples are red", "Apples and pears"};
    const double saliences[] = {0.5, 0.75};
    for (size_t i = 0; i < 2; i++) {
        json node = json::parse(results[i].node);
        EXPECT_EQ(node["content"], contents[i]);
        EXPECT_EQ(node["node_type"], "Memory");
        EXPECT_EQ(node["tier"], "Semantic");
        EXPECT_EQ(node.size(), 19u);
        EXPECT_EQ(results[i].source, peer_id_);
        EXPECT_EQ(results[i].strength, 0.5 * saliences[i]);
    }
    EXPECT_TRUE(Results(korvan_activate(W("plums"))).empty());
}

}  // namespace
