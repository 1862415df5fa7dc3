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

bool hasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (base::equalFoldAscii(base::trimSpace(list.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

// The status line, the fields in their order and the blank line.
std::string responseHeadText(const beast::http::response_header<>& res) {
  const std::string_view reason = res.reason();
  size_t size = 17 + reason.size();
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  std::string out;
  out.reserve(size);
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
  beast::http::response_serializer<beast::http::buffer_body> sr{res};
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
      tls_(tls) {}

Exchange::~Exchange() = default;

void Exchange::takeResponseHeaders(beast::http::fields& into) {
  // Moved whole, not field by field. Before the status is set: the fields
  // also hold the reason phrase.
  into = std::move(responseHeaders_);
  responseHeaders_.clear();
}

std::string_view Exchange::headerValue(std::string_view name) const {
  auto it = header().find(name);
  return it == header().end() ? std::string_view() : std::string_view(it->value());
}

std::vector<std::string> Exchange::cookies(std::string_view name) const {
  std::vector<std::string> out;
  auto [first, last] = header().equal_range(beast::http::field::cookie);
  for (auto f = first; f != last; ++f) {
    std::string_view line = f->value();
    size_t start = 0;
    while (start < line.size()) {
      size_t semi = line.find(';', start);
      if (semi == std::string_view::npos) semi = line.size();
      std::string_view part = base::trimSpace(line.substr(start, semi - start));
      start = semi + 1;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(value);
    }
  }
  return out;
}

std::optional<std::string> Exchange::cookie(std::string_view name) const {
  auto all = cookies(name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

bool Exchange::isWebSocketUpgrade() const {
  return hasToken(headerValue("Connection"), "upgrade") && hasToken(headerValue("Upgrade"), "websocket");
}

asio::awaitable<base::Status> Exchange::sendContinueIfAsked() {
  if (continueSent_ || !base::equalFoldAscii(headerValue("Expect"), "100-continue")) co_return base::Status{};
  continueSent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
  if (ec) co_return base::failMsg(ec.message());
  co_return base::Status{};
}

asio::awaitable<beast::error_code> Exchange::readBodyPiece() {
  // Each read gets the whole idle limit again: a slow upload that keeps
  // sending is fine, one that stops is not.
  if (bodyIdle_) stream_.expires_after(*bodyIdle_);
  if (waitingBody_) *waitingBody_ = true;
  auto [ec, n] = co_await beast::http::async_read_some(stream_, buffer_, parser_, kTuple);
  if (waitingBody_) *waitingBody_ = false;
  if (bodyIdle_ && ec != beast::error::timeout) stream_.expires_never();
  co_return ec;
}

asio::awaitable<base::Result<std::string>> Exchange::readBody() {
  std::string body;
  if (bodyFailed_) co_return base::fail(kErrBodyTooLarge);
  if (parser_.is_done()) co_return body;
  if (auto st = co_await sendContinueIfAsked(); !st) co_return base::fail(st.error());
  char chunk[16384];
  while (!parser_.is_done()) {
    parser_.get().body().data = chunk;
    parser_.get().body().size = sizeof chunk;
    auto ec = co_await readBodyPiece();
    if (ec && ec != beast::http::error::need_buffer) {
      bodyFailed_ = true;
      forceClose_ = true;
      co_return base::failMsg(ec == beast::http::error::partial_message ? "unexpected EOF" : ec.message());
    }
    const size_t got = sizeof chunk - parser_.get().body().size;
    bodyRead_ += got;
    if (bodyLimit_ && bodyRead_ > *bodyLimit_) {
      bodyFailed_ = true;
      forceClose_ = true;
      co_return base::fail(kErrBodyTooLarge);
    }
    body.append(chunk, got);
  }
  co_return body;
}

asio::awaitable<base::Result<std::size_t>> Exchange::readSome(asio::mutable_buffer into) {
  if (bodyFailed_) co_return base::fail(kErrBodyTooLarge);
  if (parser_.is_done() || into.size() == 0) co_return std::size_t{0};
  if (auto st = co_await sendContinueIfAsked(); !st) co_return base::fail(st.error());
  // Within a limit, hand out the bytes up to it and look for one more only
  // after them, so a caller learns how far the body got before it broke
  // the limit (a multipart reader tells a part's content from the rest).
  std::size_t room = into.size();
  if (bodyLimit_)
    room = std::min(room, std::max<std::size_t>(*bodyLimit_ > bodyRead_ ? *bodyLimit_ - bodyRead_ : 0, 1));
  while (!parser_.is_done()) {
    parser_.get().body().data = into.data();
    parser_.get().body().size = room;
    auto ec = co_await readBodyPiece();
    if (ec && ec != beast::http::error::need_buffer) {
      bodyFailed_ = true;
      forceClose_ = true;
      co_return base::failMsg(ec == beast::http::error::partial_message ? "unexpected EOF" : ec.message());
    }
    const std::size_t got = room - parser_.get().body().size;
    if (got == 0) continue;  // framing only (a chunk header): read on
    bodyRead_ += got;
    if (bodyLimit_ && bodyRead_ > *bodyLimit_) {
      bodyFailed_ = true;
      forceClose_ = true;
      co_return base::fail(kErrBodyTooLarge);
    }
    co_return got;
  }
  co_return std::size_t{0};
}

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
  res.keep_alive(keepAlive());
  res.body().data = nullptr;
  res.body().more = !streamed_->head;
  auto [ec, n] = co_await beast::http::async_write_header(stream_, streamed_->sr, kTuple);
  if (ec) {
    forceClose_ = true;
    co_return base::failMsg(ec.message());
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Exchange::writeBody(asio::const_buffer piece) {
  if (!streamed_) co_return base::failMsg("answer not started");
  if (streamed_->head || piece.size() == 0) co_return base::Status{};
  auto& body = streamed_->res.body();
  body.data = const_cast<void*>(piece.data());
  body.size = piece.size();
  body.more = true;
  auto [ec, n] = co_await beast::http::async_write(stream_, streamed_->sr, kTuple);
  if (ec && ec != beast::http::error::need_buffer) {
    forceClose_ = true;
    co_return base::failMsg(ec.message());
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Exchange::writeFile(int fd, std::uint64_t offset, std::uint64_t size) {
  if (!streamed_) co_return base::failMsg("answer not started");
  if (streamed_->head || size == 0) co_return base::Status{};
  auto fail = [this](std::string text) {
    forceClose_ = true;
    return base::Status(base::failMsg(std::move(text)));
  };
  // Only bytes the serializer does not frame or encrypt may skip it.
  if (streamed_->res.chunked() || tls_) co_return fail("file body needs a plain answer of known length");
  auto& socket = stream_.socket();
  beast::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return fail(ec.message());
  auto at = static_cast<off_t>(offset);
  while (size > 0) {
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &at, std::min<std::uint64_t>(size, 1 << 20));
    if (n > 0) {
      size -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return fail("file ended early");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(std::string("send file: ") + std::strerror(errno));
    // The socket's buffer is full: wait until the page has read some.
    std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_write, kTuple);
    if (ec) co_return fail(ec.message());
  }
  co_return base::Status{};
}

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
    clientAddress_ = ec ? std::string() : peer.address().to_string();
  }
  return *clientAddress_;
}

bool Exchange::keepAlive() const {
  return !forceClose_ && !takenOver_ && parser_.is_done() && parser_.get().keep_alive();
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
    res.content_length(body.size());
    res.keep_alive(keepAlive());
  } else {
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
  rest.consume(route::sendNow(stream_.socket(), pieces));
  if (beast::buffer_bytes(rest) == 0) co_return;
  auto [ec, n] = co_await asio::async_write(stream_, rest, kTuple);
  if (ec) forceClose_ = true;
}

asio::awaitable<void> Exchange::replyText(beast::http::status status, std::string_view text) {
  responseHeaders_.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  responseHeaders_.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  co_await reply(status, std::move(body));
}

}  // namespace tavix::http
