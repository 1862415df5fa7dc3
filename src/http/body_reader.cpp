#include "http/body_reader.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/text.h"

namespace tavix::http {
namespace {

constexpr auto kBodyTuple = asio::as_tuple(asio::use_awaitable);

base::Error readFailure(const beast::error_code& ec) {
  return base::Error::msg(ec == beast::http::error::partial_message ? "unexpected EOF" : ec.message());
}

}  // namespace

asio::awaitable<base::Status> BodyReader::sendContinueIfAsked() {
  if (continueSent_) co_return base::Status{};
  auto expect = parser_.get().base().find("Expect");
  if (expect == parser_.get().base().end() || !base::equalFoldAscii(expect->value(), "100-continue"))
    co_return base::Status{};
  continueSent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), kBodyTuple);
  if (ec) co_return base::failMsg(ec.message());
  co_return base::Status{};
}

asio::awaitable<beast::error_code> BodyReader::readPiece() {
  // Each read gets the whole idle limit again: a slow upload that keeps
  // sending is fine, one that stops is not.
  if (idle_) stream_.expires_after(*idle_);
  if (waiting_) *waiting_ = true;
  auto [ec, n] = co_await beast::http::async_read_some(stream_, buffer_, parser_, kBodyTuple);
  if (waiting_) *waiting_ = false;
  if (idle_ && ec != beast::error::timeout) stream_.expires_never();
  co_return ec;
}

asio::awaitable<base::Result<std::string>> BodyReader::read() {
  std::string body;
  if (failed_) co_return base::fail(kErrBodyTooLarge);
  if (parser_.is_done()) co_return body;
  if (auto st = co_await sendContinueIfAsked(); !st) co_return base::fail(st.error());
  char chunk[16384];
  while (!parser_.is_done()) {
    parser_.get().body().data = chunk;
    parser_.get().body().size = sizeof chunk;
    auto ec = co_await readPiece();
    if (ec && ec != beast::http::error::need_buffer) {
      failed_ = true;
      co_return base::fail(readFailure(ec));
    }
    const size_t got = sizeof chunk - parser_.get().body().size;
    read_ += got;
    if (limit_ && read_ > *limit_) {
      failed_ = true;
      co_return base::fail(kErrBodyTooLarge);
    }
    body.append(chunk, got);
  }
  co_return body;
}

asio::awaitable<base::Result<std::size_t>> BodyReader::readSome(asio::mutable_buffer into) {
  if (failed_) co_return base::fail(kErrBodyTooLarge);
  if (parser_.is_done() || into.size() == 0) co_return std::size_t{0};
  if (auto st = co_await sendContinueIfAsked(); !st) co_return base::fail(st.error());
  // Within a limit, hand out the bytes up to it and look for one more only
  // after them, so a caller learns how far the body got before it broke
  // the limit (a multipart reader tells a part's content from the rest).
  std::size_t room = into.size();
  if (limit_) room = std::min(room, std::max<std::size_t>(*limit_ > read_ ? *limit_ - read_ : 0, 1));
  while (!parser_.is_done()) {
    parser_.get().body().data = into.data();
    parser_.get().body().size = room;
    auto ec = co_await readPiece();
    if (ec && ec != beast::http::error::need_buffer) {
      failed_ = true;
      co_return base::fail(readFailure(ec));
    }
    const std::size_t got = room - parser_.get().body().size;
    if (got == 0) continue;  // framing only (a chunk header): read on
    read_ += got;
    if (limit_ && read_ > *limit_) {
      failed_ = true;
      co_return base::fail(kErrBodyTooLarge);
    }
    co_return got;
  }
  co_return std::size_t{0};
}

}  // namespace tavix::http
