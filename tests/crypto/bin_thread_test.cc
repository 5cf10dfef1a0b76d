// The bin registry is the family's one piece of shared state: threads that
// make, test and release bins at once never lose or confuse one.
#include <thread>
#include <vector>

#include "crypto_test_util.h"

using namespace crypto_test;

namespace {

TEST(BinThreads, RegistryUnderConcurrentUse) {
    const int kThreads = 8, kRounds = 1500;
    std::vector<std::thread> pool;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        pool.emplace_back([t, &failures] {
            std::vector<qo_value> kept;
            for (int i = 0; i < kRounds; i++) {
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                kept.push_back(sha256_bytes(QO_WORD(text.c_str())));  // kept for the process's life
                uint64_t n;
                uint8_t *own = qo_hex_decode("00112233", &n);  // the runtime's own use
                if (!_qo_is_bin(QO_WORD(own)) || n != 4) failures[t]++;
                _qo_bin_release(own, 1);
                if (_qo_is_bin(kept[(size_t)i / 2]) != 1) failures[t]++;
            }
            for (size_t i = 0; i < kept.size(); i++) {
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                uint8_t d[32];
                _qo_sha256((const uint8_t *)text.data(), text.size(), d);
                if (BinBytes(kept[i]) != Bytes((const char *)d, 32)) failures[t]++;
            }
        });
    }
    for (auto &th : pool) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
