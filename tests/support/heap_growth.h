// How far the live heap grows while some work runs: what tests of streamed
// bodies hold against "the whole body was never in memory".
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavix::testsupport {

// Bytes the heap holds for live allocations (the sanitizer's allocator
// keeps freed blocks in quarantine, so resident memory says little).
inline size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The most the live heap grew above its level at the start while `work`
// ran, sampled every millisecond from another thread.
template <class F>
size_t peakHeapGrowth(F work) {
  const size_t before = liveHeapBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      const size_t now = liveHeapBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak > before ? peak - before : 0;
}

}  // namespace tavix::testsupport
