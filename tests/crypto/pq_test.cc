// The liboqs interface under the runtime (our layer, or a real liboqs where
// one is installed) against the Wycheproof ML-KEM and ML-DSA vectors, and
// the six post-quantum wrappers with their exact messages.
#include <openssl/evp.h>
#include <oqs/oqs.h>

#include <cctype>
#include <memory>
#include <string>

#include "crypto_test_util.h"

using namespace crypto_test;
using qo_test::Str;
using qo_test::W;

namespace {

// Fixture for the tests that call the pq_* wrappers, which take and return qo_value. The OqsLayer
// tests call the C interface with plain buffers and so do without it.
class Pq : public qo_test::InArena {};

// Lets unique_ptr hand the record back through its own free function, so a failed ASSERT, which
// returns from the test early, still releases it.
struct KemDeleter {
    void operator()(OQS_KEM *k) const { OQS_KEM_free(k); }
};
struct SigDeleter {
    void operator()(OQS_SIG *s) const { OQS_SIG_free(s); }
};

TEST(OqsLayer, RecordsCarryTheLengths) {
    // The record's lengths are what a caller sizes its buffers by, so they are pinned here as byte
    // counts. The hex strings in the wrapper tests below are twice as long, for example 2 * 3309 =
    // 6618 digits for a signature.
    std::unique_ptr<OQS_SIG, SigDeleter> sig(OQS_SIG_new("ML-DSA-65"));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->length_public_key, 1952u);
    EXPECT_EQ(sig->length_secret_key, 4032u);
    EXPECT_EQ(sig->length_signature, 3309u);
    std::unique_ptr<OQS_KEM, KemDeleter> kem(OQS_KEM_new("ML-KEM-768"));
    ASSERT_NE(kem, nullptr);
    EXPECT_EQ(kem->length_public_key, 1184u);
    EXPECT_EQ(kem->length_secret_key, 2400u);
    EXPECT_EQ(kem->length_ciphertext, 1088u);
    EXPECT_EQ(kem->length_shared_secret, 32u);
}

#ifdef QO_OQS_LAYER
// The layer knows exactly these two names (a real liboqs knows more).
TEST(OqsLayer, OtherNamesGiveNull) {
    // Each name goes to both constructors. The lower-case name and the one with a trailing space
    // show that a name has to match exactly, with no folding or trimming.
    for (const char *name : {"ML-KEM-1024", "ML-KEM-512", "ML-DSA-44", "ml-kem-768", "ML-KEM-768 ", "Kyber768", ""}) {
        EXPECT_EQ(OQS_KEM_new(name), nullptr) << name;
        EXPECT_EQ(OQS_SIG_new(name), nullptr) << name;
    }
    EXPECT_EQ(OQS_KEM_new(nullptr), nullptr);
    EXPECT_EQ(OQS_SIG_new(nullptr), nullptr);
}
#endif

// One ML-KEM parameter set through its own liboqs functions.
struct KemSet {
    // Sizes are in bytes. The functions take bare pointers and no lengths, so whoever calls them
    // must first make sure that each buffer has the size named here. Outputs come first: public
    // then secret key, ciphertext then shared secret.
    const char *file, *encaps_file;
    size_t pk, sk, ct;
    OQS_STATUS (*keypair_derand)(uint8_t *, uint8_t *, const uint8_t *);
    OQS_STATUS (*encaps_derand)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *);
    OQS_STATUS (*decaps)(uint8_t *, const uint8_t *, const uint8_t *);
};

const KemSet kMlKem768 = {"mlkem_768_test.json", "mlkem_768_encaps_test.json", 1184, 2400, 1088,
                          OQS_KEM_ml_kem_768_keypair_derand, OQS_KEM_ml_kem_768_encaps_derand,
                          OQS_KEM_ml_kem_768_decaps};
const KemSet kMlKem1024 = {"mlkem_1024_test.json", "mlkem_1024_encaps_test.json", 1568, 3168, 1568,
                           OQS_KEM_ml_kem_1024_keypair_derand, OQS_KEM_ml_kem_1024_encaps_derand,
                           OQS_KEM_ml_kem_1024_decaps};

