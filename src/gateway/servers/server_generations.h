// A counter per server that moves on whenever the server's settings stop
// holding (an edit of how it is reached, a delete, a reset). Work begun for
// the old settings reads the counter first and keeps what it found only
// while the counter has not moved.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tavix::gateway {

class ServerGenerations {
 public:
  uint64_t current(const std::string& id);
  void bump(const std::string& id);
  // Runs `keep` (which stores something about the server) only while the
  // generation still holds, and answers whether it ran: a reset cannot
  // slip in between.
  bool ifCurrent(const std::string& id, uint64_t generation, const std::function<void()>& keep);

 private:
  std::mutex mu_;  // guards generations_
  std::map<std::string, uint64_t> generations_;
};

}  // namespace tavix::gateway
