/*
 * Runs a small HTTP server on the loopback address, with one accepting thread and one detached
 * thread per connection. A connection thread loops over read, record, choose and answer until the
 * peer leaves, a reply ends the connection or the server stops. The scripts, the fallback handler,
 * the request log and the set of open sockets are shared between threads and guarded by mu_, while
 * stop_ and accepted_ are atomics. Waits for input or for a delay are cut into short slices so
 * that a thread notices stop_; a thread stuck in send is freed by the destructor's shutdown.
 */
#include "http_standin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qo_test {

namespace {

// Tested before another read while the blank line is still missing, so pending can pass 1 MiB by
// up to one 64 KiB read.
constexpr std::size_t kMaxHead = 1 << 20;
constexpr std::size_t kMaxBody = std::size_t(512) << 20;
constexpr int kSliceMs = 20;  // how often blocked threads look at the stop flag

bool iequal(const std::string &a, const std::string &b) {
    // The length test comes first so that a mere prefix does not match: "Accept" differs from
    // "Accept-Encoding", while "accept" equals "Accept".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char *reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A status without an entry still gets a well-formed status line, such as "HTTP/1.1 418
    // Status".
    default: return "Status";
    }
}

// send may take just part of the bytes, so the loop resumes at off until the rest is gone. False
// means the peer can no longer be written to.
bool send_all(int fd, const std::string &bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and by
        // default end the whole test process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += (std::size_t)n;
    }
    return true;
}

std::string trim(const std::string &s) {
    std::size_t b = s.find_first_not_of(" \t");
    // Text made of blanks alone has no first character to cut from, and b must not reach substr as
    // npos.
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

// ---- requests and replies ----------------------------------------------

std::string HttpRequest::header(const std::string &name) const {
    for (const auto &h : headers)
        if (iequal(h.first, name)) return h.second;
    return "";
}

std::size_t HttpRequest::header_count(const std::string &name) const {
    std::size_t n = 0;
    for (const auto &h : headers)
        if (iequal(h.first, name)) n++;
    return n;
}

HttpReply HttpReply::Text(int status, std::string body, std::string content_type) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    // Headers are kept as a list, so a later header("Content-Type", ...) adds a second line and
    // does not replace this one.
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

HttpReply HttpReply::Json(std::string body, int status) {
    return Text(status, std::move(body), "application/json");
}

HttpReply HttpReply::Bytes(std::string body, std::string content_type) {
    return Text(200, std::move(body), std::move(content_type));
}

HttpReply HttpReply::Redirect(std::string location, int status) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

HttpReply HttpReply::Silence() {
    HttpReply r;
    r.action = Action::Silence;
    return r;
}

HttpReply HttpReply::Close() {
    HttpReply r;
    r.action = Action::Close;
    return r;
}

HttpReply HttpReply::Raw(std::string bytes) {
    HttpReply r;
    r.action = Action::Raw;
    r.raw = std::move(bytes);
    return r;
}

// Returns the reply itself so that calls chain, as in Text(200, "x").header("A",
// "b").after_ms(50).
HttpReply &HttpReply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpReply &HttpReply::after_ms(int ms) {
    delay_ms = ms;
    return *this;
}

// ---- the server ------------------------------------------------------------

HttpStandin::HttpStandin(Handler fallback, int port) : fallback_(std::move(fallback)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("stand-in: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof addr;
    // A destructor does not run for an object whose constructor throws, so the failure branch
    // closes the socket itself. getsockname writes the real port into addr, which matters when
    // port 0 was asked for.
    if (::bind(listen_fd_, (sockaddr *)&addr, sizeof addr) != 0 || ::listen(listen_fd_, 512) != 0 ||
        ::getsockname(listen_fd_, (sockaddr *)&addr, &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("stand-in: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses listen_fd_ as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means no connection can be added after the sockets
// are shut down, and the listening socket stays open until nobody polls it. A fallback handler has
// to return, since its connection counts as live until then.
HttpStandin::~HttpStandin() {
    stop_ = true;
    acceptor_.join();
    std::unique_lock<std::mutex> lock(mu_);
    // Wakes threads blocked in send, which do not look at stop_. The descriptors in the set are
    // still open, because serve erases and closes them under this same mutex.
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    // The wait releases mu_, which the connection threads need in order to sign off.
    cv_.wait(lock, [this] { return live_ == 0; });
    ::close(listen_fd_);
}

std::string HttpStandin::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string HttpStandin::url(const std::string &target) const {
    return base_url() + target;
}

void HttpStandin::on(const std::string &path, HttpReply reply) {
    on(path, std::vector<HttpReply>{std::move(reply)});
}

void HttpStandin::on(const std::string &path, std::vector<HttpReply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces an earlier script for the path and starts again at its first reply.
    scripts_[path] = Script{std::move(replies), 0};
}

void HttpStandin::fallback(Handler handler) {
    std::lock_guard<std::mutex> lock(mu_);
    fallback_ = std::move(handler);
}

std::vector<HttpRequest> HttpStandin::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::size_t HttpStandin::request_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

HttpRequest HttpStandin::last_request() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.empty() ? HttpRequest() : requests_.back();
}

// Counts what is in the log now, so requests that arrived before the call count too, and those
// dropped by clear_requests do not.
bool HttpStandin::wait_for_requests(std::size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return requests_.size() >= n; });
}

void HttpStandin::clear_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
}

void HttpStandin::record(const HttpRequest &req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
}

// Picks the script for the path first, then the fallback handler, then a 404. A script with an
// empty reply list counts as no script.
HttpReply HttpStandin::choose(const HttpRequest &req) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = scripts_.find(req.path);
        if (it != scripts_.end() && !it->second.replies.empty()) {
            Script &s = it->second;
            HttpReply r = s.replies[s.next];
            // Stops at the last reply, which then repeats: replies A and B answer three requests
            // as A, B, B.
            if (s.next + 1 < s.replies.size()) s.next++;
            return r;
        }
        // The handler is copied here and called after the lock is released, so it may call methods
        // such as requests() that take mu_, and slow handlers do not hold up other connections.
        handler = fallback_;
    }
    if (handler) return handler(req);
    return HttpReply::Text(404, "not found");
}

