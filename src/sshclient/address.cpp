/*
 * Builds the address to dial and the printed form of a host key's fingerprint, and compares
 * fingerprints, in plain functions that share no state.
 */
#include "sshclient/address.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/text.h"

namespace tavix::sshclient {

uint16_t normalizedPort(int64_t port) { return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 22; }

std::string address(std::string_view host, int64_t port) {
  const std::string h = base::trimmed(host);
  if (h.empty()) return "";
  const std::string p = std::to_string(normalizedPort(port));
  // The brackets keep an IPv6 host's colons apart from the port: "::1" with port 0 gives
  // "[::1]:22". The host is expected without brackets of its own.
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + p;
  return h + ":" + p;
}

bool equalFingerprint(std::string_view a, std::string_view b) {
  const std::string x = base::trimmed(a);
  const std::string y = base::trimmed(b);
  return std::ranges::equal(x, y, [](unsigned char c, unsigned char d) { return std::tolower(c) == std::tolower(d); });
}

std::string fingerprintOfDigest(std::string_view digest) { return "SHA256:" + base::base64RawStdEncode(digest); }

}  // namespace tavix::sshclient
