// Tool use: the tool table, the tools array, and scripted conversations in
// which the vendor's stand-in asks for the program's own tools (the
// extern "C" functions below, found by symbol name).
#include "llm_support.h"

#include <mutex>

using namespace qo_llm_test;
using qo_test::CaptureFd;

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;  // "tool input", in call order

void Called(const char *tool, qo_value input) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back(std::string(tool) + " " + Str(input));
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_calls;
}

}  // namespace

extern "C" {
qo_value qo_llm_test_weather(qo_value input) {
    Called("weather", input);
    static thread_local std::string out;
    out = "{\"temp\":21,\"asked\":" + Str(input) + "}";
    return W(out.c_str());
}
qo_value qo_llm_test_nothing(qo_value input) {
    Called("nothing", input);
    return 0;
}
qo_value qo_llm_test_first(qo_value input) {
    Called("first", input);
    return W("first");
}
qo_value qo_llm_test_second(qo_value input) {
    Called("second", input);
    return W("second");
}
// Three megabytes of text that needs escaping, to show nothing is cut.
qo_value qo_llm_test_big(qo_value input) {
    Called("big", input);
    static const std::string big = [] {
        std::string s;
        for (int i = 0; s.size() < (3u << 20); i++) s += "line " + std::to_string(i) + " \"quoted\"\t\\\n";
        return s;
    }();
    return W(big.c_str());
}
}

namespace {

// A list of tool description maps (released at the end of the test).
class ToolList {
public:
    ToolList &add(const char *name, const char *description, const char *schema = nullptr) {
        qo_value m = schema ? qo_map_new(3, W("name"), W(name), W("description"), W(description), W("input_schema"),
                                         W(schema))
                            : qo_map_new(2, W("name"), W(name), W("description"), W(description));
        return item(m);
    }
    ToolList &item(qo_value m) {
        maps_.push_back(m);
        list_ = qo_list_append(list_, m);
        return *this;
    }
    qo_value get() const { return list_; }
    ~ToolList() {
        for (qo_value m : maps_) qo_release(m);
        qo_release(list_);
    }

private:
    qo_value list_ = qo_list_empty();
    std::vector<qo_value> maps_;
};

std::string ToolUseReply(const std::string &content, const std::string &stop = "tool_use") {
    return "{\"id\":\"msg\",\"content\":[" + content + "],\"stop_reason\":\"" + stop + "\"}";
}

class Agentic : public LlmTest {
protected:
    void SetUp() override {
        LlmTest::SetUp();
        VendorKey("sk-agentic-5e6f7a");
    }
    std::string Run(qo_value tools, const char *model = "claude-opus-4-7", const char *system = "sys",
                    const char *prompt = "What is the weather?") {
        CaptureFd err;
        std::string out = Take(llm_call_agentic(W(model), W(system), W(prompt), tools));
        std::string stderr_text = err.finish();
        ExpectNoKeys(out, "the result");
        ExpectNoKeys(stderr_text, "stderr");
        for (const auto &c : Calls()) ExpectNoKeys(c, "a tool's input");
        return out;
    }
    json Body(size_t i) { return json::parse(vendor.requests().at(i).body); }
    // The model asks for one tool call, then ends its turn with final_text.
    void OneToolCall(const std::string &tool_use_block, const std::string &final_text) {
        vendor.on("/v1/messages", std::vector<HttpReply>{HttpReply::Json(ToolUseReply(tool_use_block)),
                                                         HttpReply::Json(MessagesReply({final_text}))});
    }
};

// ---- a whole conversation -------------------------------------------------

const std::string kFirstContent =
    R"({"type":"text","text":"Let me check."},)"
    R"({"type":"tool_use","id":"tu_1","name":"weather","input":{"city":"Oslo","days":[1,2]}},)"
    R"({"type":"tool_use","id":"tu_2","name":"weather"},)"
    R"({"type":"tool_use","id":"tu_3","name":"nothing","input":{}},)"
    R"({"type":"tool_use","id":"tu_4","name":"nope","input":{}},)"
    R"({"type":"tool_use","id":"tu_5","input":{}})";

TEST_F(Agentic, RunsTheRequestedToolsAndSendsTheirResultsBack) {
    llm_register_tool(W("weather"), W("qo_llm_test_weather"));
    llm_register_tool(W("nothing"), W("qo_llm_test_nothing"));
    vendor.on("/v1/messages", std::vector<HttpReply>{HttpReply::Json(ToolUseReply(kFirstContent)),
                                                     HttpReply::Json(MessagesReply({"It is ", "21 degrees."}))});
    ToolList tools;
    tools.add("weather", "Weather now", R"({"type":"object","properties":{"city":{"type":"string"}}})");

    EXPECT_EQ(Run(tools.get()), "It is 21 degrees.");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"weather {\"city\":\"Oslo\",\"days\":[1,2]}", "weather {}",
                                                 "nothing {}"}));
    ASSERT_EQ(vendor.request_count(), 2u);
    const std::string tools_json =
        R"([{"name":"weather","description":"Weather now","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}}])";
    EXPECT_EQ(vendor.requests()[0].body,
              R"({"model":"claude-opus-4-7","max_tokens":4096,"system":"sys","tools":)" + tools_json +
                  R"(,"messages":[{"role":"user","content":"What is the weather?"}]})");
    EXPECT_EQ(vendor.requests()[0].header("x-api-key"), "sk-agentic-5e6f7a");

    // The model's turn goes back byte for byte, then the results in order.
    const std::string second = vendor.requests()[1].body;
    EXPECT_NE(second.find(R"({"role":"assistant","content":[)" + kFirstContent + "]}"), std::string::npos);
    json messages = Body(1)["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], json::parse(R"({"role":"user","content":"What is the weather?"})"));
    EXPECT_EQ(messages[1]["content"], json::parse("[" + kFirstContent + "]"));
    EXPECT_EQ(messages[2], json::parse(R"({"role":"user","content":[
        {"type":"tool_result","tool_use_id":"tu_1","content":"{\"temp\":21,\"asked\":{\"city\":\"Oslo\",\"days\":[1,2]}}"},
        {"type":"tool_result","tool_use_id":"tu_2","content":"{\"temp\":21,\"asked\":{}}"},
        {"type":"tool_result","tool_use_id":"tu_3","content":""},
        {"type":"tool_result","tool_use_id":"tu_4","content":"{\"error\":\"tool not registered: nope\"}","is_error":true},
        {"type":"tool_result","tool_use_id":"tu_5","content":"{\"error\":\"tool not registered: (null)\"}","is_error":true}
    ]})"));
    EXPECT_EQ(Body(1)["tools"], json::parse(tools_json));
}