// Key pairs from seeds and decapsulation: valid vectors give the expected
// key and secret (implicit rejection included); the invalid ones have a
// seed or ciphertext of the wrong length, which the lengths refuse.
void CheckDecapsVectors(const KemSet &set) {
    auto doc = Vectors(set.file);
    int checked = 0;
    for (auto &g : doc["testGroups"]) {
        for (auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            Bytes seed = Unhex(t["seed"]), c = Unhex(t["c"]);
            checked++;
            if (t["result"] != "valid") {
                // A vector of the wrong length must not reach the functions: they cannot see a
                // length and would read past the end of the string. So the test only confirms that
                // the length is what is wrong, and moves on.
                EXPECT_TRUE(seed.size() != 64 || c.size() != set.ct);
                continue;
            }
            Bytes pk(set.pk, '\0'), sk(set.sk, '\0'), k(32, '\0');
            // An ASSERT in this helper returns from the helper alone, so the calling test still
            // goes on to its encapsulation vectors.
            ASSERT_EQ(set.keypair_derand((uint8_t *)pk.data(), (uint8_t *)sk.data(), U8(seed)), OQS_SUCCESS);
            EXPECT_EQ(Hex(pk), t["ek"].get<std::string>());
            // Uses the secret key just derived from the seed, so one vector ties key generation
            // and decapsulation together. A ciphertext that fails the inner check still returns
            // OQS_SUCCESS, with the substitute secret that the vector lists as K.
            ASSERT_EQ(set.decaps((uint8_t *)k.data(), U8(c), U8(sk)), OQS_SUCCESS);
            EXPECT_EQ(Hex(k), t["K"].get<std::string>());
        }
    }
    // The count is taken before the length test, so it covers the skipped vectors too and shows
    // that the loops reached every test the file announces.
    EXPECT_EQ(checked, doc.value("numberOfTests", 0));
}

// Encapsulation with a fixed message: valid keys give the expected
// ciphertext and secret; keys with an unreduced coefficient are refused.
void CheckEncapsVectors(const KemSet &set) {
    auto doc = Vectors(set.encaps_file);
    int checked = 0, unreduced = 0;
    for (auto &g : doc["testGroups"]) {
        for (auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            Bytes ek = Unhex(t["ek"]), m = Unhex(t["m"]);
            Bytes c(set.ct, '\0'), k(32, '\0');
            checked++;
            // As above, a key of the wrong length is never passed on, because the function would
            // read set.pk bytes whatever the string holds. Such a vector must at least not be
            // marked valid.
            if (ek.size() != set.pk) {
                EXPECT_NE(t["result"], "valid");
                continue;
            }
            OQS_STATUS rc = set.encaps_derand((uint8_t *)c.data(), (uint8_t *)k.data(), U8(ek), U8(m));
            if (t["result"] == "valid") {
                ASSERT_EQ(rc, OQS_SUCCESS);
                EXPECT_EQ(Hex(c), t["c"].get<std::string>());
                EXPECT_EQ(Hex(k), t["K"].get<std::string>());
            } else {
                // At this point the key has the right length, so the refusal has to come from its
                // contents.
                EXPECT_EQ(rc, OQS_ERROR);
                unreduced++;
            }
        }
    }
    EXPECT_EQ(checked, doc.value("numberOfTests", 0));
    // Without this, a vector file whose invalid keys all had the wrong length would pass without
    // the modulus check ever being exercised.
    EXPECT_GT(unreduced, 0);
}

TEST(OqsLayer, MlKem768Vectors) {
    CheckDecapsVectors(kMlKem768);
    CheckEncapsVectors(kMlKem768);
}

TEST(OqsLayer, MlKem1024Vectors) {
    CheckDecapsVectors(kMlKem1024);
    CheckEncapsVectors(kMlKem1024);
}

