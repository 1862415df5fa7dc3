// The body of a remote answer as the proxy hands it on: as it arrives, or
// inflated when the proxy asked for gzip and the remote used it.
#pragma once

#include <zlib.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "gateway/workspace/proxy/proxy_upstream.h"

namespace tavix::gateway {

// A streaming gzip decoder (several members in a row are one stream).
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Inflates from `in` into `out`; *consumed tells how much input was used.
  // 0 bytes out with input left means the decoder needs more input.
  base::Result<size_t> inflate(std::string_view in, size_t* consumed, asio::mutable_buffer out);
  // Whether the input so far ends at the end of a member.
  bool atMemberEnd() const { return memberEnded_; }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool memberEnded_ = false;
};

class ProxyBodyReader {
 public:
  // `response` outlives the reader.
  ProxyBodyReader(UpstreamResponse& response, bool inflate);

  // Body bytes into out; 0 at the end.
  asio::awaitable<base::Result<size_t>> read(asio::mutable_buffer out);
  asio::awaitable<base::Result<std::string>> readUpTo(size_t limit, bool* more);

 private:
  UpstreamResponse& response_;
  std::unique_ptr<GzipInflater> gzip_;
  std::vector<char> in_;
  size_t inPos_ = 0;
  size_t inLen_ = 0;
  bool ended_ = false;
  bool pending_ = false;
};

}  // namespace tavix::gateway
