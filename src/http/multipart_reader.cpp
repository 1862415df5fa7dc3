/*
 * Reads a body in pieces and feeds each to the parser, with an optional wait between reads.
 */
#include "http/multipart_reader.h"

#include <array>

namespace tavix::http {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

asio::awaitable<base::Status> readMultipart(Exchange& ex, MultipartParser& parser,
                                            const MultipartPieceDone& afterPiece) {
  std::array<char, kReadChunk> chunk;
  while (!parser.done()) {
    auto n = co_await ex.body().readSome(asio::buffer(chunk));
    if (!n) co_return base::fail(n.error());
    // A read of zero bytes is the end of the body, so finish() decides whether the closing
    // boundary was missing.
    if (*n == 0) co_return parser.finish();
    if (auto st = parser.feed(std::string_view(chunk.data(), *n)); !st) co_return st;
    if (afterPiece) {
      if (auto st = co_await afterPiece(); !st) co_return st;
    }
  }
  co_return base::Status{};
}

}  // namespace tavix::http
