// The JSON parser: values, numbers, string decoding, structure errors,
// nesting depth, repeated keys, what a failed parse leaves behind, and the
// public conformance and benchmark corpora.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

using qo_test::S;
using qo_test::W;

namespace {

// Parse results are owned by the program and have no release of their own:
// keeping them reachable here tells the leak checker they are not lost,
// while anything a parse drops on the floor still shows up as a leak.
std::vector<qo_value> &Kept() {
    static std::vector<qo_value> *kept = new std::vector<qo_value>;
    return *kept;
}
qo_value Keep(qo_value v) {
    Kept().push_back(v);
    return v;
}

qo_value Parse(const std::string &text) { return Keep(json_parse(W(text.c_str()))); }

// What the cursor parses made; freed at the end of each test.
class Tracked : public ::testing::Test {
protected:
    void TearDown() override {
        for (jp_allocs &a : made_) _jp_allocs_free(&a);
    }
    // Parses exactly the bytes of text through the cursor interface, from a
    // heap block of just that size, so that a read past the end is caught.
    qo_value ParseCursor(const std::string &text, int *error, size_t *consumed = nullptr) {
        std::unique_ptr<char[]> exact(new char[text.size() + !text.size()]);
        memcpy(exact.get(), text.data(), text.size());
        jp_state st = {exact.get(), exact.get() + text.size(), 0};
        made_.emplace_back();
        qo_value v = _jp_parse_value_tracked(&st, &made_.back());
        *error = st.error;
        if (consumed) *consumed = (size_t)(st.cur - exact.get());
        return v;
    }
    std::vector<jp_allocs> made_;
};
class JsonParse : public Tracked {};
class JsonString : public Tracked {};
class JsonConformance : public Tracked {};

double Bits(qo_value w) {
    double d;
    memcpy(&d, &w, sizeof d);
    return d;
}

qo_value Word(double d) {
    qo_value w;
    memcpy(&w, &d, sizeof w);
    return w;
}

qo_list *List(qo_value w) { return _qo_as_list(w); }
qo_map *Map(qo_value w) { return _qo_as_map(w); }

TEST_F(JsonParse, MixedDocument) {
    qo_value v = Parse("  {\"a\": [1, 2.5, \"x\", true, null]}  trailing");
    qo_map *m = Map(v);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 1);
    EXPECT_STREQ(m->keys[0], "a");
    qo_list *l = List((qo_value)m->values[0]);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 5);
    EXPECT_EQ((qo_value)l->items[0], 1);
    EXPECT_EQ(Bits((qo_value)l->items[1]), 2.5);
    EXPECT_STREQ(S((qo_value)l->items[2]), "x");
    EXPECT_EQ((qo_value)l->items[3], 1);
    EXPECT_EQ((qo_value)l->items[4], 0);
}