// A secret key whose embedded hash of the public key does not match is
// refused before decapsulation, for both sizes.
TEST(OqsLayer, DecapsulationChecksTheKeyHash) {
    for (const KemSet *set : {&kMlKem768, &kMlKem1024}) {
        // The 64-byte seed serves twice: whole for the key pair, and its first 32 bytes as the
        // message for encapsulation. Fixed inputs make the run repeatable.
        Bytes seed(64, '\x42'), pk(set->pk, '\0'), sk(set->sk, '\0'), c(set->ct, '\0'), k(32, '\0');
        set->keypair_derand((uint8_t *)pk.data(), (uint8_t *)sk.data(), U8(seed));
        ASSERT_EQ(set->encaps_derand((uint8_t *)c.data(), (uint8_t *)k.data(), U8(pk), U8(seed)), OQS_SUCCESS);
        // The secret key ends with the public key, its 32-byte hash and a 32-byte rejection value.
        // For ML-KEM-768 the public key therefore starts at 2400 - 1184 - 64 = 1152, ends at 2335,
        // and the hash starts at 2336.
        size_t ek_at = set->sk - set->pk - 64;
        for (size_t at : {ek_at, ek_at + set->pk - 1, set->sk - 64}) {  // ek's first and last byte, H(ek)
            // A fresh copy each round keeps the damage to a single bit, so each refusal is due to
            // that one position.
            Bytes bad = sk;
            bad[at] ^= 1;
            EXPECT_EQ(set->decaps((uint8_t *)k.data(), U8(c), U8(bad)), OQS_ERROR) << at;
        }
        // The untouched key must still work with the same ciphertext, which shows that the
        // refusals above came from the flipped bits and nothing else.
        EXPECT_EQ(set->decaps((uint8_t *)k.data(), U8(c), U8(sk)), OQS_SUCCESS);
    }
}

// SHAKE-256 as the snapshot key derivation uses it (96 bytes in, 32 out),
// and at the sponge's rate edges on both sides, against OpenSSL.
TEST(OqsLayer, Shake256MatchesOpenssl) {
    struct Case {
        // The rate of SHAKE-256 is 136 bytes. 135 bytes in leave one byte for the padding, 136
        // fill a block and push the padding into the next, and 137 spill over by one. On the way
        // out, 136 bytes are exactly one block, 137 need a second, and 500 need four.
        size_t in, out;
    } cases[] = {{96, 32}, {0, 32}, {135, 32}, {136, 32}, {137, 32}, {300, 1}, {1, 136}, {5, 137}, {96, 500}};
    for (const Case &c : cases) {
        Bytes in(c.in, '\0');
        // The multiplier is odd, so the pattern repeats only after 256 bytes. A block that is
        // dropped, swapped or read from the wrong offset therefore changes the digest.
        for (size_t i = 0; i < c.in; i++) in[i] = (char)(i * 7 + 3);
        Bytes ours(c.out, '\0'), ref(c.out, '\0');
        OQS_SHA3_shake256((uint8_t *)ours.data(), c.out, U8(in), c.in);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
        // The XOF form of the final call is needed because it takes the output length, which
        // ranges from 1 to 500 here.
        ASSERT_EQ(EVP_DigestFinalXOF(ctx, (uint8_t *)ref.data(), ref.size()), 1);
        EVP_MD_CTX_free(ctx);
        EXPECT_EQ(Hex(ours), Hex(ref)) << c.in << " bytes in, " << c.out << " out";
    }
}

