// The rings: their bound under a burst, the drain's batch and size limits,
// and producers and drains on many threads at once (this suite also runs
// under ThreadSanitizer). The export thread is kept asleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "otlp_support.h"

using otlp_test::DrainAll;
using otlp_test::DrainOnce;
using otlp_test::json;
using qo_test::Str;
using qo_test::W;

namespace {

class Ring : public ::testing::Test {
protected:
    void SetUp() override { otlp_test::TurnOn("http://127.0.0.1:9"); }
};

void EmitNumbered(int from, int to) {
    for (int i = from; i < to; i++) emit_log(W("INFO"), W(("m" + std::to_string(i)).c_str()), 0);
}

std::string Message(const json &record) { return record["body"]["stringValue"]; }

TEST_F(Ring, ABurstOverTheBoundKeepsTheNewest4095InOrder) {
    EmitNumbered(0, OTLP_RING_SLOTS);
    std::vector<json> kept = DrainAll(_otlp_logs);
    ASSERT_EQ(kept.size(), (size_t)OTLP_RING_SLOTS - 1);
    for (size_t i = 0; i < kept.size(); i++) ASSERT_EQ(Message(kept[i]), "m" + std::to_string(i + 1));
    // Emptied, the ring takes records again from where it stands.
    EmitNumbered(0, 3);
    EXPECT_EQ(DrainAll(_otlp_logs).size(), 3u);
}

TEST_F(Ring, ADrainTakesAtMost200) {
    EmitNumbered(0, 250);
    std::vector<json> first = DrainOnce(_otlp_logs), second = DrainOnce(_otlp_logs);
    ASSERT_EQ(first.size(), (size_t)OTLP_BATCH_MAX);
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(Message(first.front()), "m0");
    EXPECT_EQ(Message(second.front()), "m200");
    EXPECT_TRUE(DrainOnce(_otlp_logs).empty());
}

TEST_F(Ring, ADrainTakesOnlyWhatFitsAndLeavesTheRestInOrder) {
    // Records of one length; "," joins them.
    EmitNumbered(10, 11);
    char probe[OTLP_RECORD_CAP];
    size_t len = otlp_drain(&_otlp_logs, probe, sizeof probe);
    ASSERT_GT(len, 0u);
    EmitNumbered(11, 20);
    struct Case {
        size_t room;
        size_t taken;
    } cases[] = {{len - 1, 0}, {len, 1}, {2 * len, 1}, {2 * len + 1, 2}, {3 * len + 1, 2}, {3 * len + 2, 3}};
    int next = 11;
    for (const Case &c : cases) {
        std::vector<json> got = DrainOnce(_otlp_logs, c.room);
        ASSERT_EQ(got.size(), c.taken) << "room " << c.room;
        for (const json &r : got) EXPECT_EQ(Message(r), "m" + std::to_string(next++));
    }
    EXPECT_EQ(next, 20);
    EXPECT_TRUE(DrainAll(_otlp_logs).empty());
}

// Per thread, the numbers of its records seen so far; false when one came
// twice or out of order.
struct Seen {
    std::vector<int> last;
    explicit Seen(int threads) : last(threads, -1) {}
    bool add(const std::string &message) {
        int t, i;
        if (sscanf(message.c_str(), "t%d-%d", &t, &i) != 2 || t < 0 || t >= (int)last.size()) return false;
        if (i <= last[t]) return false;
        last[t] = i;
        return true;
    }
};

constexpr int kThreads = 16;
constexpr int kPerThread = 1000;

void EmitFromThreads() {
    otlp_test::OnThreads(kThreads, [](int t) {
        for (int i = 0; i < kPerThread; i++) {
            std::string m = "t" + std::to_string(t) + "-" + std::to_string(i);
            emit_log(W("INFO"), W(m.c_str()), 0);
        }
    });
}

// Drains the ring on a thread of its own until stopped, then takes what is
// left: every record in the order the drains took it.
class Drainer {
public:
    explicit Drainer(otlp_ring &ring) : ring_(ring), thread_([this] {
        while (!done_.load()) Take(DrainOnce(ring_));
    }) {}
    std::vector<json> Finish() {
        done_ = true;
        thread_.join();
        Take(DrainAll(ring_));
        return taken_;
    }

private:
    void Take(const std::vector<json> &some) { taken_.insert(taken_.end(), some.begin(), some.end()); }
    otlp_ring &ring_;
    std::atomic<bool> done_{false};
    std::vector<json> taken_;
    std::thread thread_;
};

TEST_F(Ring, SixteenThreadsOverflowingTheRingLeaveExactlyTheBound) {
    EmitFromThreads();
    std::vector<json> kept = DrainAll(_otlp_logs);
    EXPECT_EQ(kept.size(), (size_t)OTLP_RING_SLOTS - 1);
    Seen seen(kThreads);
    for (const json &r : kept) ASSERT_TRUE(seen.add(Message(r))) << Message(r);
}

TEST_F(Ring, DrainsBesideSixteenProducersTakeEachRecordOnceInOrder) {
    // 16000 records against a ring of 4095 drained all the while: what the
    // drains took and what is left is every record at most once, in each
    // thread's order.
    Drainer drainer(_otlp_logs);
    EmitFromThreads();
    std::vector<json> taken = drainer.Finish();
    Seen seen(kThreads);
    for (const json &r : taken) ASSERT_TRUE(seen.add(Message(r))) << Message(r);
    EXPECT_LE(taken.size(), (size_t)kThreads * kPerThread);
    EXPECT_GE(taken.size(), (size_t)OTLP_RING_SLOTS - 1);
}

TEST_F(Ring, ARecordPushedAfterAnotherEndedComesAfterItWhateverTheThread) {
    // Four threads take turns: each relay push starts only once the one
    // before, on another thread (most likely on another processor), has
    // returned. Four more push all the while, so that arrivals are moved in
    // by other threads and drains run in between, as they do under load.
    constexpr int kTurns = 3000, kRelay = 4, kNoise = 4;
    std::atomic<int> turn{0};
    Drainer drainer(_otlp_logs);
    otlp_test::OnThreads(kRelay + kNoise, [&turn](int t) {
        if (t >= kRelay) {
            while (turn.load() < kTurns) emit_log(W("INFO"), W("noise"), 0);
            return;
        }
        for (;;) {
            int k = turn.load();
            if (k >= kTurns) return;
            if (k % kRelay != t) {
                std::this_thread::yield();
                continue;
            }
            emit_log(W("INFO"), W(("r" + std::to_string(k)).c_str()), 0);
            turn.store(k + 1);
        }
    });
    std::vector<json> taken = drainer.Finish();
    int last = -1, relayed = 0;
    for (const json &r : taken) {
        std::string m = Message(r);
        if (m == "noise") continue;
        int k = std::stoi(m.substr(1));
        ASSERT_GT(k, last) << "r" << k << " came after r" << last;
        last = k;
        relayed++;
    }
    EXPECT_GT(relayed, 0);
}

TEST_F(Ring, SpanIdsNeverRepeatAcrossSixteenThreads) {
    constexpr int kSpans = 2000;
    std::vector<std::vector<std::string>> handles(kThreads);
    otlp_test::OnThreads(kThreads, [&handles](int t) {
        for (int i = 0; i < kSpans; i++) {
            qo_value h = trace_span_start(W("work"));
            handles[t].push_back(Str(h));
            trace_span_end(h);
            free((void *)(uintptr_t)h);
        }
    });
    std::set<std::string> traces, spans;
    for (const auto &list : handles)
        for (const std::string &h : list) {
            ASSERT_GE(h.size(), 50u) << h;
            traces.insert(h.substr(0, 32));
            spans.insert(h.substr(33, 16));
        }
    EXPECT_EQ(traces.size(), (size_t)kThreads * kSpans);
    EXPECT_EQ(spans.size(), (size_t)kThreads * kSpans);
    EXPECT_EQ(DrainAll(_otlp_traces).size(), (size_t)OTLP_RING_SLOTS - 1);
}

}  // namespace
