// Memory queries: the request, how answers are weighted by the relation
// strength, which reply shapes give which results, and a walk over peer
// replies that ends on anything and keeps each element's lookups inside
// that element.
#include "korvan_support.h"

#include <cmath>
#include <cstdlib>
#include <random>

using namespace korvan_test;

namespace {

class Activate : public KorvanTest {
protected:
    HttpStandin peer;
    std::string Connect(const std::string &name, const std::string &prefix = "") {
        std::string id = name + "@" + peer.url(prefix);
        korvan_connect(W(id.c_str()));
        return id;
    }
};

TEST_F(Activate, PostsTheQuery) {
    peer.on("/korvan/x/api/activate", HttpReply::Json("[]"));
    Connect("bob", "/korvan/x");
    // Quotes and a newline in the query make the body comparison below a check of JSON escaping
    // too.
    qo_value list = korvan_activate(W("what is \"red\"?\n"));
    EXPECT_EQ(qo_list_len(list), 0);
    ASSERT_EQ(peer.request_count(), 1u);
    HttpRequest r = peer.last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/korvan/x/api/activate");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"query\":\"what is \\\"red\\\"?\\n\"}");
    // A null query is still sent, as an empty string.
    korvan_activate(0);
    EXPECT_EQ(peer.last_request().body, "{\"query\":\"\"}");
}

TEST_F(Activate, WithoutChannelsGivesAnEmptyList) {
    qo_value list = korvan_activate(W("q"));
    EXPECT_EQ(qo_list_len(list), 0);
    EXPECT_EQ(peer.connection_count(), 0u);
}

// ---- weighting -------------------------------------------------------------

struct WeightCase {
    const char *name;
    double relation;  // the relation weight to set; NaN: no relation edge
    const char *strength;  // the element's "activation_strength" text; null: none
    double factor;         // what the element's strength counts for
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const WeightCase &c, std::ostream *os) { *os << c.name; }

// Zero can't mark a missing edge, because 0.0 is a real weight with its own case. NaN compares
// unequal even to itself, so the test has to use std::isnan.
const double kNoEdge = std::nan("");

// A number above 0 and up to 100 counts as it stands; anything else counts as 1 and is not
// clamped. With relation 0.8, "2.5E1" gives 0.8 * 25 = 20, "100" gives 80, but "250" falls back to
// 0.8.
const WeightCase kWeightCases[] = {
    {"HalfTimesRelation", 0.8, "0.5", 0.5},
    {"HalfWithoutRelationEdge", kNoEdge, "0.5", 0.5},
    {"ZeroRelationZeroesEverything", 0.0, "0.5", 0.5},
    {"AboveHundredCountsAsOne", 0.8, "250", 1.0},
    {"HundredItself", 0.8, "100", 100.0},
    {"JustAboveHundred", 0.8, "100.000001", 1.0},
    {"Tiny", 0.8, "1e-300", 1e-300},
    {"ExponentForm", 0.8, "2.5E1", 25.0},
    {"LeadingPlus", 0.8, "+0.25", 0.25},
    {"AsStringCountsAsOne", 0.8, "\"0.5\"", 1.0},
    {"AsArrayCountsAsOne", 0.8, "[0.5]", 1.0},
    {"AsObjectCountsAsOne", 0.8, "{\"v\":0.5}", 1.0},
    {"MissingCountsAsOne", 0.8, nullptr, 1.0},
    {"ZeroCountsAsOne", 0.8, "0", 1.0},
    {"NegativeCountsAsOne", 0.8, "-0.5", 1.0},
    {"NaNCountsAsOne", 0.8, "NaN", 1.0},
    {"OverflowCountsAsOne", 0.8, "1e999", 1.0},
    {"NoNumberCountsAsOne", 0.8, "true", 1.0},
    {"EmptyValueCountsAsOne", 0.8, "", 1.0},
};

class Weighting : public Activate, public ::testing::WithParamInterface<WeightCase> {};