// The randomised ML-KEM-1024 functions the snapshot calls: fresh key
// pairs differ, both sides agree, and the modulus check applies here too.
TEST(OqsLayer, MlKem1024RoundTrip) {
    const size_t kPk = OQS_KEM_ml_kem_1024_length_public_key, kSk = OQS_KEM_ml_kem_1024_length_secret_key;
    const size_t kCt = OQS_KEM_ml_kem_1024_length_ciphertext;
    Bytes pk(kPk, '\0'), sk(kSk, '\0'), pk2(kPk, '\0'), sk2(kSk, '\0');
    ASSERT_EQ(OQS_KEM_ml_kem_1024_keypair((uint8_t *)pk.data(), (uint8_t *)sk.data()), OQS_SUCCESS);
    ASSERT_EQ(OQS_KEM_ml_kem_1024_keypair((uint8_t *)pk2.data(), (uint8_t *)sk2.data()), OQS_SUCCESS);
    EXPECT_NE(pk, pk2);
    Bytes ct(kCt, '\0'), ss(32, '\0'), back(32, '\0'), ct2(kCt, '\0'), ss2(32, '\0');
    ASSERT_EQ(OQS_KEM_ml_kem_1024_encaps((uint8_t *)ct.data(), (uint8_t *)ss.data(), U8(pk)), OQS_SUCCESS);
    ASSERT_EQ(OQS_KEM_ml_kem_1024_encaps((uint8_t *)ct2.data(), (uint8_t *)ss2.data(), U8(pk)), OQS_SUCCESS);
    // Both calls use the same public key, so the secrets can differ only through fresh randomness
    // in each encapsulation.
    EXPECT_NE(ss, ss2);
    ASSERT_EQ(OQS_KEM_ml_kem_1024_decaps((uint8_t *)back.data(), U8(ct), U8(sk)), OQS_SUCCESS);
    EXPECT_EQ(back, ss);
    Bytes bad = pk;
    // The last 32 bytes of the key are a seed and not coefficients, so the packed coefficients end
    // at index kPk - 33, which is 1568 - 33 = 1535.
    bad[kPk - 33] = (char)0xff;  // the last coefficient's high byte: 0xffx >= 3329
    EXPECT_EQ(OQS_KEM_ml_kem_1024_encaps((uint8_t *)ct.data(), (uint8_t *)ss.data(), U8(bad)), OQS_ERROR);
}

// pq_verify over the vectors with the empty context (those with another
// context cannot be asked through the interface and are left out).
TEST_F(Pq, MlDsa65VerifyVectors) {
    auto doc = Vectors("mldsa_65_verify_test.json");
    int checked = 0, valid = 0;
    for (auto &g : doc["testGroups"]) {
        std::string pk = g["publicKey"];
        for (auto &t : g["tests"]) {
            // Skipped before counting, so checked covers only what was really asked. This is also
            // why the total is not compared with the file's own test count.
            if (t.contains("ctx") && !t["ctx"].get<std::string>().empty()) continue;
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            // The message is decoded and passed as a bin because it may contain zero bytes, while
            // key and signature stay in hex, the form in which the wrapper takes them.
            qo_value msg = Bin(Unhex(t["msg"]));
            qo_value ok = pq_verify(W(pk.c_str()), msg, W(t["sig"].get<std::string>().c_str()));
            EXPECT_EQ(ok, t["result"] == "valid" ? 1 : 0);
            checked++;
            valid += t["result"] == "valid";
        }
    }
    // Lower bounds instead of exact counts: they fail if the context filter starts to drop nearly
    // everything, or if hardly any valid signatures are left and answering 0 throughout would
    // pass.
    EXPECT_GT(checked, 190);
    EXPECT_GT(valid, 70);
}

