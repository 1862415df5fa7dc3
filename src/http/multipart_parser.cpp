/*
 * Parses a multipart body that arrives in pieces of any size and reports its parts to a sink as
 * they are recognised. The boundary comes out of the content type first; feed() then collects
 * bytes in pending_ and runs step() until it can go no further. The state moves from Preamble to
 * Headers and Body, back to Headers for each further part, and to Done at the closing delimiter.
 * The caller must end with finish(), which is what reports a body that stopped early. An error
 * leaves the parser in Failed for good.
 */
#include "http/multipart_parser.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace tavix::http {
namespace {

constexpr std::size_t kMaxBoundaryBytes = 70;
// Blanks allowed between a delimiter and its line break.
constexpr std::size_t kMaxPadding = 256;

base::Error malformed(std::string_view why) { return base::Error::of(kErrMalformedMultipart, why); }

// The casts matter where char is signed: a byte from 0x80 up would be negative and pass for a
// control character instead of being caught by the upper bound.
bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Media type parameters (RFC 2045): "; name=token" or "; name="quoted"",
// names folded to lower case. A malformed list fails.
struct Param {
  std::string name;
  std::string value;
};

// Consumes the text from the left, one parameter per turn, so `rest` must be empty or begin, after
// blanks, with the ';' before the first parameter.
base::Result<std::vector<Param>> parseParams(std::string_view rest) {
  std::vector<Param> out;
  for (;;) {
    rest = skipBlanks(rest);
    if (rest.empty()) return out;
    if (rest.front() != ';') return base::fail(malformed("expected ';' between parameters"));
    rest = skipBlanks(rest.substr(1));
    if (rest.empty()) return out;  // a trailing ";" is tolerated
    size_t n = 0;
    while (n < rest.size() && isTokenChar(rest[n])) ++n;
    if (n == 0) return base::fail(malformed("parameter name missing"));
    Param p{base::toLowerAscii(rest.substr(0, n)), {}};
    rest = skipBlanks(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return base::fail(malformed("parameter without value"));
    rest = skipBlanks(rest.substr(1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash stands for the byte after it, so a\"b in quotes gives a"b and does not end
        // the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          p.value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          p.value.push_back(rest[i]);
        }
      }
      if (!closed) return base::fail(malformed("unterminated quoted parameter"));
      rest = rest.substr(i + 1);
    } else {
      size_t v = 0;
      while (v < rest.size() && isTokenChar(rest[v])) ++v;
      if (v == 0) return base::fail(malformed("parameter value missing"));
      p.value = std::string(rest.substr(0, v));
      rest = rest.substr(v);
    }
    // Names are already folded here, so "Boundary" and "boundary" count as the same parameter and
    // the list fails rather than one value silently winning.
    for (const auto& seen : out)
      if (seen.name == p.name) return base::fail(malformed("duplicate parameter"));
    out.push_back(std::move(p));
  }
}

// The media type before the parameters, lower-cased, and the parameters.
base::Result<std::pair<std::string, std::vector<Param>>> parseMediaType(std::string_view text) {
  text = base::trimSpace(text);
  const size_t semi = text.find(';');
  const std::string_view type = base::trimSpace(text.substr(0, semi));
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size())
    return base::fail(malformed("no media type"));
  for (char c : type)
    if (c != '/' && !isTokenChar(c)) return base::fail(malformed("invalid media type"));
  // The ';' stays in the text handed on, since parseParams expects one before each parameter.
  auto params = parseParams(semi == std::string_view::npos ? std::string_view() : text.substr(semi));
  if (!params) return base::fail(params.error());
  return std::make_pair(base::toLowerAscii(type), std::move(*params));
}

}  // namespace

