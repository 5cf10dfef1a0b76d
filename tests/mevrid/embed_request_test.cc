// The request to the embedding service, byte for byte, and what each kind
// of reply leaves in the node: the stand-in plays the service on
// 127.0.0.1:11434 in the test's own network namespace.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embed_fixture.h"

namespace {

using namespace mv_test;

// The body up to the prompt's text. A test finishes it with the escaped prompt and a closing quote
// and brace, so comparing whole bodies pins the key order and the lack of spaces too.
const std::string kPrefix = "{\"model\":\"nomic-embed-text\",\"prompt\":\"";

class EmbedRequest : public GraphEnv {};

TEST_F(EmbedRequest, PostsTheBodyWithOnlyItsContentType) {
    // The limit of 2048 counts bytes of content before escaping. In the last case the quote is
    // byte 2048, so it stays and becomes two characters, the prompt text is 2049 characters long,
    // and "tail" is dropped.
    struct Case {
        std::string content, prompt;
    } cases[] = {
        {"hello", "hello"},
        {"a\tb\nc\rd\"e\\f", "a\\tb\\nc\\rd\\\"e\\\\f"},
        {"x\x01y\x0cz\xc3\xa9", "x\x01y\x0cz\xc3\xa9"},  // other bytes go as they are
        {std::string(5000, 'q'), std::string(2048, 'q')},
        {std::string(2048, 'w'), std::string(2048, 'w')},
        {std::string(2047, 'e') + "\"" + "tail", std::string(2047, 'e') + "\\\""},
    };
    Serve([](const HttpRequest &) { return HttpReply::Json("{\"embedding\":[1,2]}"); });
    for (const Case &c : cases) {
        // Starts the count afresh, so the check for exactly one request holds for each case by
        // itself.
        embed_->clear_requests();
        mevrid_node(W(c.content.c_str()), W(""), 0);
        ASSERT_EQ(embed_->request_count(), 1u);
        HttpRequest r = embed_->last_request();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/embeddings");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header_count("Content-Type"), 1u);
        EXPECT_EQ(r.header_count("User-Agent"), 0u);
        // The length is that of the escaped body, not of the content.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.body, kPrefix + c.prompt + "\"}") << c.content.substr(0, 20);
    }
}

TEST_F(EmbedRequest, EmptyContentMakesNoRequest) {
    // The service would hand out an embedding if asked, so the empty embeddings below can't come
    // from a failed fetch.
    Serve([](const HttpRequest &) { return HttpReply::Json("{\"embedding\":[1]}"); });
    std::string a = Str(mevrid_node(0, W(""), 0));
    std::string b = Str(mevrid_node(W(""), W("Memory"), 0));
    EXPECT_EQ(embed_->request_count(), 0u);
    EXPECT_TRUE(ViewNode(a).embedding.empty());
    EXPECT_TRUE(ViewNode(b).embedding.empty());
    // Both nodes, from null and from empty content, are still created, and each counts as one
    // write.
    EXPECT_EQ(g_writes_since_checkpoint, 2);
}

struct ReplyCase {
    const char *name;
    HttpReply reply;
    std::vector<float> embedding;
};

TEST_F(EmbedRequest, ReplyDecidesTheEmbedding) {
    std::string many = "{\"embedding\":[";
    std::vector<float> many_v;
    // Integers up to 1499 are exact as floats, so the comparison needs no tolerance.
    for (int i = 0; i < 1500; i++) {
        many += (i ? "," : "") + std::to_string(i);
        many_v.push_back((float)i);
    }
    many += "]}";
    // The numbers come from the array after the first "embedding" key, up to the first element
    // that isn't a number: [1,2,"x",4] leaves 1 and 2, and [[1,2]] leaves none. The HTTP status
    // plays no part.
    const ReplyCase cases[] = {
        {"spaced and bare commas", HttpReply::Json("{\"embedding\":[0.5, -1e-3,2]}"), {0.5f, -0.001f, 2.0f}},
        {"first key wins", HttpReply::Json("{\"x\":1,\"embedding\": \n[3,4],\"embedding\":[9]}"), {3, 4}},
        {"any status", HttpReply::Json("{\"embedding\":[7]}", 500), {7}},
        {"stops at a non-number", HttpReply::Json("{\"embedding\":[1,2,\"x\",4]}"), {1, 2}},
        {"1500 numbers", HttpReply::Json(many), many_v},
        {"empty array", HttpReply::Json("{\"embedding\":[]}"), {}},
        {"nested array first", HttpReply::Json("{\"embedding\":[[1,2]]}"), {}},
        {"error object", HttpReply::Json("{\"error\":\"model not found\"}", 404), {}},
        {"not JSON", HttpReply::Text(200, "<html>busy</html>"), {}},
        {"key without array", HttpReply::Json("{\"embedding\":null}"), {}},
        {"connection closed", HttpReply::Close(), {}},
    };
    for (const ReplyCase &c : cases) {
        Serve([&c](const HttpRequest &) { return c.reply; });
        std::string id = Str(mevrid_node(W("some content"), W(""), 0));
        EXPECT_EQ(ViewNode(id).embedding, c.embedding) << c.name;
        // Ends this case's service before the loop moves on. Its handler refers to c, so it must
        // be gone before the table is.
        embed_.reset();
    }
}

TEST_F(EmbedRequest, NoListenerMeansNoEmbeddingAndTheNodeStands) {
    // This test starts no service. The failed fetch costs the node its embedding, but not its
    // other fields or its place in the write count.
    std::string id = Str(mevrid_node(W("nobody answers"), W("Note"), 0));
    NodeView v = ViewNode(id);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.node_type, "Note");
    EXPECT_TRUE(v.embedding.empty());
    EXPECT_EQ(g_writes_since_checkpoint, 1);
}

