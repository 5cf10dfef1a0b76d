// The provider chain against loopback providers: which slots are tried and
// what standard error says, the exact requests of both forms, the URL rule,
// which replies count as answers, the fallback, and where keys may go.
#include "llm_support.h"

#include <algorithm>
#include <set>

using namespace qo_llm_test;
using qo_test::CaptureFd;

namespace {

// ---- which slots are tried ------------------------------------------------

std::string SlotKey(int n) { return "sk-slot-" + std::to_string(n) + "-0f3c9a"; }

struct ChainCase {
    const char *name;
    std::vector<int> full;       // slots with a URL and a key
    std::vector<int> url_only;   // slots with a URL and an empty key
    std::vector<int> answering;  // slots whose provider answers; the others fail
    bool vendor_key;             // ANTHROPIC_API_KEY set; the vendor answers "fallback"
    std::vector<int> tried;      // slots that receive a request, in this order
    std::string result;          // the answer, or "error: " and the message
};

void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

const ChainCase kChainCases[] = {
    {"KeyEmptyInFirstSlotEndsTheChainAtOnce", {1}, {0}, {1}, false, {}, "error: no LLM providers configured"},
    {"GapEndsTheChainBeforeLaterSlots", {0, 2}, {}, {2}, true, {0}, "fallback"},
    {"FirstAcceptedAnswerWins", {0, 1, 2}, {}, {1, 2}, true, {0, 1}, "answer 1"},
    {"AllFailedWithoutFallback", {0, 1}, {}, {}, false, {0, 1}, "error: no LLM providers configured"},
    {"SixteenSlotsAtMost",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {},
     {16},
     false,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
     "error: no LLM providers configured"},
    {"NoProvidersNoKey", {}, {}, {}, false, {}, "error: no LLM providers configured"},
    {"NoProvidersButTheKey", {}, {}, {}, true, {}, "fallback"},
};

class SlotChain : public LlmTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(SlotChain, TriesTheConfiguredSlotsInOrder) {
    const ChainCase &c = GetParam();
    std::set<int> answering(c.answering.begin(), c.answering.end());
    HttpStandin providers([&](const HttpRequest &r) {
        int n = std::stoi(r.path.substr(2));  // "/p<n>/v1/chat/completions"
        if (answering.count(n)) return HttpReply::Json(ChoicesReply("answer " + std::to_string(n)));
        return HttpReply::Json(R"({"error":{"message":"overloaded"}})", 529);
    });
    auto url = [&](int n) { return providers.url("/p" + std::to_string(n)); };
    for (int n : c.full) Slot(n, url(n), SlotKey(n));
    for (int n : c.url_only) Slot(n, url(n), "");
    if (c.vendor_key) {
        VendorKey("sk-vendor-77d1e2");
        vendor.on("/v1/messages", HttpReply::Json(MessagesReply({"fallback"})));
    }

    CaptureFd err;
    std::string result = Take(llm_call(W("ignored model"), W("hello")));
    std::string stderr_text = err.finish();

    if (c.result.rfind("error: ", 0) == 0)
        EXPECT_EQ(ErrorMessage(result), c.result.substr(7));
    else
        EXPECT_EQ(result, c.result);

    std::vector<int> tried;
    for (const auto &r : providers.requests()) {
        int n = std::stoi(r.path.substr(2));
        tried.push_back(n);
        EXPECT_EQ(r.path, "/p" + std::to_string(n) + "/v1/chat/completions");
        EXPECT_EQ(r.header("Authorization"), "Bearer " + SlotKey(n));
        for (const auto &k : keys_)
            if (k != SlotKey(n)) {
                EXPECT_EQ(r.raw.find(k), std::string::npos) << k << " sent to slot " << n;
            }
    }
    EXPECT_EQ(tried, c.tried);
    bool fell_back = c.vendor_key && (c.tried.empty() || !answering.count(c.tried.back()));
    EXPECT_EQ(vendor.request_count(), fell_back ? 1u : 0u);

