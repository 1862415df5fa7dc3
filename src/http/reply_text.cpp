/*
 * Sends a short text as the whole response, setting its headers before the reply goes out.
 */
#include "http/reply_text.h"

#include <string>

namespace tavix::http {

asio::awaitable<void> replyText(Exchange& ex, beast::http::status status, std::string_view text) {
  ex.responseHeaders().set(beast::http::field::content_type, "text/plain; charset=utf-8");
  ex.responseHeaders().set("X-Content-Type-Options", "nosniff");
  // The view is copied because the reply takes a string of its own.
  std::string body(text);
  body += '\n';
  co_await ex.reply(status, std::move(body));
}

}  // namespace tavix::http
