// Private Linux namespaces for tests that need fixed ports or their own
// mounts. We run as root; where the kernel or a container refuses, the
// functions say why, and the test skips with that reason.
//
//   std::string why = qo_test::EnterPrivateNetwork();
//   if (!why.empty()) GTEST_SKIP() << why;
//   qo_test::HttpStandin embed(handler, 11434);   // nobody else sees it
//
// Namespaces belong to threads: call these on the main thread before any
// thread is started (a stand-in, a runtime call that starts one), so that
// every later thread shares them. Each test runs in a process of its own,
// so nothing leaks into other tests.
#pragma once

#include <cstddef>
#include <string>

namespace qo_test {

// A network namespace of its own for this process with only the loopback
// interface, up: a stand-in may listen on 127.0.0.1 at a fixed port (the
// embedding service's 11434), and no real service on the machine can be
// reached. "" on success (also on a second call), else the reason.
std::string EnterPrivateNetwork();

// A mount namespace of its own whose mounts do not propagate back, so that
// the helpers below change nothing outside this process. "" or the reason.
std::string EnterPrivateMounts();

// Mounts a tmpfs of at most bytes on dir (a small disk that fills up), and
// turns a mount read-only. "" or the reason. Only after EnterPrivateMounts.
std::string MountTmpfs(const std::string &dir, std::size_t bytes);
std::string RemountReadOnly(const std::string &dir);

}  // namespace qo_test
