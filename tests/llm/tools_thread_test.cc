// Conversations on several threads run the same tool at once while other
// threads change the tool table; a tool itself may register tools.
#include "llm_support.h"

#include <atomic>
#include <thread>

using namespace qo_llm_test;

namespace {
std::atomic<int> g_counted{0};
}

extern "C" {
qo_value qo_llm_thread_count(qo_value input) {
    g_counted++;
    // Tools run without the table's lock: registering from inside one must
    // not deadlock.
    llm_register_tool(W("counter"), W("qo_llm_thread_count"));
    return input;
}
qo_value qo_llm_thread_other(qo_value) { return W("other"); }
}

namespace {

TEST_F(LlmTest, ConversationsOnManyThreadsShareTheTable) {
    VendorKey("sk-threads-1a2b");
    // Stateless script: a request that carries tool results ends the turn.
    vendor.fallback([](const HttpRequest &r) {
        if (r.body.find("tool_result") != std::string::npos) return HttpReply::Json(MessagesReply({"done"}));
        return HttpReply::Json(
            R"({"content":[{"type":"tool_use","id":"c","name":"counter","input":{"k":1}}],"stop_reason":"tool_use"})");
    });
    llm_register_tool(W("counter"), W("qo_llm_thread_count"));
    qo_value tools = qo_list_empty();
    qo_value map = qo_map_new(2, W("name"), W("counter"), W("description"), W("Counts"));
    tools = qo_list_append(tools, map);

    constexpr int kThreads = 4, kEach = 5;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                std::string out = Take(llm_call_agentic(0, 0, W("count"), tools));
                if (out == "done") done++;
            }
        });
    std::thread registrar([] {
        for (int i = 0; i < 200; i++)
            llm_register_tool(W(("other" + std::to_string(i % 80)).c_str()), W("qo_llm_thread_other"));
    });
    for (auto &t : threads) t.join();
    registrar.join();

    EXPECT_EQ(done.load(), kThreads * kEach);
    EXPECT_EQ(g_counted.load(), kThreads * kEach);
    EXPECT_EQ(_llm_tool_count, 64);
    EXPECT_EQ(vendor.request_count(), 2u * kThreads * kEach);
    qo_release(map);
    qo_release(tools);
}

}  // namespace