TEST_F(JsonParse, SyntaxErrorsGiveZero) {
    const char *bad[] = {"+1", ".5", "", "   ", "nul", "[1 2]", "{\"a\":1 \"b\":2}", "[1,]", "[,1]",
                         "{\"a\"}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "[", "[1", "{", "{\"a\":1",
                         "\"abc", "tru", "\f1", "\v1", "]"};
    for (const char *t : bad) {
        int error;
        EXPECT_EQ(Parse(t), 0) << t;
        ParseCursor(t, &error);
        EXPECT_EQ(error, 1) << t;
    }
    EXPECT_EQ(json_parse(0), 0);
}

TEST_F(JsonParse, Numbers) {
    struct Row {
        const char *text;
        bool real;
        qo_value integer;
        double d;
    } rows[] = {
        {"0", false, 0, 0},
        {"-", false, 0, 0},
        {"007", false, 7, 0},
        {"-12", false, -12, 0},
        {"123456789012345678", false, 123456789012345678, 0},
        {"9223372036854775807", false, INT64_MAX, 0},
        {"-9223372036854775808", false, INT64_MIN, 0},
        {"9223372036854775808", false, INT64_MAX, 0},
        {"-99999999999999999999", false, INT64_MIN, 0},
        {"1.2.3", true, 0, 1.2},
        {"1.", true, 0, 1.0},
        {"1e", true, 0, 1.0},
        {"1E+", true, 0, 1.0},
        {"-0.0", true, 0, -0.0},
        {"-.5", true, 0, -0.5},
        {"2.5e3", true, 0, 2500},
        {"1e-7", true, 0, 1e-7},
        {"1e400", true, 0, HUGE_VAL},
        {"4.9e-325", true, 0, 0},
        {"0.1", true, 0, 0.1},
        {"-65.613616999999977", true, 0, -65.613616999999977},
        {"9007199254740993.0", true, 0, 9007199254740992.0},
        {"123456789012345678901234567890e-10", true, 0, 12345678901234567890.1234567890},
    };
    for (const Row &r : rows) {
        int error;
        qo_value v = ParseCursor(r.text, &error);
        EXPECT_EQ(error, 0) << r.text;
        if (r.real) {
            EXPECT_EQ(v, Word(r.d)) << r.text << " gave " << Bits(v);
        } else {
            EXPECT_EQ(v, r.integer) << r.text;
        }
    }
}

// A number longer than any local buffer is converted from its whole text.
TEST_F(JsonParse, LongNumbersConvertWhole) {
    std::string zeros(80, '0');
    EXPECT_EQ(Parse(zeros + "42"), 42);
    EXPECT_EQ(Bits(Parse("0." + zeros + "1e82")), 10.0);
    EXPECT_EQ(Bits(Parse("1" + zeros + ".5")), 1e80);
    EXPECT_EQ(Parse("-" + zeros + "1"), -1);
}

// Every double printed with enough digits reads back as itself, whether the
// fast path or the C library converts it.
TEST_F(JsonParse, DoublesMatchStrtod) {
    std::mt19937_64 rng(7);
    char text[512];  // "%.3f" of 1e308 is over 300 digits
    for (int i = 0; i < 20000; i++) {
        double d;
        uint64_t r = rng();
        switch (i % 4) {
        case 0: memcpy(&d, &r, sizeof d); break;
        case 1: d = (double)(int64_t)(r >> 20) / 1000.0; break;
        case 2: d = (double)(r % 100000) * 1e-5; break;
        default: d = (double)(r % 1000000007) * std::pow(10.0, (int)(r % 50) - 25); break;
        }
        if (!std::isfinite(d)) continue;
        for (const char *fmt : {"%.17g", "%.15g", "%.6e", "%.3f"}) {
            snprintf(text, sizeof text, fmt, d);
            if (!strpbrk(text, ".e")) strcat(text, ".0");
            int error;
            qo_value v = ParseCursor(text, &error);
            ASSERT_EQ(error, 0) << text;
            ASSERT_EQ(v, Word(strtod(text, nullptr))) << text;
        }
    }
}

std::string Decode(const std::string &json_string, int *error = nullptr) {
    jp_state st = {json_string.data(), json_string.data() + json_string.size(), 0};
    char *s = jp_parse_string_raw(&st);
    std::string out = s;
    free(s);
    if (error) *error = st.error;
    return out;
}

TEST_F(JsonString, Escapes) {
    struct Row {
        const char *in;
        const char *out;
    } rows[] = {
        {"\"tab\\tq\\\"\"", "tab\tq\""},
        {"\"\\x\"", "x"},
        {"\"\\/\\\\\\b\\f\\n\\r\"", "/\\\b\f\n\r"},
        {"\"a\\u00e9b\"", "a\xc3\xa9" "b"},
        {"\"\\u00E9\\u20AC\"", "\xc3\xa9\xe2\x82\xac"},
        {"\"\\u0041\\u007f\\u0080\\u07ff\\u0800\\uffff\"",
         "A\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {"\"\\uD83D\\uDE00\"", "\xf0\x9f\x98\x80"},
        {"\"\\ud834\\udd1e\"", "\xf0\x9d\x84\x9e"},
        {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf"},
        // Anything that is not a whole code point becomes "?" and gives up
        // only the hex digits it has.
        {"\"\\uD83D\"", "?"},
        {"\"\\uDE00x\"", "?x"},
        {"\"\\uD83D\\u0041\"", "?A"},
        {"\"\\uD83D\\uD83D\\uDE00\"", "?\xf0\x9f\x98\x80"},
        {"\"\\uD83Dx\\uDE00\"", "?x?"},
        {"\"\\u0000z\"", "?z"},
        {"\"\\u12\"", "?"},
        {"\"\\u12G4\"", "?G4"},
        {"\"\\uZ\"", "?Z"},
        {"\"\\u\"", "?"},
        {"\"raw \x01\x1f\xff bytes\"", "raw \x01\x1f\xff bytes"},
    };
    for (const Row &r : rows) {
        int error;
        EXPECT_EQ(Decode(r.in, &error), r.out) << r.in;
        EXPECT_EQ(error, 0) << r.in;
    }
}

TEST_F(JsonString, UnterminatedAndMissing) {
    int error;
    EXPECT_EQ(Decode("\"abc", &error), "abc");
    EXPECT_EQ(error, 1);
    EXPECT_EQ(Decode("\"ab\\", &error), "ab\\");
    EXPECT_EQ(error, 1);
    EXPECT_EQ(Decode("\"\\u00", &error), "?");
    EXPECT_EQ(error, 1);
    // No quote at the cursor: "" and the cursor stays.
    jp_state st = {"abc", nullptr, 0};
    st.end = st.cur + 3;
    const char *start = st.cur;
    char *s = jp_parse_string_raw(&st);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(st.error, 1);
    EXPECT_EQ(st.cur, start);
    free(s);
}

// The parser reads only [cur, end): a string cut by end is unterminated even
// when the bytes behind end would close it, and the cursor stops behind what
// was consumed.
TEST_F(JsonString, CursorBounds) {
    std::string text = "\"abcdef\" tail";
    jp_state st = {text.data(), text.data() + 4, 0};
    char *s = jp_parse_string_raw(&st);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(st.error, 1);
    free(s);
    int error;
    size_t consumed;
    qo_value v = ParseCursor("[1, \"x\"] [2]", &error, &consumed);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(consumed, 8u);
    EXPECT_EQ(qo_list_len(v), 2);
    // Bytes behind a NUL inside the range are part of the text.
    std::string with_nul("\"a\0b\"", 5);
    jp_state st2 = {with_nul.data(), with_nul.data() + with_nul.size(), 0};
    s = jp_parse_string_raw(&st2);
    EXPECT_EQ(std::string(s, 3), std::string("a\0b", 3));
    free(s);
}

TEST_F(JsonString, RoundTripEveryByteAndRandomStrings) {
    std::vector<std::string> inputs;
    for (int c = 1; c < 256; c++) inputs.push_back(std::string(1, (char)c));
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; i++) {
        std::string s(rng() % 64, ' ');
        for (char &c : s) c = (char)(1 + rng() % 255);
        inputs.push_back(s);
    }
    for (const std::string &in : inputs) {
        jb_buf b;
        jb_init(&b);
        jb_emit_escaped(&b, in.c_str());
        int error;
        EXPECT_EQ(Decode(std::string(b.data, (size_t)b.len), &error), in);
        EXPECT_EQ(error, 0);
        // The splicing escaper's text reads back too.
        char *e = json_escape_alloc(in.c_str());
        EXPECT_EQ(Decode("\"" + std::string(e) + "\""), in);
        free(e);
        free(b.data);
    }
}

TEST_F(JsonParse, RepeatedKeysKeepFirstPlaceAndLastValue) {
    int64_t live = _qo_container_live();
    qo_value v = Parse("{\"k\":1,\"j\":[1,[2]],\"k\":2,\"j\":\"s\",\"k\":{\"x\":[3]}}");
    qo_map *m = Map(v);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 2);
    EXPECT_STREQ(m->keys[0], "k");
    EXPECT_STREQ(m->keys[1], "j");
    EXPECT_STREQ(S((qo_value)m->values[1]), "s");
    qo_map *inner = Map((qo_value)m->values[0]);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(qo_list_len((qo_value)inner->values[0]), 1);
    // The replaced lists are gone: only the two maps and the last list live.
    EXPECT_EQ(_qo_container_live() - live, 3);
}

// Small objects, and those large enough for the hashed member index (on the
// stack or on the heap), keep the same rules.
TEST_F(JsonParse, ManyMembersWithRepeats) {
    for (int distinct : {5, 40, 1000}) {
        std::string text = "{";
        for (int i = 0; i < 3 * distinct; i++)
            text += "\"k" + std::to_string(i % distinct) + "\":" + std::to_string(i) + ",";
        text += "\"end\":true}";
        int error;
        qo_map *m = Map(ParseCursor(text, &error));
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->count, distinct + 1);
        for (int i = 0; i < distinct; i++) {
            ASSERT_EQ(std::string(m->keys[i]), "k" + std::to_string(i));
            ASSERT_EQ((qo_value)m->values[i], 2 * distinct + i);
        }
        EXPECT_EQ((qo_value)m->values[distinct], 1);
    }
}

// A key holding a NUL byte (the cursor reads such texts; a backslash before
// the NUL keeps it too) is the string up to that NUL, as strcmp sees it:
// keys equal up to there are one key, in small objects and in indexed ones.
TEST_F(JsonParse, KeysEndAtTheirNul) {
    for (int filler : {0, 30}) {
        std::string text = "{";
        for (int i = 0; i < filler; i++) text += "\"f" + std::to_string(i) + "\":0,";
        text += std::string("\"a\0b\":1,\"a\\\0c\":2,\"a\":3,\"ab\":4}", 30);
        int error;
        qo_map *m = Map(ParseCursor(text, &error));
        ASSERT_EQ(error, 0) << filler;
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->count, filler + 2) << filler;
        EXPECT_STREQ(m->keys[filler], "a");
        EXPECT_EQ((qo_value)m->values[filler], 3);
        EXPECT_STREQ(m->keys[filler + 1], "ab");
        EXPECT_EQ(qo_map_get((qo_value)m, W("a")), 3);
    }
}

// Parsed lists and maps are sized to their members and still grow like any
// other: appending to them must not write past their arrays.
TEST_F(JsonParse, ParsedContainersGrow) {
    for (const char *text : {"{}", "{\"k0\":0}", "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3}",
                             "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5}",
                             "{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k0\":5}"}) {
        int error;
        qo_value m = ParseCursor(text, &error);
        ASSERT_EQ(error, 0) << text;
        static const char *const added[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"};
        int64_t n = Map(m)->count;
        for (int i = 0; i < 10; i++) m = qo_map_set(m, W(added[i]), i + 100);
        ASSERT_EQ(Map(m)->count, n + 10) << text;
        EXPECT_EQ(qo_map_get(m, W("n9")), 109) << text;
    }
    for (const char *text : {"[]", "[1]", "[1,2,3,4]", "[1,2,3,4,5,6]"}) {
        int error;
        qo_value l = ParseCursor(text, &error);
        int64_t n = List(l)->count;
        for (int i = 0; i < 10; i++) l = qo_list_append(l, i);
        ASSERT_EQ(List(l)->count, n + 10) << text;
        EXPECT_EQ(qo_list_get(l, n + 9), 9) << text;
    }
}

// A failed parse frees what it built: no containers stay live, and the leak
// checker of the sanitizer build sees no lost strings.
TEST_F(JsonParse, FailureFreesWhatWasBuilt) {
    int64_t live = _qo_container_live();
    const char *bad[] = {
        "{\"a\":[1,2,{\"b\":\"x\"}],\"c\":[\"y\",\"z\"],\"d\":",
        "[[[[\"deep\"]]],{\"k\":\"v\",\"k\":[1]},\"tail\"",
        "{\"a\":\"1\",\"a\":\"2\",\"b\" 3}",
        "[\"unterminated",
    };
    for (const char *t : bad) {
        EXPECT_EQ(json_parse(W(t)), 0) << t;
        EXPECT_EQ(_qo_container_live(), live) << t;
    }
}

// An error left on the cursor by an earlier call does not fail the next
// value, and is kept.
TEST_F(JsonParse, EarlierErrorIsKept) {
    std::string text = "[1,2]";
    jp_state st = {text.data(), text.data() + text.size(), 1};
    qo_value v = Keep(jp_parse_value(&st));
    EXPECT_EQ(qo_list_len(v), 2);
    EXPECT_EQ(st.error, 1);
}

// A tracked parse frees its whole value at once, repeats and all.
TEST_F(JsonParse, TrackedValueFreesWhole) {
    int64_t live = _qo_container_live();
    std::string text = "{\"a\":[\"x\",{\"b\":\"y\"},[[]]],\"a\":{\"c\":[\"z\"]},\"d\":\"w\"}";
    jp_state st = {text.data(), text.data() + text.size(), 0};
    jp_allocs made;
    qo_value v = _jp_parse_value_tracked(&st, &made);
    ASSERT_EQ(st.error, 0);
    EXPECT_EQ(qo_list_len(qo_map_get((qo_value)Map(v)->values[0], W("c"))), 1);
    EXPECT_EQ(_qo_container_live() - live, 3);
    _jp_allocs_free(&made);
    EXPECT_EQ(_qo_container_live(), live);
    EXPECT_EQ(made.count, 0u);
    // Nothing is handed back for a failed parse.
    st = {text.data(), text.data() + text.size() - 1, 0};
    EXPECT_EQ(_jp_parse_value_tracked(&st, &made), 0);
    EXPECT_EQ(made.count, 0u);
    EXPECT_EQ(_qo_container_live(), live);
}

void *ParseDeep(void *arg) {
    const std::string *text = (const std::string *)arg;
    return (void *)(intptr_t)(json_parse(W(text->c_str())) == 0);
}

TEST_F(JsonParse, NestingDepthIsBounded) {
    std::string ok = std::string(JP_MAX_DEPTH, '[') + std::string(JP_MAX_DEPTH, ']');
    EXPECT_NE(Parse(ok), 0);
    std::string over = std::string(JP_MAX_DEPTH + 1, '[') + std::string(JP_MAX_DEPTH + 1, ']');
    EXPECT_EQ(Parse(over), 0);
    std::string objects;
    for (int i = 0; i < JP_MAX_DEPTH + 1; i++) objects += "{\"a\":";
    EXPECT_EQ(Parse(objects + "1" + std::string(JP_MAX_DEPTH + 1, '}')), 0);
    // A million open brackets on a thread with a small stack.
    std::string million(1000000, '[');
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, ParseDeep, &million), 0);
    void *rejected;
    pthread_join(t, &rejected);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(rejected);
}

