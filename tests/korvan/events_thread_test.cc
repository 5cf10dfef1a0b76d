// The inbound event queue: oldest first per type, the bound that drops the
// oldest, the timed wait, and events handed over and taken on many threads
// at once, each taken exactly once.
#include "korvan_support.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

using namespace korvan_test;

namespace {

// Puts events into the inbound queue through the runtime's arrival call and takes them out with
// korvan_field, which waits for an event of the asked type and gives an empty map when the time
// runs out. The queue, its count and the wait length are globals shared by the tests, so the
// fixture shortens the wait and the count is read under the queue's mutex. Single-threaded tests
// fix order, matching and the size bound; the last two add sending and waiting threads.
void Arrive(const std::string &type, const std::string &payload, const std::string &source = "src") {
    qo_runtime_korvan_event_arrive(W(type.c_str()), W(payload.c_str()), W(source.c_str()));
}

std::string Payload(qo_value ev) { return Str(qo_map_get(ev, W("payload"))); }
// Reads the count directly from the map behind the value, without a check, so the value must be a
// real map. A count of 0 is how a timed-out wait shows.
int64_t Size(qo_value map) { return ((const qo_map *)(uintptr_t)map)->count; }

int64_t QueueLength() {
    pthread_mutex_lock(&_korvan_event_mu);
    int64_t n = _korvan_event_count;
    pthread_mutex_unlock(&_korvan_event_mu);
    return n;
}

class Events : public KorvanTest {
protected:
    // No test waits the full 30 seconds for what never comes.
    void SetUp() override {
        // The base set-up runs first, so the short wait is the value left in force for the test
        // body.
        KorvanTest::SetUp();
        _korvan_field_wait_ms = 200;
    }
};

// This stays outside the Events fixture, which would lower the value to 200 before the check.
TEST(EventWait, IsThirtySeconds) { EXPECT_EQ(_korvan_field_wait_ms, 30000); }

TEST_F(Events, OldestOfTheAskedTypeFirstOthersKeepTheirPlaces) {
    Arrive("A", "a1");
    Arrive("B", "b1");
    Arrive("A", "a2");
    EXPECT_EQ(Payload(korvan_field(W("A"))), "a1");
    // Here a2 is the tail, with b1 before it, so taking it must make b1 the new tail.
    EXPECT_EQ(Payload(korvan_field(W("A"))), "a2");
    EXPECT_EQ(QueueLength(), 1);
    EXPECT_EQ(Payload(korvan_field(W("B"))), "b1");
    EXPECT_EQ(QueueLength(), 0);
    Arrive("A", "a3");  // the tail moved back correctly: appending still works
    EXPECT_EQ(Payload(korvan_field(W("A"))), "a3");
}

TEST_F(Events, TheMapIsTheEventAndItsArrivalTimeHere) {
    int64_t before = NowMs();
    Arrive("status", "{\"ok\":true}", "bob@http://10.0.0.7:7770");
    int64_t after = NowMs();
    qo_value ev = korvan_field(W("status"));
    EXPECT_EQ(Keys(ev), (std::vector<std::string>{"type", "payload", "source_vyr", "timestamp"}));
    EXPECT_EQ(Str(qo_map_get(ev, W("type"))), "status");
    EXPECT_EQ(Payload(ev), "{\"ok\":true}");
    EXPECT_EQ(Str(qo_map_get(ev, W("source_vyr"))), "bob@http://10.0.0.7:7770");
    int64_t ts = qo_map_get(ev, W("timestamp"));
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
}

TEST_F(Events, NullsReadAsEmptyAndTypesMatchByteForByte) {
    qo_runtime_korvan_event_arrive(0, 0, 0);
    Arrive("Ping", "upper");
    Arrive("ping ", "space");
    // This call waits out the full 200 ms: neither the capital letter nor the trailing space is
    // forgiven. The lookup in the empty map gives 0.
    EXPECT_EQ(qo_map_get(korvan_field(W("ping")), W("type")), 0);  // nothing of type "ping"
    // A null type asks for the empty type, which is how the all-null event was stored.
    qo_value ev = korvan_field(0);
    EXPECT_EQ(Str(qo_map_get(ev, W("type"))), "");
    EXPECT_EQ(Payload(ev), "");
    EXPECT_EQ(Str(qo_map_get(ev, W("source_vyr"))), "");
    EXPECT_EQ(QueueLength(), 2);
}

TEST_F(Events, NoMatchWithinTheWaitGivesAnEmptyMap) {
    Arrive("other", "x");
    qo_value ev = korvan_field(W("never"));
    EXPECT_EQ(Size(ev), 0);
    EXPECT_EQ(QueueLength(), 1);
}

TEST_F(Events, FullQueueDropsTheOldest) {
    const int kOver = 5;
    Arrive("first", "dropped");  // the oldest of all, whatever its type
    // With "first", this makes MAX + 5 arrivals, so five are dropped: "first" and the payloads 0
    // to 3. The survivors run from 4, which is kOver - 1, to MAX + 3.
    for (int i = 0; i < KORVAN_EVENT_QUEUE_MAX - 1 + kOver; i++) Arrive("t", std::to_string(i));
    EXPECT_EQ(QueueLength(), KORVAN_EVENT_QUEUE_MAX);
    EXPECT_EQ(Size(korvan_field(W("first"))), 0);
    for (int i = kOver - 1; i < KORVAN_EVENT_QUEUE_MAX - 1 + kOver; i++)
        ASSERT_EQ(Payload(korvan_field(W("t"))), std::to_string(i));
    EXPECT_EQ(QueueLength(), 0);
}

// Queued strings are the queue's own: an event handed over inside a request
// (an HTTP handler's) is whole after that request ended.
TEST(EventStrings, OutliveTheRequestThatHandedThemOver) {
    qo_request_start();
    std::string payload(1000, 'p');
    // The type string is made inside the request, so a queue that kept the pointer instead of a
    // copy would be left with memory the request's end gives back.
    qo_value type = (qo_value)(uintptr_t)qo_strdup("t");
    qo_runtime_korvan_event_arrive(type, W(payload.c_str()), W("s"));
    qo_request_end();
    qo_request_start();
    EXPECT_EQ(Payload(korvan_field(W("t"))), payload);
    qo_request_end();
}

// ---- threads ---------------------------------------------------------------

TEST_F(Events, WaiterWakesForAnArrivalFromAnotherThread) {
    _korvan_field_wait_ms = 20000;  // a bound, not an expectation
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // An arrival of another type must not end the wait; the waiter has to go on until "wanted"
        // comes.
        Arrive("other", "not this");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Arrive("wanted", "this one");
    });
    qo_value ev = korvan_field(W("wanted"));
    sender.join();
    EXPECT_EQ(Payload(ev), "this one");
    EXPECT_EQ(QueueLength(), 1);
}