TEST_F(Agentic, ToolResultsOfAnySizeArriveWhole) {
    llm_register_tool(W("big"), W("qo_llm_test_big"));
    OneToolCall(R"({"type":"tool_use","id":"b1","name":"big","input":{}})", "read it");
    ToolList tools;
    tools.add("big", "Big output");
    EXPECT_EQ(Run(tools.get()), "read it");
    json result = Body(1)["messages"][2]["content"][0];
    EXPECT_EQ(result["content"].get<std::string>(), Str(qo_llm_test_big(0)));
}

TEST_F(Agentic, ToolUseWithoutToolBlocksSendsTheModelsTurnAlone) {
    vendor.on("/v1/messages",
              std::vector<HttpReply>{HttpReply::Json(ToolUseReply(R"({"type":"text","text":"thinking"})")),
                                     HttpReply::Json(ToolUseReply("")),
                                     HttpReply::Json(R"({"stop_reason":"tool_use"})"),
                                     HttpReply::Json(MessagesReply({"done"}))});
    ToolList tools;
    tools.add("weather", "Weather now");
    EXPECT_EQ(Run(tools.get()), "done");
    ASSERT_EQ(vendor.request_count(), 4u);
    json messages = Body(3)["messages"];
    EXPECT_EQ(messages, json::parse(R"([{"role":"user","content":"What is the weather?"},
        {"role":"assistant","content":[{"type":"text","text":"thinking"}]},
        {"role":"assistant","content":[]},
        {"role":"assistant","content":[]}])"));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Agentic, StopsAfterTenRequestsOnceTheTenthsToolsHaveRun) {
    llm_register_tool(W("weather"), W("qo_llm_test_weather"));
    std::vector<HttpReply> replies;
    for (int i = 1; i <= 11; i++)
        replies.push_back(HttpReply::Json(ToolUseReply(R"({"type":"text","text":"step )" + std::to_string(i) +
                                                       R"("},{"type":"tool_use","id":"w","name":"weather","input":{"n":)" +
                                                       std::to_string(i) + "}}")));
    vendor.on("/v1/messages", replies);
    ToolList tools;
    tools.add("weather", "Weather now");
    EXPECT_EQ(Run(tools.get()), "[loop_cap_reached]\nstep 10");
    EXPECT_EQ(vendor.request_count(), 10u);
    std::vector<std::string> calls = Calls();
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls.back(), "weather {\"n\":10}");
    // Each request carries the whole conversation so far.
    EXPECT_EQ(Body(9)["messages"].size(), 1u + 2 * 9);
}

