/*
 * Turns bytes into Base64 text and back with one encoder and one decoder; the public functions
 * differ only in the alphabet and the padding flag they pass. The encoder takes three bytes at a
 * time as a 24-bit number and cuts it into four 6-bit indexes. The decoder inverts the alphabet
 * into a table, drops line breaks, checks the length, then collects bits until a byte is full.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tavix::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // The padded size, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the unsigned casts a byte from 0x80 on could turn negative, and its sign bits would
    // push v >> 18 past the 64-letter alphabet.
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero: one byte gives two characters, two bytes give three.
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> index;
  index.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) index[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;

  size_t dataLen = clean.size();
  if (padded) {
    if (clean.size() % 4 != 0) return failMsg("illegal base64 data at input byte " + std::to_string(clean.size()));
    while (dataLen > 0 && clean[dataLen - 1] == '=' && clean.size() - dataLen < 2) --dataLen;
  } else if (clean.size() % 4 == 1) {
    // One leftover character carries only 6 bits, too few for a byte.
    return failMsg("illegal base64 data at input byte " + std::to_string(clean.size() - 1));
  }
  std::string out;
  out.reserve(dataLen * 3 / 4);
  // Bits already written out shift off the top; at most 12 pending bits matter at a time.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < dataLen; ++k) {
    const int v = index[static_cast<unsigned char>(clean[k])];
    if (v < 0) return failMsg("illegal base64 data at input byte " + std::to_string(k));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (padded && dataLen % 4 == 1) return failMsg("illegal base64 data at input byte " + std::to_string(dataLen));
  return out;
}

}  // namespace

std::string base64StdEncode(std::string_view b) { return encode(b, kStd, true); }
std::string base64RawStdEncode(std::string_view b) { return encode(b, kStd, false); }
std::string base64RawUrlEncode(std::string_view b) { return encode(b, kUrl, false); }
Result<std::string> base64StdDecode(std::string_view t) { return decode(t, kStd, true); }
Result<std::string> base64RawStdDecode(std::string_view t) { return decode(t, kStd, false); }
Result<std::string> base64RawUrlDecode(std::string_view t) { return decode(t, kUrl, false); }

}  // namespace tavix::base
