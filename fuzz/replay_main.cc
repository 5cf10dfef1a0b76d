// Runs every file of the given corpus directories (or single files) through
// the fuzz entry point once, without the fuzzer, so that CI replays the
// corpus on every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int main(int argc, char **argv) {
  int failures = 0, count = 0;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
          failures += replay_file(e.path());
          count++;
        }
      }
    } else {
      failures += replay_file(root);
      count++;
    }
  }
  std::printf("replay: %d inputs\n", count);
  return failures == 0 && count > 0 ? 0 : 1;
}
