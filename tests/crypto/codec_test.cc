// Bins, the string-or-bin rule, hex and base64.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto_test_util.h"

using namespace crypto_test;
using qo_test::Str;
using qo_test::W;

namespace {

class Codec : public qo_test::InArena {};

// RFC 4648 section 10, and the URL-safe form without its padding.
TEST_F(Codec, Base64EncodesTheRfcVectors) {
    struct Case {
        const char *in, *std_form, *url_form;
    } cases[] = {
        {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Str(base64_encode(W(c.in))), c.std_form) << c.in;
        EXPECT_EQ(Str(base64url_encode(W(c.in))), c.url_form) << c.in;
        EXPECT_EQ(BinBytes(base64_decode(W(c.std_form))), c.in);
        EXPECT_EQ(BinBytes(base64url_decode(W(c.url_form))), c.in);
    }
}

TEST_F(Codec, Base64AlphabetsDifferOnlyInTheLastTwoDigits) {
    const Bytes fbff("\xfb\xff", 2);
    EXPECT_EQ(Str(qo_base64_encode_n(U8(fbff), 2, 0)), "+/8=");
    EXPECT_EQ(Str(qo_base64_encode_n(U8(fbff), 2, 1)), "-_8");
    EXPECT_EQ(Str(qo_base64_encode_n(U8(fbff), 2, 7)), "-_8");  // any non-zero url
    for (const char *t : {"+/8=", "-_8", "+_8", "-/8="}) {
        EXPECT_EQ(BinBytes(base64_decode(W(t))), fbff) << t;
        EXPECT_EQ(BinBytes(base64url_decode(W(t))), fbff) << t;
    }
}

TEST_F(Codec, Base64EncodesWholeBinsButStringsToTheirNul) {
    const Bytes zeros("a\0b\0", 4);
    EXPECT_EQ(Str(base64_encode(Bin(zeros))), "YQBiAA==");
    EXPECT_EQ(Str(base64_encode(W(zeros.data()))), "YQ==");
    EXPECT_EQ(Str(base64_encode(0)), "");
    EXPECT_EQ(Str(base64url_encode(0)), "");
    EXPECT_EQ(Str(base64_encode(Bin(""))), "");
}

TEST_F(Codec, Base64DecoderIsLenient) {
    struct Case {
        const char *text;
        Bytes out;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Z", ""},                        // fewer than 8 bits: dropped
        {"Zm 9v\nYg==", "foob"},          // white space skipped anywhere
        {"\tZm9v\r\nYmFy ", "foobar"},
        {"Zm=9v", "foo"},                 // "=" skipped in the middle too
        {"Zm9v!Zm9v", "foo"},             // any other byte ends decoding
        {"Zm9v\vYmFy", "foo"},            // vertical tab is not skipped: it ends decoding
        {"Zm9v\fYmFy", "foo"},
        {"Zm9v\x80YmFy", "foo"},
        {"Zm9v.YmFy", "foo"},
        {"!Zm9v", ""},
        {"AAEC", Bytes("\x00\x01\x02", 3)},
    };
    for (const Case &c : cases) EXPECT_EQ(BinBytes(base64_decode(W(c.text))), c.out) << c.text;
    EXPECT_EQ(BinBytes(base64_decode(0)), "");
}

TEST_F(Codec, DecodedBinsCarryTagLengthAndTerminator) {
    qo_value b = base64_decode(W("AAEC"));
    const uint8_t *p = (const uint8_t *)QO_PTR(b);
    uint32_t tag, len;
    memcpy(&tag, p - 8, 4);
    memcpy(&len, p - 4, 4);
    EXPECT_EQ(tag, 0xE1B17EAFu);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(p[3], 0);
}

TEST_F(Codec, HexEncodes) {
    EXPECT_EQ(Str(QO_WORD(qo_hex_encode(nullptr, 0))), "");
    const Bytes b("\x00\xff\x10\xab", 4);
    EXPECT_EQ(Str(QO_WORD(qo_hex_encode(U8(b), 4))), "00ff10ab");
}

// The encoder works on blocks of bytes at once; the plain one digit pair a
// byte of Hex() is the oracle. Every length up to a few blocks, from every
// alignment, over random bytes and over all 256 byte values, and the writer
// stops exactly at its 2n digits.
TEST_F(Codec, HexMatchesTheDigitPerNibbleFormOnGeneratedInputs) {
    std::mt19937 rng(20240705);
    Bytes all;
    for (int c = 0; c < 256; c++) all += (char)c;
    for (int round = 0; round < 4; round++) {
        Bytes pool(all);
        if (round > 0)
            for (char &c : pool) c = (char)(rng() & 0xff);
        pool += pool;  // room for every offset and length below
        for (size_t off = 0; off < 16; off++) {
            for (size_t n = 0; n <= 200; n++) {
                const uint8_t *p = U8(pool) + off;
                const std::string want = Hex(Bytes((const char *)p, n));
                ASSERT_EQ(Str(QO_WORD(qo_hex_encode(p, n))), want) << "offset " << off << " length " << n;

                std::string out(2 * n + 32, '#');
                _qo_hex_write(&out[16], p, n);
                ASSERT_EQ(out.substr(16, 2 * n), want);
                ASSERT_EQ(out.substr(0, 16) + out.substr(16 + 2 * n), std::string(32, '#')) << n;
            }
        }
    }
    const std::string big = Hex(all + all + all + all);
    EXPECT_EQ(Str(QO_WORD(qo_hex_encode(U8(all + all + all + all), 1024))), big);
}

// The result objects write each field's hex in place between the quotes.
TEST_F(Codec, HexObjectsHoldEachFieldsHex) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        Bytes a, b;
        size_t na = rng() % 70, nb = rng() % 1100;
        for (size_t i = 0; i < na; i++) a += (char)(rng() & 0xff);
        for (size_t i = 0; i < nb; i++) b += (char)(rng() & 0xff);
        const char *const names[2] = {"nonce", "ciphertext"};
        const uint8_t *vals[2] = {U8(a), U8(b)};
        const size_t lens[2] = {na, nb};
        EXPECT_EQ(Str(QO_WORD(_qo_hex_object(2, names, vals, lens))),
                  "{\"nonce\":\"" + Hex(a) + "\",\"ciphertext\":\"" + Hex(b) + "\"}");
    }
}

