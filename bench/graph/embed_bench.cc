// Node creation with 768-dimension embeddings from a stand-in service that
// answers at once (127.0.0.1:11434 in a private network namespace), the
// similarity pass of the automatic linking against its memory floor, and
// the encrypted snapshot of 1e4 nodes.
//
//   build/bench/graph/graph_embed_bench [--benchmark_repetitions=3]
//
// Printed, all from the same run:
// - nodes/s creating 1e4 nodes from an empty graph, and 100 more on a graph
//   of 1e5 (filled straight into the store first; creating all 1e5 through
//   the service would take a pass over every earlier vector each time);
//   snapshots are off while creating (their cost is measured below);
// - the similarity pass of one node over all stored vectors at 1e4 and 1e5
//   nodes, against the floor: a plain sum over the same arrays, which reads
//   the same bytes with nothing else to do (goal: within 2x);
// - sealing and opening a snapshot of 1e4 nodes, its file size, and the
//   sealing's speed against raw OpenSSL AES-256-GCM over the same body
//   (goal: at least 0.8x; sealing adds two ML-KEM-1024 encapsulations and a
//   SHAKE-256).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "http_standin.h"
#include "mevrid/mevrid_internal.h"
#include "namespaces.h"

namespace {

const uint32_t kDim = 768;

qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }

std::vector<float> RandomVector(std::mt19937 &rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    for (float &x : v) x = normal(rng);
    return v;
}

qo_test::HttpReply Answer(const qo_test::HttpRequest &r) {
    std::mt19937 rng((unsigned)std::hash<std::string>()(r.body));
    std::vector<float> v = RandomVector(rng);
    std::ostringstream o;
    o << "{\"embedding\":[";
    for (uint32_t i = 0; i < kDim; i++) o << (i ? "," : "") << v[i];
    o << "]}";
    return qo_test::HttpReply::Json(o.str());
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Creates n nodes through mevrid_node; prints and returns nodes/s.
double CreateNodes(int n, const char *what) {
    static int serial = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        std::string content = "memory number " + std::to_string(serial++);
        qo_request_start();
        mevrid_node(W(content.c_str()), W("Memory"), 0);
        qo_request_end();
    }
    double rate = n / Seconds(t0);
    std::printf("create %-38s %10.0f nodes/s  (graph now %lld nodes, %lld edges)\n", what, rate,
                (long long)mevrid_node_count(), (long long)mevrid_edge_count());
    return rate;
}

// Appends embedded nodes straight into the store up to n nodes.
void FillTo(int64_t n) {
    std::mt19937 rng(99);
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    while (g->node_count < n) {
        char id[37];
        _qo_uuid_format(id);
        std::vector<float> v = RandomVector(rng);
        mevrid_node_rec *r = _mevrid_new_node(g);
        r->id = _qo_plain_strdup(id);
        r->content = _qo_plain_strdup("filled");
        r->node_type = _qo_plain_strdup("Memory");
        r->label = _qo_plain_strdup("filled");
        r->tier = _qo_plain_strdup("Working");
        r->tags = _qo_plain_strdup("");
        r->metadata = _qo_plain_strdup("{}");
        r->salience = r->importance = 0.5;
        r->confidence = 1.0;
        r->layer_id = 1;
        r->embedding = (float *)_qo_xmalloc(kDim * sizeof(float));
        std::memcpy(r->embedding, v.data(), kDim * sizeof(float));
        r->embedding_dim = kDim;
    }
    _mevrid_unlock();
}

void BM_SimilarityPass(benchmark::State &state) {
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    int64_t self = g->node_count - 1;
    mevrid_link_slots slots;
    for (auto _ : state) benchmark::DoNotOptimize(_mevrid_best_similar(g, self, &slots));
    _mevrid_unlock();
    state.counters["nodes"] = (double)g->node_count;
}

typedef float f8 __attribute__((vector_size(32)));

// The floor: every stored vector read once, summed with no dependence
// between lanes, so that only memory bounds it.
void BM_StreamFloor(benchmark::State &state) {
    _mevrid_lock();
    mevrid_graph *g = mevrid_get();
    for (auto _ : state) {
        f8 acc0 = {0}, acc1 = {0};
        for (int64_t i = 0; i < g->node_count; i++) {
            const mevrid_node_rec *n = &g->nodes[i];
            if (!n->embedding) continue;
            uint32_t k = 0;
            for (; k + 16 <= n->embedding_dim; k += 16) {
                f8 a, b;
                std::memcpy(&a, n->embedding + k, sizeof a);
                std::memcpy(&b, n->embedding + k + 8, sizeof b);
                acc0 += a;
                acc1 += b;
            }
            for (; k < n->embedding_dim; k++) acc0[0] += n->embedding[k];
        }
        benchmark::DoNotOptimize(acc0 += acc1);
    }
    _mevrid_unlock();
}

