// SHA-256, SHA3-256, HMAC-SHA-256 and HKDF-SHA-256 against published
// values, the Wycheproof vectors and OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "crypto_test_util.h"

using namespace crypto_test;
using qo_test::Str;
using qo_test::W;

namespace {

// Compares the runtime's digests, HMAC tags and HKDF output with answers made elsewhere: literal
// values, vector files, or the OpenSSL helpers Evp and OpensslHmac. Data that may hold zero bytes
// goes in as a bin or as a pointer with a length, since a string word ends at its first zero.
// Random input comes from fixed seeds, so a failing length or piece size can be run again with the
// same bytes. The two compressor tests at the end need no arena and compare the runtime's own
// implementations with each other on raw state words.
class Hash : public qo_test::InArena {};

// OpenSSL sets n to the digest's real length, so the larger buffer is cut to 32 bytes for both
// SHA-256 and SHA3-256.
Bytes Evp(const EVP_MD *md, const Bytes &in) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out, &n, md, nullptr), 1);
    return Bytes((const char *)out, n);
}

// The 32-byte buffer fits only because the hash is fixed to SHA-256; a longer hash would overrun
// it.
Bytes OpensslHmac(const Bytes &key, const Bytes &msg) {
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), U8(msg), msg.size(), out, &n);
    return Bytes((const char *)out, n);
}

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// platform. Each byte is the low 8 bits of one draw.
Bytes Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n, '\0');
    for (char &c : b) c = (char)rng();
    return b;
}

