// The peer network from many threads at once, as HTTP handlers use it:
// channels opened and used, relations strengthened and read while the graph
// is read elsewhere, and broadcasts that hold no lock while peers answer.
#include "korvan_support.h"

#include <atomic>
#include <thread>

using namespace korvan_test;

namespace {

TEST(NetworkThreads, ChannelsAndRelationsFromManyThreads) {
    HttpStandin peer;
    peer.on("/korvan/recv", HttpReply::Json("{\"ok\":1}"));
    peer.on("/api/activate", HttpReply::Json("[{\"node\":1,\"activation_strength\":0.5}]"));
    const int kThreads = 8, kRounds = 40;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            qo_request_start();
            for (int i = 0; i < kRounds; i++) {
                std::string name = "p" + std::to_string((t + i) % 5);
                std::string id = PeerId(name, peer);
                std::string h = Str(korvan_connect(W(id.c_str())));
                if (Str(korvan_send(W(h.c_str()), W("m"))) != "{\"ok\":1}") bad++;
                korvan_strengthen(W(id.c_str()), D(0.01));
                if (AsDouble(korvan_relationship(W(name.c_str()))) <= 0) bad++;
                if (i % 10 == 0) {
                    for (const Result &r : Results(korvan_activate(W("q"))))
                        if (!(r.strength > 0 && r.strength <= 0.5)) bad++;
                }
                mevrid_node_count();
                korvan_peers();
            }
            qo_request_end();
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ChannelCount(), 5);
    EXPECT_EQ(mevrid_node_count(), 6);
    EXPECT_EQ(mevrid_edge_count(), 5);
    double total = 0;
    for (int p = 0; p < 5; p++) total += AsDouble(korvan_relationship(W(("p" + std::to_string(p)).c_str())));
    EXPECT_NEAR(total, kThreads * kRounds * 0.01, 1e-9);
}

// A broadcast to a peer that does not answer holds no lock meanwhile: other
// threads open channels, strengthen relations and queue events.
TEST(NetworkThreads, SlowPeerBlocksNobodyElse) {
    HttpStandin peer;
    std::atomic<bool> release{false};
    peer.fallback([&](const HttpRequest &) {
        for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return HttpReply::Json("[]");
    });
    free((void *)(uintptr_t)korvan_connect(W(PeerId("slow", peer).c_str())));
    std::thread caller([] {
        qo_request_start();
        korvan_emit(W("t"), W("p"));
        korvan_activate(W("q"));
        qo_request_end();
    });
    ASSERT_TRUE(peer.wait_for_requests(1, 10000));
    HttpStandin other;
    other.on("/api/activate", HttpReply::Json("[]"));
    qo_request_start();
    std::string other_id = PeerId("other", other);
    EXPECT_EQ(Str(korvan_connect(W(other_id.c_str()))), "ch:" + other_id);
    korvan_strengthen(W("other"), D(0.5));
    EXPECT_EQ(AsDouble(korvan_relationship(W("other"))), 0.5);
    qo_runtime_korvan_event_arrive(W("e"), W("x"), W("s"));
    EXPECT_EQ(Str(qo_map_get(korvan_field(W("e")), W("payload"))), "x");
    qo_request_end();
    release = true;
    caller.join();
    EXPECT_EQ(peer.request_count(), 2u);
    // The broadcast under way did not visit the channel added meanwhile;
    // the query after it did.
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.last_request().path, "/api/activate");
}

}  // namespace
