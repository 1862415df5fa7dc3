/*
 * Splits an address at its last colon into host and port, and joins the two again, using square
 * brackets to keep the colons of an IPv6 host apart from the one before the port.
 */
#include "base/host_port.h"

namespace tavix::base {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return failMsg("address " + std::string(address) + ": " + std::string(why)); };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    // In "[::1]" the last colon lies inside the brackets, so this case must be caught before that
    // colon is used as the separator.
    if (end + 1 == address.size()) return bad("missing port in address");
    // The separator must follow the bracket directly: in "[::1]:80" end is 4 and colon is 5.
    if (end + 1 != colon)
      return bad(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, end - 1);
    if (address.find('[', 1) != std::string_view::npos) return bad("unexpected '[' in address");
    if (address.find(']', end + 1) != std::string_view::npos) return bad("unexpected ']' in address");
  } else {
    host = address.substr(0, colon);
    // For "::1:80" the host would be "::1", which needs brackets.
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (address.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
    if (address.find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(address.substr(colon + 1)));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace tavix::base
