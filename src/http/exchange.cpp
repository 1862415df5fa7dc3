/*
 * Sends the answer to one request, either whole through reply or as a stream that beginStream
 * opens, writeBody and writeFile fill and endStream closes. Both ways claim the same responded
 * flag, so an exchange gives at most one answer, and both take over the headers collected so far.
 * A failed write marks the connection for closing, because the peer may hold half an answer. The
 * keep-alive decision reads that mark together with the state of the request body.
 */
#include "http/exchange.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "base/text.h"
#include "route/send_now.h"

namespace tavix::http {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The status line, the fields in their order and the blank line.
std::string responseHeadText(const beast::http::response_header<>& res) {
  const std::string_view reason = res.reason();
  // 17 is the 13 bytes of the fixed part of the status line, its line end and the closing blank
  // line, two bytes each. The 4 per field covers the colon, the space and the line end.
  size_t size = 17 + reason.size();
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
  // Beast keeps the version as major times ten plus minor, so 11 prints as 1.1. A code is split
  // into three digits: 404 gives 4, 0 and 4.
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line).append(reason).append("\r\n");
  for (const auto& f : res) out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace

// Complete before the constructor, which destroys members when it fails.
struct Exchange::Streamed {
  beast::http::response<beast::http::buffer_body> res;
  // Refers to res, so res must be declared first and the pair must stay at one address. The
  // exchange therefore holds it on the heap between calls.
  beast::http::response_serializer<beast::http::buffer_body> sr{res};
  // Set for a HEAD request: the header goes out, and later body calls succeed without sending
  // anything.
  bool head = false;
};

Exchange::Exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, std::string host,
                   std::string path, std::string rawQuery, bool tls)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      host_(std::move(host)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      tls_(tls),
      body_(stream, buffer, parser) {}

Exchange::~Exchange() = default;

void Exchange::takeResponseHeaders(beast::http::fields& into) {
  // Moved whole, not field by field. Before the status is set: the fields
  // also hold the reason phrase.
  into = std::move(responseHeaders_);
  // A moved-from container has no promised content; clearing leaves the exchange with a known
  // empty set.
  responseHeaders_.clear();
}

// Sends only the header. The body framing is chosen here and holds for the rest of the stream.
asio::awaitable<base::Status> Exchange::beginStream(beast::http::status status,
                                                    std::optional<std::uint64_t> contentLength) {
  if (responded_) co_return base::failMsg("answer already started");
  responded_ = true;
  streamed_ = std::make_unique<Streamed>();
  auto& res = streamed_->res;
  takeResponseHeaders(res);
  res.result(status);
  res.version(parser_.get().version());
  streamed_->head = header().method() == beast::http::verb::head;
  const bool bodiless = status == beast::http::status::no_content || status == beast::http::status::not_modified;
  if (contentLength) {
    res.content_length(*contentLength);
  } else if (bodiless || streamed_->head) {
    // No body and no framing.
  } else if (res.version() >= 11) {
    res.chunked(true);
  } else {
    forceClose_ = true;  // the end of the connection ends the body
  }
  // Must follow the framing choice above, which may have set forceClose_, so that the header tells
  // the peer what will really happen to the connection.
  res.keep_alive(keepAlive());
  // No data but more to come lets the serializer stop after the header and wait for the first
  // piece.
  res.body().data = nullptr;
  res.body().more = !streamed_->head;
  auto [ec, n] = co_await beast::http::async_write_header(stream_, streamed_->sr, kTuple);
  if (ec) {
    forceClose_ = true;
    co_return base::failMsg(ec.message());
  }
  co_return base::Status{};
}

// The piece is not copied, so its memory must stay valid until the write completes. An empty piece
// sends nothing and does not end the body.
asio::awaitable<base::Status> Exchange::writeBody(asio::const_buffer piece) {
  if (!streamed_) co_return base::failMsg("answer not started");
  if (streamed_->head || piece.size() == 0) co_return base::Status{};
  auto& body = streamed_->res.body();
  // The body type wants a mutable pointer, but the serializer only reads through it.
  body.data = const_cast<void*>(piece.data());
  body.size = piece.size();
  body.more = true;
  auto [ec, n] = co_await beast::http::async_write(stream_, streamed_->sr, kTuple);
  // need_buffer is the normal end of a piece here: the serializer has used up the data and, as
  // more is set, asks for the next.
  if (ec && ec != beast::http::error::need_buffer) {
    forceClose_ = true;
    co_return base::failMsg(ec.message());
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Exchange::writeFile(int fd, std::uint64_t offset, std::uint64_t size) {
  if (!streamed_) co_return base::failMsg("answer not started");
  if (streamed_->head || size == 0) co_return base::Status{};
  // Once the header has gone out, a missing part of the body cannot be reported in the answer, so
  // each failure also closes the connection.
  auto fail = [this](std::string text) {
    forceClose_ = true;
    return base::Status(base::failMsg(std::move(text)));
  };
  // Only bytes the serializer does not frame or encrypt may skip it.
  if (streamed_->res.chunked() || tls_) co_return fail("file body needs a plain answer of known length");
  auto& socket = stream_.socket();
  beast::error_code ec;
  // Without this, sendfile could block the thread on a full socket instead of returning EAGAIN.
  socket.native_non_blocking(true, ec);
  if (ec) co_return fail(ec.message());
  auto at = static_cast<off_t>(offset);
  while (size > 0) {
    // Advances the local offset itself and leaves the descriptor's own position alone. Each call
    // is capped at 1 MiB, so 2.5 MiB takes at least three calls, and a short count just goes round
    // again.
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &at, std::min<std::uint64_t>(size, 1 << 20));
    if (n > 0) {
      size -= static_cast<std::uint64_t>(n);
      continue;
    }
    // The file is shorter than the caller said, so the bytes still owed cannot be sent.
    if (n == 0) co_return fail("file ended early");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(std::string("send file: ") + std::strerror(errno));
    // The socket's buffer is full: wait until the page has read some.
    std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_write, kTuple);
    if (ec) co_return fail(ec.message());
  }
  co_return base::Status{};
}

// With more cleared, the serializer finishes the message: a chunked answer gets its last chunk,
// while one of known length needs no further bytes.
asio::awaitable<base::Status> Exchange::endStream() {
  if (!streamed_) co_return base::failMsg("answer not started");
  if (streamed_->head) co_return base::Status{};
  auto& body = streamed_->res.body();
  body.data = nullptr;
  body.size = 0;
  body.more = false;
  auto [ec, n] = co_await beast::http::async_write(stream_, streamed_->sr, kTuple);
  if (ec && ec != beast::http::error::need_buffer) {
    forceClose_ = true;
    co_return base::failMsg(ec.message());
  }
  co_return base::Status{};
}

const std::string& Exchange::clientAddress() {
  if (!clientAddress_) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    // A failed lookup is stored as an empty string, so it is not tried again.
    clientAddress_ = ec ? std::string() : peer.address().to_string();
  }
  return *clientAddress_;
}