base::Result<std::string> multipartBoundary(std::string_view contentType, MultipartTypes types) {
  auto media = parseMediaType(contentType);
  if (!media) return base::fail(media.error());
  const bool mixed = types == MultipartTypes::FormDataOrMixed && media->first == "multipart/mixed";
  if (media->first != "multipart/form-data" && !mixed) return base::fail(malformed("not multipart/form-data"));
  for (const auto& p : media->second) {
    if (p.name != "boundary") continue;
    // The length limit also bounds what the parser holds back while it searches: 70 bytes make a
    // delimiter of 74, of which up to 73 wait for the next piece. A line break inside the boundary
    // could never match within one line.
    if (p.value.empty() || p.value.size() > kMaxBoundaryBytes || p.value.find_first_of("\r\n") != std::string::npos)
      return base::fail(malformed("invalid boundary"));
    return p.value;
  }
  return base::fail(malformed("no boundary"));
}

// The line break is part of the delimiter, so the one before a boundary is never delivered as
// content. Seeding pending_ with a line break lets the same search find a boundary at the very
// start of the body.
MultipartParser::MultipartParser(std::string boundary, MultipartSink& sink)
    : delimiter_("\r\n--" + boundary), sink_(sink) {
  // The first boundary may open the body without a line break before it.
  pending_ = "\r\n";
}

base::Status MultipartParser::failWith(std::string_view why) {
  state_ = State::Failed;
  pending_.clear();
  return base::fail(malformed(why));
}

// The pieces may split the input anywhere, even inside a delimiter or a header line; what cannot
// be decided yet stays in pending_ for the next call.
base::Status MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::Failed) return base::fail(malformed("reader already failed"));
  if (state_ == State::Done) return {};  // the epilogue is ignored
  pending_.append(bytes);
  for (;;) {
    bool progressed = false;
    if (auto st = step(progressed); !st) {
      // An error from the sink arrives with the state unchanged, so it is made final here; it is
      // returned as the sink gave it.
      if (state_ != State::Failed) {
        state_ = State::Failed;
        pending_.clear();
      }
      return st;
    }
    if (!progressed || state_ == State::Done) break;
  }
  if (state_ == State::Done) pending_.clear();
  return {};
}

