// Whatever an SFTP server sends: the input is the server's whole side of the
// conversation, played to a session that lists, stats, downloads, uploads
// and walks a tree. Beyond not crashing: a download never hands out more
// than the size it announced, and every operation ends (the input runs out).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sftpclient/session.h"

namespace {

using namespace tavix;

class InputChannel final : public sftpclient::ByteChannel {
 public:
  explicit InputChannel(std::string_view data) : data_(data) {}
  base::Result<std::size_t> readSome(std::span<char> buffer) override {
    if (pos_ == data_.size()) return std::size_t{0};
    // Uneven pieces, so packets arrive split in many ways.
    const size_t n = std::min({buffer.size(), data_.size() - pos_, size_t{1} + (pos_ * 7919) % 5000});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status writeAll(std::string_view) override { return {}; }
  base::Status close() override { return {}; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class FixedRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t n) override { return std::string(n, '\x11'); }
};

class Zeros final : public sftpclient::Reader {
 public:
  base::Result<size_t> read(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), left_);
    std::memset(buffer.data(), 0, n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_ = 5000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  sftpclient::SessionOptions options;
  options.transfer.chunkSize = 1024;
  options.transfer.maxInFlight = 3;
  options.random = std::make_shared<FixedRandom>();
  auto session = sftpclient::Session::open(
      [input]() -> base::Result<std::unique_ptr<sftpclient::ByteChannel>> {
        return std::make_unique<InputChannel>(input);
      },
      options);
  if (!session) return 0;
  (void)session->stat("/a");
  (void)session->list("/d");
  if (auto d = session->download("/f")) {
    uint64_t total = 0;
    char buf[700];
    for (;;) {
      auto n = d->reader->read(buf);
      if (!n || *n == 0) break;
      total += *n;
      if (total > static_cast<uint64_t>(d->info.size)) std::abort();
    }
    (void)d->reader->close();
  }
  Zeros zeros;
  (void)session->upload("/d", "x", zeros);
  (void)session->setPermissions("/d", 0755, 1, 2, true);
  (void)session->close();
  return 0;
}
