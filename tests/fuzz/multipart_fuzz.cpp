// An upload body is whatever a local page sends. Beyond not crashing: the
// parts a body yields may not depend on how the body was split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart_parser.h"

namespace {

class LogSink final : public tavix::http::MultipartSink {
 public:
  std::string log;
  tavix::base::Status partBegin(const tavix::http::MultipartPart& p) override {
    log += "[" + p.formName + "|" + p.fileName + "]";
    return {};
  }
  tavix::base::Status partData(std::string_view b) override {
    log.append(b);
    return {};
  }
  tavix::base::Status partEnd() override {
    log += ".";
    return {};
  }
};

// The log, or "!" when the body is refused; the body is fed in pieces.
std::string run(std::string_view body, size_t piece) {
  LogSink sink;
  tavix::http::MultipartParser parser("b0undary", sink);
  for (size_t at = 0; at < body.size(); at += piece)
    if (!parser.feed(body.substr(at, piece))) return "!";
  if (!parser.finish()) return "!";
  return sink.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, the rest is the body.
  const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (run(body, body.size() + 1) != run(body, piece)) std::abort();
  return 0;
}
