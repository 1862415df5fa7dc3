// A write that first offers its bytes to the socket directly. A small
// answer or request head almost always fits the socket's send buffer, and
// taken this way it costs one system call instead of an asynchronous write,
// whose completion Asio queues and which then costs another turn of the
// event loop (an extra epoll_wait) on the thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>

namespace tavix::route {

// Sends what the socket takes at once, without waiting and without
// changing the socket's mode; 0 when it takes nothing or fails (the
// asynchronous write that follows meets the same failure and reports it).
template <class ConstBuffers>
std::size_t sendNow(boost::asio::ip::tcp::socket& socket, const ConstBuffers& buffers) {
  constexpr std::size_t kMaxPieces = 8;
  std::array<iovec, kMaxPieces> pieces{};
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    const boost::asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    if (count == kMaxPieces) break;
    pieces[count].iov_base = const_cast<void*>(b.data());
    pieces[count].iov_len = b.size();
    ++count;
  }
  if (count == 0 || !socket.is_open()) return 0;
  msghdr msg{};
  msg.msg_iov = pieces.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace tavix::route