std::string g_db;

void BM_SealBody(benchmark::State &state) {
    _mevrid_lock();
    uint64_t n;
    uint8_t *body = _mevrid_body(mevrid_get(), &n);
    if (!g_keys_loaded) mevrid_keys_init();
    for (auto _ : state) {
        size_t len;
        uint8_t *file = _mevrid_seal(body, n, &len);
        benchmark::DoNotOptimize(file);
        free(file);
    }
    _mevrid_unlock();
    state.SetBytesProcessed((int64_t)(n * state.iterations()));
    free(body);
}

void BM_RawOpenSslGcm(benchmark::State &state) {
    _mevrid_lock();
    uint64_t n;
    uint8_t *body = _mevrid_body(mevrid_get(), &n);
    _mevrid_unlock();
    std::vector<uint8_t> out(n + 16);
    uint8_t key[32] = {1}, iv[12] = {2};
    for (auto _ : state) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, out.data(), &len, body, (int)n);
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)(n * state.iterations()));
    free(body);
}

void BM_WriteSnapshot(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(mevrid_write_binary_qo(W(g_db.c_str())));
}

void BM_LoadSnapshot(benchmark::State &state) {
    mevrid_write_binary_qo(W(g_db.c_str()));
    for (auto _ : state) benchmark::DoNotOptimize(mevrid_load_binary_qo(W(g_db.c_str())));
}

// Runs what is registered now, then forgets it.
void RunPhase(int argc, char **argv, qo_bench::RatioReporter::Figure figure,
              std::vector<qo_bench::RatioReporter::Pair> pairs) {
    qo_bench::RatioReporter reporter(figure, std::move(pairs));
    (void)argc;
    (void)argv;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::ClearRegisteredBenchmarks();
}

std::string MakeDir() {
    char templ[] = "/tmp/qo-embed-bench-XXXXXX";
    return mkdtemp(templ) ? templ : "";
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::string why = qo_test::EnterPrivateNetwork();
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    qo_test::HttpStandin service(Answer, 11434);
    std::string home = MakeDir(), data = MakeDir();
    setenv("HOME", home.c_str(), 1);
    setenv("MEVRID_DATA_DIR", data.c_str(), 1);
    mkdir((home + "/.talvix").c_str(), 0700);
    g_db = data + "/bench.db";
    // No checkpoints while creating: every tenth write would seal the whole
    // graph, which the snapshot figures below measure on their own.
    _mevrid_lock();
    g_writes_since_checkpoint = INT64_MIN;
    _mevrid_unlock();

    CreateNodes(10000, "1e4 nodes from empty");
    benchmark::RegisterBenchmark("similarity_pass/1e4", BM_SimilarityPass)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("stream_floor/1e4", BM_StreamFloor)->Unit(benchmark::kMicrosecond);
    RunPhase(argc, argv, qo_bench::RatioReporter::kTimePerCall,
             {{"similarity_pass/1e4", "stream_floor/1e4", "goal <= 2 (vectors mostly in cache)"}});

    benchmark::RegisterBenchmark("seal_body/1e4", BM_SealBody)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("openssl_gcm/1e4", BM_RawOpenSslGcm)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("write_snapshot/1e4", BM_WriteSnapshot)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("load_snapshot/1e4", BM_LoadSnapshot)->Unit(benchmark::kMillisecond);
    RunPhase(argc, argv, qo_bench::RatioReporter::kThroughput,
             {{"seal_body/1e4", "openssl_gcm/1e4", "sealing speed / raw GCM, goal >= 0.8"}});
    struct stat st;
    if (stat(g_db.c_str(), &st) == 0) std::printf("snapshot of 1e4 nodes: %lld bytes\n", (long long)st.st_size);

    FillTo(100000 - 100);
    CreateNodes(100, "100 nodes on a graph of 1e5");
    benchmark::RegisterBenchmark("similarity_pass/1e5", BM_SimilarityPass)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("stream_floor/1e5", BM_StreamFloor)->Unit(benchmark::kMicrosecond);
    RunPhase(argc, argv, qo_bench::RatioReporter::kTimePerCall,
             {{"similarity_pass/1e5", "stream_floor/1e5", "goal <= 2 (vectors from memory)"}});

    std::string keys = home + "/.talvix/keys";
    for (const char *f : {"/master.pub", "/master.key", "/user.pub", "/user.key"}) unlink((keys + f).c_str());
    for (const std::string &d : {keys, home + "/.talvix", home}) rmdir(d.c_str());
    unlink(g_db.c_str());
    rmdir(data.c_str());
    benchmark::Shutdown();
    return 0;
}
