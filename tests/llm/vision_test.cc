// Images: the three ways an image is given, the exact request, the file
// errors, the client's own base64 against OpenSSL's, and the model list.
#include "llm_support.h"

#include <openssl/evp.h>

#include <random>

#include <sys/stat.h>

using namespace qo_llm_test;
using qo_test::TempDir;

namespace {

std::string OpensslBase64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock((unsigned char *)out.data(), (const unsigned char *)bytes.data(), (int)bytes.size());
    out.resize((size_t)n);
    return out;
}

class Vision : public LlmTest {
protected:
    void SetUp() override {
        LlmTest::SetUp();
        VendorKey("sk-vision-2d3e4f");
        vendor.on("/v1/messages", HttpReply::Json(MessagesReply({"a cat"})));
    }
    // The answer, and the content array of the one user message sent.
    std::string Ask(const char *image, const char *system = nullptr, const char *model = nullptr) {
        std::string out = Take(llm_vision(W(model), W(system), W("What is this?"), W(image)));
        ExpectNoKeys(out, "the result");
        return out;
    }
    json Content() { return json::parse(vendor.last_request().body)["messages"][0]["content"]; }
    // Must hold the same question that Ask sends, or the comparisons of whole content arrays fail.
    json TextBlock() { return {{"type", "text"}, {"text", "What is this?"}}; }
};

// The body is compared as text, not as parsed JSON, so the order of the fields counts too: the
// system prompt stands before the messages, and the image before the question.
TEST_F(Vision, RequestIsExact) {
    EXPECT_EQ(Ask("https://img.example/cat.png", "Be brief.", "claude-haiku-4-5"), "a cat");
    EXPECT_EQ(vendor.last_request().body,
              R"({"model":"claude-haiku-4-5","max_tokens":4096,"system":"Be brief.","messages":[{"role":"user","content":[)"
              R"({"type":"image","source":{"type":"url","url":"https://img.example/cat.png"}},)"
              R"({"type":"text","text":"What is this?"}]}]})");
    EXPECT_EQ(vendor.last_request().header("x-api-key"), "sk-vision-2d3e4f");
    EXPECT_EQ(vendor.last_request().header("anthropic-version"), "2023-06-01");
}

// A null image and an empty one are treated alike, and the content stays an array, now with a
// single block. The empty system prompt is left out of the request, and the empty model name gives
// way to the default.
TEST_F(Vision, WithoutAnImageOnlyTheTextGoes) {
    // The cast gives both list elements one type; with a bare nullptr the loop's list type could
    // not be deduced.
    for (const char *image : {"", (const char *)nullptr}) {
        EXPECT_EQ(Ask(image, "", ""), "a cat");
        EXPECT_EQ(vendor.last_request().body,
                  R"({"model":"claude-sonnet-4-5","max_tokens":4096,"messages":[{"role":"user","content":[)"
                  R"({"type":"text","text":"What is this?"}]}]})");
    }
}

// In a data URL the first comma starts the data, so "data:a,b;c,d" carries "b;c,d". The media type
// is kept where ";base64" stands before that comma; otherwise it falls back to image/png, even for
// "data:image/gif,R0lG". Without a comma the data is empty. Web schemes match in either case, and
// quotes in a URL must arrive escaped.
TEST_F(Vision, WebAndDataUrlsArePassedOn) {
    const struct {
        const char *image;
        const char *block;
    } cases[] = {
        {"http://h/x.jpg", R"({"type":"image","source":{"type":"url","url":"http://h/x.jpg"}})"},
        {"HTTPS://h/a\"b", R"({"type":"image","source":{"type":"url","url":"HTTPS://h/a\"b"}})"},
        {"data:image/jpeg;base64,/9j/4AAQ",
         R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQ"}})"},
        {"data:,AAAA", R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
        {"data:image/gif,R0lG", R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"R0lG"}})"},
        {"data:a,b;c,d", R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"b;c,d"}})"},
        {"data:image/webp;base64", R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":""}})"},
        {"data:x\"y;base64,a\"b",
         R"({"type":"image","source":{"type":"base64","media_type":"x\"y","data":"a\"b"}})"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Ask(c.image), "a cat");
        EXPECT_EQ(Content(), json::array({json::parse(c.block), TextBlock()})) << c.image;
    }
    // A media type longer than 63 bytes keeps its first 63.
    std::string lng = "data:" + std::string(100, 'm') + ";base64,QQ==";
    Ask(lng.c_str());
    EXPECT_EQ(Content()[0]["source"]["media_type"], std::string(63, 'm'));
}

