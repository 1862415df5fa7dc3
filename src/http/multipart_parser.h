// A streaming parser of multipart/form-data bodies: parts are handed to a
// sink piece by piece as the body arrives, so an upload of many megabytes
// is never held twice and each caller applies its own per-part limits.
// Bytes in, sink calls out: no I/O (readMultipart in multipart_reader.h
// feeds it from a request).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix::http {

// Every malformed body gives an error that carries this value.
inline constexpr base::ErrorKind kErrMalformedMultipart{"multipart: malformed body"};

// The media types a caller takes: form data alone, or also
// "multipart/mixed" (whose parts may still name themselves as form data).
enum class MultipartTypes { FormData, FormDataOrMixed };

// The boundary of a "multipart/form-data" Content-Type (or, when asked,
// "multipart/mixed"); anything else (or no usable boundary) is an error.
base::Result<std::string> multipartBoundary(std::string_view contentType,
                                            MultipartTypes types = MultipartTypes::FormData);

struct MultipartPart {
  std::string formName;  // the content disposition's "name"
  std::string fileName;  // its "filename"; empty when there is none
  bool hasFileName = false;
};

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // An error from any of these stops the reading and is returned as it is.
  virtual base::Status partBegin(const MultipartPart& part) = 0;
  virtual base::Status partData(std::string_view bytes) = 0;
  virtual base::Status partEnd() = 0;
};

// The parser itself: bytes in, sink calls out, no I/O. Any split of the
// body into pieces gives the same calls with the same bytes overall.
class MultipartParser {
 public:
  // A part's header block may hold at most this many bytes.
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

  MultipartParser(std::string boundary, MultipartSink& sink);

  base::Status feed(std::string_view bytes);
  // The body has ended: fails unless the closing boundary was seen.
  base::Status finish();
  // Inside a part's content (between partBegin and partEnd).
  bool inPart() const { return state_ == State::Body; }
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, Headers, Body, Done, Failed };
  base::Status step(bool& progressed);
  base::Status parseHeaders(std::string_view block);
  // Hands the first n pending bytes to the sink (inside a part) and drops them.
  base::Status emitContent(size_t n);
  base::Status failWith(std::string_view why);

  std::string delimiter_;  // CR LF "--" boundary
  MultipartSink& sink_;
  State state_ = State::Preamble;
  std::string pending_;
};

}  // namespace tavix::http
