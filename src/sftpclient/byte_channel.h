// The byte stream an SFTP session runs over.
//
// In the launcher this is the "sftp" subsystem channel of an SSH connection;
// in tests it is a script or a socket to a real server. The session only ever
// needs an ordered, reliable, blocking stream of bytes in both directions, so
// it does not depend on the SSH library at all.
//
// Calls block the calling thread. One session uses its channel from one
// thread at a time; an implementation whose underlying connection belongs to
// another thread is free to hand each call over to that thread and wait.
// An implementation bounds its own waits (a dead peer must end in an error,
// not a thread blocked forever). Downloads keep up to 8 MiB of read replies
// travelling at once: an SSH channel whose receive window follows the size
// of each read (libssh's does) should read from its library in pieces of
// that size into a buffer of its own, or the window caps the rate on long
// paths.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tavix::sftpclient {

class ByteChannel {
 public:
  virtual ~ByteChannel() = default;

  // Waits until at least one byte is available and copies at most
  // buffer.size() bytes into it. Returns the count; 0 means the peer ended the
  // stream (only then, and only for a non-empty buffer).
  virtual base::Result<std::size_t> readSome(std::span<char> buffer) = 0;
  // Fills the whole buffer with bytes the caller knows are coming (the rest
  // of a packet); returns less only when the stream ends first. A channel
  // fed by another thread can then wake its reader once instead of for every
  // piece that arrives.
  base::Result<std::size_t> readFull(std::span<char> buffer) {
    std::size_t have = 0;
    while (have < buffer.size()) {
      auto n = readAtLeast(buffer.subspan(have), buffer.size() - have);
      if (!n) return n;
      if (*n == 0) break;
      have += *n;
    }
    return have;
  }

  // Sends every byte of data, or fails. A failure leaves the stream unusable.
  virtual base::Status writeAll(std::string_view data) = 0;

  // Ends the stream in both directions and releases it. Calling it again is a
  // success that does nothing; reads and writes after it fail.
  virtual base::Status close() = 0;

  // A function that may be called from any thread at any time, also after
  // the channel is gone: a call blocked on the channel fails at once and
  // the stream is unusable from then on. Empty when the channel has none.
  virtual std::function<void()> interrupter() { return {}; }

 protected:
  // readSome that may wait until `atLeast` bytes have come (fewer only at
  // the end of the stream); by default it waits for one.
  virtual base::Result<std::size_t> readAtLeast(std::span<char> buffer, std::size_t /*atLeast*/) {
    return readSome(buffer);
  }
};

}  // namespace tavix::sftpclient
