// Sockets that no program the launcher starts inherits. Asio opens and
// accepts without SOCK_CLOEXEC, so the web view's helper processes would
// hold the launcher's listener and its peers' connections; setting the flag
// afterwards leaves a window in which another thread may start one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tuple>

namespace tavix::route {

// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec.
boost::system::error_code openCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
boost::system::error_code openCloseOnExec(boost::asio::ip::tcp::acceptor& acceptor,
                                          const boost::asio::ip::tcp& protocol);

// Waits for the next connection and accepts it close-on-exec onto
// `executor`, like async_accept. A closed acceptor ends the wait with
// operation_aborted or bad_descriptor.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> acceptCloseOnExec(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& executor,
    boost::asio::ip::tcp::endpoint& peer);

}  // namespace tavix::route