TEST_F(EmbedRequest, SlowReplyEndsAtTheTimeout) {
    // The reply is held for 3 seconds against a limit of 1, so the fetch must give up first,
    // returning 0 and leaving the caller's pointer null.
    Serve([](const HttpRequest &) { return HttpReply::Json("{\"embedding\":[1,2,3]}").after_ms(3000); });
    float *v = nullptr;
    EXPECT_EQ(mevrid_fetch_embedding("slow", 1, &v), 0u);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(embed_->request_count(), 1u);  // it was sent, and given up on before the reply
}

TEST_F(EmbedRequest, FetchGivesTheFloatsToTheCaller) {
    Serve([](const HttpRequest &) { return HttpReply::Json("{\"embedding\":[0.25,-8]}"); });
    float *v = nullptr;
    // Returns the number of floats and hands over the array, which the caller releases with free.
    // 0.25 and -8 are exact in binary, so they compare equal.
    ASSERT_EQ(mevrid_fetch_embedding("query text", MEVRID_QUERY_EMBED_TIMEOUT_S, &v), 2u);
    EXPECT_EQ(v[0], 0.25f);
    EXPECT_EQ(v[1], -8.0f);
    free(v);
    // Empty and null text give 0 without reaching the service: the request count stays at the 1
    // from the first fetch.
    EXPECT_EQ(mevrid_fetch_embedding("", MEVRID_QUERY_EMBED_TIMEOUT_S, &v), 0u);
    EXPECT_EQ(mevrid_fetch_embedding(nullptr, MEVRID_QUERY_EMBED_TIMEOUT_S, &v), 0u);
    EXPECT_EQ(embed_->request_count(), 1u);
}

TEST_F(EmbedRequest, ActivationSeedsFromTheQueryEmbedding) {
    // Nothing in the node's text holds the query: only the service's
    // embedding of the query brings it up, as a seed.
    ServeVectors({{"unrelated words", {0.9f, 0.1f, 0.2f, 0}}, {"zebra query", {1, 0, 0, 0}}});
    // The two vectors point nearly the same way: their dot product is 0.9 and their lengths about
    // 0.927 and 1, a cosine of about 0.97.
    std::string id = Str(mevrid_node(W("unrelated words"), W("Memory"), 0));
    ASSERT_EQ(ViewNode(id).embedding.size(), 4u);
    // Drops the request made by creating the node, so that what is counted next belongs to the
    // query.
    embed_->clear_requests();
    qo_value list = mevrid_activate(W("zebra query"), 1);
    ASSERT_EQ(embed_->request_count(), 1u);
    EXPECT_EQ(embed_->last_request().body, kPrefix + "zebra query\"}");
    ASSERT_EQ(qo_list_len(list), 1);
    qo_value m = qo_list_get(list, 0);
    EXPECT_EQ(Str(qo_map_get(qo_map_get(m, W("node")), W("id"))), id);
    EXPECT_EQ(qo_map_get(m, W("hops")), 0);
    EXPECT_GT(_qo_bits_double(qo_map_get(m, W("activation_strength"))), 0.0);
    // A query the service cannot embed seeds nothing; an empty one asks
    // nothing.
    embed_->clear_requests();
    qo_value none = mevrid_activate_json(W("other query"), 1);
    EXPECT_EQ(Str(none), "[]");
    // The JSON text is a plain allocation that the caller frees.
    free((void *)qo_test::S(none));
    EXPECT_EQ(embed_->request_count(), 1u);
    EXPECT_EQ(qo_list_len(mevrid_activate(W(""), 1)), 0);
    EXPECT_EQ(embed_->request_count(), 1u);
}

}  // namespace