TEST_F(Events, EveryEventIsTakenExactlyOnce) {
    _korvan_field_wait_ms = 500;  // how often an idle waiter looks whether it is done
    const int kSenders = 4, kPerSender = 500, kWaiters = 6;
    // 4 senders * 500 events / 2 types = 1000 of each.
    const size_t kPerType = kSenders * kPerSender / 2;
    std::mutex mu;
    // A multiset keeps duplicates, so an event taken twice shows up as a count of 2; a plain set
    // would hide it.
    std::multiset<std::string> taken[2];
    // If an event is lost, waiters stop here and the counts below fail, instead of the test
    // hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWaiters; w++) {
        threads.emplace_back([&, w] {
            int type = w % 2;
            qo_request_start();
            for (;;) {
                {
                    // The lock is held for the check alone. Keeping it during the blocking take
                    // below would stall the other waiters.
                    std::lock_guard<std::mutex> lock(mu);
                    if (taken[type].size() >= kPerType || std::chrono::steady_clock::now() > deadline) break;
                }
                // Index 0 stands for "odd" and 1 for "even", the same mapping the senders use for
                // i % 2; the final check of taken[i % 2] depends on both agreeing.
                qo_value ev = korvan_field(W(type ? "even" : "odd"));
                if (Size(ev) == 0) continue;
                std::lock_guard<std::mutex> lock(mu);
                taken[type].insert(Payload(ev));
            }
            qo_request_end();
        });
    }
    for (int s = 0; s < kSenders; s++) {
        threads.emplace_back([s] {
            for (int i = 0; i < kPerSender; i++)
                Arrive(i % 2 ? "even" : "odd", std::to_string(s) + ":" + std::to_string(i));
        });
    }
    // After the join no other thread touches taken, so it can be read without the mutex.
    for (auto &t : threads) t.join();
    for (int s = 0; s < kSenders; s++)
        for (int i = 0; i < kPerSender; i++)
            EXPECT_EQ(taken[i % 2].count(std::to_string(s) + ":" + std::to_string(i)), 1u) << s << ":" << i;
    // The loop above looks up only expected payloads; the total also rules out extra ones.
    EXPECT_EQ(taken[0].size() + taken[1].size(), (size_t)(kSenders * kPerSender));
    EXPECT_EQ(QueueLength(), 0);
}

}  // namespace
