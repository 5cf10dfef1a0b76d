// The cryptography family against OpenSSL in the same run: SHA-256 and
// SHA3-256 over 1 MiB (MB/s and the ratio to OpenSSL's EVP), the liboqs
// layer's operations in microseconds, aead_encrypt of 1 MiB against raw EVP
// AES-256-GCM with and without OpenSSL's hex encoding of its result, and hex
// encoding against OpenSSL's and against a plain pass over the same bytes.
// Figures only; nothing here passes or fails.
//
//   build/bench/crypto_bench --benchmark_filter='aead|aes|hex|floor'
//       --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <oqs/oqs.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/crypto_internal.h"
#include "ratio_reporter.h"

namespace {

// 1,048,576 bytes, the input size of the hash and AES-GCM benchmarks. It fits an int, which the
// casts for RAND_bytes and EVP_EncryptUpdate rely on.
const size_t kMiB = 1 << 20;

// Fills the buffer with random bytes on the first call and returns the same word from then on, so
// a runtime function and its OpenSSL peer read identical input. The word is shared by all callers
// and must not be released or written to.
qo_value MiBBin() {
    static qo_value bin = [] {
        std::vector<uint8_t> b(kMiB);
        RAND_bytes(b.data(), (int)b.size());
        return QO_WORD(_qo_bin_from(b.data(), b.size()));
    }();
    return bin;
}

void Runtime(benchmark::State &st, qo_value (*fn)(qo_value)) {
    // Fetched before the request opens, so the shared buffer is not created inside a request that
    // this function ends.
    qo_value in = MiBBin();
    qo_request_start();
    for (auto _ : st) {
        benchmark::DoNotOptimize(fn(in));
        // Closing and reopening the request is part of the timed work, so the runtime's figure
        // includes the cleanup of each result.
        qo_request_end();
        qo_request_start();
    }
    qo_request_end();
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}

// The peer of Runtime: it hashes the same bytes in place, reading them straight from the runtime
// word. EVP_Digest is the one-shot form, which sets up and tears down its own context, so each
// iteration is a complete hash as it is on the runtime's side.
void Openssl(benchmark::State &st, const EVP_MD *md) {
    const uint8_t *in = (const uint8_t *)QO_PTR(MiBBin());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n;
    for (auto _ : st) {
        EVP_Digest(in, kMiB, out, &n, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}

// RatioReporter looks these benchmarks up by function name. Renaming one without changing the
// pairs in Finalize silently drops its ratio line.
void BM_sha256_hex(benchmark::State &st) { Runtime(st, sha256_hex); }
void BM_openssl_sha256(benchmark::State &st) { Openssl(st, EVP_sha256()); }
void BM_sha3_256_hex(benchmark::State &st) { Runtime(st, sha3_256_hex); }
void BM_openssl_sha3_256(benchmark::State &st) { Openssl(st, EVP_sha3_256()); }
BENCHMARK(BM_sha256_hex);
BENCHMARK(BM_openssl_sha256);
BENCHMARK(BM_sha3_256_hex);
BENCHMARK(BM_openssl_sha3_256);

// ---- the liboqs layer (or a real liboqs, where one is installed) ----------

struct SigKeys {
    // Must stay the first member: members are initialised in declaration order, and the
    // constructor sizes the vectors from this record.
    OQS_SIG *sig = OQS_SIG_new("ML-DSA-65");
    std::vector<uint8_t> pk, sk, signature;
    size_t sig_len = 0;
    SigKeys() : pk(sig->length_public_key), sk(sig->length_secret_key), signature(sig->length_signature) {
        OQS_SIG_keypair(sig, pk.data(), sk.data());
        // OQS_SIG_sign stores the real signature length here, and the verify benchmark passes that
        // length on. The 7 counts the letters of "message" without the terminating zero.
        sig_len = signature.size();
        OQS_SIG_sign(sig, signature.data(), &sig_len, (const uint8_t *)"message", 7, sk.data());
    }
};

// Holds one key pair and a ciphertext encapsulated to it. The constructor must make the keys
// first, since encapsulation reads pk; the resulting ct then matches sk, so the decapsulation
// benchmark works on a valid ciphertext. As in SigKeys, kem comes first because the buffer sizes
// are read from it.
struct KemKeys {
    OQS_KEM *kem = OQS_KEM_new("ML-KEM-768");
    std::vector<uint8_t> pk, sk, ct, ss;
    KemKeys() : pk(kem->length_public_key), sk(kem->length_secret_key), ct(kem->length_ciphertext),
                ss(kem->length_shared_secret) {
        OQS_KEM_keypair(kem, pk.data(), sk.data());
        OQS_KEM_encaps(kem, ct.data(), ss.data(), pk.data());
    }
};

void BM_mldsa65_keypair(benchmark::State &st) {
    SigKeys k;
    for (auto _ : st) OQS_SIG_keypair(k.sig, k.pk.data(), k.sk.data());
}
void BM_mldsa65_sign(benchmark::State &st) {
    SigKeys k;
    for (auto _ : st) {
        // Set again in each round because OQS_SIG_sign writes the length it produced through this
        // pointer.
        size_t n = k.signature.size();
        OQS_SIG_sign(k.sig, k.signature.data(), &n, (const uint8_t *)"message", 7, k.sk.data());
    }
}
// Checks the signature that SigKeys made over the same 7 bytes with the matching key, so the
// timing is that of a signature that verifies.
void BM_mldsa65_verify(benchmark::State &st) {
    SigKeys k;
    for (auto _ : st)
        benchmark::DoNotOptimize(
            OQS_SIG_verify(k.sig, (const uint8_t *)"message", 7, k.signature.data(), k.sig_len, k.pk.data()));
}
void BM_mlkem768_keypair(benchmark::State &st) {
    KemKeys k;
    for (auto _ : st) OQS_KEM_keypair(k.kem, k.pk.data(), k.sk.data());
}
void BM_mlkem768_encaps(benchmark::State &st) {
    KemKeys k;
    // Each round overwrites ct and ss; the public key stays the same, so key generation is not in
    // the figure.
    for (auto _ : st) OQS_KEM_encaps(k.kem, k.ct.data(), k.ss.data(), k.pk.data());
}
void BM_mlkem768_decaps(benchmark::State &st) {
    KemKeys k;
    for (auto _ : st) OQS_KEM_decaps(k.kem, k.ss.data(), k.ct.data(), k.sk.data());
}
// These six set no byte count, so they appear in the table but RatioReporter passes over them.
BENCHMARK(BM_mldsa65_keypair)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mldsa65_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mldsa65_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mlkem768_keypair)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mlkem768_encaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_mlkem768_decaps)->Unit(benchmark::kMicrosecond);

// ---- AES-256-GCM ----------------------------------------------------------

const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The whole call: key decoding, a fresh nonce, sealing and the hex result.
void BM_aead_encrypt(benchmark::State &st) {
    qo_value in = MiBBin();
    qo_request_start();
    for (auto _ : st) {
        benchmark::DoNotOptimize(aead_encrypt(QO_WORD(kKeyHex), in));
        qo_request_end();
        qo_request_start();
    }
    qo_request_end();
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}

// Raw EVP AES-256-GCM of 1 MiB into out (ciphertext, then the tag), with
// a fresh nonce, as aead_encrypt does it.
void OpensslSeal(const uint8_t *in, std::vector<uint8_t> &out) {
    static const uint8_t key[32] = {0};
    uint8_t iv[12];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    RAND_bytes(iv, sizeof iv);
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in, (int)kMiB);
    EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kMiB);
    EVP_CIPHER_CTX_free(ctx);
}

