// Reading fields out of JSON text and setting one, without a tree: keys and
// paths, typed getters, raw values, arrays, json_set, and what each result
// owns. Edited texts are checked with an independent parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::S;
using qo_test::Str;
using qo_test::W;

namespace {

// Every test runs inside a request: recorded results are freed at its end,
// so a plain result that was also recorded would be freed twice there.
class JsonText : public qo_test::InArena {};

// Takes a plain result: its text, and frees it.
std::string Plain(qo_value w) {
    // The text is copied into s before the free, since the word still points at the block that
    // line releases.
    std::string s = S(w);
    free((void *)S(w));
    return s;
}

// The float getter returns a double's bit pattern inside an integer word. Copying the bytes
// recovers the number, where a cast would convert the integer's value instead.
double Bits(qo_value w) {
    double d;
    memcpy(&d, &w, sizeof d);
    return d;
}

// The doubled backslash leaves a two-character escape in the JSON text, so a lookup of c that
// yields a real newline shows that decoding took place.
const char kDoc[] = "{\"a\":{\"b\":[10,{\"c\":\"x\\ny\"}]}}";

// A dot in the key makes it a path: a.b.1.c enters a, then b, takes the array element at index 1
// and reads c from it. A step that finds nothing gives "". Strings come out decoded, while objects
// and numbers keep their source text. A space before the colon makes the plain lookup miss,
// although json_get_int reads 1 from that same text further down.
TEST_F(JsonText, GetByKeyAndPath) {
    struct Row {
        const char *json, *key, *want;
    } rows[] = {
        {kDoc, "a.b.1.c", "x\ny"},
        {kDoc, "a.b.0", "10"},
        {kDoc, "a.b.2.c", ""},
        {kDoc, "a.z", ""},
        {kDoc, "a.b.x", ""},
        {kDoc, "a.b.", ""},
        {kDoc, "c", "x\ny"},  // a plain key is found at any depth
        {"{\"k\" : 1}", "k", ""},
        {"{\"a\":\"\\u00e9\\b\"}", "a", "\xc3\xa9\b"},
        {"{\"o\": {\"p\": 1} , \"q\":2}", "o", "{\"p\": 1}"},
        {"{\"o\": {\"p\": 1} , \"q\":2}", "q", "2"},
        {" [ 1 , [2, 3] ]", "1.1", "3"},
        {"[1,2]", "0.x", ""},
        {"[1 2]", "1", ""},
        {"{\"\":{\"\":7}}", ".", "7"},
        {"{\"s\":\"unterminated", "s", "unterminated"},
        {"{\"n\":  -1.5e3 }", "n", "-1.5e3"},
        {"{\"n\":", "n", ""},
        // Into an array of objects: each step stays inside its own element.
        {"{\"x\":[{\"a\":1},{\"b\":2}]}", "x.0.b", ""},
        {"{\"x\":[{\"a\":1},{\"b\":2}]}", "x.1.b", "2"},
    };
    // These results are read but not freed, because json_get records them and the end of the
    // request releases them. Passing them to Plain would free them twice.
    for (const Row &r : rows) EXPECT_EQ(Str(json_get(W(r.json), W(r.key))), r.want) << r.json << " " << r.key;
    EXPECT_EQ(Str(json_get(0, W("a"))), "");
    EXPECT_EQ(Str(json_get(W(kDoc), 0)), "");
}

// Keys this long would be cut by a small fixed buffer, whether as one plain key or as segments of
// a 1201-byte path.
TEST_F(JsonText, LongKeysAndSegments) {
    std::string key(600, 'k');
    std::string json = "{\"" + key + "\":{\"" + key + "\":\"deep\"}}";
    // Both levels use the same key, and the outer member comes first, so the plain lookup returns
    // the whole inner object. Only the path reaches "deep".
    EXPECT_EQ(Str(json_get(W(json.c_str()), W(key.c_str()))), "{\"" + key + "\":\"deep\"}");
    EXPECT_EQ(Str(json_get(W(json.c_str()), W((key + "." + key).c_str()))), "deep");
}

// The key is compared in its escaped source form, and the search covers only the members of the
// object that opens the text. Nested members, a root array and anything after the closing brace
// are not matched. The result starts at the value, past any whitespace around the colon.
TEST_F(JsonText, FindKeyStaysInItsObject) {
    struct Row {
        const char *json, *key, *want;  // want: the text from the found value on, or null
    } rows[] = {
        {"{\"a\":1,\"b\":2}", "b", "2}"},
        {"{\"a\" \t:\r\n 1}", "a", "1}"},
        {"{\"x\":\"}\",\"k\":1}", "k", "1}"},
        {"{\"x\":{\"k\":1},\"k\":2}", "k", "2}"},
        {"{\"a\\\"b\":1}", "a\\\"b", "1}"},
        {"{\"k\":", "k", ""},
        {"[{\"a\":1}]", "a", nullptr},
        {"{\"a\":1}{\"b\":2}", "b", nullptr},
        {"{\"a\":1},\"b\":2}", "b", nullptr},
        {"{\"ab\":1}", "a", nullptr},
        {"{\"k\"}", "k", nullptr},
        {"\"k\":1", "k", nullptr},
    };
    for (const Row &r : rows) {
        const char *got = json_find_key(r.json, r.key);
        if (!r.want) {
            // Null means the key is absent. It must stay distinct from an empty rest, which means
            // the key was found but the text ends right after its colon.
            EXPECT_EQ(got, nullptr) << r.json;
        } else {
            ASSERT_NE(got, nullptr) << r.json;
            EXPECT_STREQ(got, r.want) << r.json;
        }
    }
    EXPECT_EQ(json_find_key(nullptr, "a"), nullptr);
    EXPECT_EQ(json_find_key("{}", nullptr), nullptr);
}

// Brackets inside strings are ignored, and nesting counts only the kind that opened the value. In
// {"a":[}]} the inner [ is not counted, so the first } brings the depth back to zero and ]}
// remains. A value that never closes consumes the text to its end.
TEST(JsonScan, SkipValue) {
    struct Row {
        const char *p, *rest;  // rest: what follows the value
    } rows[] = {
        {"\"a\\\"b\" tail", " tail"},
        {"  12,3", ",3"},
        {"true]", "]"},
        {",", ","},
        {"", ""},
        {"\"open", ""},
        {"[\"]\", {\"a\":\"]\"}, [1]] tail", " tail"},
        {"{\"a\":[}]}", "]}"},  // only brackets of its own kind count
        {"[{]", ""},
        {"[[1]", ""},
    };
    for (const Row &r : rows) EXPECT_STREQ(json_skip_value(r.p), r.rest) << r.p;
    EXPECT_EQ(json_skip_value(nullptr), nullptr);
}

TEST_F(JsonText, ReadValueDecodesLikeTheParser) {
    EXPECT_STREQ(json_read_value("  \"\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\\x\\/\""),
                 "\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80x/");
    // A lone backslash at the end of the text has nothing to escape and is kept.
    EXPECT_STREQ(json_read_value("\"end\\"), "end\\");
    EXPECT_STREQ(json_read_value("[1, 2] \n,"), "[1, 2]");
    EXPECT_STREQ(json_read_value(""), "");
    EXPECT_STREQ(json_read_value(nullptr), "");
}

// Only bare top-level values convert: a quoted "12" gives 0, and x, nested under o, is not found.
// The integer getter stops at the first character that is not a digit, so 12.9 gives 12 and 1e3
// gives 1, while the float getter reads 1000. Integers too large for the word clamp to INT64_MAX.
TEST_F(JsonText, TypedGetters) {
    const char *j = "{\"s\":\"12\",\"f\":12.9,\"e\":1e3,\"t\":true,\"ts\":\"true\",\"n\":null,"
                    "\"neg\":-7,\"a\":[1],\"o\":{\"x\":1},\"big\":99999999999999999999}";
    struct Row {
        const char *key;
        qo_value i;
        double f;
        qo_value b;
    } rows[] = {
        {"s", 0, 0, 0},   {"f", 12, 12.9, 0}, {"e", 1, 1000, 0},      {"t", 0, 0, 1},
        {"ts", 0, 0, 0},  {"n", 0, 0, 0},     {"neg", -7, -7, 0},     {"a", 0, 0, 0},
        {"o", 0, 0, 0},   {"x", 0, 0, 0},     {"big", INT64_MAX, 1e20, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(json_get_int(W(j), W(r.key)), r.i) << r.key;
        EXPECT_EQ(Bits(json_get_float(W(j), W(r.key))), r.f) << r.key;
        EXPECT_EQ(json_get_bool(W(j), W(r.key)), r.b) << r.key;
    }
    EXPECT_EQ(json_get_int(W("{\"k\" : 1}"), W("k")), 1);
    EXPECT_EQ(json_get_int(0, W("k")), 0);
    // A miss returns the word 0, whose bits are also the double 0.0, so no conversion is needed
    // here.
    EXPECT_EQ(json_get_float(W("{}"), 0), 0);
}

// Unlike json_get, these getters accept only complete strings: a number or an unterminated string
// gives "".
TEST_F(JsonText, StringGettersArePlainAndDecoded) {
    struct Row {
        const char *json, *key, *want;
    } rows[] = {
        {"{\"a\":\"\\u00e9\"}", "a", "\xc3\xa9"},
        {"{\"a\":\"q\\\"\\\\\\b\"}", "a", "q\"\\\b"},
        {kDoc, "c", ""},  // not a top-level key
        {"{\"a\":12}", "a", ""},
        {"{\"a\":\"open", "a", ""},
        {"{\"a\":\"open\\", "a", ""},
        {"no object", "a", ""},
    };
    // Plain frees every result, so even the "" for a miss has to be a heap block of its own, not a
    // literal.
    for (const Row &r : rows) EXPECT_EQ(Plain(json_get_string(W(r.json), W(r.key))), r.want) << r.json;
    EXPECT_EQ(Plain(json_get_string(0, W("a"))), "");
    EXPECT_EQ(Plain(json_get_string(W("{}"), 0)), "");

    const char *arr = "[\"a\\u00e9\", 1, \"open";
    EXPECT_EQ(Plain(json_array_get_string(W(arr), 0)), "a\xc3\xa9");
    EXPECT_EQ(Plain(json_array_get_string(W(arr), 1)), "");
    EXPECT_EQ(Plain(json_array_get_string(W(arr), 2)), "");
    EXPECT_EQ(Plain(json_array_get_string(W(arr), 3)), "");
    EXPECT_EQ(Plain(json_array_get_string(W(arr), -1)), "");
    EXPECT_EQ(Plain(json_array_get_string(0, 0)), "");
}

// A lookup in a large text allocates for the string it returns, not for the
// rest of the text.
TEST_F(JsonText, LookupsAllocateForTheirStringOnly) {
    std::string big = "{\"s\":\"short\",\"pad\":\"" + std::string(8 << 20, 'x') + "\"}";
    qo_value plain = json_get_string(W(big.c_str()), W("s"));
    // The usable size exposes a buffer sized for the 8 MiB that follow, which comparing the text
    // alone would not. It has to be read before Plain frees the block.
    EXPECT_LT(malloc_usable_size((void *)S(plain)), 4096u);
    EXPECT_EQ(Plain(plain), "short");
    // This result is recorded, so it is not freed here, unlike the plain ones before and after it.
    qo_value rec = json_get(W(big.c_str()), W("s"));
    EXPECT_STREQ(S(rec), "short");
    EXPECT_LT(malloc_usable_size((void *)S(rec)), 4096u);
    std::string arr = "[\"short\",\"" + std::string(8 << 20, 'y') + "\"]";
    qo_value el = json_array_get_string(W(arr.c_str()), 0);
    EXPECT_LT(malloc_usable_size((void *)S(el)), 4096u);
    free((void *)S(el));
}

// Raw values keep their quotes and escapes, and only top-level keys match, so the nested x gives
// "". The count is cleared on that miss too.
TEST_F(JsonText, RawValuesClearTheLastReadCount) {
    const char *j = "{\"s\":\"a\\\"b\" ,\"o\":{\"x\":[1,{}]},\"n\":5}";
    struct Row {
        const char *key, *want;
    } rows[] = {{"s", "\"a\\\"b\""}, {"o", "{\"x\":[1,{}]}"}, {"n", "5"}, {"x", ""}};
    for (const Row &r : rows) {
        qo_test::TempDir dir;
        fs_read(W(dir.write("f", "12345").c_str()));
        // Without a nonzero count first, the zero checks below would pass even if json_get_raw
        // never touched it.
        ASSERT_EQ(_tl_fs_read_len, 5);
        EXPECT_EQ(Str(json_get_raw(W(j), W(r.key))), r.want) << r.key;
        EXPECT_EQ(_tl_fs_read_len, 0) << r.key;
        EXPECT_EQ(_tl_fs_read_buf, nullptr) << r.key;
    }
}

// An existing member has only its value replaced, with the spacing around it kept. A new one goes
// in before the last closing brace, so [{"a":1},{"b":2}] gains c in its second object. Null or
// empty text starts a new object, and text without any object comes back unchanged. The value 0 is
// written as null.
TEST_F(JsonText, SetEditsOneTopLevelKey) {
    static const char str[] = "v\"1\n";
    struct Row {
        const char *json, *key;
        qo_value value;
        const char *want;
    } rows[] = {
        {"{}", "a", 1, "{\"a\":1}"},
        {"{\"a\":1}", "b", 0, "{\"a\":1,\"b\":null}"},
        {"{\"a\":\"old\",\"b\":2}", "a", 5, "{\"a\":5,\"b\":2}"},
        {nullptr, "a", 1, "{\"a\":1}"},
        {"", "a", -3, "{\"a\":-3}"},
        {"[1,2]", "a", 1, "[1,2]"},
        {"{ }", "a", 1, "{ \"a\":1}"},
        {"{\"a\":1 \n}", "b", 2, "{\"a\":1 \n,\"b\":2}"},
        {" {\"a\": [1, 2] , \"b\":3} ", "a", W(str), " {\"a\": \"v\\\"1\\n\" , \"b\":3} "},
        {"[{\"a\":1},{\"b\":2}]", "c", 3, "[{\"a\":1},{\"b\":2,\"c\":3}]"},
        {"{\"a\":{\"k\":1}}", "k", 2, "{\"a\":{\"k\":1},\"k\":2}"},
        {"{\"a\":1}", nullptr, 2, "{\"a\":1,\"\":2}"},
        {"{\"a\":1} trailing", "b", 2, "{\"a\":1,\"b\":2} trailing"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(Plain(json_set(W(r.json), W(r.key), r.value)), r.want) << (r.json ? r.json : "null");
}

// A key that needs escaping is found again by its escaped form, so setting
// it twice leaves one member.
TEST_F(JsonText, SetFindsEscapedKeys) {
    for (const char *key : {"a\"b", "back\\slash", "tab\tnew\nline", "\x01\b\f"}) {
        qo_value once = json_set(W("{\"x\":0}"), W(key), 1);
        qo_value twice = json_set(once, W(key), 2);
        // The parser undoes the escapes, so the member is looked up by the original key bytes.
        auto j = nlohmann::json::parse(S(twice));
        EXPECT_EQ(j.size(), 2u) << S(twice);
        EXPECT_EQ(j[key], 2) << S(twice);
        // json_set leaves its input text to the caller, so both results are separate blocks and
        // each needs its own free.
        free((void *)S(once));
        free((void *)S(twice));
    }
}

// Elements are counted by value, not by comma, so [1 2] has two, and commas inside strings or
// nested arrays do not add to the count. Text that does not start with an array has length 0.
TEST_F(JsonText, ArrayLengthAndElements) {
    struct Len {
        const char *text;
        qo_value n;
    } lens[] = {
        {"[]", 0}, {"[ ]", 0}, {"{}", 0}, {"", 0}, {"[1,\"a,b\",[2,3]]", 3}, {"[1 2]", 2},
        {"[1, ]", 2}, {"[1,]", 1}, {" [ {\"a\":[1,2]} , \"]\" ]", 2}, {"[1,", 1}, {"[1}", 1},
        {"x[1]", 0},
    };
    for (const Len &l : lens) EXPECT_EQ(json_array_len(W(l.text)), l.n) << l.text;
    EXPECT_EQ(json_array_len(0), 0);

    const char *a = "[1, \"x\" ,{\"a\":[1]}]";
    struct Get {
        const char *text;
        qo_value index;
        const char *want;
    } gets[] = {
        {a, 0, "1"}, {a, 1, "\"x\""}, {a, 2, "{\"a\":[1]}"}, {a, 3, ""}, {a, -1, ""},
        {"[1 2]", 1, "2"}, {"[]", 0, ""}, {"{\"a\":1}", 0, ""}, {"[1,", 1, ""},
    };
    // Elements come back as source text, so a string keeps its quotes here, whereas
    // json_array_get_string decodes it. An index outside the array, negative ones included, gives
    // "".
    for (const Get &g : gets) EXPECT_EQ(Str(json_array_get(W(g.text), g.index)), g.want) << g.text << g.index;
    EXPECT_EQ(Str(json_array_get(0, 0)), "");
}

// The element functions and the index steps of a path walk an array by one
// rule, the one json_array_len has always counted by: so every index below
// the count reaches its element. A "," followed by white space and a stray
// "," or "]" holds an empty element; ",," or ",]" ends the array. A path
// step also needs a "," between elements.
TEST_F(JsonText, ArraysWalkByOneSeparatorRule) {
    struct Row {
        const char *text;
        std::vector<std::string> elements;  // what json_array_get gives, in order
        size_t by_path;                     // how many of them a path step reaches
    } rows[] = {
        {"[1,2,3]", {"1", "2", "3"}, 3},
        {" [ 1 , \"x\" ,{\"a\":[1]} ]", {"1", "\"x\"", "{\"a\":[1]}"}, 3},
        {"[1 2]", {"1", "2"}, 1},
        {"[1, ]", {"1", ""}, 2},
        {"[1, ,2]", {"1", "", "2"}, 3},
        {"[1,\n,\"s\"]", {"1", "", "\"s\""}, 3},
        {"[1,,2]", {"1"}, 1},
        {"[1,]", {"1"}, 1},
        {"[1,", {"1"}, 1},
        {"[1, ", {"1", ""}, 2},
        {"[1}", {"1"}, 1},
        {"[,1]", {}, 0},
        {"[]", {}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        qo_value n = json_array_len(W(r.text));
        ASSERT_EQ(n, (qo_value)r.elements.size());
        std::string doc = std::string("{\"a\":") + r.text + "}";
        for (size_t i = 0; i <= r.elements.size(); i++) {
            std::string want = i < r.elements.size() ? r.elements[i] : "";
            EXPECT_EQ(Str(json_array_get(W(r.text), (qo_value)i)), want) << i;
            std::string str = want.size() >= 2 && want[0] == '"' ? want.substr(1, want.size() - 2) : "";
            EXPECT_EQ(Plain(json_array_get_string(W(r.text), (qo_value)i)), str) << i;
            std::string path = "a." + std::to_string(i);
            std::string by_path = i < r.by_path ? Str(W(json_read_value(want.c_str()))) : "";
            EXPECT_EQ(Str(json_get(W(doc.c_str()), W(path.c_str()))), by_path) << i;
        }
    }
}

// The member walk that readers of well-formed objects share; on any other
// text it stops, and never reads past the NUL.
TEST_F(JsonText, MembersInTextOrder) {
    struct Row {
        const char *object;
        std::vector<std::pair<std::string, std::string>> members;  // decoded name, raw value
    } rows[] = {
        {"{}", {}},
        {"{ \"a\" : 1 , \"b\":[1,{\"c\":2}],\"a\":\"x\"}", {{"a", "1"}, {"b", "[1,{\"c\":2}]"}, {"a", "\"x\""}}},
        {"{\"st\\u0061tus\":201,\"q\\\"\":null}", {{"status", "201"}, {"q\"", "null"}}},
        {"{\"a\":1 \"b\":2}", {{"a", "1"}, {"b", "2"}}},
        {"{\"a\" 1}", {}},
        {"{\"a\":1,2}", {{"a", "1"}}},
        {"{\"a", {}},
        {"{\"a\":", {{"a", ""}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.object);
        std::vector<std::pair<std::string, std::string>> got;
        const char *next = r.object + 1, *value;
        char *key;
        while ((value = _json_next_member(&next, &key)) != nullptr) {
            got.emplace_back(key, std::string(value, (size_t)(json_skip_value(value) - value)));
            free(key);
        }
        EXPECT_EQ(got, r.members);
    }
}

}  // namespace
