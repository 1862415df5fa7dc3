// A loopback TCP relay that holds every byte for a fixed time in each
// direction, standing in for a long network path (this kernel has no netem).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace tavix::bench {

class DelayRelay {
 public:
  // Accepts on 127.0.0.1 (port() tells which) and connects each accepted
  // stream to 127.0.0.1:targetPort.
  DelayRelay(uint16_t targetPort, std::chrono::microseconds oneWayDelay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavix::bench