// Verdicts of the lenient grammar on the conformance suite's must-reject and
// either-way files. Every other n_ file is rejected, every y_ file accepted.
const std::set<std::string> kAcceptedN = {
    "n_array_comma_after_close.json", "n_array_extra_close.json", "n_array_just_minus.json",
    "n_multidigit_number_then_00.json", "n_number_-01.json", "n_number_-2..json",
    "n_number_0.3e+.json", "n_number_0.3e.json", "n_number_0.e1.json",
    "n_number_0_capital_E+.json", "n_number_0_capital_E.json", "n_number_0e+.json",
    "n_number_0e.json", "n_number_1.0e+.json", "n_number_1.0e-.json", "n_number_1.0e.json",
    "n_number_2.e+3.json", "n_number_2.e-3.json", "n_number_2.e3.json", "n_number_9.e+.json",
    "n_number_neg_int_starting_with_zero.json", "n_number_neg_real_without_int_part.json",
    "n_number_real_without_fractional_part.json", "n_number_with_leading_zero.json",
    "n_object_trailing_comment.json", "n_object_trailing_comment_open.json",
    "n_object_trailing_comment_slash_open.json",
    "n_object_trailing_comment_slash_open_incomplete.json",
    "n_object_with_trailing_garbage.json", "n_string_1_surrogate_then_escape_u.json",
    "n_string_1_surrogate_then_escape_u1.json", "n_string_1_surrogate_then_escape_u1x.json",
    "n_string_escape_x.json", "n_string_escaped_ctrl_char_tab.json",
    "n_string_escaped_emoji.json", "n_string_incomplete_escaped_character.json",
    "n_string_incomplete_surrogate.json", "n_string_incomplete_surrogate_escape_invalid.json",
    "n_string_invalid-utf-8-in-escape.json", "n_string_invalid_backslash_esc.json",
    "n_string_invalid_unicode_escape.json", "n_string_invalid_utf8_after_escape.json",
    "n_string_unescaped_newline.json", "n_string_unescaped_tab.json",
    "n_string_unicode_CapitalU.json", "n_string_with_trailing_garbage.json",
    "n_structure_array_trailing_garbage.json", "n_structure_array_with_extra_array_close.json",
    "n_structure_close_unopened_array.json", "n_structure_double_array.json",
    "n_structure_number_with_trailing_garbage.json",
    "n_structure_object_followed_by_closing_object.json",
    "n_structure_object_with_trailing_garbage.json", "n_structure_trailing_#.json",
};
const std::set<std::string> kRejectedI = {
    "i_string_UTF-16LE_with_BOM.json", "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json", "i_structure_UTF-8_BOM_empty_object.json",
};