// The same bytes go out under each name, so the media type can come from the extension alone. Case
// does not matter there, and a name without an extension counts as PNG.
TEST_F(Vision, FilesAreSentWholeInBase64) {
    TempDir dir;
    // The length is given because the literal contains zero bytes; without it the string would end
    // at the first of them, after 8 bytes.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\xff", 18);
    // As 7 is odd, the low byte runs through all 256 values. The total of 5018 bytes leaves a
    // remainder of 2 when divided by 3, so the encoding must also end in padding.
    for (int i = 0; i < 5000; i++) bytes += (char)(i * 7);
    const std::pair<std::string, std::string> names[] = {
        {"photo.JPG", "image/jpeg"}, {"photo.jpeg", "image/jpeg"}, {"anim.Gif", "image/gif"},
        {"pic.webp", "image/webp"},  {"shot.png", "image/png"},    {"noext", "image/png"},
    };
    for (const auto &[name, type] : names) {
        std::string path = dir.write(name, bytes);
        EXPECT_EQ(Ask(path.c_str()), "a cat");
        json want = {{"type", "image"},
                     {"source", {{"type", "base64"}, {"media_type", type}, {"data", OpensslBase64(bytes)}}}};
        EXPECT_EQ(Content(), json::array({want, TextBlock()})) << name;
    }
    // "data:" in capitals is no data URL: it is read as a path.
    EXPECT_EQ(ErrorMessage(Ask("DATA:image/png;base64,AAAA")), "cannot open image: DATA:image/png;base64,AAAA");
}

TEST_F(Vision, FileErrorsSendNothing) {
    TempDir dir;
    std::string empty = dir.write("empty.png", "");
    std::string missing = dir.file("missing.png");
    EXPECT_EQ(ErrorMessage(Ask(empty.c_str())), "empty image file");
    EXPECT_EQ(ErrorMessage(Ask(missing.c_str())), "cannot open image: " + missing);
    // This file is never created, and its message is longer than the client returns: 255 bytes
    // remain, of which "cannot open image: " takes 19, leaving the first 236 bytes of the path.
    std::string deep = dir.file(std::string(300, 'd') + ".png");
    EXPECT_EQ(ErrorMessage(Ask(deep.c_str())), ("cannot open image: " + deep).substr(0, 255));
    // Only regular files are images: a directory is not read as a huge file,
    // and a FIFO without a writer is not waited on.
    std::string fifo = dir.file("pipe.png");
    // Asserted because, without the FIFO, the check on it below would pass as just another missing
    // file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ErrorMessage(Ask(dir.path().c_str())), "cannot open image: " + dir.path());
    EXPECT_EQ(ErrorMessage(Ask(fifo.c_str())), "cannot open image: " + fifo);
    // Counts over the whole test, so none of the failures above may have reached the vendor.
    EXPECT_EQ(vendor.request_count(), 0u);
}

// The answer set here replaces the fixture's for the same path. An error body comes back unchanged
// despite status 400, as the messages reader does with a reply that has an "error" key.
TEST_F(Vision, RepliesAreReadLikeAnyMessagesReply) {
    vendor.on("/v1/messages", HttpReply::Json(R"({"type":"error","error":{"message":"image too large"}})", 400));
    EXPECT_EQ(Ask("http://h/x.png"), R"({"type":"error","error":{"message":"image too large"}})");
    // The call before this one succeeded with the key, so the client has to look the variable up
    // again for each call rather than remember it.
    unsetenv("ANTHROPIC_API_KEY");
    EXPECT_EQ(ErrorMessage(Ask("http://h/x.png")), "ANTHROPIC_API_KEY not set");
}

// Lengths 0 to 299 meet each remainder modulo 3 a hundred times, and so each form of padding.
// Length 0 must still return an allocated, empty string. The fixed seed makes a failure
// repeatable.
TEST(LlmBase64, MatchesOpenSsl) {
    std::mt19937 rng(7);
    for (size_t n = 0; n < 300; n++) {
        std::string bytes(n, '\0');
        for (auto &b : bytes) b = (char)rng();
        char *mine = _llm_base64((const unsigned char *)bytes.data(), n);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(std::string(mine), OpensslBase64(bytes)) << n;
        free(mine);
    }
}

// The ending needs its dot: ".jpg" is a JPEG, but "jpg" is not. Only the last extension counts, so
// "x.jpg.txt" gets the PNG default, as does an unlisted one such as ".tiff".
TEST(ImageMediaType, ByTheEndOfTheName) {
    const std::pair<const char *, const char *> cases[] = {
        {"a.jpg", "image/jpeg"}, {".jpg", "image/jpeg"},  {"A.JPEG", "image/jpeg"}, {"x.gif", "image/gif"},
        {"x.WebP", "image/webp"}, {".webp", "image/webp"}, {"x.png", "image/png"},  {"jpg", "image/png"},
        {"x.jpg.txt", "image/png"}, {"", "image/png"},     {"x.tiff", "image/png"},
    };
    for (const auto &[name, type] : cases) EXPECT_STREQ(_llm_image_media_type(name), type) << name;
}

// There is no fixture here, so the test opens and closes the request around the list itself. The
// first id must stay the model that a request without a model name uses.
TEST(LlmModels, ListsTheThreeIdsDefaultFirst) {
    qo_request_start();
    qo_value list = llm_models();
    EXPECT_EQ(qo_test::StrItems(list), (std::vector<std::string>{"claude-sonnet-4-5", "claude-opus-4-7", "claude-haiku-4-5"}));
    qo_release(list);
    qo_request_end();
}

}  // namespace
