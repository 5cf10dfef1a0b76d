// Small helpers shared by the test suites.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qo_runtime.h"

namespace qo_test {

// Word <-> text for calling the runtime from C++.
inline qo_value W(const char *s) { return (qo_value)(uintptr_t)s; }
inline const char *S(qo_value w) { return (const char *)(uintptr_t)w; }
// The word as text, "" for null (for EXPECT_EQ on strings).
inline std::string Str(qo_value w) { return w ? std::string(S(w)) : std::string(); }

// The items of a list as words.
std::vector<qo_value> Items(qo_value list);
// The items of a list read as strings (null items read as "<null>").
std::vector<std::string> StrItems(qo_value list);

// Runs each test inside a request, so that the recorded strings the runtime
// returns are freed at its end (and the leak checker stays quiet).
class InArena : public ::testing::Test {
protected:
    void SetUp() override { qo_request_start(); }
    void TearDown() override { qo_request_end(); }
};

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes bytes to name inside the directory; returns the full path.
    std::string write(const std::string &name, const std::string &bytes) const;

private:
    std::string path_;
};

// The folder of the public test corpora ($QO_TESTDATA, else the build's).
std::string TestData();

// Reads a whole file; "" when it cannot be read.
std::string ReadFile(const std::string &path);

// Captures what the process writes to file descriptor 2 (or 1) while alive.
class CaptureFd {
public:
    explicit CaptureFd(int fd = 2);
    ~CaptureFd();
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;
    // Stops capturing (once) and returns everything captured.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    std::string file_;
    std::string text_;
    bool done_ = false;
};

// Runs body(t) on threads t = 0 .. threads - 1, all started before any
// body begins, so that first uses really race; returns when all are done.
void RunTogether(int threads, const std::function<void(int)> &body);

}  // namespace qo_test