// ---- how a conversation ends ----------------------------------------------

TEST_F(Agentic, StopReasonsDecideTheResult) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"content":[{"type":"text","text":"T"}],"stop_reason":"end_turn"})", "T"},
        {R"({"content":[{"type":"text","text":"T"}],"stop_reason":"max_tokens"})", "T\n[truncated]"},
        {R"({"content":[{"type":"text","text":"T"}],"stop_reason":"stop_sequence"})", "T"},
        {R"({"content":[{"type":"text","text":"T"}],"stop_reason":""})", "T"},
        {R"({"content":[{"type":"text","text":"T"},{"type":"text","text":"\u00e9"}]})", "T\xc3\xa9"},
        {R"({"id":"no content","stop_reason":"end_turn"})", ""},
        // An error key does not end the call while the reply has content.
        {R"({"content":[{"type":"text","text":"partial"}],"error":null,"stop_reason":"end_turn"})", "partial"},
        {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
         R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
        {"<html><body>502 Bad Gateway</body></html>", ""},
    };
    ToolList tools;
    tools.add("weather", "Weather now");
    for (const auto &[reply, want] : cases) {
        vendor.on("/v1/messages", HttpReply::Text(200, reply, "application/json"));
        EXPECT_EQ(Run(tools.get()), want) << reply;
    }
    EXPECT_EQ(vendor.request_count(), std::size(cases));
}

TEST_F(Agentic, FailuresComeBackAsErrorObjects) {
    ToolList tools;
    tools.add("weather", "Weather now");
    vendor.on("/v1/messages", HttpReply::Text(200, ""));
    EXPECT_EQ(ErrorMessage(Run(tools.get())), "empty response");
    vendor.on("/v1/messages", HttpReply::Close());
    EXPECT_NE(ErrorMessage(Run(tools.get())), "");
    unsetenv("ANTHROPIC_API_KEY");
    EXPECT_EQ(ErrorMessage(Run(tools.get())), "ANTHROPIC_API_KEY not set");
}

TEST_F(Agentic, ModelDefaultsAndEscapedTexts) {
    vendor.on("/v1/messages", HttpReply::Json(MessagesReply({"ok"})));
    ToolList tools;
    tools.add("weather", "Weather now");
    for (const char *model : {"", (const char *)nullptr}) {
        vendor.clear_requests();
        EXPECT_EQ(Run(tools.get(), model, nullptr, "say \"hi\"\n"), "ok");
        EXPECT_EQ(vendor.last_request().body.rfind(
                      R"({"model":"claude-sonnet-4-5","max_tokens":4096,"tools":[)", 0),
                  0u)
            << vendor.last_request().body;
        EXPECT_EQ(Body(0)["messages"][0]["content"], "say \"hi\"\n");
    }
}