std::string Upper(std::string s) {
    // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
    // which a plain char can hold.
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

std::string Flip(std::string hex, size_t at) {
    // The digit always changes: '0' becomes '1' and anything else becomes '0'. The result is still
    // valid hex of the same length, so only the contents can be the reason for a refusal.
    hex[at] = hex[at] == '0' ? '1' : '0';
    return hex;
}

TEST_F(Pq, SignAndVerify) {
    auto pair = Object(pq_keygen_signature());
    std::string pk = pair["public_key"], sk = pair["secret_key"];
    EXPECT_EQ(pk.size(), 3904u);
    EXPECT_EQ(sk.size(), 8064u);
    std::string sig = Str(pq_sign(W(sk.c_str()), W("hello")));
    EXPECT_EQ(sig.size(), 6618u);
    EXPECT_EQ(pq_verify(W(pk.c_str()), W("hello"), W(sig.c_str())), 1);
    EXPECT_EQ(pq_verify(W(Upper(pk).c_str()), W("hello"), W(Upper(sig).c_str())), 1);
    EXPECT_EQ(pq_verify(W(pk.c_str()), W("hellp"), W(sig.c_str())), 0);
    EXPECT_EQ(pq_verify(W(pk.c_str()), W("hello"), W(Flip(sig, 100).c_str())), 0);
    EXPECT_EQ(pq_verify(W(Flip(pk, 100).c_str()), W("hello"), W(sig.c_str())), 0);
    // Two hex digits fewer make one byte fewer, 3308 instead of 3309. The hex itself is still well
    // formed, so the length has to be what is refused.
    EXPECT_EQ(pq_verify(W(pk.c_str()), W("hello"), W(sig.substr(0, sig.size() - 2).c_str())), 0);

    // Upper-case key hex signs too; null is the empty message; a bin is
    // signed over all its bytes.
    std::string sig2 = Str(pq_sign(W(Upper(sk).c_str()), 0));
    // The signature was made over null and is checked against both "" and null, so the two forms
    // must count as the same message when signing and when verifying.
    EXPECT_EQ(pq_verify(W(pk.c_str()), W(""), W(sig2.c_str())), 1);
    EXPECT_EQ(pq_verify(W(pk.c_str()), 0, W(sig2.c_str())), 1);
    // The explicit length 3 is needed, since the literal alone would end at the zero byte. If
    // signing stopped there too, the last check below, against "a", would succeed.
    qo_value bin = Bin(Bytes("a\0b", 3));
    std::string sig3 = Str(pq_sign(W(sk.c_str()), bin));
    EXPECT_EQ(pq_verify(W(pk.c_str()), bin, W(sig3.c_str())), 1);
    EXPECT_EQ(pq_verify(W(pk.c_str()), W("a"), W(sig3.c_str())), 0);
}

TEST_F(Pq, VerifyAnswersZeroForMalformedInput) {
    auto pair = Object(pq_keygen_signature());
    std::string pk = pair["public_key"], sk = pair["secret_key"];
    std::string sig = Str(pq_sign(W(sk.c_str()), W("m")));
    struct Case {
        // Cutting one digit leaves an odd number of digits, which is not whole bytes, while
        // cutting two leaves good hex that is one byte short. Both paths, like the empty string,
        // must end in a plain 0 and not in an error object.
        std::string pk, sig;
    } cases[] = {
        {"zz", sig}, {pk, "zz"}, {pk.substr(1), sig}, {pk, sig.substr(1)}, {pk.substr(2), sig}, {"", sig}, {pk, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(pq_verify(W(c.pk.c_str()), W("m"), W(c.sig.c_str())), 0);
    EXPECT_EQ(pq_verify(0, W("m"), W(sig.c_str())), 0);
    EXPECT_EQ(pq_verify(W(pk.c_str()), W("m"), 0), 0);
}

TEST_F(Pq, KemRoundTripAndImplicitRejection) {
    auto pair = Object(pq_kem_keygen());
    std::string pk = pair["public_key"], sk = pair["secret_key"];
    EXPECT_EQ(pk.size(), 2368u);
    EXPECT_EQ(sk.size(), 4800u);
    auto enc = Object(pq_kem_encaps(W(pk.c_str())));
    std::string ct = enc["ciphertext"], ss = enc["shared_secret"];
    EXPECT_EQ(ct.size(), 2176u);
    EXPECT_EQ(ss.size(), 64u);
    EXPECT_EQ(Str(pq_kem_decaps(W(sk.c_str()), W(ct.c_str()))), ss);
    EXPECT_EQ(Str(pq_kem_decaps(W(Upper(sk).c_str()), W(Upper(ct).c_str()))), ss);

    // A ciphertext made for another key decapsulates to a different secret,
    // without an error.
    auto other = Object(pq_kem_keygen());
    auto enc2 = Object(pq_kem_encaps(W(other["public_key"].get<std::string>().c_str())));
    // The foreign ciphertext has the right length, so nothing can be refused up front. ML-KEM
    // notices the mismatch when it re-encrypts, and then answers with a secret derived from the
    // key's rejection value.
    std::string foreign = Str(pq_kem_decaps(W(sk.c_str()), W(enc2["ciphertext"].get<std::string>().c_str())));
    EXPECT_EQ(foreign.size(), 64u);
    EXPECT_NE(foreign, enc2["shared_secret"].get<std::string>());
    EXPECT_EQ(ErrorOf(QO_WORD(foreign.c_str())), "<not an error object>");
}

// An ML-KEM-768 public key whose first coefficient is 3329 (= q).
std::string UnreducedKemKey() {
    auto pair = Object(pq_kem_keygen());
    Bytes pk = Unhex(pair["public_key"]);
    // Coefficients are packed in 12 bits, low byte first. 3329 is 0xd01, so byte 0 becomes 0x01
    // and the low half of byte 1 becomes 0xd. The high half of byte 1 belongs to the second
    // coefficient and is kept.
    pk[0] = (char)(3329 & 0xff);
    pk[1] = (char)((pk[1] & 0xf0) | (3329 >> 8));
    return Hex(pk);
}

TEST_F(Pq, ErrorMessages) {
    auto kem = Object(pq_kem_keygen());
    std::string kpk = kem["public_key"], ksk = kem["secret_key"];
    std::string ct = Object(pq_kem_encaps(W(kpk.c_str())))["ciphertext"];
    std::string unreduced = UnreducedKemKey();
    // All calls run while the array is being filled, and their results are read only in the loop
    // afterwards. The rows show the order of the checks: hex first, then length, then the
    // operation itself. Null counts as bad hex, whereas "" is good hex of length zero. Flipping
    // digit 2400 of the secret key changes byte 1200, inside the embedded public key, so the key
    // hash no longer matches.
    struct Case {
        qo_value result;
        const char *message;
    } cases[] = {
        {pq_sign(W("zz"), W("m")), "invalid hex in secret_key"},
        {pq_sign(W("abc"), W("m")), "invalid hex in secret_key"},
        {pq_sign(0, W("m")), "invalid hex in secret_key"},
        {pq_sign(W("00ff"), W("m")), "secret_key length mismatch for dilithium-3"},
        {pq_sign(W(""), W("m")), "secret_key length mismatch for dilithium-3"},
        {pq_kem_encaps(W("zz")), "invalid hex in public_key"},
        {pq_kem_encaps(0), "invalid hex in public_key"},
        {pq_kem_encaps(W(kpk.substr(2).c_str())), "public_key length mismatch for kyber-768"},
        {pq_kem_encaps(W((kpk + "00").c_str())), "public_key length mismatch for kyber-768"},
        {pq_kem_encaps(W(unreduced.c_str())), "kyber-768 encapsulation failed"},
        {pq_kem_decaps(W("zz"), W(ct.c_str())), "invalid hex in inputs"},
        {pq_kem_decaps(W(ksk.c_str()), W("0")), "invalid hex in inputs"},
        {pq_kem_decaps(0, 0), "invalid hex in inputs"},
        {pq_kem_decaps(W(ksk.c_str()), W(ct.substr(2).c_str())), "input length mismatch for kyber-768"},
        {pq_kem_decaps(W(ksk.substr(2).c_str()), W(ct.c_str())), "input length mismatch for kyber-768"},
        {pq_kem_decaps(W(Flip(ksk, 2400).c_str()), W(ct.c_str())), "kyber-768 decapsulation failed"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ErrorOf(c.result), c.message);
        // Besides the parsed message, the raw text is compared, which pins the exact JSON: one
        // member and no spaces.
        EXPECT_EQ(Str(c.result), std::string("{\"error\":\"") + c.message + "\"}");
    }
}

}  // namespace