TEST_F(Hash, PublishedValues) {
    const std::string million(1000000, 'a');
    struct Case {
        const char *in, *sha256, *sha3;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {million.c_str(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Str(sha256_hex(W(c.in))), c.sha256);
        EXPECT_EQ(Str(sha3_256_hex(W(c.in))), c.sha3);
        EXPECT_EQ(Hex(BinBytes(sha256_bytes(W(c.in)))), c.sha256);
    }
    // A zero word must hash like the empty string, so the digests of the first row serve again.
    EXPECT_EQ(Str(sha256_hex(0)), cases[0].sha256);
    EXPECT_EQ(Str(sha3_256_hex(0)), cases[0].sha3);
    // A null pointer with no bytes is the empty message too.
    EXPECT_EQ(Hex(BinBytes(qo_sha256_bytes_n(nullptr, 0))), cases[0].sha256);
    uint8_t mac[32];
    qo_hmac_sha256(nullptr, 0, nullptr, 0, mac);
    EXPECT_EQ(Hex(Bytes((char *)mac, 32)), Hex(OpensslHmac("", "")));
}

// Every length up to a few blocks (the padding edges 55/56/63/64/65 and
// 135/136/137 among them), as bins with zero bytes inside.
TEST_F(Hash, EveryLengthMatchesOpenssl) {
    // 700 bytes take SHA-256 through ten full 64-byte blocks plus 60 bytes, and SHA3-256 through
    // five full 136-byte blocks plus 20.
    const Bytes data = Random(700, 1);
    for (size_t n = 0; n <= data.size(); n++) {
        Bytes in = data.substr(0, n);
        qo_value bin = Bin(in);
        ASSERT_EQ(Str(sha256_hex(bin)), Hex(Evp(EVP_sha256(), in))) << n;
        ASSERT_EQ(Str(sha3_256_hex(bin)), Hex(Evp(EVP_sha3_256(), in))) << n;
        ASSERT_EQ(BinBytes(QO_WORD(qo_sha256_bytes_n(U8(in), n))), Evp(EVP_sha256(), in)) << n;
    }
}

// Feeding in uneven pieces gives the digest of the whole.
TEST_F(Hash, Sha256FeedInPieces) {
    const Bytes data = Random(5000, 2);
    // Sizes 63 and 65 move the block boundary on each call, 64 keeps it aligned, and 1000 spans 15
    // whole blocks with 40 bytes left to buffer. The last call is cut to what remains: pieces of
    // 64 end with one of 8 bytes.
    for (size_t piece : {1, 3, 63, 64, 65, 1000}) {
        qo_sha256_ctx ctx;
        _qo_sha256_init(&ctx);
        for (size_t i = 0; i < data.size(); i += piece)
            _qo_sha256_feed(&ctx, U8(data) + i, std::min(piece, data.size() - i));
        uint8_t out[32];
        qo_sha256_final(&ctx, out);
        EXPECT_EQ(Bytes((const char *)out, 32), Evp(EVP_sha256(), data)) << piece;
    }
}

// The digest of a digest, even one with a zero byte: bins are hashed whole.
TEST_F(Hash, HashOfADigestBin) {
    for (int i = 0; i < 200; i++) {
        std::string text = "text " + std::to_string(i);
        qo_value d = sha256_bytes(W(text.c_str()));
        Bytes first = BinBytes(d);
        // Only a digest with a zero inside can tell hashing the whole bin from stopping at a NUL.
        // About 12 percent of 32-byte digests have one, so the loop normally ends early, and the
        // FAIL below keeps the test from passing with nothing checked.
        if (first.find('\0') == std::string::npos) continue;
        EXPECT_EQ(Str(sha256_hex(d)), Hex(Evp(EVP_sha256(), first)));
        return;
    }
    FAIL() << "no digest with a zero byte among 200";
}

TEST_F(Hash, HmacRfc4231) {
    const Bytes k131(131, '\xaa');
    struct Case {
        Bytes key, msg;
        const char *mac;
    } cases[] = {
        {Bytes(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, '\xaa'), Bytes(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {k131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {k131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Str(hmac_sha256_hex(Bin(c.key), Bin(c.msg))), c.mac);
        EXPECT_EQ(Hex(BinBytes(hmac_sha256_bytes(Bin(c.key), Bin(c.msg)))), c.mac);
    }
}

// Keys of 64 bytes are used as they are, longer ones hashed first; a null
// key is the all-zero block and a null message the empty one.
TEST_F(Hash, HmacKeyLengthsAndNulls) {
    // 64 and 65 sit on either side of SHA-256's block size, where HMAC starts to hash the key
    // first.
    for (size_t n : {0, 1, 32, 63, 64, 65, 200}) {
        Bytes key = Random(n, 3 + (unsigned)n);
        EXPECT_EQ(BinBytes(hmac_sha256_bytes(Bin(key), W("msg"))), OpensslHmac(key, "msg")) << n;
    }
    EXPECT_EQ(Str(hmac_sha256_hex(0, W("msg"))), Hex(OpensslHmac("", "msg")));
    EXPECT_EQ(Str(hmac_sha256_hex(0, W("msg"))), Str(hmac_sha256_hex(Bin(Bytes(64, '\0')), W("msg"))));
    EXPECT_EQ(Str(hmac_sha256_hex(W("k"), 0)), Hex(OpensslHmac("k", "")));
}

// Valid tags match (truncated tags by their prefix); invalid ones do not.
TEST_F(Hash, HmacWycheproof) {
    auto doc = Vectors("hmac_sha256_test.json");
    int checked = 0;
    for (auto &g : doc["testGroups"]) {
        // The file gives tag sizes in bits: 128 becomes 16 bytes, and the 32-byte result is cut to
        // that prefix before comparing.
        size_t tag_bytes = g["tagSize"].get<size_t>() / 8;
        for (auto &t : g["tests"]) {
            Bytes key = Unhex(t["key"]), msg = Unhex(t["msg"]), tag = Unhex(t["tag"]);
            Bytes mac = BinBytes(hmac_sha256_bytes(Bin(key), Bin(msg))).substr(0, tag_bytes);
            EXPECT_EQ(mac == tag, t["result"] == "valid") << "tcId " << t["tcId"];
            checked++;
        }
    }
    // Catches groups or cases that were skipped. With a missing file both sides are 0, and the
    // failure is then reported by Vectors instead.
    EXPECT_EQ(checked, doc.value("numberOfTests", 0));
}

TEST_F(Hash, HkdfWycheproof) {
    auto doc = Vectors("hkdf_sha256_test.json");
    int checked = 0;
    for (auto &g : doc["testGroups"]) {
        for (auto &t : g["tests"]) {
            Bytes ikm = Unhex(t["ikm"]), salt = Unhex(t["salt"]), info = Unhex(t["info"]);
            size_t size = t["size"];
            // The filler makes any write visible, so a refused request can be shown to have left
            // the buffer alone. HKDF-SHA-256 can give at most 255 * 32 = 8160 bytes, so a larger
            // size has no valid answer.
            Bytes out(size, '\x5a');
            int ok = _qo_hkdf_sha256_ex(U8(salt), salt.size(), U8(ikm), ikm.size(), U8(info), info.size(),
                                        (uint8_t *)out.data(), size);
            if (t["result"] == "valid") {
                EXPECT_EQ(ok, 1) << "tcId " << t["tcId"];
                EXPECT_EQ(Hex(out), t["okm"].get<std::string>()) << "tcId " << t["tcId"];
            } else {
                EXPECT_EQ(ok, 0) << "tcId " << t["tcId"];
                EXPECT_EQ(out, Bytes(size, '\x5a')) << "a refused request writes nothing";
            }
            checked++;
        }
    }
    EXPECT_EQ(checked, doc.value("numberOfTests", 0));
}

// The hybrid agreement's HKDF: zero salt, "qo-pq-hybrid-v1", 32 bytes.
TEST_F(Hash, HybridHkdfIsTheGeneralOneWithItsConstants) {
    const Bytes ikm = Random(64, 4), info = "qo-pq-hybrid-v1";
    uint8_t a[32], b[32];
    ASSERT_EQ(qo_hkdf_sha256(U8(ikm), 64, a), 1);
    const Bytes zeros(32, '\0');
    ASSERT_EQ(_qo_hkdf_sha256_ex(U8(zeros), 32, U8(ikm), 64, U8(info), info.size(), b, 32), 1);
    EXPECT_EQ(Bytes((char *)a, 32), Bytes((char *)b, 32));
}

// Both SHA-256 compressors (the SHA-instruction one where the CPU has it)
// agree on many blocks at once.
TEST(HashCompressor, PortableAndDispatchedAgree) {
    const Bytes data = Random(64 * 40, 5);
    for (size_t blocks : {1, 2, 7, 40}) {
        uint32_t a[8], b[8];
        qo_sha256_ctx ctx;
        _qo_sha256_init(&ctx);
        memcpy(a, ctx.state, sizeof a);
        memcpy(b, ctx.state, sizeof b);
        _qo_sha256_blocks_portable(a, U8(data), blocks);
        // The portable form takes all blocks in one call, while this one takes a single block per
        // call and has its state carried through ctx. Equal results therefore also show that a
        // multi-block call chains the state correctly. No padding is involved, so the raw state
        // words are compared.
        for (size_t i = 0; i < blocks; i++) {
            memcpy(ctx.state, b, sizeof b);
            qo_sha256_transform(&ctx, U8(data) + 64 * i);
            memcpy(b, ctx.state, sizeof b);
        }
        EXPECT_EQ(0, memcmp(a, b, sizeof a)) << blocks;
    }
    RecordProperty("sha_instructions", _qo_sha256_uses_shani());
}

// Both Keccak-f[1600] forms (the BMI one where the CPU has it) agree.
TEST(HashCompressor, KeccakFormsAgree) {
    uint64_t a[25], b[25];
    std::mt19937_64 rng(6);
    for (int i = 0; i < 25; i++) a[i] = b[i] = rng();
    // Each round permutes the result of the one before, so a divergence in any round is carried on
    // to the single comparison at the end.
    for (int i = 0; i < 50; i++) {
        qo_keccak_f1600(a);
        _qo_keccak_f1600_portable(b);
    }
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
}

}  // namespace
