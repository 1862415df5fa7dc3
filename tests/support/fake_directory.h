// Starts the fake Tavix ID directory (tests/fakes/directory/fake_directory.js)
// as a child process on loopback with a table of answers by id.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "support/proxy_peers.h"

namespace tavix::testsupport {

class FakeDirectory {
 public:
  // `answers` maps an id to its answer, in the script's table format.
  explicit FakeDirectory(const nlohmann::json& answers);
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  bool ready() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Resolve requests seen so far.
  nlohmann::json requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tavix::testsupport