TEST_F(Agentic, WithoutToolsTheCallGoesToTheChain) {
    HttpStandin provider([](const HttpRequest &) { return HttpReply::Json(ChoicesReply("from the chain")); });
    Slot(0, provider.base_url(), "sk-chain-8a9b");
    ToolList empty;
    EXPECT_EQ(Run(empty.get(), "claude-opus-4-7", "sys", "q"), "from the chain");
    EXPECT_EQ(Run(0, "claude-opus-4-7", "sys", "q"), "from the chain");
    EXPECT_EQ(Take(llm_call_system(0, W("sys"), W("q"))), "from the chain");
    auto reqs = provider.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, reqs[2].body);
    EXPECT_EQ(reqs[1].body, reqs[2].body);
    EXPECT_EQ(vendor.request_count(), 0u);
    ExpectOnlyOwnKey(provider, "sk-chain-8a9b", "slot 0");
}

// ---- the tools array --------------------------------------------------------

TEST(ToolsArray, WritesEveryItemWithItsDefaults) {
    qo_request_start();
    ToolList tools;
    tools.add("a", "plain", R"({"type":"object"})")
        .add("b", "no schema")
        .add("c \"q\"\n", "esc\\aped", "")
        .item(0)
        .item(W("not a map"))
        .item(qo_map_new(3, W("name"), (qo_value)42, W("description"), 0, W("x"), W("ignored")))
        .item(qo_map_new(2, W("name"), 0, W("name"), W("second pair")));
    EXPECT_EQ(Take(_llm_tools_json(tools.get())),
              R"([{"name":"a","description":"plain","input_schema":{"type":"object"}},)"
              R"({"name":"b","description":"no schema","input_schema":{}},)"
              R"({"name":"c \"q\"\n","description":"esc\\aped","input_schema":{}},)"
              R"({"name":"","description":"","input_schema":{}},)"
              R"({"name":"","description":"","input_schema":{}},)"
              R"({"name":"","description":"","input_schema":{}},)"
              R"({"name":"second pair","description":"","input_schema":{}}])");
    qo_request_end();
}

// ---- the tool table ---------------------------------------------------------

TEST_F(Agentic, RegisteringANameAgainReplacesItsFunction) {
    llm_register_tool(W("pick"), W("qo_llm_test_first"));
    llm_register_tool(W("pick"), W("qo_llm_test_second"));
    EXPECT_EQ(_llm_tool_count, 1);
    OneToolCall(R"({"type":"tool_use","id":"p","name":"pick","input":{}})", "ok");
    ToolList tools;
    tools.add("pick", "Pick one");
    EXPECT_EQ(Run(tools.get()), "ok");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"second {}"}));
    EXPECT_EQ(Body(1)["messages"][2]["content"][0]["content"], "second");
}

TEST_F(Agentic, RegistrationsThatCannotBeMadeChangeNothing) {
    CaptureFd err;
    llm_register_tool(0, W("qo_llm_test_first"));
    llm_register_tool(W(""), W("qo_llm_test_first"));
    llm_register_tool(W("x"), 0);
    llm_register_tool(W("x"), W(""));
    EXPECT_EQ(err.finish(), "");
    CaptureFd err2;
    llm_register_tool(W("ghost"), W("qo_llm_test_no_such_symbol"));
    EXPECT_EQ(err2.finish(), "[llm_register_tool] symbol not found: qo_llm_test_no_such_symbol\n");
    EXPECT_EQ(_llm_tool_count, 0);
}

TEST_F(Agentic, TheTableHoldsSixtyFourNames) {
    for (int i = 0; i < 64; i++) llm_register_tool(W(("t" + std::to_string(i)).c_str()), W("qo_llm_test_first"));
    CaptureFd err;
    llm_register_tool(W("t64"), W("qo_llm_test_first"));
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(_llm_tool_count, 64);
    llm_register_tool(W("t63"), W("qo_llm_test_second"));
    EXPECT_EQ(_llm_tool_count, 64);
    EXPECT_EQ(std::string(_llm_tools[63].name), "t63");
    EXPECT_EQ(_llm_tools[63].fn, &qo_llm_test_second);
    for (int i = 0; i < 64; i++) EXPECT_NE(std::string(_llm_tools[i].name), "t64");
}

}  // namespace