TEST_F(Codec, HexDecodes) {
    struct Case {
        const char *text;
        bool ok;
        Bytes out;
    } cases[] = {
        {"", true, ""},       {"ABcd", true, "\xab\xcd"}, {"00ff", true, Bytes("\x00\xff", 2)},
        {"0", false, ""},     {"abc", false, ""},         {"0g", false, ""},
        {"zz", false, ""},    {"00 1", false, ""},        {"0x00", false, ""},
        {"abcdefgh", false, ""},
    };
    for (const Case &c : cases) {
        uint64_t n = 99;
        uint8_t *b = qo_hex_decode(c.text, &n);
        ASSERT_EQ(b != nullptr, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(Bytes((const char *)b, n), c.out) << c.text;
            EXPECT_EQ(_qo_bin_len(b), n);
            _qo_bin_release(b, 1);
        } else {
            EXPECT_EQ(n, 0u) << c.text;
        }
    }
    uint64_t n = 99;
    EXPECT_EQ(qo_hex_decode(nullptr, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// Only bins the runtime made are read as bins: a word with the tag in
// front of it that the runtime never made is a string, and integers are
// never dereferenced by the bin test.
TEST_F(Codec, OnlyRegisteredWordsAreBins) {
    alignas(8) unsigned char forged[16] = {0};
    uint32_t tag = 0xE1B17EAFu, len = 5;
    memcpy(forged, &tag, 4);
    memcpy(forged + 4, &len, 4);
    memcpy(forged + 8, "ab\0cd", 6);
    qo_value w = QO_WORD(forged + 8);
    EXPECT_FALSE(_qo_is_bin(w));
    EXPECT_EQ(Str(sha256_hex(w)), Str(sha256_hex(W("ab"))));

    for (qo_value word : {(qo_value)1, (qo_value)4095, (qo_value)4096, (qo_value)0x7fff0000,
                          (qo_value)((uint64_t)1 << 40), (qo_value)-8})
        EXPECT_FALSE(_qo_is_bin(word)) << word;

    qo_value real = Bin(Bytes("ab\0cd", 5));
    EXPECT_TRUE(_qo_is_bin(real));
    EXPECT_FALSE(_qo_is_bin(real + 1));  // inside a bin is not a bin
    EXPECT_EQ(Str(sha256_hex(real)), Str(sha256_hex(Bin(Bytes("ab\0cd", 5)))));
    EXPECT_NE(Str(sha256_hex(real)), Str(sha256_hex(W("ab"))));
}

TEST_F(Codec, ReleasedBinsLeaveTheRegistry) {
    std::vector<uint8_t *> bins;
    for (int i = 0; i < 3000; i++) bins.push_back(_qo_bin_from("xyz", 3));  // grows the registry
    for (size_t i = 0; i < bins.size(); i += 2) _qo_bin_release(bins[i], 1);
    for (size_t i = 0; i < bins.size(); i++) {
        if (i % 2) {
            EXPECT_TRUE(_qo_is_bin(QO_WORD(bins[i]))) << i;
            _qo_bin_release(bins[i], 0);
        }
    }
    for (size_t i = 1; i < bins.size(); i += 2) EXPECT_FALSE(_qo_is_bin(QO_WORD(bins[i])));
}

// Bins are never recorded: they outlive the request they were made in.
TEST(CodecBins, OutliveTheRequestArena) {
    qo_request_start();
    qo_value b = sha256_bytes(W("abc"));
    qo_request_end();
    EXPECT_EQ(Hex(BinBytes(b)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A length the u32 field cannot hold is the bin out-of-memory case, before
// anything is read or stored.
TEST(CodecBinsDeathTest, LengthsOver4GiBEndTheProcess) {
    const char *msg = "qo_runtime: out of memory \\(bin\\)";
    EXPECT_EXIT(_qo_bin_from("", (uint64_t)1 << 32), ::testing::ExitedWithCode(1), msg);
    EXPECT_EXIT(_qo_bin_finish(_qo_bin_start(0), QO_BIN_MAX + 1), ::testing::ExitedWithCode(1), msg);
}

}  // namespace
