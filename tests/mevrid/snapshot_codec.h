// An encrypted-snapshot codec of the tests' own, written from the file
// layout alone: it reads the key files, opens a snapshot (header, both
// ML-KEM-1024 decapsulations, SHAKE-256, AES-256-GCM with OpenSSL) and
// parses the body, and it seals bodies of its own making, so that the
// loader can be given records the runtime would never write.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <oqs/oqs.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace snap {

constexpr size_t kPub = 1568, kKey = 3168, kCt = 1568, kHeader = 3196, kTag = 16;
constexpr size_t kSalt = 8, kCtMaster = 40, kCtUser = 40 + kCt, kNonce = 40 + 2 * kCt, kLength = kNonce + 12;

struct Keys {
    std::string master_pub, master_key, user_pub, user_key;
};

inline Keys ReadKeys(const std::string &dir) {
    return {qo_test::ReadFile(dir + "/master.pub"), qo_test::ReadFile(dir + "/master.key"),
            qo_test::ReadFile(dir + "/user.pub"), qo_test::ReadFile(dir + "/user.key")};
}

inline uint64_t Le(const std::string &s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= (uint64_t)(uint8_t)s[at + (size_t)i] << (8 * i);
    return v;
}

inline std::string Key(const std::string &ss_master, const std::string &ss_user, const std::string &salt) {
    std::string in = ss_master + ss_user + salt, key(32, '\0');
    OQS_SHA3_shake256((uint8_t *)&key[0], 32, (const uint8_t *)in.data(), in.size());
    return key;
}

// AES-256-GCM without associated data; the tag after the ciphertext.
inline bool Gcm(bool enc, const std::string &key, const std::string &nonce, const std::string &in, std::string *out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    size_t n = enc ? in.size() : in.size() - kTag;
    out->assign(n + (enc ? kTag : 0), '\0');
    int len = 0, ok;
    const uint8_t *k = (const uint8_t *)key.data(), *iv = (const uint8_t *)nonce.data();
    uint8_t *o = (uint8_t *)&(*out)[0];
    if (enc) {
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
             EVP_EncryptUpdate(ctx, o, &len, (const uint8_t *)in.data(), (int)n) == 1 &&
             EVP_EncryptFinal_ex(ctx, o + len, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)kTag, o + n) == 1;
    } else {
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
             EVP_DecryptUpdate(ctx, o, &len, (const uint8_t *)in.data(), (int)n) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, (int)kTag, (void *)(in.data() + n)) == 1 &&
             EVP_DecryptFinal_ex(ctx, o + len, &len) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The body of a snapshot file, or false with why.
inline bool Open(const std::string &file, const Keys &keys, std::string *body, std::string *why) {
    if (file.size() < kHeader + kTag) return *why = "short file", false;
    if (file.compare(0, 4, "RVEM") != 0) return *why = "magic", false;
    if (Le(file, kLength, 8) != file.size() - kHeader - kTag) return *why = "length", false;
    if (keys.master_key.size() < kKey || keys.user_key.size() < kKey) return *why = "key files", false;
    std::string ss_m(32, '\0'), ss_u(32, '\0');
    if (OQS_KEM_ml_kem_1024_decaps((uint8_t *)&ss_m[0], (const uint8_t *)file.data() + kCtMaster,
                                   (const uint8_t *)keys.master_key.data()) != OQS_SUCCESS ||
        OQS_KEM_ml_kem_1024_decaps((uint8_t *)&ss_u[0], (const uint8_t *)file.data() + kCtUser,
                                   (const uint8_t *)keys.user_key.data()) != OQS_SUCCESS)
        return *why = "decapsulation", false;
    if (!Gcm(false, Key(ss_m, ss_u, file.substr(kSalt, 32)), file.substr(kNonce, 12), file.substr(kHeader), body))
        return *why = "tag", false;
    return true;
}

