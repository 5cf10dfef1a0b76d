// The hybrid key agreement, recomputed outside the runtime with OpenSSL,
// and AES-256-GCM against the Wycheproof vectors and raw EVP.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <set>
#include <string>

#include "crypto_test_util.h"

using namespace crypto_test;
using qo_test::Str;
using qo_test::W;

namespace {

// Exercises the hybrid key agreement and AES-256-GCM mostly through the runtime's word interface,
// where keys, nonces and ciphertexts are hex text and results are JSON objects or plain strings.
// The handshake test plays the responder: X25519 and OpensslHkdf redo those steps in OpenSSL, and
// only the ML-KEM step uses the runtime's pq_kem_decaps. Refusals take two shapes: handshake and
// encryption return an error object, decryption an empty string. The last test goes below this
// interface and drives an EVP context directly.
class Hybrid : public qo_test::InArena {};
class Aead : public qo_test::InArena {};

// Both keys are raw 32-byte values, not hex. The checks are EXPECT because ASSERT needs a function
// returning void; after a failure the caller still gets 32 bytes, and its own comparison fails
// too.
Bytes X25519(const Bytes &priv, const Bytes &pub) {
    EVP_PKEY *mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(priv), priv.size());
    EVP_PKEY *theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(pub), pub.size());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(mine, nullptr);
    Bytes out(32, '\0');
    size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, theirs), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, (uint8_t *)out.data(), &n), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
    return out;
}

// Without an explicit mode OpenSSL runs both extract and expand. Digest, salt, key and info must
// all be set before the derive call, which takes len as the wanted size.
Bytes OpensslHkdf(const Bytes &ikm, const Bytes &salt, const Bytes &info, size_t len) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    Bytes out(len, '\0');
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, U8(salt), (int)salt.size()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, U8(ikm), (int)ikm.size()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, U8(info), (int)info.size()), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, (uint8_t *)out.data(), &len), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

TEST_F(Hybrid, KeyPairIsBothPairsSideBySide) {
    auto k = Object(pq_hybrid_keygen());
    std::string xp = k["x25519_pub"], xs = k["x25519_sec"], kp = k["kyber_pub"], ks = k["kyber_sec"];
    EXPECT_EQ(xp.size(), 64u);
    EXPECT_EQ(xs.size(), 64u);
    // Hex doubles the sizes: an ML-KEM-768 public key is 1184 bytes, or 2368 digits, and its
    // secret key 2400 bytes, or 4800 digits.
    EXPECT_EQ(kp.size(), 2368u);
    EXPECT_EQ(ks.size(), 4800u);
    EXPECT_EQ(k["public_key"], xp + kp);
    EXPECT_EQ(k["secret_key"], xs + ks);
    // Pins the object to the six fields read above, so adding one to the runtime's result means
    // changing this line.
    EXPECT_EQ(k.size(), 6u);
    // The X25519 public key belongs to the private key.
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(Unhex(xs)), 32);
    uint8_t pub[32];
    size_t n = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &n), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(Hex(Bytes((char *)pub, 32)), xp);
}

// The responder's side, which the runtime does not have: X25519 with the
// ephemeral key, ML-KEM decapsulation, then HKDF (zero salt,
// "qo-pq-hybrid-v1", 32 bytes) over both secrets in that order.
TEST_F(Hybrid, HandshakeSecretRecomputedWithOpenssl) {
    auto k = Object(pq_hybrid_keygen());
    std::string pub = k["public_key"];
    auto h1 = Object(pq_hybrid_handshake(W(pub.c_str())));
    // A second handshake with the same public key must differ in both outputs, which shows that
    // fresh randomness goes into each one.
    auto h2 = Object(pq_hybrid_handshake(W(pub.c_str())));
    std::string ct = h1["ciphertext"], secret = h1["shared_secret"];
    // 64 digits of ephemeral X25519 key come first, then 2176 digits of ML-KEM ciphertext (1088
    // bytes). The substr calls below split at 64 for this reason.
    ASSERT_EQ(ct.size(), 2240u);
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_NE(h2["ciphertext"], ct);
    EXPECT_NE(h2["shared_secret"], secret);

    Bytes x_ss = X25519(Unhex(k["x25519_sec"]), Unhex(ct.substr(0, 64)));
    std::string kem_ss = Str(pq_kem_decaps(W(k["kyber_sec"].get<std::string>().c_str()), W(ct.substr(64).c_str())));
    ASSERT_EQ(kem_ss.size(), 64u) << kem_ss;
    Bytes expected = OpensslHkdf(x_ss + Unhex(kem_ss), Bytes(32, '\0'), "qo-pq-hybrid-v1", 32);
    EXPECT_EQ(Hex(expected), secret);
}

