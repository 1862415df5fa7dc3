#include "gateway/workspace/proxy/proxy_page_watch.h"

#include <sys/socket.h>

#include <cerrno>

namespace tavix::gateway {

void PageWatch::start() {
  if (ex_.buffer().size() == 0) arm();
}

void PageWatch::stop() {
  // The wait is left to end with the next bytes of the page (its next
  // request) or the connection's close: cancelling it would cost a turn of
  // the event loop, and while it waits the server's read of the next
  // request queues behind it without a read that finds nothing.
  stopped_ = true;
}

void PageWatch::arm() {
  ex_.stream().socket().async_wait(asio::socket_base::wait_read,
                                   [self = shared_from_this()](const beast::error_code& ec) {
                                     // After stop() the exchange may be gone; the watch itself is kept
                                     // alive by this handler.
                                     if (self->stopped_ || ec == asio::error::operation_aborted) return;
                                     self->onReadable();
                                   });
}

void PageWatch::onReadable() {
  auto& buffer = ex_.buffer();
  const auto space = buffer.prepare(4096);
  const ssize_t n = ::recv(ex_.stream().socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  if (n > 0) {
    buffer.commit(static_cast<size_t>(n));
    return;  // a next request: kept for the server
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    arm();
    return;
  }
  gone_ = true;
  cancelWork_.emit(asio::cancellation_type::terminal);
}

}  // namespace tavix::gateway
