// A loopback HTTP/1.1 server that tests start to play an outside service:
// a peer, a model provider, the embedding service, a telemetry collector, or
// any site the HTTP client talks to.
//
//   qo_test::HttpStandin srv;                       // 127.0.0.1, a free port
//   srv.on("/v1/x", HttpReply::Json("{\"ok\":1}"));  // scripted by path
//   ... call the runtime with srv.url("/v1/x") ...
//   HttpRequest r = srv.last_request();             // what arrived, byte for byte
//
// Every connection is served on a thread of its own, so a silent or slow
// reply never holds up the others. Requests with "Expect: 100-continue" get
// the interim "100 Continue" before their body is read. The destructor ends
// every connection, silent ones included, and waits for their threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qo_test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the stand-in read it.
struct HttpRequest {
    std::string method;   // "GET", "POST", ...
    std::string target;   // as sent: "/path?q=1"
    std::string path;     // the target before any '?'
    std::string version;  // "HTTP/1.1"
    HttpHeaders headers;  // in arrival order, names as sent
    std::string body;     // the body, chunked transfer coding removed
    std::string raw;      // every byte of the request as received, head and body

    // Value of the first header whose name equals name ignoring case; "" when
    // there is none.
    std::string header(const std::string &name) const;
    // How many header lines carry this name (ignoring case).
    std::size_t header_count(const std::string &name) const;
};

// What the stand-in does with one request.
struct HttpReply {
    enum class Action {
        Answer,   // status line, headers, Content-Length and body
        Silence,  // read the request and never answer; hold the connection open
        Close,    // close the connection without a byte of reply
        Raw,      // send `raw` exactly as given, then close
    };

    Action action = Action::Answer;
    int status = 200;
    HttpHeaders headers;  // Content-Length is added unless given here
    std::string body;     // any bytes, NULs included
    std::string raw;      // for Action::Raw
    int delay_ms = 0;     // wait this long before acting

    static HttpReply Text(int status, std::string body, std::string content_type = "text/plain");
    static HttpReply Json(std::string body, int status = 200);
    static HttpReply Bytes(std::string body, std::string content_type = "application/octet-stream");
    static HttpReply Redirect(std::string location, int status = 302);
    static HttpReply Silence();
    static HttpReply Close();
    static HttpReply Raw(std::string bytes);

    HttpReply &header(std::string name, std::string value);
    HttpReply &after_ms(int ms);
};

class HttpStandin {
public:
    // Decides the reply for requests that no script covers. Runs on the
    // connection's thread, possibly on several at once.
    using Handler = std::function<HttpReply(const HttpRequest &)>;

    // Listens on 127.0.0.1; unscripted paths get 404 "not found" unless a
    // fallback handler decides. Port 0 lets the system pick a free port; a
    // fixed one (the embedding service's 11434) is for tests that run in a
    // private network namespace. Throws when it cannot listen.
    explicit HttpStandin(Handler fallback = Handler(), int port = 0);
    ~HttpStandin();
    HttpStandin(const HttpStandin &) = delete;
    HttpStandin &operator=(const HttpStandin &) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    // base_url() followed by target ("/x?y").
    std::string url(const std::string &target) const;

    // Every request for path (the target before '?') gets this reply.
    void on(const std::string &path, HttpReply reply);
    // Requests for path get these replies in turn; the last one repeats.
    void on(const std::string &path, std::vector<HttpReply> replies);
    // Requests for paths without a script.
    void fallback(Handler handler);

    // Requests received so far, in the order they were read completely.
    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;
    // The most recent request (an empty one when none arrived).
    HttpRequest last_request() const;
    // Waits until at least n requests have arrived; false on timeout.
    bool wait_for_requests(std::size_t n, int timeout_ms) const;
    void clear_requests();
    // Connections accepted so far.
    std::size_t connection_count() const { return accepted_.load(); }

private:
    struct Script {
        std::vector<HttpReply> replies;
        std::size_t next = 0;
    };

    void accept_loop();
    void serve(int fd);
    bool read_request(int fd, std::string &pending, HttpRequest &req);
    bool read_more(int fd, std::string &pending);
    bool wait_ms(int ms) const;  // false when the stand-in stops meanwhile
    HttpReply choose(const HttpRequest &req);
    void record(const HttpRequest &req);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread acceptor_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;  // a request recorded, or a connection ended
    std::map<std::string, Script> scripts_;
    Handler fallback_;
    std::vector<HttpRequest> requests_;
    std::set<int> live_fds_;
    std::size_t live_ = 0;
};

}  // namespace qo_test
