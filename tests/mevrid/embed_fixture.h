// The world of the graph tests that create nodes or write snapshots: HOME
// and the data directory in temporary folders, set before the first graph
// call, and the embedding service played by a loopback stand-in on
// 127.0.0.1:11434 inside a private network namespace (so that no test
// reaches a real service or another test's stand-in).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "http_standin.h"
#include "namespaces.h"
#include "test_support.h"

namespace mv_test {

using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;

inline std::string VectorJson(const std::vector<float> &v) {
    std::ostringstream o;
    o.precision(9);
    o << "{\"embedding\":[";
    for (size_t i = 0; i < v.size(); i++) o << (i ? "," : "") << v[i];
    o << "]}";
    return o.str();
}

// The content that a request body carries (the body as the runtime builds
// it, with the escapes undone), for stand-ins that answer by content.
inline std::string PromptOf(const std::string &body) {
    static const std::string prefix = "{\"model\":\"nomic-embed-text\",\"prompt\":\"";
    if (body.compare(0, prefix.size(), prefix) != 0 || body.size() < prefix.size() + 2) return "";
    std::string inner = body.substr(prefix.size(), body.size() - prefix.size() - 2), out;
    for (size_t i = 0; i < inner.size(); i++) {
        char c = inner[i];
        if (c == '\\' && i + 1 < inner.size()) {
            char e = inner[++i];
            c = e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        }
        out += c;
    }
    return out;
}

class GraphEnv : public qo_test::InArena {
protected:
    void SetUp() override {
        std::string why = qo_test::EnterPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << why;
        home_ = std::make_unique<qo_test::TempDir>();
        data_ = std::make_unique<qo_test::TempDir>();
        mkdir((home_->path() + "/.talvix").c_str(), 0700);
        setenv("HOME", home_->path().c_str(), 1);
        setenv("MEVRID_DATA_DIR", data_->path().c_str(), 1);
        qo_test::InArena::SetUp();
    }
    void TearDown() override {
        embed_.reset();
        qo_test::InArena::TearDown();
    }

    // Starts the embedding stand-in; replies come from handler.
    void Serve(HttpStandin::Handler handler) { embed_ = std::make_unique<HttpStandin>(std::move(handler), 11434); }

    // Serves vectors by content; unknown contents get an error object.
    void ServeVectors(std::map<std::string, std::vector<float>> by_content) {
        auto table = std::make_shared<std::map<std::string, std::vector<float>>>(std::move(by_content));
        Serve([table](const HttpRequest &r) {
            auto it = table->find(PromptOf(r.body));
            if (it == table->end()) return HttpReply::Json("{\"error\":\"unknown\"}", 404);
            return HttpReply::Json(VectorJson(it->second));
        });
    }

    std::string KeyDir() const { return home_->path() + "/.talvix/keys"; }
    std::string DbPath() const { return data_->file("mevrid.db"); }

    std::unique_ptr<qo_test::TempDir> home_, data_;
    std::unique_ptr<HttpStandin> embed_;
};

// The node with this id under the lock, copied out (null-safe).
struct NodeView {
    bool found = false;
    std::string content, node_type, label, tier, tags, metadata;
    double salience = 0, importance = 0, confidence = 0, decay = 0;
    int64_t activation_count = 0, created_at = 0;
    uint32_t layer_id = 0;
    std::vector<float> embedding;
};

inline NodeView ViewNode(const std::string &id) {
    Locked l;
    NodeView v;
    const mevrid_node_rec *n = mevrid_find_node(id.c_str());
    if (!n) return v;
    auto s = [](const char *p) { return p ? std::string(p) : std::string("<null>"); };
    v.found = true;
    v.content = s(n->content);
    v.node_type = s(n->node_type);
    v.label = s(n->label);
    v.tier = s(n->tier);
    v.tags = s(n->tags);
    v.metadata = s(n->metadata);
    v.salience = n->salience;
    v.importance = n->importance;
    v.confidence = n->confidence;
    v.decay = n->temporal_decay_rate;
    v.activation_count = n->activation_count;
    v.created_at = n->created_at;
    v.layer_id = n->layer_id;
    if (n->embedding) v.embedding.assign(n->embedding, n->embedding + n->embedding_dim);
    return v;
}

// The edges as (from, to, relation, weight), in order.
struct EdgeView {
    std::string from, to, relation;
    double weight;
};
inline std::vector<EdgeView> Edges() {
    Locked l;
    std::vector<EdgeView> out;
    mevrid_graph *g = mevrid_get();
    for (int64_t k = 0; k < g->edge_count; k++) {
        const mevrid_edge_rec *e = &g->edges[k];
        out.push_back({e->from_id ? e->from_id : "", e->to_id ? e->to_id : "", e->relation ? e->relation : "",
                       e->weight});
    }
    return out;
}

// The contents of the event nodes with this label, in order.
inline std::vector<std::string> Events(const std::string &label) {
    Locked l;
    std::vector<std::string> out;
    mevrid_graph *g = mevrid_get();
    for (int64_t i = 0; i < g->node_count; i++) {
        const mevrid_node_rec *n = &g->nodes[i];
        if (Same(n->node_type, "InternalStateEvent") && Same(n->label, label.c_str())) out.push_back(n->content);
    }
    return out;
}

}  // namespace mv_test
