// Starts the fake remote Tavix instance (tests/fakes/tavix/fake_tavix.js) as
// a child process on loopback and talks to its control port: behaviour
// settings, counters and the requests it saw.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/proxy_peers.h"

namespace tavix::testsupport {

class FakeTavix {
 public:
  struct Options {
    std::string certPem;  // both set: serve HTTPS
    std::string keyPem;
    std::string adminPath;   // default "/@admin"
    std::string entryQuery;  // set: the entry page wants exactly this query
  };

  explicit FakeTavix(Options options = {});
  ~FakeTavix();
  FakeTavix(const FakeTavix&) = delete;
  FakeTavix& operator=(const FakeTavix&) = delete;

  bool ready() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" or "https://127.0.0.1:port".
  std::string baseUrl() const;
  std::string log() const;

  // Merges the object into the fake's behaviour settings (see the script).
  void configure(const nlohmann::json& patch);
  void reset();
  // Answers every request that the "holds" setting kept waiting.
  void releaseHeld();
  nlohmann::json stats();
  // Requests seen for "METHOD /path".
  int count(std::string_view methodAndPath);

  // One request as the fake saw it, headers in order with duplicates.
  struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    // Values of a header (name compared without regard to case).
    std::vector<std::string> values(std::string_view name) const;
    std::string value(std::string_view name) const;  // first value or ""
  };
  std::vector<SeenRequest> requests(std::string_view methodAndPath = {});
  std::vector<SeenRequest> websocketHandshakes();

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body = {});

  Options options_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  uint16_t controlPort_ = 0;
};

}  // namespace tavix::testsupport
