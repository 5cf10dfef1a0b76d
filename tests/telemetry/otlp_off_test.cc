// Telemetry off: with OTLP_ENDPOINT unset or empty at the first producer
// call, producers return at once, nothing is queued and no thread starts,
// and setting the variable later changes nothing.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "otlp_support.h"

using qo_test::Str;
using qo_test::W;

namespace {

// Threads of this process.
int ThreadCount() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

class Off : public ::testing::TestWithParam<const char *> {};

TEST_P(Off, ProducersReturnZeroQueueNothingAndStartNothing) {
    if (GetParam())
        setenv("OTLP_ENDPOINT", GetParam(), 1);
    else
        unsetenv("OTLP_ENDPOINT");
    int threads = ThreadCount();
    ASSERT_GT(threads, 0);
    EXPECT_EQ(emit_log(W("ERROR"), W("m"), 0), 0);
    EXPECT_EQ(emit_metric(W("n"), 1, 0), 0);
    EXPECT_EQ(emit_event(W("e")), 0);
    // Span handles are still made, well-formed, and fresh each time.
    qo_value a = trace_span_start(W("work")), b = trace_span_start(0);
    std::string ha = Str(a), hb = Str(b);
    ASSERT_GE(ha.size(), 55u);
    EXPECT_TRUE(otlp_test::IsHexId(ha.substr(0, 32), 32)) << ha;
    EXPECT_EQ(ha[32], ':');
    EXPECT_TRUE(otlp_test::IsHexId(ha.substr(33, 16), 16)) << ha;
    EXPECT_EQ(ha.substr(ha.rfind(':')), ":work");
    EXPECT_EQ(hb.substr(hb.rfind(':')), ":span");
    EXPECT_NE(ha.substr(0, 49), hb.substr(0, 49));
    EXPECT_EQ(trace_span_end(a), 0);
    EXPECT_EQ(trace_span_end(0), 0);
    free((void *)(uintptr_t)a);
    free((void *)(uintptr_t)b);

    // Read once: an endpoint set now is never looked at.
    setenv("OTLP_ENDPOINT", "http://127.0.0.1:9", 1);
    EXPECT_EQ(emit_log(W("ERROR"), W("m"), 0), 0);
    EXPECT_EQ(ThreadCount(), threads);
    for (otlp_ring *r : {&_otlp_logs, &_otlp_metrics, &_otlp_traces}) EXPECT_TRUE(otlp_test::DrainAll(*r).empty());
}

INSTANTIATE_TEST_SUITE_P(UnsetOrEmpty, Off, ::testing::Values(nullptr, ""),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param ? "Empty" : "Unset");
                         });

}  // namespace