TEST_F(Hybrid, HandshakeErrorMessages) {
    auto k = Object(pq_hybrid_keygen());
    std::string pub = k["public_key"], xp = k["x25519_pub"], kp = k["kyber_pub"];
    Bytes bad_kem = Unhex(kp);
    bad_kem[0] = (char)0xff;  // first coefficient 0xfff >= 3329
    // Coefficients are packed in 12 bits, low bits first: the first is byte 0 plus the low half of
    // byte 1, here 0xff + 0xf00 = 4095. The high half belongs to the second coefficient and is
    // kept.
    bad_kem[1] = (char)(bad_kem[1] | 0x0f);
    const std::string zero_x(64, '0');
    struct Case {
        std::string remote;
        const char *message;
    } cases[] = {
        {pub.substr(1), "invalid hex in remote_pub_combined"},
        {"zz" + pub.substr(2), "invalid hex in remote_pub_combined"},
        {kp, "remote_pub_combined length mismatch (expected x25519_pub || kyber_pub)"},
        {pub + "00", "remote_pub_combined length mismatch (expected x25519_pub || kyber_pub)"},
        {"", "remote_pub_combined length mismatch (expected x25519_pub || kyber_pub)"},
        {zero_x + kp, "X25519 derive failed"},  // all-zero shared secret refused
        {xp + Hex(bad_kem), "kyber-768 encapsulation failed"},
    };
    for (const Case &c : cases) {
        qo_value r = pq_hybrid_handshake(W(c.remote.c_str()));
        EXPECT_EQ(ErrorOf(r), c.message);
        // ErrorOf would accept other spacing, so the exact text of the object is compared as well.
        EXPECT_EQ(Str(r), std::string("{\"error\":\"") + c.message + "\"}");
    }
    // Null counts as bad hex, while the empty string in the table is valid hex for zero bytes and
    // so fails on length.
    EXPECT_EQ(ErrorOf(pq_hybrid_handshake(0)), "invalid hex in remote_pub_combined");
}

const char kKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST_F(Aead, RoundTripAndTampering) {
    auto e = Object(aead_encrypt(W(kKey), W("attack at dawn")));
    std::string nonce = e["nonce"], ct = e["ciphertext"];
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(ct.size(), 2 * (14u + 16u));
    EXPECT_EQ(Str(aead_decrypt(W(kKey), W(nonce.c_str()), W(ct.c_str()))), "attack at dawn");
    std::string flip_ct = ct, flip_tag = ct, flip_nonce = nonce;
    // Changing one digit for another keeps the hex valid and the length right, so the refusal has
    // to come from the tag check and not from decoding.
    flip_ct[0] = flip_ct[0] == '0' ? '1' : '0';
    flip_tag[ct.size() - 1] = flip_tag[ct.size() - 1] == '0' ? '1' : '0';
    flip_nonce[5] = flip_nonce[5] == '0' ? '1' : '0';
    std::string other_key(kKey);
    other_key[0] = '1';
    // Besides the changed digits, the rows cover wrong sizes: keys of 33 and 31 bytes, nonces of
    // 11, 13 and 0 bytes, a 15-byte ciphertext that cannot hold the 16-byte tag, and an odd number
    // of digits.
    struct Case {
        std::string key, nonce, ct;
    } bad[] = {
        {kKey, nonce, flip_ct},        {kKey, nonce, flip_tag},        {kKey, flip_nonce, ct},
        {other_key, nonce, ct},        {std::string(kKey) + "00", nonce, ct}, {std::string(kKey).substr(2), nonce, ct},
        {"zz", nonce, ct},             {kKey, nonce.substr(2), ct},    {kKey, nonce + "00", ct},
        {kKey, nonce, ct.substr(0, 30)}, {kKey, nonce, ct.substr(1)},  {kKey, "", ct},
    };
    for (const Case &c : bad)
        EXPECT_EQ(Str(aead_decrypt(W(c.key.c_str()), W(c.nonce.c_str()), W(c.ct.c_str()))), "");
    EXPECT_EQ(Str(aead_decrypt(0, 0, 0)), "");
}

TEST_F(Aead, EmptyAndBinPlaintexts) {
    auto e = Object(aead_encrypt(W(kKey), W("")));
    EXPECT_EQ(e["ciphertext"].get<std::string>().size(), 32u);  // the tag alone
    EXPECT_EQ(Str(aead_decrypt(W(kKey), W(e["nonce"].get<std::string>().c_str()),
                               W(e["ciphertext"].get<std::string>().c_str()))),
              "");
    EXPECT_EQ(Object(aead_encrypt(W(kKey), 0))["ciphertext"].get<std::string>().size(), 32u);

    // A bin is encrypted whole; its plaintext then reads up to the zero.
    auto b = Object(aead_encrypt(W(kKey), Bin(Bytes("ab\0cd", 5))));
    // 5 + 16 bytes make 42 digits; had the bin been cut at its zero, there would be only 36.
    EXPECT_EQ(b["ciphertext"].get<std::string>().size(), 2 * (5u + 16u));
    EXPECT_EQ(Str(aead_decrypt(W(kKey), W(b["nonce"].get<std::string>().c_str()),
                               W(b["ciphertext"].get<std::string>().c_str()))),
              "ab");
}