TEST_F(JsonConformance, TestParsingSuite) {
    std::string dir = qo_test::TestData() + "/json/JSONTestSuite/test_parsing";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    std::set<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
    ASSERT_GT(names.size(), 300u);
    for (const std::set<std::string> *table : {&kAcceptedN, &kRejectedI})
        for (const std::string &n : *table) EXPECT_TRUE(names.count(n)) << "stale entry " << n;

    for (const std::string &name : names) {
        std::string text = qo_test::ReadFile(dir + "/" + name);
        bool want;
        if (name[0] == 'y')
            want = true;
        else if (name[0] == 'n')
            want = kAcceptedN.count(name) > 0;
        else
            want = kRejectedI.count(name) == 0;
        int error;
        ParseCursor(text, &error);  // the whole file, NUL bytes included
        Parse(text);                // the text up to its first NUL
        // json_parse cannot tell a failure from a valid 0, so the verdict is
        // the cursor parse of the same NUL-terminated text.
        ParseCursor(text.c_str(), &error);
        bool accepted = error == 0;
        EXPECT_EQ(accepted, want) << name;
    }
}

// Our words against an independent parser's tree, node by node.
void ExpectSame(qo_value w, const nlohmann::ordered_json &j, const std::string &where) {
    switch (j.type()) {
    case nlohmann::json::value_t::object: {
        qo_map *m = Map(w);
        ASSERT_NE(m, nullptr) << where;
        ASSERT_EQ((size_t)m->count, j.size()) << where;
        int64_t i = 0;
        for (auto it = j.begin(); it != j.end(); ++it, ++i) {
            ASSERT_EQ(std::string(m->keys[i]), it.key()) << where;
            ExpectSame((qo_value)m->values[i], it.value(), where + "." + it.key());
        }
        break;
    }
    case nlohmann::json::value_t::array: {
        qo_list *l = List(w);
        ASSERT_NE(l, nullptr) << where;
        ASSERT_EQ((size_t)l->count, j.size()) << where;
        for (size_t i = 0; i < j.size(); i++)
            ExpectSame((qo_value)l->items[i], j[i], where + "[" + std::to_string(i) + "]");
        break;
    }
    case nlohmann::json::value_t::string:
        ASSERT_NE(w, 0) << where;
        ASSERT_EQ(std::string(S(w)), j.get<std::string>()) << where;
        break;
    case nlohmann::json::value_t::number_float:
        ASSERT_EQ(w, Word(j.get<double>())) << where;
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        ASSERT_EQ(w, j.get<int64_t>()) << where;
        break;
    case nlohmann::json::value_t::boolean:
        ASSERT_EQ(w, j.get<bool>() ? 1 : 0) << where;
        break;
    default:
        ASSERT_EQ(w, 0) << where;
    }
}

TEST_F(JsonConformance, BenchmarkDocumentsMatchIndependentParser) {
    for (const char *name : {"twitter.json", "canada.json", "citm_catalog.json"}) {
        std::string text = qo_test::ReadFile(qo_test::TestData() + "/json/bench/" + name);
        ASSERT_FALSE(text.empty()) << name;
        qo_value v = Parse(text);
        ASSERT_NE(v, 0) << name;
        ExpectSame(v, nlohmann::ordered_json::parse(text), name);
    }
}

}  // namespace
