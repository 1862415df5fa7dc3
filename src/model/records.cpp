/*
 * Builds the host and port text of a proxy, stripping brackets from the host first so that "[::1]"
 * and "::1" give the same result.
 */
#include "model/records.h"

namespace tavix::model {

std::string ProxyConfig::address() const {
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  const std::string portText = std::to_string(port);
  if (h.find(':') != std::string_view::npos) return "[" + std::string(h) + "]:" + portText;
  return std::string(h) + ":" + portText;
}

}  // namespace tavix::model