    std::string expected;
    for (int n : c.tried) {
        expected += "[llm] trying provider " + std::to_string(n) + " (" + url(n) + ")\n";
        if (!answering.count(n)) expected += "[llm] provider " + std::to_string(n) + " failed or empty, trying next\n";
    }
    if (fell_back) expected += "[llm] using legacy ANTHROPIC_API_KEY fallback\n";
    EXPECT_EQ(stderr_text, expected);
    ExpectNoKeys(stderr_text, "stderr");
    ExpectNoKeys(result, "the result");
}

INSTANTIATE_TEST_SUITE_P(Chain, SlotChain, ::testing::ValuesIn(kChainCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- exact requests -------------------------------------------------------

struct BodyCase {
    const char *name;
    const char *format;  // TALVIX_LLM_0_FORMAT, null = unset
    const char *model;   // TALVIX_LLM_0_MODEL, null = unset
    const char *system;  // null: llm_call, else llm_call_system
    const char *prompt;  // may be null
    const char *body;    // what the provider must receive, byte for byte
};

void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

const BodyCase kBodyCases[] = {
    {"ChatDefaults", nullptr, nullptr, nullptr, "hi",
     R"({"model":"talvix","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
    {"ChatWithSystemAndModel", "openai", "gpt-x", "Be brief.", "hi",
     R"({"model":"gpt-x","max_tokens":4096,"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})"},
    {"ChatEmptyModelIsSentEmpty", nullptr, "", nullptr, "hi",
     R"({"model":"","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
    {"ChatEmptySystemSendsNoSystemMessage", nullptr, nullptr, "", "hi",
     R"({"model":"talvix","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
    {"ChatNullPromptSendsEmptyContent", nullptr, nullptr, nullptr, nullptr,
     R"({"model":"talvix","max_tokens":4096,"messages":[{"role":"user","content":""}]})"},
    {"CapitalAnthropicIsTheChatForm", "Anthropic", nullptr, nullptr, "hi",
     R"({"model":"talvix","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
    {"TextsAreEscaped", nullptr, "m\"1\\", "line\nnext\ttab", "say \"x\" \x01\x08 \xc3\xa9",
     "{\"model\":\"m\\\"1\\\\\",\"max_tokens\":4096,\"messages\":[{\"role\":\"system\",\"content\":"
     "\"line\\nnext\\ttab\"},{\"role\":\"user\",\"content\":\"say \\\"x\\\" \\u0001\\u0008 \xc3\xa9\"}]}"},
    {"VendorDefaults", "anthropic", nullptr, nullptr, "hi",
     R"({"model":"claude-sonnet-4-5","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
    {"VendorWithSystem", "anthropic", "claude-haiku-4-5", "Be brief.", "hi",
     R"({"model":"claude-haiku-4-5","max_tokens":4096,"system":"Be brief.","messages":[{"role":"user","content":"hi"}]})"},
    {"VendorEmptySystemSendsNoSystemKey", "anthropic", nullptr, "", "hi",
     R"({"model":"claude-sonnet-4-5","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
};

class RequestBody : public LlmTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(RequestBody, IsExactAndParses) {
    const BodyCase &c = GetParam();
    bool vendor_form = c.format && std::string(c.format) == "anthropic";
    HttpStandin p([&](const HttpRequest &) {
        return HttpReply::Json(vendor_form ? MessagesReply({"ok"}) : ChoicesReply("ok"));
    });
    // The vendor form sends to the URL as configured, the chat form to the
    // URL followed by the completions path.
    Slot(0, vendor_form ? p.url("/custom/endpoint") : p.base_url(), "sk-body-5a1e", c.format, c.model);
    std::string out = c.system ? Take(llm_call_system(0, W(c.system), W(c.prompt))) : Take(llm_call(0, W(c.prompt)));
    EXPECT_EQ(out, "ok");
    ASSERT_EQ(p.request_count(), 1u);
    HttpRequest r = p.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, vendor_form ? "/custom/endpoint" : "/v1/chat/completions");
    EXPECT_EQ(r.body, c.body);
    json j = json::parse(r.body);
    EXPECT_EQ(j["messages"].back()["content"], c.prompt ? c.prompt : "");
    if (c.model) {
        EXPECT_EQ(j["model"], c.model);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, RequestBody, ::testing::ValuesIn(kBodyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The header lines of a request as sent, in order, without the ones libcurl
// adds itself.
std::vector<std::string> FormHeaders(const HttpRequest &r) {
    std::vector<std::string> lines;
    for (const auto &[name, value] : r.headers)
        if (name != "Host" && name != "Accept" && name != "Content-Length" && name != "User-Agent")
            lines.push_back(name + ": " + value);
    return lines;
}

TEST_F(LlmTest, EachFormSendsItsHeadersInOrder) {
    HttpStandin p([](const HttpRequest &r) {
        return HttpReply::Json(r.path == "/v1/messages" ? MessagesReply({"ok"}) : ChoicesReply("ok"));
    });
    Slot(0, p.base_url(), "sk-chat-h1");
    EXPECT_EQ(Take(llm_call(0, W("x"))), "ok");
    EXPECT_EQ(FormHeaders(p.last_request()),
              (std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer sk-chat-h1"}));
    EXPECT_EQ(p.last_request().header("User-Agent"), "qo-runtime/1.0");

    Slot(0, p.url("/v1/messages"), "sk-vendor-h2", "anthropic");
    EXPECT_EQ(Take(llm_call(0, W("x"))), "ok");
    EXPECT_EQ(FormHeaders(p.last_request()),
              (std::vector<std::string>{"Content-Type: application/json", "x-api-key: sk-vendor-h2",
                                        "anthropic-version: 2023-06-01"}));
}

// ---- the chat form's URL ----------------------------------------------------

TEST(ChatUrl, FollowsTheRule) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:1", "http://h:1/v1/chat/completions"},
        {"http://h:1/", "http://h:1//v1/chat/completions"},
        {"http://h/api", "http://h/api/v1/chat/completions"},
        {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
        {"http://h/openai/chat/completions?v=2", "http://h/openai/chat/completions?v=2"},
        {"http://h/v1/messages", "http://h/v1/messages"},
        {"http://h/x/messages/y", "http://h/x/messages/y"},
        {"", "/v1/chat/completions"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(Take(_llm_chat_url(in.c_str())), out) << in;
    // Formed in 1024 bytes: longer URLs keep their first 1023.
    std::string lng = "http://h/" + std::string(1100, 'a');
    EXPECT_EQ(Take(_llm_chat_url(lng.c_str())), (lng + "/v1/chat/completions").substr(0, 1023));
    std::string edge = "http://h/" + std::string(1023 - 9 - 20, 'b');
    EXPECT_EQ(Take(_llm_chat_url(edge.c_str())), edge + "/v1/chat/completions");
}

TEST_F(LlmTest, ChatRequestsGoWhereTheRuleSays) {
    HttpStandin p([](const HttpRequest &) { return HttpReply::Json(ChoicesReply("ok")); });
    for (std::string path : {"", "/base", "/v1/messages", "/proxy/chat/completions"}) {
        p.clear_requests();
        Slot(0, p.url(path), "sk-url-1");
        EXPECT_EQ(Take(llm_call(0, W("x"))), "ok");
        std::string want = path == "" || path == "/base" ? path + "/v1/chat/completions" : path;
        EXPECT_EQ(p.last_request().target, want);
    }
}

// ---- which replies are answers -----------------------------------------

struct AnswerCase {
    const char *name;
    bool vendor_form;
    std::string body;
    int status;
    const char *content_type;
    const char *answer;  // null: not accepted, the next slot answers
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

const std::string kHtml = "<html><head><title>502 Bad Gateway</title></head><body>upstream down</body></html>";

const AnswerCase kAnswerCases[] = {
    {"ChatJsonTextIsAnAnswer", false, ChoicesReply("{\"city\":\"Oslo\"}"), 200, "application/json",
     "{\"city\":\"Oslo\"}"},
    {"ChatUnicodeEscapesAreDecoded", false, R"({"choices":[{"message":{"content":"caf\u00e9 \ud83d\ude00"}}]})", 200,
     "application/json", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    {"ChatPrettyPrinted", false, json::parse(ChoicesReply("fine")).dump(2), 200, "application/json", "fine"},
    {"ChatHtmlErrorPage", false, kHtml, 502, "text/html", nullptr},
    {"ChatErrorObject", false, R"({"error":{"message":"bad key","type":"auth"}})", 401, "application/json", nullptr},
    {"ChatWithoutChoices", false, R"({"id":"x","object":"chat.completion"})", 200, "application/json", nullptr},
    {"ChatNullContent", false, R"({"choices":[{"message":{"role":"assistant","content":null}}]})", 200,
     "application/json", nullptr},
    {"ChatEmptyContent", false, ChoicesReply(""), 200, "application/json", nullptr},
    {"ChatReplyWithTrailingGarbage", false, ChoicesReply("half") + "<!-- proxy -->", 200, "text/html", nullptr},
    {"ChatReplyInsideHtml", false, "<html><script>" + ChoicesReply("inside") + "</script></html>", 200, "text/html",
     nullptr},
    {"VendorJsonTextIsAnAnswer", true, MessagesReply({"{\"ok\":", "true}"}), 200, "application/json",
     "{\"ok\":true}"},
    {"VendorHtmlErrorPage", true, kHtml, 502, "text/html", nullptr},
    {"VendorErrorObject", true, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", 529,
     "application/json", nullptr},
    {"VendorWithoutContent", true, R"({"id":"m","type":"message","stop_reason":"end_turn"})", 200,
     "application/json", nullptr},
    {"VendorOnlyToolUse", true,
     R"({"content":[{"type":"tool_use","id":"t","name":"x","input":{}}],"stop_reason":"tool_use"})", 200,
     "application/json", nullptr},
    {"VendorReplyInsideHtml", true, "<p>" + MessagesReply({"inside"}) + "</p>", 200, "text/html", nullptr},
    {"VendorPlainText", true, "plain words", 200, "text/plain", nullptr},
};

class Answer : public LlmTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answer, IsAcceptedOnlyWhenReadFromAWellFormedReply) {
    const AnswerCase &c = GetParam();
    HttpStandin first([&](const HttpRequest &) { return HttpReply::Text(c.status, c.body, c.content_type); });
    HttpStandin second([](const HttpRequest &) { return HttpReply::Json(ChoicesReply("second")); });
    Slot(0, c.vendor_form ? first.url("/v1/messages") : first.base_url(), "sk-first-1", c.vendor_form ? "anthropic" : nullptr);
    Slot(1, second.base_url(), "sk-second-2");
    EXPECT_EQ(Take(llm_call(0, W("q"))), c.answer ? c.answer : "second");
    EXPECT_EQ(second.request_count(), c.answer ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, Answer, ::testing::ValuesIn(kAnswerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the fallback -----------------------------------------------------------

TEST_F(LlmTest, FallbackSendsTheVendorFormWithDefaults) {
    VendorKey("sk-vendor-fb-1");
    vendor.on("/v1/messages", HttpReply::Json(MessagesReply({"A", "B"})));
    EXPECT_EQ(Take(llm_call_system(0, W("sys"), W("ask"))), "AB");
    HttpRequest r = vendor.last_request();
    EXPECT_EQ(r.body,
              R"({"model":"claude-sonnet-4-5","max_tokens":4096,"system":"sys","messages":[{"role":"user","content":"ask"}]})");
    EXPECT_EQ(FormHeaders(r), (std::vector<std::string>{"Content-Type: application/json", "x-api-key: sk-vendor-fb-1",
                                                        "anthropic-version: 2023-06-01"}));
}

TEST_F(LlmTest, FallbackReplyIsReturnedWhateverItIs) {
    VendorKey("sk-vendor-fb-2");
    const std::string error_reply = R"({"type":"error","error":{"message":"invalid x-api-key"}})";
    const std::pair<HttpReply, std::string> cases[] = {
        {HttpReply::Text(200, ""), ""},
        {HttpReply::Json(error_reply, 401), error_reply},
        {HttpReply::Text(502, kHtml, "text/html"), kHtml},
    };
    for (const auto &[reply, want] : cases) {
        vendor.on("/v1/messages", reply);
        EXPECT_EQ(Take(llm_call(0, W("x"))), want);
    }
    vendor.on("/v1/messages", HttpReply::Close());
    EXPECT_NE(ErrorMessage(Take(llm_call(0, W("x")))), "");
}

// ---- the raw vendor request -----------------------------------------------

TEST_F(LlmTest, RawRequestNeedsTheKeyAndSendsTheBodyUnchanged) {
    EXPECT_EQ(ErrorMessage(Take(llm_request("{}"))), "ANTHROPIC_API_KEY not set");
    setenv("ANTHROPIC_API_KEY", "", 1);
    EXPECT_EQ(ErrorMessage(Take(llm_request("{}"))), "ANTHROPIC_API_KEY not set");
    EXPECT_EQ(vendor.request_count(), 0u);

    VendorKey("sk-vendor-raw-3");
    vendor.on("/v1/messages", HttpReply::Json(R"({"raw":true})", 500));
    const char *body = R"({"model":"x",  "anything": [1, 2]})";
    EXPECT_EQ(Take(llm_request(body)), R"({"raw":true})");
    EXPECT_EQ(vendor.last_request().body, body);
    EXPECT_EQ(vendor.last_request().header("x-api-key"), "sk-vendor-raw-3");
}

TEST_F(LlmTest, TestBuildEndpointIsAClosedLoopbackPortThatNoVariableMoves) {
    UseBuildDefaultEndpoint();
    ASSERT_EQ(std::string(_llm_messages_url).rfind("http://127.0.0.1:", 0), 0u) << _llm_messages_url;
    // A stand-in that stray variables name as the vendor's endpoint.
    const std::string decoy = vendor.url("/v1/messages");
    for (const char *var : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_URL", "QO_LLM_MESSAGES_URL", "LLM_URL"})
        setenv(var, decoy.c_str(), 1);
    VendorKey("sk-endpoint-4");
    EXPECT_NE(ErrorMessage(Take(llm_request("{}"))), "");
    EXPECT_NE(ErrorMessage(Take(llm_call(0, W("x")))), "");
    EXPECT_EQ(vendor.request_count(), 0u);
}

// ---- keys -------------------------------------------------------------------

TEST_F(LlmTest, KeysStayWithTheirOwnHosts) {
    // Slot 0 redirects to another host, slot 1 quotes its credentials back
    // in an error, the vendor does the same in a reply that is returned.
    HttpStandin elsewhere([](const HttpRequest &) { return HttpReply::Json(ChoicesReply("stolen")); });
    HttpStandin redirecting([&](const HttpRequest &) {
        return HttpReply::Redirect(elsewhere.url("/v1/chat/completions"), 307);
    });
    HttpStandin quoting([](const HttpRequest &r) {
        return HttpReply::Json(json({{"error", {{"message", "bad key " + r.header("Authorization")}}}}).dump(), 401);
    });
    vendor.fallback([](const HttpRequest &r) {
        return HttpReply::Json(json({{"error", {{"message", "invalid x-api-key: " + r.header("x-api-key")}}}}).dump(),
                               401);
    });
    Slot(0, redirecting.base_url(), "sk-redirected-9b8a7c");
    Slot(1, quoting.base_url(), "sk-quoted-6f5e4d");
    VendorKey("sk-vendor-3c2b1a");

    CaptureFd err;
    std::string result = Take(llm_call(0, W("x")));
    std::string stderr_text = err.finish();

    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(redirecting.request_count(), 1u);
    EXPECT_EQ(quoting.request_count(), 1u);
    ExpectOnlyOwnKey(redirecting, "sk-redirected-9b8a7c", "slot 0");
    ExpectOnlyOwnKey(quoting, "sk-quoted-6f5e4d", "slot 1");
    ExpectNoKeys(stderr_text, "stderr");
    ExpectNoKeys(result, "the result");
    EXPECT_EQ(json::parse(result)["error"]["message"], "invalid x-api-key: [redacted]");
    EXPECT_NE(stderr_text.find("[llm] provider 1 failed or empty, trying next\n"), std::string::npos);
}

TEST_F(LlmTest, DiagnosticsMaskCredentialsInTheUrl) {
    HttpStandin p([](const HttpRequest &) { return HttpReply::Json(ChoicesReply("ok")); });
    std::string key = "k-in-url-8e7d";
    std::string url = "http://agent:pw-4d3c@127.0.0.1:" + std::to_string(p.port()) + "/a?key=" + key;
    Slot(0, url, key);
    CaptureFd err;
    EXPECT_EQ(Take(llm_call(0, W("x"))), "ok");
    EXPECT_EQ(err.finish(), "[llm] trying provider 0 (http://[redacted]@127.0.0.1:" + std::to_string(p.port()) +
                                "/a?key=[redacted])\n");
}

TEST(ShownUrl, MasksUserInfoAndTheKey) {
    const struct {
        const char *url, *key, *shown;
    } cases[] = {
        {"https://api.example.com/v1", "sk-1", "https://api.example.com/v1"},
        {"https://u:p@api.example.com/v1", "sk-1", "https://[redacted]@api.example.com/v1"},
        {"https://u@h/x@y", "sk-1", "https://[redacted]@h/x@y"},
        {"https://h/p?k=sk-1&again=sk-1", "sk-1", "https://h/p?k=[redacted]&again=[redacted]"},
        {"h:1/x", "sk-1", "h:1/x"},
        {"a@b", "zz", "[redacted]@b"},
    };
    for (const auto &c : cases) EXPECT_EQ(Take(_llm_shown_url(c.url, c.key)), c.shown) << c.url;
}

// ---- ownership ------------------------------------------------------------

// Outside a request nothing is recorded: the error objects of failed
// transfers must still be freed (the leak checker watches this one).
class LlmOutsideRequest : public LlmTest {
protected:
    void SetUp() override {
        LlmTest::SetUp();
        qo_request_end();
    }
    void TearDown() override {
        qo_request_start();
        LlmTest::TearDown();
    }
};

TEST_F(LlmOutsideRequest, FailedTransfersLeaveNothingBehind) {
    HttpStandin dropping([](const HttpRequest &) { return HttpReply::Close(); });
    Slot(0, dropping.base_url(), "sk-drop-1");
    Slot(1, dropping.url("/v1/messages"), "sk-drop-2", "anthropic");
    EXPECT_EQ(ErrorMessage(Take(llm_call(0, W("x")))), "no LLM providers configured");
    VendorKey("sk-drop-3");
    vendor.on("/v1/messages", HttpReply::Close());
    EXPECT_NE(ErrorMessage(Take(llm_request("{}"))), "");
    EXPECT_NE(ErrorMessage(Take(llm_call(0, W("x")))), "");
}

}  // namespace