TEST_P(Weighting, StrengthIsRelationWeightTimesFactor) {
    const WeightCase &c = GetParam();
    std::string element = "{\"node\":{\"id\":\"n1\"}";
    // The table text is pasted in raw, so "\"0.5\"" becomes a JSON string, and the empty text
    // leaves a key with nothing after its colon. A null pointer leaves the key out altogether.
    if (c.strength) element += std::string(",\"activation_strength\":") + c.strength;
    element += "}";
    peer.on("/api/activate", HttpReply::Json("[" + element + "]"));
    std::string id = Connect("bob");
    // The relation is addressed by the bare name, while the result's source below is the full id.
    // It has to be set before the query, which reads the weight.
    if (!std::isnan(c.relation)) korvan_strengthen(W("bob"), D(c.relation));
    auto results = Results(korvan_activate(W("q")));
    ASSERT_EQ(results.size(), 1u);
    double w = std::isnan(c.relation) ? 1.0 : c.relation;
    // Exact comparison of doubles works because the expected value is the same single product,
    // even for 0.8 * 1e-300.
    EXPECT_EQ(results[0].strength, w * c.factor);
    EXPECT_EQ(results[0].node, "{\"id\":\"n1\"}");
    EXPECT_EQ(results[0].source, id);
    // The weight is read, never made: no relation appears in the graph.
    if (std::isnan(c.relation)) {
        EXPECT_EQ(mevrid_edge_count(), 0);
    }
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Korvan, Weighting, ::testing::ValuesIn(kWeightCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- reply shapes ------------------------------------------------------------

struct ShapeCase {
    const char *name;
    std::string reply;
    std::vector<std::string> nodes;  // the "node" texts, in order
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

// Expected nodes are the reply's own text, not reformatted JSON: strings keep their quotes and
// inner spaces survive. An element without a usable top-level "node" gives its whole text. Extra
// or missing commas are tolerated, but a stray closing brace drops what follows it.
const ShapeCase kShapeCases[] = {
    {"Array", R"([{"node":{"id":"a"}},{"node":"b"}])", {R"({"id":"a"})", R"("b")"}},
    {"ObjectWithResults", R"({"count":1,"results":[{"node":[1,2]}]})", {"[1,2]"}},
    {"LeadingWhitespace", " \t\r\n[ {\"node\" : 7 } ]", {"7"}},
    {"NodeWithInnerSpaces", R"([{"node":  {"x": [1, "]"]}  }])", {R"({"x": [1, "]"]})"}},
    {"ElementWithoutNodeIsWhole", R"([{"id":"a","score":1}])", {R"({"id":"a","score":1})"}},
    {"EmptyNodeGivesWholeElement", R"([{"node":}])", {R"({"node":})"}},
    {"NodeOnlyAtTopLevel", R"([{"inner":{"node":5}}])", {R"({"inner":{"node":5}})"}},
    {"ScalarsAndStrings", R"([1, "two", {"node":3}, null])", {"1", R"("two")", "3", "null"}},
    {"StringElementDoesNotReachTheNext", R"(["x",{"node":"y"}])", {R"("x")", R"("y")"}},
    {"RepeatedCommas", R"([{"node":1},,, {"node":2},])", {"1", "2"}},
    {"MissingComma", R"([{"node":1} {"node":2}])", {"1", "2"}},
    {"StrayBraceEndsTheWalk", R"([{"node":1}}, {"node":2}])", {"1"}},
    {"Unterminated", R"([{"node":1},{"node":2)", {"1", "2"}},
    {"UnterminatedString", R"([{"node":"open)", {R"("open)"}},
    {"EmptyArray", "[]", {}},
    {"OpenBracketOnly", "[", {}},
    {"ResultsNotAnArray", R"({"results":{"node":1}})", {}},
    {"NoResults", R"({"items":[{"node":1}]})", {}},
    {"NotJson", "hello there", {}},
    {"Empty", "", {}},
    {"ErrorObject", R"({"error":"busy"})", {}},
    // The error rule reads the whole text of an object reply...
    {"ObjectMentioningError", R"({"results":[{"node":{"kind":"error"}}]})", {}},
    // ...and only object replies.
    {"ArrayMentioningError", R"([{"node":{"kind":"error"}}])", {R"({"kind":"error"})"}},
};

