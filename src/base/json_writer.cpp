#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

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

// Appends s escaped as the library escapes it with ensure_ascii off; false
// (with whatever was appended) when s is not well-formed UTF-8.
bool appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) return false;
      i += n;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
    ++i;
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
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
  beforeKey();
  out_ += '"';
  out_ += k;
  out_ += indent_ >= 0 ? "\": " : "\":";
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
  const int64_t sec = t.unixSeconds();
  const int64_t day = sec / 86400 - (sec % 86400 < 0 ? 1 : 0);
  if (!dateKnown_ || day != dateDay_) {
    const std::string full = t.rfc3339();
    if (full.size() < 20 || full[10] != 'T') {
      // A year of other than four digits: the text as it is.
      out_ += '"';
      out_ += full;
      out_ += '"';
      return;
    }
    std::copy_n(full.data(), date_.size(), date_.data());
    dateDay_ = day;
    dateKnown_ = true;
  }
  // The same text as Time::rfc3339: "T" hh:mm:ss, a fraction trimmed of
  // trailing zeros, "Z".
  const int64_t secOfDay = sec - day * 86400;
  char buf[48];
  char* p = buf;
  *p++ = '"';
  p = std::copy_n(date_.data(), date_.size(), p);
  auto two = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  *p++ = 'T';
  two(secOfDay / 3600);
  *p++ = ':';
  two(secOfDay / 60 % 60);
  *p++ = ':';
  two(secOfDay % 60);
  if (int32_t nanos = t.nanos(); nanos != 0) {
    char frac[9];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    int digits = 9;
    while (digits > 0 && frac[digits - 1] == '0') --digits;
    *p++ = '.';
    p = std::copy_n(frac, digits, p);
  }
  *p++ = 'Z';
  *p++ = '"';
  out_.append(buf, p);
}

void JsonWriter::tree(const OrderedJson& j) {
  element();
  nlohmann::detail::serializer<OrderedJson> s(nlohmann::detail::output_adapter<char>(out_), ' ',
                                              OrderedJson::error_handler_t::replace);
  s.dump(j, indent_ >= 0, false, indent_ >= 0 ? static_cast<unsigned>(indent_) : 0u,
         indent_ >= 0 ? static_cast<unsigned>(indent_ * depth_) : 0u);
}

}  // namespace tavix::base
