// The JSON text scanners and json_set on arbitrary text. The input is a key
// or dotted path, a line feed, and the JSON text; without a line feed the
// whole input is the text and "a" the key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core_internal.h"

static void free_plain(qo_value w) { free((void *)(uintptr_t)w); }

static bool parses_as_object(const char *t) {
    jp_state st = {t, t + strlen(t), 0};
    jp_allocs made;
    qo_value v = _jp_parse_value_tracked(&st, &made);
    bool object = !st.error && _qo_as_map(v) != nullptr;
    _jp_allocs_free(&made);
    return object;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in((const char *)data, size);
    size_t nl = in.find('\n');
    std::string key = nl == std::string::npos ? "a" : in.substr(0, nl);
    std::string text = nl == std::string::npos ? in : in.substr(nl + 1);
    qo_value j = (qo_value)(uintptr_t)text.c_str();
    qo_value k = (qo_value)(uintptr_t)key.c_str();

    qo_request_start();
    json_get(j, k);
    free_plain(json_get_string(j, k));
    json_get_int(j, k);
    json_get_float(j, k);
    json_get_bool(j, k);
    json_get_raw(j, k);
    qo_value n = json_array_len(j);
    if (n < 0) abort();
    for (qo_value i = 0; i <= n && i < 64; i++) {
        json_array_get(j, i);
        free_plain(json_array_get_string(j, i));
    }
    const char *at = json_find_key(text.c_str(), key.c_str());
    const char *text_end = text.c_str() + strlen(text.c_str());
    if (at && (at < text.c_str() || at > text_end)) abort();
    const char *after = json_skip_value(text.c_str());
    if (after < text.c_str() || after > text_end) abort();

    // On a text whose first value is an object, a set leaves a text whose
    // first value still parses, and setting the key again when it can be
    // found changes nothing.
    qo_value once = json_set(j, k, 42);
    qo_value twice = json_set(once, k, 42);
    const char *o = (const char *)(uintptr_t)once;
    if (parses_as_object(text.c_str())) {
        if (!parses_as_object(o)) abort();
        jb_buf q;
        jb_init(&q);
        jb_emit_escaped(&q, key.c_str());
        q.data[q.len - 1] = '\0';
        if (json_find_key(o, q.data + 1) && strcmp(o, (const char *)(uintptr_t)twice) != 0) abort();
        free(q.data);
    }
    free_plain(once);
    free_plain(twice);
    free_plain(json_set(j, k, (qo_value)(uintptr_t)"v\"\n"));
    qo_request_end();
    return 0;
}
