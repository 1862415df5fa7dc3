/*
 * Creates TCP sockets through direct system calls that set close-on-exec at creation, then hands
 * the descriptors to Asio objects. Both opening overloads share one template. Accepting alternates
 * between a non-blocking accept4 and an awaited readiness wait until it has a connection or an
 * error.
 */
#include "route/close_on_exec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace tavix::route {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

error_code lastSystemError() { return {errno, boost::system::system_category()}; }

template <class Socket>
error_code openCloseOnExecAs(Socket& socket, const tcp& protocol) {
  // The flag goes into the same call, so no moment exists in which a program started by another
  // thread could inherit the descriptor.
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return lastSystemError();
  error_code ec;
  socket.assign(protocol, fd, ec);
  // A failed assign leaves the descriptor with us, and it would leak if not closed here.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

error_code openCloseOnExec(tcp::socket& socket, const tcp& protocol) { return openCloseOnExecAs(socket, protocol); }

error_code openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol) {
  return openCloseOnExecAs(acceptor, protocol);
}

asio::awaitable<std::tuple<error_code, tcp::socket>> acceptCloseOnExec(tcp::acceptor& acceptor,
                                                                       const asio::any_io_executor& executor,
                                                                       tcp::endpoint& peer) {
  tcp::socket socket(executor);
  error_code ec;
  // The wait below says a connection is queued; the accept itself must
  // never block, also when that peer has already given up.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  for (;;) {
    // Checked on each round, because the acceptor may have been closed while this coroutine was
    // suspended.
    if (!acceptor.is_open()) co_return std::tuple{error_code(asio::error::bad_descriptor), std::move(socket)};
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (length <= peer.capacity()) {
        std::memcpy(peer.data(), &address, length);
        peer.resize(length);
      }
      // The protocol comes from the address family just copied into peer, so peer has to be filled
      // first.
      socket.assign(peer.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    const int err = errno;
    if (err == EINTR) continue;
    // EAGAIN only means that nothing is queued now, perhaps because the announced peer has gone;
    // the loop then waits again.
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (err == EBADF) co_return std::tuple{error_code(asio::error::bad_descriptor), std::move(socket)};
      co_return std::tuple{error_code(err, boost::system::system_category()), std::move(socket)};
    }
    std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::tuple{ec, std::move(socket)};
  }
}

}  // namespace tavix::route
