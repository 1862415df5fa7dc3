/*
 * Trims, counts, cuts, folds and escapes text held as UTF-8 bytes. The Unicode-aware functions
 * walk the text through decodeRune, whose result of 0 marks a broken sequence, and each caller
 * decides what that means: trimming stops, counting steps one byte, validation fails and quoting
 * escapes the byte. The case, hex and query helpers work on single bytes instead.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>

namespace tavix::base {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an invalid
// sequence (then cp is unspecified).
size_t decodeRune(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  // The smallest code point that needs n bytes; anything below it is an overlong form.
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused. So is ED A0 80, which
  // gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isSpaceRune(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space rune that ends at s[end-1], or 0.
size_t spaceRuneEndingAt(std::string_view s, size_t end) {
  // Tries lengths from the shortest up. For U+3000, the bytes E3 80 80, lengths 1 and 2 start on a
  // continuation byte and fail, and length 3 decodes. The result must equal n: with "a" before a
  // stray 80, length 2 decodes just the "a".
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    uint32_t cp;
    if (decodeRune(s, end - n, cp) == n) return isSpaceRune(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    size_t n = decodeRune(s, start, cp);
    // The length is tested first because cp is unspecified after a failed decode.
    if (n == 0 || !isSpaceRune(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = spaceRuneEndingAt(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t cp;
    size_t n = decodeRune(s, i, cp);
    // Stepping a single byte past a broken sequence also guarantees that the loop ends.
    i += n == 0 ? 1 : n;
  }
  return count;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[end] is the first byte cut off, and it exists because s is longer than maxBytes. If it
  // continues a sequence, the cut falls inside one: C3 A9 cut to 1 byte gives an empty text.
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so accented letters must match byte for byte.
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// substr clamps the length, so an s shorter than p simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // Without the size check the subtraction would wrap and substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string hexEncode(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Escaping goes byte by byte, so U+3000 becomes %E3%80%80.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decodeRune(s, i, cp);
    if (n == 0) {
      char buf[8];
      // The broken byte is escaped alone, 0xFF as \xff, and decoding resumes at the very next
      // byte, so a valid character after it is kept.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Remaining ASCII controls become hex escapes, 0x1B as \x1b; other valid characters keep
        // their UTF-8 bytes.
        if (cp < 0x20 || cp == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tavix::base
