#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace qo_test {

std::vector<qo_value> Items(qo_value list) {
    std::vector<qo_value> out;
    for (qo_value i = 0, n = qo_list_len(list); i < n; i++) out.push_back(qo_list_get(list, i));
    return out;
}

std::vector<std::string> StrItems(qo_value list) {
    std::vector<std::string> out;
    // The null test is needed because a std::string cannot be built from a null pointer.
    for (qo_value w : Items(list)) out.push_back(w ? std::string(S(w)) : std::string("<null>"));
    return out;
}

static std::string tmp_root() {
    const char *t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

TempDir::TempDir() {
    std::string templ = tmp_root() + "/qo-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
    std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    return p;
}

std::string TestData() {
    const char *d = std::getenv("QO_TESTDATA");
    return d && *d ? d : QO_TESTDATA_DIR;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    std::string templ = tmp_root() + "/qo-capture-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int tmp = mkstemp(buf.data());
    if (tmp < 0) throw std::runtime_error("mkstemp failed");
    file_ = buf.data();
    // Text buffered before the capture goes to the old target here; otherwise it would land in the
    // capture.
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
}

std::string CaptureFd::finish() {
    if (!done_) {
        // Pushes buffered text into the file before the descriptor is switched back.
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        text_ = ReadFile(file_);
        unlink(file_.c_str());
        done_ = true;
    }
    return text_;
}

CaptureFd::~CaptureFd() { finish(); }

void RunTogether(int threads, const std::function<void(int)> &body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++)
        running.emplace_back([&, t] {
            ready++;
            while (ready.load() < threads) std::this_thread::yield();
            body(t);
        });
    for (auto &th : running) th.join();
}

}  // namespace qo_test
