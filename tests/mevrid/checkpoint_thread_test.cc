// Counted writes from eight threads at once: every tenth saves the
// snapshot, none is lost or counted twice, and the snapshot that is left
// opens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embed_fixture.h"

namespace {

using namespace mv_test;

class CheckpointThreads : public GraphEnv {};

TEST_F(CheckpointThreads, EveryTenthWriteSavesUnderEightThreads) {
    // 64 random dimensions: no two nodes come near the linking threshold,
    // so the only counted writes are the creations and connections.
    Serve([](const HttpRequest &r) {
        std::mt19937 rng((unsigned)std::hash<std::string>()(r.body));
        std::normal_distribution<float> normal;
        std::vector<float> v(64);
        for (float &x : v) x = normal(rng);
        return HttpReply::Json(VectorJson(v));
    });
    const int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            qo_request_start();
            for (int i = 0; i < kEach; i++) {
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (i % 2)
                    mevrid_connect(W(name.c_str()), W("hub"), 0, 0);
                else
                    mevrid_node(W(name.c_str()), 0, 0);
            }
            qo_request_end();
        });
    }
    for (std::thread &th : threads) th.join();
    std::vector<std::string> saves = Events("checkpoint");
    EXPECT_EQ(saves.size(), (size_t)(kThreads * kEach / 10));
    EXPECT_EQ(g_writes_since_checkpoint, 0);
    int64_t creations = kThreads * ((kEach + 1) / 2);
    EXPECT_EQ(mevrid_node_count(), creations + (int64_t)saves.size());
    EXPECT_EQ(mevrid_edge_count(), kThreads * (kEach / 2));
    // The last save holds what the graph held then.
    nlohmann::json last = nlohmann::json::parse(saves.back());
    EXPECT_EQ(mevrid_load_binary_qo(0), 1);
    EXPECT_EQ(mevrid_node_count(), last["nodes"].get<int64_t>());
    EXPECT_EQ(mevrid_edge_count(), last["edges"].get<int64_t>());
}

}  // namespace