// The request must have been read to its end, or its leftover bytes would be taken for the next
// request. The result can change as the body is read or a write fails.
bool Exchange::keepAlive() const {
  return !forceClose_ && !body_.failed() && !takenOver_ && parser_.is_done() && parser_.get().keep_alive();
}

asio::awaitable<void> Exchange::reply(beast::http::status status, std::string body) {
  if (responded_) co_return;
  responded_ = true;
  const bool head = header().method() == beast::http::verb::head;
  beast::http::response<beast::http::empty_body> res;
  takeResponseHeaders(res);
  res.result(status);
  res.version(parser_.get().version());
  if (head) {
    // HEAD announces the length of the body it leaves out.
    res.content_length(body.size());
    res.keep_alive(keepAlive());
  } else {
    // These statuses cannot carry a body; sent anyway, its bytes would be read as the start of the
    // next answer.
    if (!body.empty() && (beast::http::to_status_class(status) == beast::http::status_class::informational ||
                          status == beast::http::status::no_content || status == beast::http::status::not_modified)) {
      throw std::invalid_argument("invalid response body");
    }
    res.keep_alive(keepAlive());
    res.content_length(body.size());
  }
  // The head as Beast's serializer lays it out, written with the body in
  // one gather write: the serializer's buffer sequences cost more than the
  // rest of a small proxied request together.
  const std::string text = responseHeadText(res);
  std::array<asio::const_buffer, 2> pieces{asio::buffer(text), asio::buffer(body.data(), head ? 0 : body.size())};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
  // Drops what sendNow reports as sent, so only the remainder is awaited. With a 200-byte head, a
  // 1000-byte body and 700 bytes sent, the last 500 bytes of the body are left.
  rest.consume(route::sendNow(stream_.socket(), pieces));
  if (beast::buffer_bytes(rest) == 0) co_return;
  auto [ec, n] = co_await asio::async_write(stream_, rest, kTuple);
  // The caller gets no status from reply; a failed write shows only in keepAlive turning false.
  if (ec) forceClose_ = true;
}

}  // namespace tavix::http
