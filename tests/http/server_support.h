// What the server suites share: starting a server of the runtime on a free
// loopback port, and a raw client that sends exact bytes and reads every
// byte of the answer.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/http_internal.h"
#include "test_support.h"

namespace qo_http_test {

using qo_test::W;

// A port that nothing listens on right now (the system picks it).
inline int FreePort() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin6_port);
    close(fd);
    return port;
}

// A connected socket to the port on 127.0.0.1 (or ::1), or -1.
inline int Connect(int port, bool v6 = false) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons((uint16_t)port);
        rc = connect(fd, (sockaddr *)&a, sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        rc = connect(fd, (sockaddr *)&a, sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when a socket listens on the port, as the kernel's tables list it.
// Looking there makes no connection: a probe connection would be served by
// a worker of its own behind the test's back, and which worker then serves
// the test's next request (or whether one is still live) would be left to
// the scheduler.
inline bool Listening(int port) {
    for (const char *table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

// Waits until a socket listens on the port.
inline bool WaitListening(int port) {
    for (int i = 0; i < 500; i++) {
        if (Listening(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// http_serve_async on a free port; the name is selected. Returns the port.
inline int ServeAsync(const char *name) {
    int port = FreePort();
    http_serve_async(port, W(name));
    EXPECT_TRUE(WaitListening(port));
    return port;
}

// http_serve or http_serve_v2 on a free port, run on a thread of its own
// (servers never stop; the test's process ends them).
inline int ServeOnThread(const char *name, bool v2) {
    int port = FreePort();
    std::thread([=] {
        if (v2)
            http_serve_v2(port, W(name));
        else
            http_serve(port, W(name));
    }).detach();
    EXPECT_TRUE(WaitListening(port));
    return port;
}

inline bool SendAll(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

// Everything the peer sends until it closes (or timeout_ms without a byte).
inline std::string ReadAll(int fd, int timeout_ms = 10000) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

// Sends the request bytes on a new connection, ends the sending side, and
// returns every byte of the answer ("" when the server closed without one).
inline std::string Exchange(int port, const std::string &request, bool v6 = false) {
    int fd = Connect(port, v6);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    SendAll(fd, request);
    shutdown(fd, SHUT_WR);
    std::string reply = ReadAll(fd);
    close(fd);
    return reply;
}

// A response split into its parts.
struct Response {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    bool ok = false;  // a head ending in a blank line was found

    // Value of the first header of this exact name, or "<none>".
    std::string header(const std::string &name) const {
        for (auto &h : headers)
            if (h.first == name) return h.second;
        return "<none>";
    }
};

inline Response Parse(const std::string &raw) {
    Response r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.ok = true;
    std::string head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    size_t eol = head.find("\r\n");
    r.status_line = head.substr(0, eol);
    if (r.status_line.size() > 12) r.status = std::atoi(r.status_line.c_str() + 9);
    while (eol != std::string::npos) {
        size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string line = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return r;
}

// Connections that hold one of the 64 slots right now.
inline int LiveConnections() {
    pthread_mutex_lock(&http_conn_mu);
    int n = _http_conn_active;
    pthread_mutex_unlock(&http_conn_mu);
    return n;
}

// Waits until exactly n connections are live; false after timeout_ms.
inline bool WaitLive(int n, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (LiveConnections() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return LiveConnections() == n;
}

// 64 connections that send nothing, each admitted.
inline std::vector<int> FillSlots(int port) {
    std::vector<int> idle;
    for (int i = 0; i < HTTP_MAX_CONNECTIONS; i++) {
        int fd = Connect(port);
        EXPECT_GE(fd, 0);
        idle.push_back(fd);
    }
    EXPECT_TRUE(WaitLive(HTTP_MAX_CONNECTIONS));
    return idle;
}

// True when the socket has bytes (or an end) to read within timeout_ms.
inline bool Readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

inline std::string Get(const std::string &target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

}  // namespace qo_http_test
