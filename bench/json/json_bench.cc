// json_parse and json_get against cJSON, in the same run, on the usual
// benchmark documents (twitter: strings, canada: floats, citm_catalog:
// objects). Prints MB/s for each and the ratio of throughputs.
//
//   json_bench [--benchmark_repetitions=5]   (QO_TESTDATA overrides the data folder)
// With repetitions, the ratios are of the medians.
#include <benchmark/benchmark.h>
#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_internal.h"

namespace {

struct Doc {
    const char *name;
    const char *path;  // a deep path for the lookup benchmarks
    std::string text;
};

std::vector<Doc> &Docs() {
    static std::vector<Doc> docs = {
        {"twitter", "statuses.99.user.screen_name", ""},
        {"canada", "features.0.geometry.coordinates.479.100.1", ""},
        {"citm_catalog", "performances.242.seatCategories.0.areas.0.areaId", ""},
    };
    return docs;
}

bool LoadDocs() {
    const char *dir = getenv("QO_TESTDATA") ? getenv("QO_TESTDATA") : QO_TESTDATA_DIR;
    for (Doc &d : Docs()) {
        std::ifstream in(std::string(dir) + "/json/bench/" + d.name + ".json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        d.text = ss.str();
        if (d.text.empty()) {
            fprintf(stderr, "json_bench: cannot read %s/json/bench/%s.json\n", dir, d.name);
            return false;
        }
    }
    return true;
}

// json_parse's own path (strlen, then one value), with what it made handed
// back so that each round can free it outside the timing.
void BM_ParseQo(benchmark::State &state, const Doc *d) {
    for (auto _ : state) {
        const char *t = d->text.c_str();
        jp_state st = {t, t + strlen(t), 0};
        jp_allocs made;
        qo_value v = _jp_parse_value_tracked(&st, &made);
        benchmark::DoNotOptimize(v);
        if (st.error) state.SkipWithError("parse failed");
        state.PauseTiming();
        _jp_allocs_free(&made);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d->text.size());
}

void BM_ParseCJSON(benchmark::State &state, const Doc *d) {
    for (auto _ : state) {
        cJSON *root = cJSON_Parse(d->text.c_str());
        benchmark::DoNotOptimize(root);
        if (!root) state.SkipWithError("parse failed");
        state.PauseTiming();
        cJSON_Delete(root);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d->text.size());
}

void BM_GetQo(benchmark::State &state, const Doc *d) {
    qo_value text = (qo_value)(uintptr_t)d->text.c_str();
    qo_value path = (qo_value)(uintptr_t)d->path;
    for (auto _ : state) {
        qo_value v = json_get(text, path);
        if (!*(const char *)(uintptr_t)v) state.SkipWithError("path not found");
        free((void *)(uintptr_t)v);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d->text.size());
}

// The same lookup as a program with a tree parser does it: parse, walk the
// path, copy the value out, free the tree.
void BM_GetCJSON(benchmark::State &state, const Doc *d) {
    std::vector<std::string> segs;
    std::stringstream ss(d->path);
    for (std::string s; std::getline(ss, s, '.');) segs.push_back(s);
    for (auto _ : state) {
        cJSON *root = cJSON_Parse(d->text.c_str());
        cJSON *node = root;
        for (const std::string &s : segs) {
            if (cJSON_IsArray(node))
                node = cJSON_GetArrayItem(node, atoi(s.c_str()));
            else
                node = cJSON_GetObjectItemCaseSensitive(node, s.c_str());
        }
        if (!node) state.SkipWithError("path not found");
        char *out = cJSON_IsString(node) ? strdup(node->valuestring) : cJSON_PrintUnformatted(node);
        benchmark::DoNotOptimize(out);
        free(out);
        cJSON_Delete(root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d->text.size());
}

// Keeps the throughput of every run, for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end() || r.error_occurred) continue;
            // With repetitions, the median stands for the benchmark.
            if (r.aggregate_name == "median")
                median_[r.run_name.str()] = it->second / 1e6;
            else if (r.aggregate_name.empty())
                mbps_[r.run_name.str()] = it->second / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        printf("\n%-14s %-6s %12s %12s %10s\n", "document", "what", "qo MB/s", "cJSON MB/s", "qo/cJSON");
        for (const Doc &d : Docs()) {
            for (const char *what : {"parse", "get"}) {
                std::string base = std::string(what) + "/" + d.name;
                double q = Figure(base + "/qo"), c = Figure(base + "/cJSON");
                if (q <= 0 || c <= 0) continue;
                printf("%-14s %-6s %12.1f %12.1f %10.2f\n", d.name, what, q, c, q / c);
            }
        }
    }

private:
    double Figure(const std::string &name) const {
        auto m = median_.find(name);
        if (m != median_.end()) return m->second;
        auto r = mbps_.find(name);
        return r != mbps_.end() ? r->second : 0;
    }
    std::map<std::string, double> mbps_, median_;
};

}  // namespace

int main(int argc, char **argv) {
    if (!LoadDocs()) return 1;
    for (const Doc &d : Docs()) {
        std::string n = d.name;
        benchmark::RegisterBenchmark(("parse/" + n + "/qo").c_str(), BM_ParseQo, &d);
        benchmark::RegisterBenchmark(("parse/" + n + "/cJSON").c_str(), BM_ParseCJSON, &d);
        benchmark::RegisterBenchmark(("get/" + n + "/qo").c_str(), BM_GetQo, &d);
        benchmark::RegisterBenchmark(("get/" + n + "/cJSON").c_str(), BM_GetCJSON, &d);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