void HttpStandin::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout brings the loop back to the stop_ test about every 20 ms even when no client
        // connects.
        if (::poll(&p, 1, kSliceMs) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted_++;
        {
            // Registered before the thread starts, so the destructor cannot miss a connection
            // whose thread has not run yet. The live_ count stands in for joining the detached
            // threads.
            std::lock_guard<std::mutex> lock(mu_);
            live_fds_.insert(fd);
            live_++;
        }
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

// Sleeps in slices against a fixed deadline, so oversleeping does not add up: 50 ms becomes two
// slices of 20 and a shorter rest.
bool HttpStandin::wait_ms(int ms) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(left < kSliceMs ? left : kSliceMs));
    }
    return false;
}

// Appends whatever the peer sends next; false on end of stream, error or stop.
bool HttpStandin::read_more(int fd, std::string &pending) {
    char buf[65536];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kSliceMs);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero from recv is the peer's orderly end of stream, and a negative value is an error;
        // both end the connection.
        if (n <= 0) return false;
        pending.append(buf, (std::size_t)n);
        return true;
    }
    return false;
}

// Reads one request from pending plus the connection; bytes that follow it
// stay in pending for the next request.
bool HttpStandin::read_request(int fd, std::string &pending, HttpRequest &req) {
    // Nothing is cut from pending until the request is complete. Positions therefore count from
    // the request's first byte, and raw can be copied in one piece at the end.
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHead || !read_more(fd, pending)) return false;
    }
    std::string head = pending.substr(0, head_end);
    std::size_t pos = head_end + 4;

    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // The target lies between the first and the last space, so a request line needs two of them;
    // with one, sp1 equals sp2.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    req.path = req.target.substr(0, req.target.find('?'));
    // line_end is the line break before the next header and npos after the last one. Lines without
    // a colon are skipped.
    while (line_end != std::string::npos) {
        std::size_t next = head.find("\r\n", line_end + 2);
        std::size_t len = next == std::string::npos ? std::string::npos : next - line_end - 2;
        std::string h = head.substr(line_end + 2, len);
        std::size_t colon = h.find(':');
        if (colon != std::string::npos) req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
        line_end = next;
    }

    // A client that sent this header may hold its body back until the interim reply comes, so
    // waiting for the body first could leave both sides waiting.
    if (iequal(req.header("Expect"), "100-continue") &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;

    // Reads until pending holds n bytes, counted from the start of the request like pos. Reading
    // may move the buffer, so keep offsets across a call, not pointers.
    auto need = [&](std::size_t n) {
        while (pending.size() < n) {
            if (n - pos > kMaxBody || !read_more(fd, pending)) return false;
        }
        return true;
    };
    if (iequal(req.header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            std::size_t eol;
            while ((eol = pending.find("\r\n", pos)) == std::string::npos)
                if (!need(pending.size() + 1)) return false;
            // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26.
            std::size_t size = std::strtoul(pending.c_str() + pos, nullptr, 16);
            pos = eol + 2;
            if (size == 0) {
                // Trailers, if any, end with an empty line.
                std::size_t end;
                while ((end = pending.find("\r\n", pos)) == std::string::npos)
                    if (!need(pending.size() + 1)) return false;
                // An empty line has its break right at pos. Trailer lines before it are passed
                // over: they stay in raw but do not join req.headers.
                while (end != pos) {
                    pos = end + 2;
                    while ((end = pending.find("\r\n", pos)) == std::string::npos)
                        if (!need(pending.size() + 1)) return false;
                }
                pos = end + 2;
                break;
            }
            // Testing size alone first keeps the sums after it from wrapping around. The extra 2
            // is the line break that follows the chunk's data.
            if (size > kMaxBody || req.body.size() + size > kMaxBody || !need(pos + size + 2)) return false;
            req.body.append(pending, pos, size);
            pos += size + 2;
        }
    } else {
        std::string cl = req.header("Content-Length");
        std::size_t len = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
        // The limit is tested before pos + len is formed, so a huge announced length cannot
        // overflow the sum.
        if (len > kMaxBody || !need(pos + len)) return false;
        req.body = pending.substr(pos, len);
        pos += len;
    }
    req.raw = pending.substr(0, pos);
    pending.erase(0, pos);
    return true;
}

