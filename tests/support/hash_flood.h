// Keys chosen to collide: the attack on a hash table whose hash is fixed.
//
// The JSON parser once told member keys apart with a fixed, unkeyed hash.
// Every step of it can be undone, so a sender could make any number of keys
// with one and the same hash, and a table probed by it cost quadratic time.
// The hash is reproduced here only to make such keys; the runtime's tables
// now hash with a per-process random key, and these keys must cost them no
// more than ordinary ones. Header-only: the tests and the benchmarks share
// it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qo_test {

// The fixed hash the parser used for member keys.
inline uint64_t OldFixedKeyHash(const char *s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (; n >= 8; s += 8, n -= 8) {
        uint64_t x;
        std::memcpy(&x, s, 8);
        h = (h ^ x) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    uint64_t x = 0;
    std::memcpy(&x, s, n);
    h = (h ^ x) * 0x94D049BB133111EBull;
    return h ^ (h >> 29);
}

// count distinct 16-byte keys whose old fixed hash is one value. The first
// eight bytes are printable and run through the count; the second eight
// are solved for, so that the state after both words is one constant: the
// step over a word is a bijection of (state ^ word), so word two must be
// the constant ^ the state after word one. Keys whose second word would
// hold a NUL, a quote or a backslash are skipped, so each key is a JSON
// string body as it stands.
inline std::vector<std::string> OldHashCollidingKeys(size_t count) {
    const uint64_t h0 = 0x9E3779B97F4A7C15ull ^ 16;
    const uint64_t target = 0x5A17C0DE5A17C0DEull;
    std::vector<std::string> keys;
    keys.reserve(count);
    for (uint64_t i = 0; keys.size() < count; i++) {
        char first[8];
        uint64_t v = i;
        for (char &c : first) {
            c = (char)('a' + v % 26);
            v /= 26;
        }
        uint64_t w1;
        std::memcpy(&w1, first, 8);
        uint64_t s = (h0 ^ w1) * 0xBF58476D1CE4E5B9ull;
        s ^= s >> 31;
        uint64_t w2 = target ^ s;
        char second[8];
        std::memcpy(second, &w2, 8);
        bool ok = true;
        for (char c : second) ok = ok && c != '\0' && c != '"' && c != '\\';
        if (ok) keys.push_back(std::string(first, 8) + std::string(second, 8));
    }
    return keys;
}

// count ordinary 16-byte keys: "ordinary-" and a seven-digit number.
inline std::vector<std::string> OrdinaryKeys(size_t count) {
    std::vector<std::string> keys;
    keys.reserve(count);
    for (size_t i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        keys.push_back("ordinary-" + std::string(7 - n.size(), '0') + n);
    }
    return keys;
}

// {"key0":0,"key1":1,...}: one member per key, the member's number its
// place.
inline std::string ObjectText(const std::vector<std::string> &keys) {
    std::string t = "{";
    for (size_t i = 0; i < keys.size(); i++) {
        if (i) t += ',';
        t += '"';
        t += keys[i];
        t += "\":";
        t += std::to_string(i);
    }
    t += '}';
    return t;
}

}  // namespace qo_test
