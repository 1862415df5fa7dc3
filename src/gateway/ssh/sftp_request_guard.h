// What ends an SFTP request early: the page that asked for it going away.
// SFTP calls block a thread of the file pool; they are interrupted through
// their channel, from the request's own thread, once the page's connection
// has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "http/exchange.h"

namespace tavix::gateway {

// Interrupts the channel of one request's SFTP session, whether it is
// already open or opens later.
class SFTPInterrupt {
 public:
  // The channel's interrupter; called at once when the request was
  // interrupted before its channel was open.
  void arm(std::function<void()> interrupter);
  void interrupt();
  bool interrupted() const;

 private:
  mutable std::mutex mu_;
  std::function<void()> interrupter_;
  bool interrupted_ = false;
};

// Completes only when cancelled. Meanwhile, once the page's side of the
// connection has ended (it closed or reset it) it interrupts the request.
// Bytes the page sends while the request has not read its whole body are
// that body; bytes after it could be a next request, and the watch gives
// up telling the two apart (the request then runs to its own end).
asio::awaitable<void> interruptWhenPageLeaves(http::Exchange& ex, std::shared_ptr<SFTPInterrupt> interrupt);

}  // namespace tavix::gateway
