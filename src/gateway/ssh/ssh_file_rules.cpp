/*
 * Turns the text and numbers of file requests into values the SFTP calls can take, and builds the
 * header value that names a download. The functions share no state and need no order among
 * themselves; the parsers and the owner check report bad input as an error kind whose text can go
 * to the page. One mode parser accepts an octal number up to 07777, while the other also draws
 * meaning from the digit count.
 */
#include "gateway/ssh/ssh_file_rules.h"

#include <vector>

#include "base/text.h"
#include "sftpclient/path.h"

namespace tavix::gateway {
namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// RFC 2045 token characters.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// RFC 5987 attr-char: what an extended value keeps unescaped.
bool isAttrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The single quote, the asterisk and the percent sign are not in the set, because the extended
  // form uses them itself.
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string defaultSFTPPath(std::string_view path) {
  const std::string_view trimmed = base::trimSpace(path);
  if (trimmed.empty()) return ".";
  return sftpclient::cleanPath(trimmed);
}

base::Result<uint32_t> parseChmodMode(std::string_view text) {
  std::string_view digits = base::trimSpace(text);
  if (base::startsWith(digits, "0o")) digits.remove_prefix(2);
  if (digits.empty()) return base::fail(kErrChmodMode);
  uint32_t value = 0;
  for (char c : digits) {
    if (!isOctalDigit(c)) return base::fail(kErrChmodMode);
    value = value * 8 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so long input cannot overflow: value never passes 4095 * 8 + 7 =
    // 32767.
    if (value > 07777) return base::fail(kErrChmodMode);
  }
  return value;
}

base::Result<SSHFileMode> parseSSHFileMode(std::string_view text) {
  std::string_view digits = base::trimSpace(text);
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) digits.remove_prefix(2);
  if (digits.size() != 3 && digits.size() != 4) return base::fail(kErrModeDigits);
  SSHFileMode mode;
  for (char c : digits) {
    if (!isOctalDigit(c)) return base::fail(kErrModeNotOctal);
    mode.bits = mode.bits * 8 + static_cast<uint32_t>(c - '0');
  }
  mode.namesSpecialBits = digits.size() == 4;
  return mode;
}

base::Status validateSFTPOwner(int64_t uid, int64_t gid) {
  if (uid < 0 || gid < 0) return base::fail(kErrOwnerNegative);
  // The largest unsigned 32-bit value; a uid or gid within it survives the cast to uint32_t
  // unchanged.
  constexpr int64_t kMax = 4294967295;
  if (uid > kMax || gid > kMax) return base::fail(kErrOwnerRange);
  return {};
}

std::string attachmentDisposition(std::string_view fileName) {
  // An empty name is no token but counts as printable, so it gives filename="".
  bool token = !fileName.empty();
  bool printable = true;
  for (char ch : fileName) {
    const auto c = static_cast<unsigned char>(ch);
    token = token && isTokenChar(c);
    printable = printable && c >= 0x20 && c < 0x7f;
  }
  if (token) return "attachment; filename=" + std::string(fileName);
  if (printable) {
    std::string out = "attachment; filename=\"";
    for (char c : fileName) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=utf-8''";
  for (char ch : fileName) {
    const auto c = static_cast<unsigned char>(ch);
    // In "é.txt" the first letter is the UTF-8 bytes C3 A9, so the name comes out as %C3%A9.txt.
    if (isAttrChar(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tavix::gateway
