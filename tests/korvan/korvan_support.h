// What the peer network's suites share: peers played by the loopback
// stand-in, reading the bodies they received with nlohmann-json, the
// channel table and the graph seen from inside.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http_standin.h"
#include "korvan/korvan_internal.h"
#include "test_support.h"

namespace korvan_test {

using nlohmann::json;
using qo_test::HttpReply;
using qo_test::HttpRequest;
using qo_test::HttpStandin;
using qo_test::S;
using qo_test::Str;
using qo_test::W;

// A double that crosses the interface as its bits.
inline qo_value D(double d) {
    qo_value w;
    std::memcpy(&w, &d, sizeof w);
    return w;
}
inline double AsDouble(qo_value w) {
    double d;
    std::memcpy(&d, &w, sizeof d);
    return d;
}

// Milliseconds since the Unix epoch, as the runtime stamps events.
inline int64_t NowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

// The message of an error object; "" when the text is none.
inline std::string ErrorMessage(const std::string &text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object() || j.size() != 1 || !j.contains("error") || !j["error"].is_string()) return "";
    return j["error"].get<std::string>();
}

inline int64_t ChannelCount() {
    pthread_mutex_lock(&_korvan_channel_mu);
    int64_t n = _korvan_channel_count;
    pthread_mutex_unlock(&_korvan_channel_mu);
    return n;
}

// The channel records, copied under the table's lock.
struct Channel {
    std::string id_text, peer, url, handle;
};
inline std::vector<Channel> Channels() {
    std::vector<Channel> out;
    pthread_mutex_lock(&_korvan_channel_mu);
    for (int64_t i = 0; i < _korvan_channel_count; i++) {
        const korvan_channel &c = _korvan_channels[i];
        out.push_back({c.id_text, c.peer, c.url, c.handle});
    }
    pthread_mutex_unlock(&_korvan_channel_mu);
    return out;
}

// The peer id of a stand-in: name, "@" and its base URL.
inline std::string PeerId(const std::string &name, const HttpStandin &srv) { return name + "@" + srv.base_url(); }

// A base URL on 127.0.0.1 where nothing listens (the port was free a moment
// ago, and the system hands ports out in turn).
inline std::string ClosedUrl() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

// Each test inside a request (so recorded results are freed at its end).
class KorvanTest : public qo_test::InArena {};

// The maps of a result list as (node, source_vyr, activation_strength).
struct Result {
    std::string node, source;
    double strength;
};
inline std::vector<Result> Results(qo_value list) {
    std::vector<Result> out;
    for (qo_value m : qo_test::Items(list))
        out.push_back({Str(qo_map_get(m, W("node"))), Str(qo_map_get(m, W("source_vyr"))),
                       AsDouble(qo_map_get(m, W("activation_strength")))});
    return out;
}

// The keys of a map in order.
inline std::vector<std::string> Keys(qo_value map) {
    std::vector<std::string> out;
    const qo_map *m = (const qo_map *)(uintptr_t)map;
    for (int64_t i = 0; m && i < m->count; i++) out.push_back(m->keys[i]);
    return out;
}

}  // namespace korvan_test
