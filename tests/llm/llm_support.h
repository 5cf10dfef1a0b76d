// What the LLM client suites share: a clean provider environment, the
// vendor's Messages API played by a loopback stand-in, reply builders, and
// the key-hygiene checks that every test runs over what it saw.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "http_standin.h"
#include "llm/llm_internal.h"
#include "test_support.h"

namespace qo_llm_test {

using nlohmann::json;
using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;
using qo_test::Str;
using qo_test::W;

// Every LLM result is plain: the test frees it.
inline std::string Take(qo_value r) {
    EXPECT_NE(r, 0);
    std::string s = Str(r);
    free((void *)(uintptr_t)r);
    return s;
}
inline std::string Take(char *r) { return Take((qo_value)(uintptr_t)r); }

// The message of an error object, read with an independent parser; "" (and
// a failure) when the text is no error object.
inline std::string ErrorMessage(const std::string &text) {
    json j = json::parse(text, nullptr, false);
    bool ok = j.is_object() && j.size() == 1 && j.contains("error") && j["error"].is_string();
    EXPECT_TRUE(ok) << text;
    return ok ? j["error"].get<std::string>() : "";
}

inline std::string SlotVar(int n, const char *what) {
    return "TALVIX_LLM_" + std::to_string(n) + "_" + what;
}

// A Messages reply: text blocks and a stop reason ("" leaves it out).
inline std::string MessagesReply(const std::vector<std::string> &texts, const std::string &stop = "end_turn") {
    json j = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()}};
    for (const auto &t : texts) j["content"].push_back({{"type", "text"}, {"text", t}});
    if (!stop.empty()) j["stop_reason"] = stop;
    return j.dump();
}

// A chat-completions reply whose first choice says content.
inline std::string ChoicesReply(const std::string &content) {
    return json({{"id", "c1"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}})
        .dump();
}

// The environment of a test: no provider slot, no vendor key, and the
// vendor's endpoint on a stand-in. Keys the test hands out are collected,
// so that every test can check where they went.
class LlmTest : public qo_test::InArena {
protected:
    void SetUp() override {
        InArena::SetUp();
        for (int n = 0; n <= 16; n++)
            for (const char *what : {"URL", "KEY", "FORMAT", "MODEL"}) unsetenv(SlotVar(n, what).c_str());
        unsetenv("ANTHROPIC_API_KEY");
        build_default_url_ = _llm_messages_url;
        vendor_url_ = vendor.url("/v1/messages");
        _llm_messages_url = vendor_url_.c_str();
    }

    // Slot n with url and key (null leaves a variable unset).
    void Slot(int n, const char *url, const char *key, const char *format = nullptr, const char *model = nullptr) {
        const char *values[] = {url, key, format, model};
        const char *names[] = {"URL", "KEY", "FORMAT", "MODEL"};
        for (int i = 0; i < 4; i++)
            if (values[i]) setenv(SlotVar(n, names[i]).c_str(), values[i], 1);
        if (key && *key) keys_.push_back(key);
    }
    void Slot(int n, const std::string &url, const std::string &key, const char *format = nullptr,
              const char *model = nullptr) {
        Slot(n, url.c_str(), key.c_str(), format, model);
    }

    void VendorKey(const std::string &key) {
        setenv("ANTHROPIC_API_KEY", key.c_str(), 1);
        keys_.push_back(key);
        vendor_key_ = key;
    }

    // Whatever the test did, the vendor saw no key but its own.
    void TearDown() override {
        ExpectOnlyOwnKey(vendor, vendor_key_, "the vendor");
        InArena::TearDown();
    }

    // No key the test handed out may appear in text.
    void ExpectNoKeys(const std::string &text, const std::string &where) const {
        for (const auto &k : keys_) EXPECT_EQ(text.find(k), std::string::npos) << "key " << k << " in " << where;
    }
    // Every request a stand-in recorded carries no key but, where one is
    // named, its own.
    void ExpectOnlyOwnKey(const HttpStandin &srv, const std::string &own, const std::string &where) const {
        for (const auto &r : srv.requests())
            for (const auto &k : keys_)
                if (k != own) {
                    EXPECT_EQ(r.raw.find(k), std::string::npos) << "key " << k << " reached " << where;
                }
    }

    // Points the vendor's endpoint back where this build has it.
    void UseBuildDefaultEndpoint() { _llm_messages_url = build_default_url_; }

    HttpStandin vendor;
    std::vector<std::string> keys_;

private:
    const char *build_default_url_ = nullptr;
    std::string vendor_key_;
    std::string vendor_url_;
};

}  // namespace qo_llm_test
