// The peer network between runtime processes over loopback:
//   - events one way: this process emits a burst of events to a second
//     runtime process, whose handler queues them and whose program takes
//     each with korvan_field; it reports the count back with an event;
//   - ping-pong: one event there, one back, each taken with korvan_field;
//   - a memory query answered from the other processes' graphs, put to one
//     peer and fanned out to eight.
// Printed at the end: the event rates, and the fan-out's time beside one
// peer's (the peers are asked one after another, so about 8 is expected).
//
//   build/bench/peer/peer_bench
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "korvan/korvan_internal.h"
#include "korvan/peer_processes.h"

namespace {

using korvan_test::PeerProcess;

qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }

constexpr int kBurst = 500;
constexpr int kPeers = 8;
constexpr int kNodes = 20;  // each peer's graph; every node matches the query

// The processes live until this one ends (they die with it, too).
struct Network {
    std::string self;
    std::vector<PeerProcess> peers;
    int connected = 0;

    Network() {
        _korvan_field_wait_ms = 10000;
        self = korvan_test::ServeInbox("bench");
        for (int i = 0; i < kPeers; i++) {
            std::vector<std::string> options = {"--peer", self};
            for (int n = 0; n < kNodes; n++)
                options.insert(options.end(), {"--node", "memory " + std::to_string(n) + " of peer " +
                                                             std::to_string(i) + "=0.5"});
            peers.push_back(korvan_test::StartPeerProcess("p" + std::to_string(i), options));
        }
    }
    bool Ready() const {
        if (self.empty()) return false;
        for (const auto &p : peers)
            if (p.id.empty()) return false;
        return true;
    }
    // Channels only ever grow, and broadcasts reach all of them: the event
    // benchmarks run first, with one channel.
    void Connect(int n) {
        qo_request_start();
        for (; connected < n; connected++) korvan_connect(W(peers[(size_t)connected].id.c_str()));
        qo_request_end();
    }
};

Network &Net() {
    static Network *net = new Network();
    return *net;
}

bool Prepare(benchmark::State &state, int channels) {
    if (!Net().Ready()) {
        state.SkipWithError("the peer processes did not come up");
        return false;
    }
    if (Net().connected > channels) {
        state.SkipWithError("more channels are open than this benchmark may broadcast to");
        return false;
    }
    Net().Connect(channels);
    return true;
}

void BM_EventsOneWay(benchmark::State &state) {
    if (!Prepare(state, 1)) return;
    for (auto _ : state) {
        qo_request_start();
        for (int i = 0; i < kBurst; i++) korvan_emit(W("load"), W("x"));
        korvan_emit(W("load"), W("end"));
        qo_value done = korvan_field(W("load-done"));
        const char *count = (const char *)(uintptr_t)qo_map_get(done, W("payload"));
        if (!count || std::stoi(count) != kBurst) state.SkipWithError("events were lost");
        qo_release(done);
        qo_request_end();
    }
    state.counters["events/s"] = benchmark::Counter((double)state.iterations() * kBurst, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsOneWay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PingPong(benchmark::State &state) {
    if (!Prepare(state, 1)) return;
    for (auto _ : state) {
        qo_request_start();
        korvan_emit(W("ping"), W("p"));
        qo_value pong = korvan_field(W("pong"));
        if (!qo_map_get(pong, W("payload"))) state.SkipWithError("no pong");
        qo_release(pong);
        qo_request_end();
    }
    state.counters["events/s"] = benchmark::Counter((double)state.iterations() * 2, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void MemoryQuery(benchmark::State &state, int peers) {
    if (!Prepare(state, peers)) return;
    for (auto _ : state) {
        qo_request_start();
        qo_value results = korvan_activate(W("memory"));
        if (qo_list_len(results) != (qo_value)peers * kNodes) state.SkipWithError("answers were lost");
        for (int64_t i = 0; i < qo_list_len(results); i++) qo_release(qo_list_get(results, i));
        qo_release(results);
        qo_request_end();
    }
}

void BM_MemoryQueryOnePeer(benchmark::State &state) { MemoryQuery(state, 1); }
BENCHMARK(BM_MemoryQueryOnePeer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_MemoryQueryEightPeers(benchmark::State &state) { MemoryQuery(state, kPeers); }
BENCHMARK(BM_MemoryQueryEightPeers)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// The console table, then the rates and the fan-out ratio, from real time:
// these benchmarks mostly wait for the other processes.
class PeerReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            auto it = r.counters.find("events/s");
            if (it != r.counters.end()) rates_[r.run_name.function_name] = it->second.value;
            times_us_[r.run_name.function_name] = r.GetAdjustedRealTime() * UsPer(r.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        for (const auto &r : rates_) std::printf("%-26s %10.0f events/s\n", r.first.c_str(), r.second);
        auto one = times_us_.find("BM_MemoryQueryOnePeer"), eight = times_us_.find("BM_MemoryQueryEightPeers");
        if (one != times_us_.end() && eight != times_us_.end())
            std::printf("memory query: 8 peers %.0f us, 1 peer %.0f us, ratio %.2f (peers are asked in turn)\n",
                        eight->second, one->second, eight->second / one->second);
    }

private:
    static double UsPer(benchmark::TimeUnit u) {
        switch (u) {
        case benchmark::kSecond: return 1e6;
        case benchmark::kMillisecond: return 1e3;
        case benchmark::kMicrosecond: return 1;
        default: return 1e-3;
        }
    }
    std::map<std::string, double> rates_, times_us_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    PeerReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
