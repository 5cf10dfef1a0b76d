// The two reply readers and the test for a well-formed reply, as tables of
// replies and what must come out of them.
#include "llm_support.h"

using namespace qo_llm_test;

namespace {

// Rows of literal text go straight into the reader functions, with no server and no state carried
// from one row to the next. The two readers differ in how they fail: the choices reader answers
// with an empty string, while the messages reader hands back the reply it could not read. The
// later tests cover the strict check for a single JSON object and the masking of a key in a text.
struct ChoicesCase {
    const char *reply;
    const char *text;
};

// The text must sit exactly at choices[0].message.content and be a string. A deeper "content", a
// "message" inside "delta", or an object where the array belongs all give "", and a null in the
// first choice does not make the reader move on to the second.
TEST(ChoicesReader, TakesTheFirstChoicesContentOrNothing) {
    const ChoicesCase cases[] = {
        {"", ""},
        {R"({"choices":[{"message":{"content":"hi"}}]})", "hi"},
        {R"({"choices":[{"message":{"content":"a\nb\u00e9\"q\"\ud83d\ude00"}}]})", "a\nb\xc3\xa9\"q\"\xf0\x9f\x98\x80"},
        {R"({"choices":[{"message":{"content":"lone \ud800 surrogate"}}]})", "lone ? surrogate"},
        {"{\"choices\":[\n\t {\"message\":{\"content\":\"after a line break\"}}]}", "after a line break"},
        {R"({"choices":[{"message":{"content":"top","meta":{"content":"deep"}}}]})", "top"},
        {R"({"choices":[{"message":{"meta":{"content":"deep"}}}]})", ""},
        // Only the first choice is read.
        {R"({"choices":[{"message":{"content":null}},{"message":{"content":"second"}}]})", ""},
        {R"({"choices":[{"message":{"content":42}}]})", ""},
        {R"({"choices":[{"message":{"content":"unterminated)", ""},
        {R"({"choices":[{"message":"hi"}]})", ""},
        {R"({"choices":[{"delta":{"message":{"content":"x"}}}]})", ""},
        {R"({"choices":["x",{"message":{"content":"hi"}}]})", ""},
        {R"({"choices":[]})", ""},
        {R"({"choices":{"message":{"content":"hi"}}})", ""},
        {R"({"data":{"choices":[{"message":{"content":"hi"}}]}})", ""},
        // An error key anywhere in a reply that opens with "{" fails it...
        {R"({"choices":[{"message":{"content":"hi"}}],"error":null})", ""},
        // ...and text outside the reply's structure is no error key.
        {R"({"choices":[{"message":{"content":"the \"error\" word"}}]})", "the \"error\" word"},
        {"<html>502</html>", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Take(_llm_read_choices(c.reply)), c.text) << c.reply;
    EXPECT_EQ(Take(_llm_read_choices(nullptr)), "");
}

// The flag separates two kinds of empty text: {"content":[]} was read and held nothing, so it is
// true, whereas an empty reply gives "" with false.
struct MessagesCase {
    const char *reply;
    const char *text;  // null: the whole reply comes back
    bool extracted;
};

TEST(MessagesReader, JoinsTheTextBlocksOrCopiesTheReply) {
    const MessagesCase cases[] = {
        {"", "", false},
        {R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t1","name":"x","input":{"text":"no"}},)"
         R"({"type":"text","text":"B"}]})",
         "AB", true},
        {R"({"content":[{"type":"text","text":"caf\u00e9\n"}]})", "caf\xc3\xa9\n", true},
        {"{\"content\" : \n\r\t[ {\"type\":\"text\",\"text\":\"spaced\"} , {\"text\":\"x\",\"type\":\"text\"} ]}",
         "spacedx", true},
        {R"({"content":[{"type":"text","text":"a"},"string",{"type":"text","text":"b"}]})", "a", true},
        {R"({"content":[{"type":"t\u0065xt","text":"escaped type"}]})", "escaped type", true},
        {R"({"content":[{"type":"Text","text":"x"},{"type":"image","text":"y"},{"text":"z"}]})", "", true},
        {R"({"content":[{"type":"text"},{"type":"text","text":7},{"type":"text","text":{"t":"x"}}]})", "", true},
        {R"({"content":[{"type":"text","meta":{"type":"text","text":"deep"}}]})", "", true},
        {R"({"content":[{"type":"tool_use","id":"t","name":"n","input":{}}]})", "", true},
        {R"({"content":[]})", "", true},
        {R"({"id":"m","stop_reason":"end_turn"})", nullptr, false},
        {R"({"content":"just a string"})", nullptr, false},
        {R"({"type":"error","error":{"type":"overloaded_error"}})", nullptr, false},
        {R"({"content":[{"type":"text","text":"x"}],"error":null})", nullptr, false},
        {"plain text", nullptr, false},
    };
    for (const auto &c : cases) {
        // Starts at a value that matches neither outcome, so a reader that left the flag unwritten
        // would fail the row.
        int extracted = -1;
        EXPECT_EQ(Take(_llm_read_messages(c.reply, &extracted)), c.text ? c.text : c.reply) << c.reply;
        EXPECT_EQ(extracted, c.extracted) << c.reply;
        // The public function must agree with the internal reader on the text; it merely reports
        // no flag.
        EXPECT_EQ(Take(llm_extract_text(c.reply)), c.text ? c.text : c.reply) << c.reply;
    }
    EXPECT_EQ(Take(llm_extract_text(nullptr)), "");
}

// Whitespace on either side is accepted, but any other byte after the closing brace is not, and
// neither is an array or a string at the top level.
TEST(WellFormedReply, IsOneJsonObjectAndNothingMore) {
    const std::pair<const char *, bool> cases[] = {
        {"{}", true},
        {" \r\n{\"a\":[1,{\"b\":null}]}\t\n", true},
        {"{\"a\":1}x", false},
        {"{\"a\":1}{}", false},
        {"{\"a\":", false},
        {"{\"a\" 1}", false},
        {"[{\"a\":1}]", false},
        {"\"text\"", false},
        {"<html>{}</html>", false},
        {"", false},
    };
    for (const auto &[text, ok] : cases) EXPECT_EQ(_llm_is_json_object(text), ok) << text;
    EXPECT_FALSE(_llm_is_json_object(nullptr));
    // 600 arrays are opened inside the object and none is closed; the check has to come back with
    // false however deep it goes.
    std::string deep = std::string(600, '[');
    EXPECT_FALSE(_llm_is_json_object(("{\"a\":" + deep).c_str()));
}

// Each input is a heap copy, and the test frees just the returned text. "sk-1sk-1" turns into two
// masks, so the search goes on right behind a match. An empty or null key masks nothing, which
// matters because an empty string would match at every position.
TEST(Scrub, MasksEveryOccurrenceAndKeepsTheRest) {
    EXPECT_EQ(Take(_llm_scrub(strdup("a sk-1 b sk-1sk-1"), "sk-1")), "a [redacted] b [redacted][redacted]");
    EXPECT_EQ(Take(_llm_scrub(strdup("nothing here"), "sk-1")), "nothing here");
    EXPECT_EQ(Take(_llm_scrub(strdup("kept"), "")), "kept");
    EXPECT_EQ(Take(_llm_scrub(strdup("kept"), nullptr)), "kept");
}

}  // namespace