TEST_F(Aead, EncryptErrorMessages) {
    const std::string k(kKey);
    // Hex is judged before length: dropping two digits leaves 31 valid bytes and gives the length
    // message, while dropping one leaves an odd count and gives the hex message.
    struct Case {
        std::string key;
        const char *message;
    } cases[] = {
        {k.substr(2), "aead key must be 32 bytes (64 hex chars) for AES-256-GCM"},
        {k + "00", "aead key must be 32 bytes (64 hex chars) for AES-256-GCM"},
        {"", "aead key must be 32 bytes (64 hex chars) for AES-256-GCM"},
        {k.substr(1), "invalid hex in key"},
        {"zz" + k.substr(2), "invalid hex in key"},
    };
    for (const Case &c : cases) {
        qo_value r = aead_encrypt(W(c.key.c_str()), W("x"));
        EXPECT_EQ(ErrorOf(r), c.message) << c.key;
    }
    EXPECT_EQ(ErrorOf(aead_encrypt(0, W("x"))), "invalid hex in key");
}

// Key and plaintext stay the same, so only the nonce can make the ciphertexts differ. GCM loses
// its protection if a nonce repeats under one key.
TEST_F(Aead, NoncesAreDistinct) {
    std::set<std::string> nonces, cts;
    for (int i = 0; i < 1000; i++) {
        auto e = Object(aead_encrypt(W(kKey), W("same")));
        nonces.insert(e["nonce"].get<std::string>());
        cts.insert(e["ciphertext"].get<std::string>());
    }
    EXPECT_EQ(nonces.size(), 1000u);
    EXPECT_EQ(cts.size(), 1000u);
}

// 256-bit keys, 96-bit nonces, no associated data: every valid case
// decrypts to its message (read as a string), every invalid one gives "".
TEST_F(Aead, DecryptWycheproof) {
    auto doc = Vectors("aes_gcm_test.json");
    int valid = 0, invalid = 0;
    for (auto &g : doc["testGroups"]) {
        if (g["keySize"] != 256 || g["ivSize"] != 96 || g["tagSize"] != 128) continue;
        for (auto &t : g["tests"]) {
            if (!t["aad"].get<std::string>().empty()) continue;
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            // The file keeps the tag apart, but aead_decrypt expects it as the last 16 bytes of
            // the ciphertext.
            std::string ct = t["ct"].get<std::string>() + t["tag"].get<std::string>();
            qo_value r = aead_decrypt(W(t["key"].get<std::string>().c_str()), W(t["iv"].get<std::string>().c_str()),
                                      W(ct.c_str()));
            Bytes msg = Unhex(t["msg"]);
            if (t["result"] == "valid") {
                // With no zero in the message, find gives npos and substr keeps it whole.
                EXPECT_EQ(Str(r), msg.substr(0, msg.find('\0')));
                valid++;
            } else {
                EXPECT_EQ(Str(r), "");
                invalid++;
            }
        }
    }
    // Without these floors, a filter that matched no group would let the test pass with nothing
    // decrypted.
    EXPECT_GT(valid, 10);
    EXPECT_GT(invalid, 10);
}

// Feeding OpenSSL in pieces (as the runtime does past INT_MAX bytes) gives
// the same ciphertext and tag as one call.
TEST(AeadChunks, PiecesGiveTheSameOutput) {
    Bytes key(32, '\x07'), iv(12, '\x09'), pt(100000, '\0');
    RAND_bytes((uint8_t *)pt.data(), (int)pt.size());
    // Key and nonce are the same for each call, so outputs can differ only through the chunk size.
    // The 16 extra bytes of out take the tag, written right after the n bytes of ciphertext.
    auto seal = [&](size_t chunk) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U8(key), U8(iv));
        Bytes out(pt.size() + 16, '\0');
        size_t n = 0;
        int fin = 0;
        EXPECT_EQ(_qo_evp_update_chunked(ctx, 1, (uint8_t *)out.data(), U8(pt), pt.size(), chunk, &n), 1);
        EXPECT_EQ(n, pt.size());
        // GCM adds no padding, so this writes no bytes, but it has to run before the tag can be
        // read.
        EVP_EncryptFinal_ex(ctx, (uint8_t *)out.data() + n, &fin);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, (uint8_t *)out.data() + n);
        EVP_CIPHER_CTX_free(ctx);
        return out;
    };
    Bytes whole = seal(INT_MAX);
    // 1 and 15 split the 16-byte AES blocks, and 99999 leaves a last piece of a single byte.
    for (size_t chunk : {1, 15, 16, 4096, 99999}) EXPECT_EQ(seal(chunk), whole) << chunk;

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U8(key), U8(iv));
    Bytes back(pt.size(), '\0');
    size_t n = 0;
    // The length is pt.size(), not whole.size(), so that the tag is not fed in as ciphertext.
    EXPECT_EQ(_qo_evp_update_chunked(ctx, 0, (uint8_t *)back.data(), U8(whole), pt.size(), 777, &n), 1);
    // The expected tag must be set before the final call, which returns 1 only if it matches;
    // until then the decrypted bytes are unverified.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, (uint8_t *)whole.data() + pt.size());
    int fin = 0;
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, (uint8_t *)back.data() + n, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(back, pt);
}

}  // namespace
