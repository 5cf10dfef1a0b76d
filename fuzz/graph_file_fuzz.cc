// Whatever a JSON snapshot file holds, loading it either changes nothing
// (0) or gives a graph whose own snapshot loads again (1), and saving and
// loading settle: after one more round trip (in which a number too big for
// a double, first saved as null, comes back as 0) the saved text reads back
// to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "qo_runtime.h"

namespace {

// Files on a memory file system where there is one: saving syncs them.
const std::string &Dir() {
    static const std::string dir = [] {
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(base) + "/qo-graph-file-fuzz-" + std::to_string(getpid());
    }();
    return dir;
}

std::string Path(const char *name) { return Dir() + "-" + name; }

qo_value W(const std::string &s) { return (qo_value)(uintptr_t)s.c_str(); }

std::string Read(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

void Write(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && std::fwrite(data, 1, size, f) != size) abort();
    if (std::fclose(f) != 0) abort();
}

// The graph's snapshot text, through a file as programs get it.
std::string Saved(const std::string &path) {
    if (mevrid_save(W(path)) != 1) abort();
    return Read(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input = Path("input.json"), before = Path("before.json"), after = Path("after.json"),
                      again = Path("again.json");
    std::string was = Saved(before);
    Write(input, data, size);
    qo_value loaded = mevrid_load(W(input));
    if (loaded == 0) {
        if (Saved(after) != was) abort();  // a refused text changed the graph
    } else {
        if (loaded != 1) abort();
        Saved(after);
        if (mevrid_load(W(after)) != 1) abort();  // the graph's own snapshot is refused
        std::string settled = Saved(again);
        if (mevrid_load(W(again)) != 1) abort();
        if (Saved(after) != settled) abort();  // saving what was loaded changed it
    }
    for (const std::string &p : {input, before, after, again}) unlink(p.c_str());
    return 0;
}
