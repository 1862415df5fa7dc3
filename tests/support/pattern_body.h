// The large bodies the fake Tavix instance sends and takes (its /__proxy/
// routes and its file downloads and uploads): a known byte stream, so a test
// can stream tens of MiB both ways and check every byte without holding the
// body, and the client-side loops that do it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::testsupport {

// A block of 1048573 bytes of xorshift32 output, repeated: the stream the
// fake writes for N bytes asked of it.
const std::string& patternBlock();
// The stream's bytes [offset, offset + n).
std::string patternAt(size_t offset, size_t n);
// Lower-case hex SHA-256 of the stream's first `size` bytes, as the fake
// answers an upload.
std::string patternSha256(size_t size);

// What reading a body piece by piece found.
struct PatternRead {
  size_t received = 0;
  bool identical = true;  // every byte matched the stream at its offset
  bool failed = false;    // a read failed or timed out before the end
};

// Reads a body to its end through client.readSome(bool* failed), which
// returns the next piece and an empty one at the end, comparing each piece
// with the stream as it arrives.
template <class Client>
PatternRead readPatternBody(Client& client) {
  PatternRead out;
  for (;;) {
    bool failed = false;
    const std::string piece = client.readSome(&failed);
    if (failed) {
      out.failed = true;
      return out;
    }
    if (piece.empty()) return out;
    out.identical = out.identical && piece == patternAt(out.received, piece.size());
    out.received += piece.size();
  }
}

// Sends the stream's first `size` bytes through client.send(string_view),
// a block at a time.
template <class Client>
void sendPatternBody(Client& client, size_t size) {
  const std::string& block = patternBlock();
  for (size_t sent = 0; sent < size;) {
    const size_t n = std::min(size - sent, block.size());
    client.send(std::string_view(block.data(), n));
    sent += n;
  }
}

}  // namespace tavix::testsupport
