/*
 * Turns a "host:port" setting into a TCP endpoint and refuses any host that is not loopback. The
 * text is split at its last colon, so the colons inside "[::1]:8080" stay with the host. The host
 * must then be an IP literal, as no name is looked up. Failures come back as error results that
 * quote the address.
 */
#include "gateway/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <string>

namespace tavix::gateway {
namespace {

bool isLoopbackAddress(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.is_v6() && (a.to_v6().is_loopback() || (a.to_v6().is_v4_mapped() && a.to_v6().to_bytes()[12] == 127));
}

}  // namespace

base::Result<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view address) {
  if (address.empty()) address = "127.0.0.1:0";
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::failMsg("address " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host would mean every interface.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return base::failMsg("address " + std::string(address) + ": not a loopback IP address");
  if (!isLoopbackAddress(ip)) return base::failMsg("address " + std::string(address) + ": not a loopback address");
  // The length is tested before std::stoi, which throws on a number too large for int; 99999 still
  // parses and fails the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return base::failMsg("address " + std::string(address) + ": invalid port");
  }
  return boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(port)));
}

}  // namespace tavix::gateway