void BM_openssl_aes_256_gcm(benchmark::State &st) {
    const uint8_t *in = (const uint8_t *)QO_PTR(MiBBin());
    std::vector<uint8_t> out(kMiB + 16);
    for (auto _ : st) {
        OpensslSeal(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}

// The peer of the whole call: the same sealing, then OpenSSL's own hex
// encoder over the ciphertext and tag. The "_ex" form without a separator
// writes the same two digits per byte as the runtime (OPENSSL_buf2hexstr
// would add a ':' after every byte, a third more text to write), into a
// buffer made once, outside the loop.
void BM_openssl_aes_256_gcm_hex(benchmark::State &st) {
    const uint8_t *in = (const uint8_t *)QO_PTR(MiBBin());
    std::vector<uint8_t> out(kMiB + 16);
    std::vector<char> hex(2 * out.size() + 1);
    for (auto _ : st) {
        size_t hex_len = 0;
        OpensslSeal(in, out);
        OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &hex_len, out.data(), (long)out.size(), '\0');
        benchmark::DoNotOptimize(hex.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}
BENCHMARK(BM_aead_encrypt);
BENCHMARK(BM_openssl_aes_256_gcm);
BENCHMARK(BM_openssl_aes_256_gcm_hex);

// ---- hex ------------------------------------------------------------------

// qo_hex_encode of 1 MiB (a recorded 2 MiB text), OpenSSL's encoder into a
// buffer made once, and the memory floor: one plain pass that reads the
// same 1 MiB and writes 2 MiB.
void BM_hex_encode(benchmark::State &st) {
    const uint8_t *in = (const uint8_t *)QO_PTR(MiBBin());
    qo_request_start();
    for (auto _ : st) {
        benchmark::DoNotOptimize(qo_hex_encode(in, kMiB));
        qo_request_end();
        qo_request_start();
    }
    qo_request_end();
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}

void BM_openssl_hex(benchmark::State &st) {
    const uint8_t *in = (const uint8_t *)QO_PTR(MiBBin());
    std::vector<char> hex(2 * kMiB + 1);
    for (auto _ : st) {
        size_t n = 0;
        OPENSSL_buf2hexstr_ex(hex.data(), hex.size(), &n, in, (long)kMiB, '\0');
        benchmark::DoNotOptimize(hex.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}

void BM_memory_floor(benchmark::State &st) {
    const uint8_t *in = (const uint8_t *)QO_PTR(MiBBin());
    std::vector<char> out(2 * kMiB);
    for (auto _ : st) {
        std::memcpy(out.data(), in, kMiB);
        std::memcpy(out.data() + kMiB, in, kMiB);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kMiB);
}
BENCHMARK(BM_hex_encode);
BENCHMARK(BM_openssl_hex);
BENCHMARK(BM_memory_floor);

}  // namespace

int main(int argc, char **argv) {
    std::printf("SHA-256 compressor: %s\n\n", _qo_sha256_uses_shani() ? "SHA instructions" : "portable C");
    return qo_bench::RunWithRatios(argc, argv, qo_bench::RatioReporter::kThroughput,
                                   {{"BM_sha256_hex", "BM_openssl_sha256", ""},
                                    {"BM_sha3_256_hex", "BM_openssl_sha3_256", ""},
                                    {"BM_aead_encrypt", "BM_openssl_aes_256_gcm", ""},
                                    {"BM_aead_encrypt", "BM_openssl_aes_256_gcm_hex", "goal: at least 0.60"},
                                    {"BM_hex_encode", "BM_openssl_hex", ""},
                                    {"BM_hex_encode", "BM_memory_floor", ""}});
}
