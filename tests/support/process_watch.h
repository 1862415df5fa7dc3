// Small waits and counts for tests that watch this process or a peer from
// outside: a condition polled until a generous limit, and the number of
// open descriptors (to show that nothing leaks).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace tavix::testsupport {

inline size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Polls pred until it holds (true) or the limit passes (false).
template <class Pred>
bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavix::testsupport
