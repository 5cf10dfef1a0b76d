// Two runtime processes over loopback: this one serves the event path with
// a handler of its own (as a compiled program does), and korvan_peer_program
// runs beside it as the other agent. Shared by the two-process suite and
// the peer benchmark; both are built with KORVAN_PEER_PROGRAM, its path.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../http/server_support.h"
#include "child_process.h"
#include "qo_runtime.h"

namespace korvan_test {

// This process's handler: events go to the runtime's queue.
inline qo_value InboxHandler(qo_value method, qo_value path, qo_value body) {
    (void)method;
    if (std::strcmp((const char *)(uintptr_t)path, "/korvan/event") != 0)
        return (qo_value)(uintptr_t) "{\"error\":\"no such path\"}";
    qo_value type = json_get_string(body, (qo_value)(uintptr_t) "type");
    qo_value payload = json_get_string(body, (qo_value)(uintptr_t) "payload");
    qo_value source = json_get_string(body, (qo_value)(uintptr_t) "source");
    qo_runtime_korvan_event_arrive(type, payload, source);
    for (qo_value s : {type, payload, source}) std::free((void *)(uintptr_t)s);
    return (qo_value)(uintptr_t) "{\"ok\":true}";
}

// Serves the inbox on a free port and announces this process as name;
// returns its peer id ("" when the server does not come up).
inline std::string ServeInbox(const std::string &name) {
    qo_runtime_register_handler((qo_value)(uintptr_t) "korvan_inbox", InboxHandler);
    int port = qo_http_test::FreePort();
    http_serve_async(port, (qo_value)(uintptr_t) "korvan_inbox");
    if (!qo_http_test::WaitListening(port)) return "";
    static std::string self, id;  // qo_vyr_init keeps the strings themselves
    self = name;
    id = name + "@http://127.0.0.1:" + std::to_string(port);
    qo_vyr_init((qo_value)(uintptr_t)self.c_str(), (qo_value)(uintptr_t)id.c_str(), 0, 0, 0);
    return id;
}

struct PeerProcess {
    std::string id;  // "" when it did not come up
    std::unique_ptr<qo_test::ChildProcess> process;
};

// korvan_peer_program as name on a free port, with its options; ready once
// it accepts connections (waited for at most five seconds).
inline PeerProcess StartPeerProcess(const std::string &name, const std::vector<std::string> &options) {
    int port = qo_http_test::FreePort();
    std::string id = name + "@http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {std::to_string(port), id};
    args.insert(args.end(), options.begin(), options.end());
    PeerProcess p{"", std::make_unique<qo_test::ChildProcess>(KORVAN_PEER_PROGRAM, args)};
    if (qo_http_test::WaitListening(port)) p.id = id;
    return p;
}

}  // namespace korvan_test
