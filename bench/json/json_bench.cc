// json_parse against cJSON and RapidJSON, and json_get against cJSON, in
// the same run, on the usual benchmark documents (twitter: strings, canada:
// floats, citm_catalog: objects). Prints MB/s for each and the ratios of
// throughputs.
//
//   json_bench [--benchmark_repetitions=5]   (QO_TESTDATA overrides the data folder)
// With repetitions, the ratios are of the medians.
//
// Every parser frees its whole tree each round: "parse" times the parse
// alone (the free is paused out), "parse+free" times both.
#include <benchmark/benchmark.h>
#include <cJSON.h>
#include <rapidjson/document.h>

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
// back so that each round can free it.
void BM_ParseQo(benchmark::State &state, const Doc *d, bool timed_free) {
    for (auto _ : state) {
        const char *t = d->text.c_str();
        jp_state st = {t, t + strlen(t), 0};
        jp_allocs made;
        qo_value v = _jp_parse_value_tracked(&st, &made);
        benchmark::DoNotOptimize(v);
        if (st.error) state.SkipWithError("parse failed");
        if (!timed_free) state.PauseTiming();
        _jp_allocs_free(&made);
        if (!timed_free) state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d->text.size());
}

void BM_ParseCJSON(benchmark::State &state, const Doc *d, bool timed_free) {
    for (auto _ : state) {
        cJSON *root = cJSON_Parse(d->text.c_str());
        benchmark::DoNotOptimize(root);
        if (!root) state.SkipWithError("parse failed");
        if (!timed_free) state.PauseTiming();
        cJSON_Delete(root);
        if (!timed_free) state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d->text.size());
}

// RapidJSON as it is usually run: a fresh document per text, default flags.
void BM_ParseRapidJSON(benchmark::State &state, const Doc *d, bool timed_free) {
    for (auto _ : state) {
        auto *doc = new rapidjson::Document;
        doc->Parse(d->text.c_str());
        benchmark::DoNotOptimize(doc);
        if (doc->HasParseError()) state.SkipWithError("parse failed");
        if (!timed_free) state.PauseTiming();
        delete doc;
        if (!timed_free) state.ResumeTiming();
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
        printf("\n%-14s %-11s %9s %9s %10s %9s %14s\n", "document", "what", "qo MB/s", "cJSON", "RapidJSON",
               "qo/cJSON", "qo/RapidJSON");
        for (const Doc &d : Docs()) {
            for (const char *what : {"parse", "parse+free", "get"}) {
                std::string base = std::string(what) + "/" + d.name;
                double q = Figure(base + "/qo"), c = Figure(base + "/cJSON"), r = Figure(base + "/RapidJSON");
                if (q <= 0 || c <= 0) continue;
                printf("%-14s %-11s %9.1f %9.1f", d.name, what, q, c);
                if (r > 0)
                    printf(" %10.1f %9.2f %14.2f\n", r, q / c, q / r);
                else
                    printf(" %10s %9.2f %14s\n", "-", q / c, "-");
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
        for (bool timed_free : {false, true}) {
            std::string what = timed_free ? "parse+free/" : "parse/";
            benchmark::RegisterBenchmark((what + n + "/qo").c_str(), BM_ParseQo, &d, timed_free);
            benchmark::RegisterBenchmark((what + n + "/cJSON").c_str(), BM_ParseCJSON, &d, timed_free);
            benchmark::RegisterBenchmark((what + n + "/RapidJSON").c_str(), BM_ParseRapidJSON, &d, timed_free);
        }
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
