// A peer's reply to a memory query, whatever it holds: the walk over it
// ends, leaves the reply as it was, and every result's "node" is a piece of
// the reply with a strength in (0, 100].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvan/korvan_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    text = text.substr(0, std::strlen(text.c_str()));  // a reply ends at its first NUL
    std::string reply = text;
    qo_request_start();
    qo_value list = _korvan_take_results(qo_list_empty(), &reply[0], "peer@http://127.0.0.1:1", 1.0);
    if (reply != text) abort();
    for (qo_value i = 0; i < qo_list_len(list); i++) {
        qo_value m = qo_list_get(list, i);
        const char *node = (const char *)(uintptr_t)qo_map_get(m, (qo_value)(uintptr_t) "node");
        qo_value bits = qo_map_get(m, (qo_value)(uintptr_t) "activation_strength");
        double strength;
        std::memcpy(&strength, &bits, sizeof strength);
        if (!node || text.find(node) == std::string::npos || !(strength > 0 && strength <= 100)) abort();
        qo_release(m);
    }
    qo_release(list);
    qo_request_end();
    return 0;
}