// A file holding body, sealed to the public keys with a fresh salt and
// nonce, version 1.
inline std::string Seal(const std::string &body, const Keys &keys) {
    std::string file(kHeader, '\0'), ss_m(32, '\0'), ss_u(32, '\0');
    std::memcpy(&file[0], "RVEM", 4);
    file[4] = 1;
    RAND_bytes((uint8_t *)&file[kSalt], 32);
    RAND_bytes((uint8_t *)&file[kNonce], 12);
    OQS_KEM_ml_kem_1024_encaps((uint8_t *)&file[kCtMaster], (uint8_t *)&ss_m[0],
                               (const uint8_t *)keys.master_pub.data());
    OQS_KEM_ml_kem_1024_encaps((uint8_t *)&file[kCtUser], (uint8_t *)&ss_u[0], (const uint8_t *)keys.user_pub.data());
    for (int i = 0; i < 8; i++) file[kLength + (size_t)i] = (char)((uint64_t)body.size() >> (8 * i));
    std::string sealed;
    Gcm(true, Key(ss_m, ss_u, file.substr(kSalt, 32)), file.substr(kNonce, 12), body, &sealed);
    return file + sealed;
}

// ---- the body ---------------------------------------------------------------

struct Node {
    std::string s[7];     // id, content, node_type, label, tier, tags, metadata
    uint64_t f[10] = {};  // four doubles, four integers, two doubles, as bits
    uint32_t suppression = 0, layer = 1;
    std::vector<uint32_t> embedding;  // as bits
    uint32_t dim_field = UINT32_MAX;  // written instead of the count when set
};

struct Edge {
    std::string s[5];    // id, from_id, to_id, relation, metadata
    uint64_t f[5] = {};  // weight, confidence as bits; created, updated, fired
    uint32_t inhibitory = 0, layer = 1;
};

struct Body {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

class Writer {
public:
    void U32(uint32_t v) { Put(v, 4); }
    void U64(uint64_t v) { Put(v, 8); }
    void Str(const std::string &s) {
        U32((uint32_t)s.size());
        out += s;
    }
    std::string out;

private:
    void Put(uint64_t v, int n) {
        for (int i = 0; i < n; i++) out += (char)(v >> (8 * i));
    }
};

inline std::string Build(const Body &b) {
    Writer w;
    w.U64(b.nodes.size());
    for (const Node &n : b.nodes) {
        for (const std::string &s : n.s) w.Str(s);
        for (uint64_t f : n.f) w.U64(f);
        w.U32(n.suppression);
        w.U32(n.layer);
        w.U32(n.dim_field != UINT32_MAX ? n.dim_field : (uint32_t)n.embedding.size());
        for (uint32_t e : n.embedding) w.U32(e);
    }
    w.U64(b.edges.size());
    for (const Edge &e : b.edges) {
        for (const std::string &s : e.s) w.Str(s);
        for (uint64_t f : e.f) w.U64(f);
        w.U32(e.inhibitory);
        w.U32(e.layer);
    }
    return w.out;
}

// Parses a body the runtime wrote; false when it is not exactly one.
inline bool Parse(const std::string &body, Body *b) {
    size_t at = 0;
    bool ok = true;
    auto take = [&](int bytes) -> uint64_t {
        if (!ok || body.size() - at < (size_t)bytes) return ok = false, 0;
        uint64_t v = Le(body, at, bytes);
        at += (size_t)bytes;
        return v;
    };
    auto str = [&]() -> std::string {
        uint64_t n = take(4);
        if (!ok || body.size() - at < n) return ok = false, "";
        std::string s = body.substr(at, n);
        at += n;
        return s;
    };
    for (uint64_t i = 0, n = take(8); ok && i < n; i++) {
        Node node;
        for (std::string &s : node.s) s = str();
        for (uint64_t &f : node.f) f = take(8);
        node.suppression = (uint32_t)take(4);
        node.layer = (uint32_t)take(4);
        for (uint64_t k = 0, d = take(4); ok && k < d; k++) node.embedding.push_back((uint32_t)take(4));
        b->nodes.push_back(node);
    }
    for (uint64_t i = 0, n = take(8); ok && i < n; i++) {
        Edge e;
        for (std::string &s : e.s) s = str();
        for (uint64_t &f : e.f) f = take(8);
        e.inhibitory = (uint32_t)take(4);
        e.layer = (uint32_t)take(4);
        b->edges.push_back(e);
    }
    return ok && at == body.size();
}

inline uint64_t Bits(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

}  // namespace snap
