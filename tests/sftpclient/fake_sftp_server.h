// An in-memory SFTP version 3 server behind a ByteChannel, for the tests of
// the protocol's faults: it answers like a small real server over a map of
// files, and each test bends it (a hook that answers a request its own way,
// short reads, replies out of order, a stream cut into single bytes).
//
// It runs in the client's thread: a request is handled as soon as the
// client writes it, and when the client waits for bytes while replies are
// held back, the held replies are released, newest first.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sftpclient/byte_channel.h"
#include "sftpclient/client.h"
#include "sftpclient/wire.h"

namespace tavix::testsupport {

struct FakeNode {
  uint32_t mode = 0100644;  // type bits included
  std::string content;
  uint32_t uid = 1000;
  uint32_t gid = 1000;
  uint32_t mtime = 1714552200;  // 2024-05-01T08:30:00Z
  std::string linkTarget;
};

struct FakeRequest {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;  // after the id
  // The first string of the body (the path or handle), for assertions.
  std::string first;
};

class FakeSftpServer;

// Shared state a test keeps after the channel went into a session.
struct FakeState {
  std::map<std::string, FakeNode> files;  // absolute, cleaned paths
  std::vector<FakeRequest> requests;
  // Answers a request instead of the file system when it returns bytes
  // (whole packets, built with the helpers below); std::nullopt passes on.
  std::function<std::optional<std::string>(const FakeRequest&)> hook;
  // The version reply sent for init; empty: version 3 with posix-rename.
  std::optional<std::string> versionReply;
  // Offers "limits@openssh.com" with these and holds requests to them:
  // reads are cut short, longer writes fail.
  std::optional<sftpclient::ServerLimits> limits;
  uint32_t maxReadReply = UINT32_MAX;  // bytes per data reply
  bool reorder = false;                // hold replies until the client waits
  size_t maxChannelRead = SIZE_MAX;    // bytes per readSome
  size_t maxOutstanding = 0;           // the most requests seen unanswered
  bool closed = false;

  size_t count(uint8_t type) const;
};

// Reply packets.
std::string statusPacket(uint32_t id, uint32_t code, std::string_view message = "");
std::string handlePacket(uint32_t id, std::string_view handle);
std::string dataPacket(uint32_t id, std::string_view data);
std::string attrsPacket(uint32_t id, const sftpclient::Attrs& attrs);
std::string namePacket(uint32_t id, const std::vector<std::pair<std::string, sftpclient::Attrs>>& entries);
// Length-prefixes a packet body (type and the rest).
std::string framed(std::string_view body);
sftpclient::Attrs attrsOf(const FakeNode& node);

class FakeSftpServer final : public sftpclient::ByteChannel {
 public:
  explicit FakeSftpServer(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  base::Result<std::size_t> readSome(std::span<char> buffer) override;
  base::Status writeAll(std::string_view data) override;
  base::Status close() override;

 private:
  void handle(const std::string& packet);
  std::string answer(const FakeRequest& r);
  void reply(std::string packet);

  std::shared_ptr<FakeState> state_;
  std::string input_;
  std::deque<std::string> output_;
  size_t outputPos_ = 0;
  std::vector<std::string> held_;
  size_t received_ = 0;
  size_t consumed_ = 0;
  std::map<std::string, std::string> handles_;  // handle -> path
  std::map<std::string, bool> listed_;
  uint32_t nextHandle_ = 1;
};

}  // namespace tavix::testsupport