class Shapes : public Activate, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(Shapes, GiveTheirResults) {
    const ShapeCase &c = GetParam();
    peer.on("/api/activate", HttpReply::Json(c.reply));
    std::string id = Connect("bob");
    std::vector<std::string> nodes;
    for (const Result &r : Results(korvan_activate(W("q")))) {
        nodes.push_back(r.node);
        EXPECT_EQ(r.source, id);
        // No case sets a relation or carries an activation_strength, so both factors are 1.
        EXPECT_EQ(r.strength, 1.0);
    }
    EXPECT_EQ(nodes, c.nodes);
}

INSTANTIATE_TEST_SUITE_P(Korvan, Shapes, ::testing::ValuesIn(kShapeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An element's strength is looked up in that element alone, even where the
// element is no object or is cut short.
TEST_F(Activate, LookupsStayInsideTheirElement) {
    // Each scalar stands right before an object that has a strength. A lookup running past the end
    // of 1 would report 0.25, and one running past "s" would report 0.5, instead of the default 1.
    peer.on("/api/activate",
            HttpReply::Json(R"([1, {"activation_strength":0.25}, "s", {"node":9,"activation_strength":0.5}])"));
    Connect("bob");
    auto r = Results(korvan_activate(W("q")));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].node, "1");
    EXPECT_EQ(r[0].strength, 1.0);
    EXPECT_EQ(r[1].strength, 0.25);
    EXPECT_EQ(r[2].node, "\"s\"");
    EXPECT_EQ(r[2].strength, 1.0);
    EXPECT_EQ(r[3].node, "9");
    EXPECT_EQ(r[3].strength, 0.5);
}

TEST_F(Activate, ResultMapsHaveTheirKeysInOrder) {
    peer.on("/api/activate", HttpReply::Json(R"([{"node":1}])"));
    Connect("bob");
    qo_value list = korvan_activate(W("q"));
    ASSERT_EQ(qo_list_len(list), 1);
    EXPECT_EQ(Keys(qo_list_get(list, 0)), (std::vector<std::string>{"node", "source_vyr", "activation_strength"}));
}

// ---- several peers -----------------------------------------------------------

TEST_F(Activate, ErrorObjectPeerIsSkippedAndTheOtherCounts) {
    peer.on("/one/api/activate", HttpReply::Json(R"({"error":"no memory here"})"));
    peer.on("/two/api/activate", HttpReply::Json(R"([{"node":"x"},{"node":"y"}])"));
    // The failing peer is connected first, so the other peer's results show that the query went on
    // after the error object.
    Connect("one", "/one");
    std::string two = Connect("two", "/two");
    auto r = Results(korvan_activate(W("q")));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].source, two);
    EXPECT_EQ(r[1].source, two);
}

TEST_F(Activate, ResultsInChannelOrderThenAnswerOrder) {
    peer.on("/c/api/activate", HttpReply::Json(R"([{"node":"c1"},{"node":"c2"}])"));
    peer.on("/a/api/activate", HttpReply::Json(R"({"results":[{"node":"a1"}]})"));
    peer.on("/b/api/activate", HttpReply::Json(R"([{"node":"b1","activation_strength":0.5}])"));
    // Declarators in one statement are initialized left to right, so the channels are made in the
    // order c, a, b. That order is not alphabetical, so sorting by name would fail the checks
    // below.
    std::string c = Connect("c", "/c"), a = Connect("a", "/a"), b = Connect("b", "/b");
    korvan_strengthen(W("b"), D(0.5));
    auto r = Results(korvan_activate(W("q")));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].node + r[1].node + r[2].node + r[3].node, "\"c1\"\"c2\"\"a1\"\"b1\"");
    EXPECT_EQ(r[0].source + r[2].source + r[3].source, c + a + b);
    // Relation 0.5 times the element's 0.5.
    EXPECT_EQ(r[3].strength, 0.25);
}

