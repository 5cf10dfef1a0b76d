// The JSON parser on arbitrary bytes: through the cursor over exactly the
// input, and over the input up to its first NUL as json_parse reads it. It
// must never read outside the text, and a value, whether kept or dropped on
// a syntax error, must leave nothing behind once freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core_internal.h"

static void parse_range(const char *begin, const char *end) {
    jp_state st = {begin, end, 0};
    jp_allocs made;
    _jp_parse_value_tracked(&st, &made);
    if (st.cur < begin || st.cur > end) abort();
    if (st.error && made.count != 0) abort();
    _jp_allocs_free(&made);

    st = {begin, end, 0};
    char *s = jp_parse_string_raw(&st);
    if (st.cur < begin || st.cur > end) abort();
    free(s);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A heap copy of exactly the input, so that any read past it is caught.
    char *exact = (char *)calloc(size ? size : 1, 1);
    if (size) memcpy(exact, data, size);
    parse_range(exact, exact + size);
    free(exact);

    std::string text((const char *)data, size);
    parse_range(text.c_str(), text.c_str() + strlen(text.c_str()));
    return 0;
}
