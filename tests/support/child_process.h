// A program that a test (or a benchmark) runs beside itself, such as a
// second runtime process that plays a peer:
//
//   qo_test::ChildProcess peer(PEER_PROGRAM, {"--port", "7771"});
//
// The child dies with the process that started it, even when that one is
// killed, and the destructor ends it (SIGTERM, then SIGKILL after a bounded
// wait) and reaps it, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qo_test {

class ChildProcess {
public:
    // Starts path with the arguments; throws when it cannot fork.
    ChildProcess(const std::string &path, const std::vector<std::string> &args);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    // True while the child has not ended.
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace qo_test
