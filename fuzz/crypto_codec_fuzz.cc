// The hex and base64 codecs on arbitrary bytes. Checked on every input:
//   - the input as bytes survives base64 in both alphabets and hex, each
//     decoded back by the runtime's decoders;
//   - the input read as text decodes as base64 exactly as an independent
//     reading of the rules says (skip TAB LF CR space "=", stop at any
//     other byte outside both alphabets, drop leftover bits);
//   - hex decoding accepts exactly the even-length all-digit texts, and
//     encoding the result gives the text in lower case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto_internal.h"

namespace {

void Check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "crypto_codec_fuzz: %s\n", what);
        abort();
    }
}

std::string Take(uint8_t *bin) {
    std::string r((const char *)bin, _qo_bin_len(bin));
    _qo_bin_release(bin, 0);
    return r;
}

std::string ReferenceBase64(const std::string &text) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
        size_t v = c == '-' ? 62 : c == '_' ? 63 : abc.find((char)c);
        if (c == 0 || v == std::string::npos) break;
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)(acc >> bits);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qo_request_start();
    const std::string bytes((const char *)data, size);
    const std::string text(bytes.c_str());  // up to the first NUL

    for (int url = 0; url < 2; url++) {
        std::string enc = (const char *)QO_PTR(qo_base64_encode_n(data, size, url));
        Check(Take(qo_base64_decode_any(enc.c_str())) == bytes, "base64 round trip");
    }
    std::string hex = qo_hex_encode(data, size);
    uint64_t n = 0;
    uint8_t *back = qo_hex_decode(hex.c_str(), &n);
    Check(back && n == size && Take(back) == bytes, "hex round trip");

    Check(Take(qo_base64_decode_any(text.c_str())) == ReferenceBase64(text), "lenient base64 decoding");

    bool all_hex = text.size() % 2 == 0;
    for (unsigned char c : text) all_hex = all_hex && isxdigit(c);
    uint8_t *dec = qo_hex_decode(text.c_str(), &n);
    Check((dec != nullptr) == all_hex, "hex acceptance");
    if (dec) {
        std::string lower = text;
        for (char &c : lower) c = (char)tolower((unsigned char)c);
        Check(std::string(qo_hex_encode(dec, n)) == lower, "hex re-encoding");
        _qo_bin_release(dec, 0);
    } else {
        Check(n == 0, "failed hex decoding leaves length 0");
    }
    qo_request_end();
    return 0;
}
