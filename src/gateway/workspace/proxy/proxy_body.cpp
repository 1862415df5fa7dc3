/*
 * Reads the body of a remote answer, either straight from the response or through zlib. The reader
 * keeps one buffer of compressed input, refills it only when it is used up, and asks the decoder
 * for output until the caller gets at least one byte, the end or an error. A compressed body that
 * stops inside a gzip member is an error, not an end.
 */
#include "gateway/workspace/proxy/proxy_body.h"

#include <algorithm>

namespace tavix::gateway {

GzipInflater::GzipInflater() {
  // 16 + window bits: gzip framing only.
  ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (ready_) inflateEnd(&z_);
}

// Z_BUF_ERROR means only that no progress was possible, which is normal when the input is empty.
base::Result<size_t> GzipInflater::inflate(std::string_view in, size_t* consumed, asio::mutable_buffer out) {
  *consumed = 0;
  if (!ready_) return base::failMsg("gzip: decoder unavailable");
  // The reset waits for further input, so atMemberEnd stays true when the stream really ends here.
  if (memberEnded_ && !in.empty()) {
    // Another member follows.
    if (inflateReset(&z_) != Z_OK) return base::failMsg("gzip: reset failed");
    memberEnded_ = false;
  }
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  z_.next_out = static_cast<Bytef*>(out.data());
  z_.avail_out = static_cast<uInt>(out.size());
  const int rc = ::inflate(&z_, Z_NO_FLUSH);
  *consumed = in.size() - z_.avail_in;
  const size_t produced = out.size() - z_.avail_out;
  if (rc == Z_STREAM_END) {
    memberEnded_ = true;
  } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && (produced > 0 || *consumed > 0 || in.empty()))) {
    return base::failMsg(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
  }
  return produced;
}

ProxyBodyReader::ProxyBodyReader(UpstreamResponse& response, bool inflate) : response_(response) {
  if (inflate) {
    gzip_ = std::make_unique<GzipInflater>();
    in_.resize(64 * 1024);
  }
}

asio::awaitable<base::Result<size_t>> ProxyBodyReader::read(asio::mutable_buffer out) {
  if (!gzip_) co_return co_await response_.read(out);
  // A result of 0 stands for the end of the body, and an empty output would also count as full
  // below.
  if (out.size() == 0) co_return size_t{0};
  for (;;) {
    // With the output full last time, the decoder may hold more output.
    if (inPos_ < inLen_ || pending_) {
      size_t consumed = 0;
      auto n = gzip_->inflate(std::string_view(in_.data() + inPos_, inLen_ - inPos_), &consumed, out);
      if (!n) co_return base::fail(n.error());
      inPos_ += consumed;
      // 100 compressed bytes may expand to 100 KiB. With a 64 KiB output the first call uses up
      // all input and fills it; pending_ makes the next read fetch the remaining 36 KiB before the
      // response is read again.
      pending_ = *n == out.size();
      if (*n > 0) co_return *n;
      if (consumed == 0 && inPos_ < inLen_ && !gzip_->atMemberEnd()) co_return base::failMsg("gzip: stalled");
      continue;
    }
    if (ended_) {
      if (!gzip_->atMemberEnd()) co_return base::failMsg("unexpected EOF");
      co_return size_t{0};
    }
    auto got = co_await response_.read(asio::buffer(in_));
    if (!got) co_return base::fail(got.error());
    if (*got == 0) {
      ended_ = true;
      continue;
    }
    // Nothing is lost by starting over, as the loop gets here only when the old input is used up.
    inPos_ = 0;
    inLen_ = *got;
  }
}

asio::awaitable<base::Result<std::string>> ProxyBodyReader::readUpTo(size_t limit, bool* more) {
  // An inflated body's length is not the declared one.
  std::optional<uint64_t> n;
  if (!gzip_) n = response_.contentLength();
  co_return co_await linkclient::readBodyUpTo([this](asio::mutable_buffer b) { return read(b); }, limit, more,
                                              64 * 1024, n && *n <= limit ? *n : 0);
}

}  // namespace tavix::gateway
