#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/time_text.h"

namespace tavix::base {

namespace {

// The length of the well-formed UTF-8 sequence at the start of s (whose
// first byte is at least 0x80), exactly as the JSON library accepts it (no
// overlong forms, no surrogates, nothing above U+10FFFF); 0 when broken.
size_t utf8SequenceLength(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() <= n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i <= n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n + 1;
}

// Bytes copied as they are: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Whether any of eight bytes needs a look of its own: a control, a quote,
// a backslash or a byte of a multi-byte sequence. A borrow runs on only
// from a byte that is marked anyway, so the answer for all eight is exact.
bool anySpecial(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t control = word - kOnes * 0x20;
  const uint64_t quote = (word ^ (kOnes * '"')) - kOnes;
  const uint64_t backslash = (word ^ (kOnes * '\\')) - kOnes;
  return ((control | quote | backslash) & ~word & kHigh) != 0 || (word & kHigh) != 0;
}

// Appends s escaped as the library escapes it with ensure_ascii off; false
// (with whatever was appended) when s is not well-formed UTF-8.
bool appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t plain = 0;
  size_t i = 0;
  while (i < n) {
    // Most texts are plain ASCII: eight bytes at a time while none needs a
    // look, then byte by byte.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (anySpecial(word)) break;
      i += 8;
    }
    while (i < n && kPlainByte[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = utf8SequenceLength(s.substr(i));
      if (len == 0) return false;
      i += len;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
    ++i;
    plain = i;
  }
  out.append(s.data() + plain, n - plain);
  return true;
}

}  // namespace

void JsonWriter::newline(int depth) {
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
}

void JsonWriter::element() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (filled_.empty()) return;  // the outermost value
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  if (indent_ >= 0) newline(depth_);
}

void JsonWriter::beforeKey() {
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  if (indent_ >= 0) newline(depth_);
}

void JsonWriter::key(std::string_view k) {
  beforeKey();
  quoted(k);
  out_ += indent_ >= 0 ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::plainKey(std::string_view k) {
  if (indent_ >= 0) {
    beforeKey();
    out_ += '"';
    out_ += k;
    out_ += "\": ";
    afterKey_ = true;
    return;
  }
  // Records write most of a large reply's keys: the separator, the quoted
  // key and the colon go in at once.
  const bool comma = filled_.back();
  filled_.back() = true;
  char buf[64];
  if (k.size() + 4 > sizeof buf) {
    if (comma) out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
  } else {
    char* p = buf;
    *p = ',';
    p += comma;
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = '"';
    *p++ = ':';
    out_.append(buf, p);
  }
  afterKey_ = true;
}

void JsonWriter::open(char c) {
  element();
  out_ += c;
  filled_.push_back(false);
  ++depth_;
}

void JsonWriter::close(char c) {
  --depth_;
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && indent_ >= 0) newline(depth_);
  out_ += c;
}

void JsonWriter::integer(int64_t v) {
  element();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(uint64_t v) {
  element();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  element();
  // The library's own shortest round-trip form, so the digits match.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out_.append(buf.data(), end);
}

void JsonWriter::string(std::string_view s) {
  element();
  quoted(s);
}

void JsonWriter::quoted(std::string_view s) {
  const size_t start = out_.size();
  out_ += '"';
  if (appendEscaped(out_, s)) {
    out_ += '"';
    return;
  }
  // The library's replacement of broken sequences, for the rare text that
  // has one.
  out_.resize(start);
  out_ += dumpJson(OrderedJson(std::string(s)));
}

void JsonWriter::time(const Time& t) {
  element();
  char buf[kRfc3339MaxBytes + 2];
  buf[0] = '"';
  char* end = writeRfc3339(t, buf + 1);
  *end++ = '"';
  out_.append(buf, end);
}

void JsonWriter::tree(const OrderedJson& j) {
  element();
  nlohmann::detail::serializer<OrderedJson> s(nlohmann::detail::output_adapter<char>(out_), ' ',
                                              OrderedJson::error_handler_t::replace);
  s.dump(j, indent_ >= 0, false, indent_ >= 0 ? static_cast<unsigned>(indent_) : 0u,
         indent_ >= 0 ? static_cast<unsigned>(indent_ * depth_) : 0u);
}

}  // namespace tavix::base