// Takes at most one state change per call. Success with `progressed` still false means that more
// bytes are needed.
base::Status MultipartParser::step(bool& progressed) {
  switch (state_) {
    case State::Preamble:
    case State::Body: {
      // A delimiter counts only when blanks and a line break, or "--",
      // follow it; anything else is content that happens to look alike.
      size_t from = 0;
      for (;;) {
        const size_t at = pending_.find(delimiter_, from);
        if (at == std::string::npos) {
          // Keep what could still be the start of a delimiter.
          const size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          // With boundary "b" the delimiter has 5 bytes and 4 are kept: of "xyz" followed by a
          // line break and "--", 7 bytes in all, "xyz" goes out.
          return emitContent(pending_.size() - keep);
        }
        const size_t after = at + delimiter_.size();
        size_t i = after;
        while (i < pending_.size() && i - after <= kMaxPadding && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        // The content before the candidate can go out already; the candidate then stands at the
        // front of pending_ and is examined afresh once more bytes arrive.
        if (i - after <= kMaxPadding && pending_.size() < i + 2) return emitContent(at);  // wait for more
        const std::string_view next = std::string_view(pending_).substr(i, std::min<size_t>(2, pending_.size() - i));
        // "--" closes the body only directly after the boundary; after blanks only a line break is
        // accepted.
        const bool closing = i == after && next == "--";
        if (i - after > kMaxPadding || (!closing && next != "\r\n")) {
          // The rejected candidate stays in pending_ and goes out with the content around it.
          from = at + 1;
          continue;
        }
        if (auto st = emitContent(at); !st) return st;
        // The first delimiter ends the preamble, when no part is open yet.
        if (state_ == State::Body) {
          if (auto st = sink_.partEnd(); !st) return st;
        }
        // emitContent has removed the `at` bytes in front, so only the distance from `at` counts:
        // a 5-byte delimiter, one blank and the line break make 8 bytes.
        pending_.erase(0, i - at + 2);
        state_ = closing ? State::Done : State::Headers;
        progressed = true;
        return {};
      }
    }
    case State::Headers: {
      size_t end = std::string::npos;
      size_t skip = 0;
      // A part without header lines begins with the blank line itself, which the search for two
      // line breaks in a row would miss.
      if (base::startsWith(pending_, "\r\n")) {
        end = 0;
        skip = 2;
      } else if (const size_t at = pending_.find("\r\n\r\n"); at != std::string::npos) {
        // The block keeps the line break of its last line, as parseHeaders needs one on each line;
        // `skip` covers the blank line. For "A: b" and then the blank line, `end` is 6 and 8 bytes
        // are erased.
        end = at + 2;
        skip = 2;
      }
      if (end == std::string::npos) {
        // Without this check a header that never ends would let pending_ grow with each piece; the
        // check below covers one that arrives whole.
        if (pending_.size() > kMaxHeaderBytes) return failWith("part header too large");
        return {};
      }
      if (end > kMaxHeaderBytes) return failWith("part header too large");
      if (auto st = parseHeaders(std::string_view(pending_).substr(0, end)); !st) return st;
      pending_.erase(0, end + skip);
      state_ = State::Body;
      progressed = true;
      return {};
    }
    case State::Done:
    case State::Failed:
      return {};
  }
  return {};
}

// Drops the first n bytes of pending_, passing them to the sink only inside a part, so the
// preamble vanishes. The sink's view points into pending_ and is no longer valid after the erase.
base::Status MultipartParser::emitContent(size_t n) {
  if (n == 0) return {};
  if (state_ == State::Body) {
    if (auto st = sink_.partData(std::string_view(pending_).substr(0, n)); !st) return st;
  }
  pending_.erase(0, n);
  return {};
}

base::Status MultipartParser::parseHeaders(std::string_view block) {
  MultipartPart part;
  bool sawDisposition = false;
  while (!block.empty()) {
    const size_t eol = block.find("\r\n");
    if (eol == std::string_view::npos) return failWith("part header line without line break");
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return failWith("malformed part header line");
    const std::string_view name = line.substr(0, colon);
    // A folded continuation line fails here or at the colon check, since a blank is not a token
    // character.
    for (char c : name)
      if (!isTokenChar(c)) return failWith("malformed part header name");
    if (!base::equalFoldAscii(name, "Content-Disposition")) continue;
    if (sawDisposition) return failWith("repeated content disposition");
    sawDisposition = true;
    const std::string_view value = base::trimSpace(line.substr(colon + 1));
    const size_t semi = value.find(';');
    const std::string_view kind = base::trimSpace(value.substr(0, semi));
    if (kind.empty()) return failWith("empty content disposition");
    for (char c : kind)
      if (!isTokenChar(c)) return failWith("malformed content disposition");
    auto params = parseParams(semi == std::string_view::npos ? std::string_view() : value.substr(semi));
    if (!params) return failWith("malformed content disposition parameters");
    // Only form-data parts carry a form name; others are read past.
    if (!base::equalFoldAscii(kind, "form-data")) continue;
    for (const auto& p : *params) {
      if (p.name == "name") part.formName = p.value;
      if (p.name == "filename") {
        part.fileName = p.value;
        // Tells a part with an empty file name from one that has no filename parameter.
        part.hasFileName = true;
      }
    }
  }
  // Reached for each part whose header parses, even one without a form name, so that partData and
  // partEnd always follow a partBegin.
  return sink_.partBegin(part);
}

// Bytes still held in pending_ are not delivered, and an open part gets no partEnd: the sink must
// take this error as the end of an incomplete part.
base::Status MultipartParser::finish() {
  if (state_ == State::Done) return {};
  if (state_ == State::Failed) return base::fail(malformed("reader already failed"));
  state_ = State::Failed;
  return base::fail(malformed("unexpected end of body"));
}

}  // namespace tavix::http
