// Fuzzes the server's request reader, the v2 header map built from what it
// read, and the response writer fed with the request body as a handler
// result (which reaches the envelope and status-object readers). Checked on
// every input:
//   - the reader answers 0, -1 or one of its refusal statuses, and its
//     places hold strings exactly when it answers 0;
//   - a request it reads has no control byte in its head but the tabs of
//     header lines, no folded line, and at most one Content-Length value,
//     written in digits only;
//   - method and path hold no space and stay within the request line; the
//     body is never longer than the request announced;
//   - every header-map name is lower case and every value trimmed;
//   - the envelope reader takes a text as an envelope exactly when the JSON
//     parser accepts it;
//   - the response is one well-formed head (a status line of a final
//     status, token-named headers, exactly one Content-Length, none for a
//     204 or 304, no Transfer-Encoding, and "Connection: close") followed by
//     exactly Content-Length body bytes: no input splits a response.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/http_internal.h"

namespace {

// Inputs larger than this would not fit the socket buffers without a
// second thread; the reader's limits are all reachable below it anyway.
constexpr size_t kMaxInput = 32 * 1024;

void Check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "http_request_fuzz: %s\n", what);
        abort();
    }
}

bool IsTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c && strchr("!#$%&'*+-.^_`|~", c));
}

// head_only: as for HEAD, the length is announced and no body follows.
void CheckResponse(const std::string &out, bool head_only) {
    size_t end = out.find("\r\n\r\n");
    Check(end != std::string::npos, "response without a blank line");
    std::string head = out.substr(0, end + 2);
    Check(head.rfind("HTTP/1.1 ", 0) == 0, "status line");
    int status = atoi(head.c_str() + 9);
    Check(status >= 200 && status <= 599, "a status that is not final");
    bool contentless = status == 204 || status == 304;
    size_t pos = head.find("\r\n") + 2;
    int lengths = 0, closes = 0;
    long length = -1;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        size_t colon = line.find(": ");
        Check(colon != std::string::npos && colon > 0, "header line without a name");
        for (size_t i = 0; i < colon; i++) Check(IsTokenChar((unsigned char)line[i]), "header name");
        Check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos, "CR or LF in a header");
        std::string name = line.substr(0, colon);
        if (name == "Content-Length") {
            lengths++;
            length = atol(line.c_str() + colon + 2);
        } else if (name == "Connection") {
            closes++;
            Check(line == "Connection: close", "connection header");
        } else {
            Check(strcasecmp(name.c_str(), "Content-Length") != 0 && strcasecmp(name.c_str(), "Connection") != 0 &&
                      strcasecmp(name.c_str(), "Transfer-Encoding") != 0,
                  "a handler's framing header");
        }
        pos = eol + 2;
    }
    Check(lengths == (contentless ? 0 : 1) && closes == 1, "one Content-Length and one Connection");
    size_t sent = out.size() - (end + 4);
    Check(contentless ? sent == 0 : length >= 0 && sent == (head_only ? 0 : (size_t)length), "body length");
}

// The head of a request the reader accepted, from its start to its blank
// line, as HTTP/1.1 frames it: every line ends with CRLF and holds no other
// control byte but the tabs of header lines, no header line begins with
// white space, and the Content-Length lines (name, colon, digits between
// spaces and tabs) agree on one number.
void CheckAcceptedHead(const std::string &in) {
    std::string head = in.substr(0, in.find("\r\n\r\n") + 2);
    std::string length;
    size_t pos = 0;
    for (bool first = true; pos < head.size(); first = false) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        for (unsigned char c : line)
            Check((c >= 0x20 && c != 0x7f) || (c == '\t' && !first), "control byte in an accepted head");
        Check(first || (line[0] != ' ' && line[0] != '\t'), "folded line in an accepted head");
        if (!first && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            std::string v = line.substr(15);
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t") + 1);
            Check(!v.empty() && v.find_first_not_of("0123456789") == std::string::npos, "length not in digits");
            v.erase(0, std::min(v.find_first_not_of('0'), v.size() - 1));
            Check(length.empty() || length == v, "two lengths that differ");
            length = v;
        }
        pos = eol + 2;
    }
}

std::string Drain(int fd) {
    std::string out;
    char buf[16384];
    ssize_t r;
    while ((r = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, (size_t)r);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    int req[2], resp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, req) != 0) return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, resp) != 0) {
        close(req[0]);
        close(req[1]);
        return 0;
    }
    if (size) Check(send(req[1], data, size, MSG_NOSIGNAL) == (ssize_t)size, "feeding the request");
    shutdown(req[1], SHUT_WR);

    char *method, *path, *body, *headers;
    int rc = http_read_request(req[0], &method, &path, &body, &headers);
    Check(rc == 0 || rc == -1 || rc == 400 || rc == 413 || rc == 431 || rc == 501, "reader result");
    bool held = method && path && body && headers;
    Check(rc == 0 ? held : !method && !path && !body && !headers, "places");

    if (rc == 0) {
        std::string in((const char *)data, size);
        CheckAcceptedHead(in);
        size_t line_end = in.find("\r\n");
        Check(!strchr(method, ' ') && !strchr(path, ' '), "space in method or path");
        Check(strlen(method) + 1 + strlen(path) < line_end + 1, "method and path inside the request line");
        Check(strlen(body) <= size, "body longer than the input");

        http_header_map h;
        _http_header_map_build(&h, headers);
        qo_map *m = _qo_as_map(h.map);
        Check(m != nullptr, "header map");
        for (int64_t i = 0; i < m->count; i++) {
            const char *k = m->keys[i];
            const char *v = (const char *)(uintptr_t)m->values[i];
            Check(*k != '\0', "empty header name");
            for (const char *p = k; *p; p++) Check(!(*p >= 'A' && *p <= 'Z'), "upper case in a header name");
            // Values are trimmed; only joining an empty repeat leaves ", ".
            size_t vl = strlen(v);
            bool joined_empty = vl >= 2 && v[vl - 2] == ',' && v[vl - 1] == ' ';
            Check(vl == 0 || (v[0] != ' ' && v[0] != '\t' && v[vl - 1] != '\t' && (v[vl - 1] != ' ' || joined_empty)),
                  "untrimmed header value");
        }
        _http_header_map_done(&h);

        if (strncmp(body, "{\"qo_http_response\":1", 21) == 0) {
            jp_state st = {body, body + strlen(body), 0};
            jp_allocs made;
            qo_value v = _jp_parse_value_tracked(&st, &made);
            bool parsed = !st.error && v;
            _jp_allocs_free(&made);
            http_envelope env;
            bool read = _http_envelope_read(body, &env);
            if (read) _http_envelope_free(&env);
            Check(read == parsed, "envelope reader and JSON parser disagree");
        }

        bool head_only = (unsigned char)path[0] & 1;
        _tl_http_head_only = head_only;
        http_send_response(resp[0], body);
        _tl_http_head_only = 0;
        shutdown(resp[0], SHUT_WR);
        CheckResponse(Drain(resp[1]), head_only);
    }
    free(method);
    free(path);
    free(body);
    free(headers);
    close(req[0]);
    close(req[1]);
    close(resp[0]);
    close(resp[1]);
    return 0;
}
