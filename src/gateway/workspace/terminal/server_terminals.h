// What the servers area may ask of the running terminals: closing those of
// one server when its session ends or its runtime is reset.
#pragma once

#include <cstddef>
#include <string>

namespace tavix::gateway {

class ServerTerminals {
 public:
  virtual ~ServerTerminals() = default;
  // Sends each of the server's terminal page sockets a close frame; returns
  // how many there were.
  virtual size_t closeServerTerminals(const std::string& serverId) = 0;
};

}  // namespace tavix::gateway
