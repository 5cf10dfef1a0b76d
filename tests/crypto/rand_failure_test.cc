// When OpenSSL cannot give random bytes: the runtime's own draws answer
// with their error objects, and the liboqs layer ends the process rather
// than hand out a key or signature made without them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>
#include <oqs/oqs.h>

#include "crypto_test_util.h"

using namespace crypto_test;
using qo_test::W;

namespace {

int FailBytes(unsigned char *, int) { return 0; }
int Ready() { return 1; }
RAND_METHOD failing = {nullptr, FailBytes, nullptr, nullptr, FailBytes, Ready};

class RandFailure : public qo_test::InArena {
protected:
    static void Fail() { ASSERT_EQ(RAND_set_rand_method(&failing), 1); }
    void TearDown() override {
        RAND_set_rand_method(RAND_OpenSSL());
        InArena::TearDown();
    }
};

TEST_F(RandFailure, RuntimeDrawsAnswerTheirMessages) {
    auto pair = Object(pq_hybrid_keygen());
    std::string remote = pair["public_key"];
    Fail();
    EXPECT_EQ(ErrorOf(pq_hybrid_handshake(W(remote.c_str()))), "X25519 ephemeral keygen failed");
    EXPECT_EQ(ErrorOf(aead_encrypt(W("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), W("x"))),
              "OS CSPRNG failed (RAND_bytes)");
    EXPECT_EQ(ErrorOf(pq_hybrid_keygen()), "X25519 keygen failed");
}

#ifdef QO_OQS_LAYER
using RandFailureDeathTest = RandFailure;

TEST_F(RandFailureDeathTest, LayerEndsTheProcess) {
    Fail();
    const char *line = "^\\[oqs\\] RAND_bytes failed\n$";
    EXPECT_EXIT(pq_kem_keygen(), ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(pq_keygen_signature(), ::testing::ExitedWithCode(1), line);
    uint8_t pk[OQS_KEM_ml_kem_1024_length_public_key], sk[OQS_KEM_ml_kem_1024_length_secret_key];
    EXPECT_EXIT(OQS_KEM_ml_kem_1024_keypair(pk, sk), ::testing::ExitedWithCode(1), line);
}
#endif

}  // namespace