void HttpStandin::serve(int fd) {
    std::string pending;
    for (;;) {
        // A new object for each round, since read_request appends to its headers and body. pending
        // lives outside the loop because it may already hold the next request.
        HttpRequest req;
        if (!read_request(fd, pending, req)) break;
        // Recorded before the reply is chosen or delayed, so a client that has its answer finds
        // the request in the log.
        record(req);
        HttpReply reply = choose(req);
        if (reply.delay_ms > 0 && !wait_ms(reply.delay_ms)) break;
        if (reply.action == HttpReply::Action::Close) break;
        if (reply.action == HttpReply::Action::Raw) {
            send_all(fd, reply.raw);
            break;
        }
        if (reply.action == HttpReply::Action::Silence) {
            // Hold the connection until the client gives up or the stand-in stops.
            std::string ignored;
            while (read_more(fd, ignored)) ignored.clear();
            break;
        }
        bool keep = req.version == "HTTP/1.1" && !iequal(req.header("Connection"), "close");
        bool has_length = false;
        for (const auto &h : reply.headers) {
            // A scripted length is sent as given, even if it differs from the body's size.
            if (iequal(h.first, "Content-Length")) has_length = true;
            if (iequal(h.first, "Connection") && iequal(h.second, "close")) keep = false;
        }
        // HTTP gives these statuses no body; on a kept connection the client would take body bytes
        // for the start of the next response.
        bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
        for (const auto &h : reply.headers) out += h.first + ": " + h.second + "\r\n";
        if (!has_length && !bodiless) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (!keep) out += "Connection: close\r\n";
        out += "\r\n";
        // A reply to HEAD still announces the body's length but leaves the body out.
        if (req.method != "HEAD" && !bodiless) out += reply.body;
        if (!send_all(fd, out) || !keep) break;
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been reused. Notifying under it keeps cv_ alive for the call.
    std::lock_guard<std::mutex> lock(mu_);
    live_fds_.erase(fd);
    ::close(fd);
    live_--;
    cv_.notify_all();
}

}  // namespace qo_test
