// The store's lock is let go while a node's embedding is fetched: other
// threads use the graph meanwhile, and the creator finds its node again by
// id, wherever it has moved, or finds it gone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embed_fixture.h"

namespace {

using namespace mv_test;

// Holds the reply to the content "slow" until opened; answers every other
// content at once. Opening is also what the destructor does, so a failing
// test never leaves a connection thread waiting.
class Gate {
public:
    HttpReply Answer(const HttpRequest &r) {
        if (PromptOf(r.body) == "slow") {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait_for(l, std::chrono::seconds(20), [this] { return open_; });
        }
        return HttpReply::Json("{\"embedding\":[1,0,0]}");
    }
    void Open() {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class EmbedUnlocked : public GraphEnv {
protected:
    void SetUp() override {
        GraphEnv::SetUp();
        if (IsSkipped()) return;
        Serve([this](const HttpRequest &r) { return gate_.Answer(r); });
    }
    void TearDown() override {
        gate_.Open();
        if (slow_.valid()) slow_.wait();
        GraphEnv::TearDown();
    }

    // Starts creating the node "slow" on another thread and returns once
    // its request has reached the service (the creator is waiting then).
    void StartSlow() {
        size_t before = embed_->request_count();
        slow_ = std::async(std::launch::async, [] {
            qo_request_start();
            std::string id = Str(mevrid_node(W("slow"), 0, 0));
            qo_request_end();
            return id;
        });
        ASSERT_TRUE(embed_->wait_for_requests(before + 1, 10000));
    }

    // Runs f on another thread; false when it has not finished within ten
    // seconds (it is then stuck behind the waiting creator).
    template <class F>
    bool Finishes(F f) {
        auto done = std::async(std::launch::async, [f] {
            qo_request_start();
            f();
            qo_request_end();
        });
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    std::string IdOfContent(const char *content) {
        Locked l;
        mevrid_graph *g = mevrid_get();
        for (int64_t i = 0; i < g->node_count; i++)
            if (Same(g->nodes[i].content, content)) return g->nodes[i].id;
        return "";
    }

    Gate gate_;
    std::future<std::string> slow_;
};

TEST_F(EmbedUnlocked, OtherThreadsUseTheGraphMeanwhile) {
    StartSlow();
    EXPECT_TRUE(Finishes([] {
        mevrid_connect(W("x"), W("y"), 0, 0);
        std::string id = Str(mevrid_node(W("quick"), 0, 0));
        EXPECT_FALSE(ViewNode(id).embedding.empty());
        EXPECT_EQ(mevrid_node_count(), 2);
    }));
    gate_.Open();
    std::string id = slow_.get();
    EXPECT_EQ(ViewNode(id).embedding, (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(g_writes_since_checkpoint, 3);
}

TEST_F(EmbedUnlocked, NodeMovedMeanwhileStillGetsItsEmbedding) {
    std::string first = Str(mevrid_node(W("first"), 0, 0));
    StartSlow();
    std::string slow_id = IdOfContent("slow");
    ASSERT_FALSE(slow_id.empty());
    EXPECT_TRUE(Finishes([&] {
        mevrid_forget(W(first.c_str()));  // the slow node moves down a slot
        for (int i = 0; i < 40; i++) mevrid_connect(W("p"), W("q"), 0, 0);
    }));
    gate_.Open();
    EXPECT_EQ(slow_.get(), slow_id);
    size_t saves = Events("checkpoint").size();
    EXPECT_EQ(saves, 4u);
    Locked l;
    mevrid_graph *g = mevrid_get();
    ASSERT_EQ(g->node_count, 1 + (int64_t)saves);
    EXPECT_STREQ(g->nodes[0].id, slow_id.c_str());
    EXPECT_EQ(g->nodes[0].embedding_dim, 3u);
}

TEST_F(EmbedUnlocked, NodeForgottenMeanwhileGetsNothing) {
    StartSlow();
    std::string slow_id = IdOfContent("slow");
    EXPECT_TRUE(Finishes([&] { mevrid_forget(W(slow_id.c_str())); }));
    gate_.Open();
    EXPECT_EQ(slow_.get(), slow_id);  // the creation happened, and counts
    EXPECT_FALSE(ViewNode(slow_id).found);
    EXPECT_EQ(mevrid_node_count(), 0);
    EXPECT_TRUE(Edges().empty());
    EXPECT_EQ(g_writes_since_checkpoint, 1);
}

}  // namespace
