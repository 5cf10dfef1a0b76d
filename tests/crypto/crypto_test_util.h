// Small helpers of the cryptography suites: hex, bins, the Wycheproof
// vector files and the error object.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypto_internal.h"
#include "test_support.h"

namespace crypto_test {

using Bytes = std::string;  // raw bytes, zeros included

inline std::string Hex(const Bytes &b) {
    static const char d[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : b) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

inline Bytes Unhex(const std::string &h) {
    Bytes r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) r += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return r;
}

inline const uint8_t *U8(const Bytes &b) { return (const uint8_t *)b.data(); }

// A new bin holding the bytes (zeros included).
inline qo_value Bin(const Bytes &b) { return QO_WORD(_qo_bin_from(b.data(), b.size())); }

// The bytes of a bin the runtime returned.
inline Bytes BinBytes(qo_value bin) {
    EXPECT_TRUE(_qo_is_bin(bin));
    return Bytes((const char *)QO_PTR(bin), _qo_bin_len((const uint8_t *)QO_PTR(bin)));
}

// A Wycheproof file of testdata/wycheproof.
inline nlohmann::json Vectors(const std::string &name) {
    std::ifstream in(qo_test::TestData() + "/wycheproof/" + name);
    EXPECT_TRUE(in.good()) << "missing vector file " << name;
    if (!in.good()) return nlohmann::json::object({{"testGroups", nlohmann::json::array()}});
    return nlohmann::json::parse(in);
}

// The message of a runtime error object, parsed independently; "<not an
// error object>" for anything else.
inline std::string ErrorOf(qo_value r) {
    auto j = nlohmann::json::parse(qo_test::Str(r), nullptr, false);
    if (!j.is_object() || j.size() != 1 || !j.contains("error") || !j["error"].is_string())
        return "<not an error object>";
    return j["error"].get<std::string>();
}

// The result as a JSON object (parsed independently).
inline nlohmann::json Object(qo_value r) {
    auto j = nlohmann::json::parse(qo_test::Str(r), nullptr, false);
    EXPECT_TRUE(j.is_object()) << qo_test::Str(r).substr(0, 200);
    return j;
}

}  // namespace crypto_test