TEST_F(Activate, FailingPeersContributeNothing) {
    // Shortens the wait for the silent peer, which accepts the request but gives no reply.
    setenv("QO_HTTP_TIMEOUT_MS", "300", 1);
    peer.on("/silent/api/activate", HttpReply::Silence());
    peer.on("/closed/api/activate", HttpReply::Close());
    peer.on("/teapot/api/activate", HttpReply::Text(418, "short and stout"));
    peer.on("/ok/api/activate", HttpReply::Json(R"([{"node":"kept"}])"));
    korvan_connect(W(("dead@" + ClosedUrl()).c_str()));
    korvan_connect(W("local@file:///etc/hostname"));
    Connect("silent", "/silent");
    Connect("closed", "/closed");
    Connect("teapot", "/teapot");
    // The working peer is connected last, so its result is reached only after all the failing
    // channels have been passed.
    std::string ok = Connect("ok", "/ok");
    auto r = Results(korvan_activate(W("q")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].node, "\"kept\"");
    EXPECT_EQ(r[0].source, ok);
}

TEST_F(Activate, TenMegabyteReplyIsWalkedWhole) {
    std::string reply = "[";
    const int kElements = 10000;
    for (int i = 0; i < kElements; i++) {
        if (i) reply += ",\n";
        reply += "{\"node\":{\"id\":\"n" + std::to_string(i) + "\",\"content\":\"" + std::string(1000, 'c') +
                 "\"},\"activation_strength\":0.5}";
    }
    reply += "]";
    // The padding alone makes 10,000,000 characters, less than the 10,485,760 required; the keys,
    // ids and separators, over 50 characters an element, carry it past. Shortening either may fail
    // this check.
    ASSERT_GT(reply.size(), (size_t)10 << 20);
    peer.on("/api/activate", HttpReply::Json(reply));
    Connect("bob");
    auto r = Results(korvan_activate(W("q")));
    ASSERT_EQ(r.size(), (size_t)kElements);
    // The last element, n9999, shows that the walk reached the end and not just that the count
    // fits.
    EXPECT_EQ(json::parse(r.back().node)["id"], "n" + std::to_string(kElements - 1));
    EXPECT_EQ(r.back().strength, 0.5);
}

// ---- the walk on its own -----------------------------------------------------

// Replies made of JSON fragments in any order: the walk ends, leaves the
// reply as it was, and every "node" text is a piece of the reply.
TEST(ReplyWalk, EndsOnAnyReplyAndLeavesItAsItWas) {
    static const char *pieces[] = {"[",  "]",  "{",    "}",    ",", ":", "\"",  "\\",  " ",  "\n",
                                   "1",  "-",  "e9",   "null", "\"node\"", "\"results\"",
                                   "\"activation_strength\"", "\"error\"", "\"x\\\"y\"", "0.5"};
    // A fixed seed gives the same replies on each run, so a failing round can be repeated.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 20000; round++) {
        qo_request_start();
        // Both openings lead into an array, so the random pieces reach the element walk instead of
        // being turned away as an unknown shape.
        std::string text = rng() % 2 ? "[" : "{\"results\":[";
        for (unsigned n = rng() % 40; n > 0; n--) text += pieces[rng() % std::size(pieces)];
        // The walker gets a writable, zero-terminated copy, and text stays untouched for the
        // comparison. No piece contains a zero byte, so reading buf back as a C string covers the
        // whole reply.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        qo_value list = _korvan_take_results(qo_list_empty(), buf.data(), "src", 1.0);
        ASSERT_EQ(std::string(buf.data()), text) << text;
        for (const Result &r : Results(list)) {
            ASSERT_NE(text.find(r.node), std::string::npos) << text;
            // The weight passed in is 1.0, so the strength is the bare factor, which lies above 0
            // and at most 100.
            ASSERT_TRUE(r.strength > 0 && r.strength <= 100) << text;
        }
        // The maps are reached through the list, so they are released before it.
        for (qo_value m : qo_test::Items(list)) qo_release(m);
        qo_release(list);
        qo_request_end();
    }
}

}  // namespace
