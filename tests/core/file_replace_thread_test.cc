// Whole-file replacement from many threads at once: the file at the path is
// always the complete text of one replacement, never a mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

namespace {

// Thread t writes a text of its own length, every byte its own letter.
std::string TextOf(int t) { return std::string(20000 + 7919 * t, static_cast<char>('a' + t)); }

bool IsOneWholeText(const std::string &s, int threads) {
    if (s.empty()) return false;
    int t = s[0] - 'a';
    return t >= 0 && t < threads && s == TextOf(t);
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(FileReplaceThreads, EveryReplacementLandsWholeOrNotAtAll) {
    qo_test::TempDir dir;
    const std::string path = dir.file("graph.json");
    const int threads = 8, rounds = 40;
    ASSERT_EQ(_qo_file_replace(path.c_str(), TextOf(0).data(), TextOf(0).size()), 1);

    std::atomic<int> failed{0}, mixed{0};
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing.load()) {
            if (!IsOneWholeText(ReadAll(path), threads)) mixed++;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            const std::string text = TextOf(t);
            for (int r = 0; r < rounds; r++)
                if (_qo_file_replace(path.c_str(), text.data(), text.size()) != 1) failed++;
        });
    for (auto &w : writers) w.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failed.load(), 0) << "a replacement reported failure";
    EXPECT_EQ(mixed.load(), 0) << "the path held a text that no single replacement wrote";
    EXPECT_TRUE(IsOneWholeText(ReadAll(path), threads));
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the temporary file was left behind";
}

}  // namespace
