// Packets and request ids over one byte channel.
//
// A Connection sends requests, each with a fresh id, and hands back replies
// matched to the requests still waiting for them, in whatever order the
// server answers. A request whose caller stopped caring (a transfer that was
// cut short) is abandoned: its reply is read and dropped when it arrives, so
// the next request never sees a stale answer.
//
// Any malformed packet, unknown reply id or channel failure breaks the
// connection for good (the stream can no longer be trusted to be in step);
// every later call fails with that first error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sftpclient/byte_channel.h"

namespace tavix::sftpclient {

struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  // The whole packet after its length; kept whole so that data can be handed
  // on without another copy.
  std::string packet;
  static constexpr size_t kBodyOffset = 5;  // type and id

  std::string_view body() const { return std::string_view(packet).substr(kBodyOffset); }
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<ByteChannel> channel);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends "init" for version 3 and reads the server's "version" reply. The
  // server must answer version 3. The extensions it names are kept.
  base::Status handshake();
  // Whether the server's version reply named this extension.
  bool hasExtension(std::string_view name) const { return extensions_.contains(name); }

  // Sends one request of the given type: id, then payload. Returns the id.
  base::Result<uint32_t> send(uint8_t type, std::string_view payload, std::string_view tail = {});
  // The next reply to a request that is neither answered nor abandoned.
  // Fails when no such request is waiting.
  base::Result<Reply> receive();
  // The reply to this request will be dropped when it arrives.
  void abandon(uint32_t id);
  // Sends one request and waits for its reply. No other live request may be
  // waiting (abandoned ones may).
  base::Result<Reply> call(uint8_t type, std::string_view payload);

  size_t waiting() const { return live_.size(); }
  bool broken() const { return broken_.has_value(); }

  // Closes the channel; later calls fail. Closing twice is a success.
  base::Status close();

 private:
  base::Status usable() const;
  base::Error breakWith(base::Error e);
  base::Status writePacket(const std::string& packet);
  base::Status readExact(char* out, size_t n);
  base::Result<std::string> readPacket();

  std::unique_ptr<ByteChannel> channel_;
  std::optional<base::Error> broken_;
  bool closed_ = false;
  uint32_t nextId_ = 1;
  std::set<uint32_t> live_;
  std::set<uint32_t> abandoned_;
  std::map<std::string, std::string, std::less<>> extensions_;
  // Bytes read from the channel but not yet taken.
  std::vector<char> in_;
  size_t inBegin_ = 0;
  size_t inEnd_ = 0;
};

}  // namespace tavix::sftpclient
