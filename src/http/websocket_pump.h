// A proxied websocket after the remote agreed to the upgrade: the page's
// connection and the remote's are joined byte for byte until either ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <memory>

#include "http/exchange.h"
#include "linkclient/transport.h"

namespace tavix::http {

// Takes the page's connection over, writes the 101 answer with `header`
// (already cleaned; the upgrade pair is added here) together with the bytes
// the remote sent right behind its own 101, forwards the bytes the page sent
// right behind its request, then copies both ways until one side ends, and
// closes both.
asio::awaitable<void> tunnelWebSocket(Exchange& ex, const boost::beast::http::fields& header,
                                      std::unique_ptr<linkclient::Connection> upstream);

}  // namespace tavix::http
