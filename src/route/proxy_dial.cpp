/*
 * Turns a connection to a proxy into a tunnel to the target. DialProxy dials the proxy through the
 * base dialer, then hands the socket to httpConnect or socks5Connect, chosen by the proxy's
 * scheme, and closes it if the exchange fails. Both exchanges work strictly in turn on that one
 * socket under one handshake deadline, and they take exactly the proxy's answer off it, so that
 * the next byte read belongs to the target. Failures are sorted into connection, handshake,
 * authentication and rejected-destination kinds.
 */
#include "route/proxy_dial.h"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/socket_base.hpp>

#include "base/base64.h"
#include "base/host_port.h"
#include "base/text.h"
#include "model/route.h"
#include "route/bounded_io.h"

namespace tavix::route {

namespace asio = boost::asio;
using base::Error;
using boost::system::error_code;

namespace {

// Wipes a secret-bearing buffer when it goes out of scope.
struct Wipe {
  // A reference, so the guard must be declared after the string it watches: destruction runs in
  // reverse order, and the wipe then happens while the buffer still exists. It covers early
  // co_returns as well.
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

std::unexpected<Error> handshakeFailed(std::string_view detail) {
  return base::fail(Error::of(ErrProxyHandshakeFailed, detail));
}

// The answer's texts are the proxy's; quoting keeps control bytes visible
// and the cut keeps an echo of a huge line short.
std::string quoteCut(std::string_view s) { return base::quote(base::cutUtf8(s, 120)); }

bool hasControlOrBlank(std::string_view s) {
  for (char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for control characters, so a UTF-8 host name would be refused here.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return true;
  }
  return false;
}

// A CONNECT target goes verbatim into the request line and the Host header,
// so it must be exactly a host and a port: nothing that could end a line or
// a token, and a bracketed host must be an IPv6 address.
base::Status checkConnectTarget(std::string_view target) {
  if (hasControlOrBlank(target))
    return handshakeFailed("invalid destination address: control character or blank in address");
  auto split = base::splitHostPort(target);
  if (!split) return handshakeFailed("invalid destination address: " + split.error().message());
  const auto& [host, port] = *split;
  // Taken from the raw target because the brackets decide which rule applies: "[::1]:443" must
  // hold an IP literal, while "example.com:443" may hold a name.
  const bool bracketed = !target.empty() && target.front() == '[';
  if (host.empty() || (bracketed && !isIPLiteral(host)) || host.find_first_of("/?#@\\") != std::string::npos)
    return handshakeFailed("invalid destination host");
  // The length and digit checks come first so that stoi sees at most 99999, which fits an int and
  // cannot throw. Port 0 is refused as well.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535)
    return handshakeFailed("invalid destination port");
  return {};
}

// Parses a complete answer header (status line, fields, empty line) the way
// an HTTP/1.1 client reads a response; only the status matters here.
struct Answer {
  int code = 0;
  std::string status;  // everything after the version, trimmed of leading blanks
};

// Splits the header into views of the caller's buffer, checks the status line, then the shape of
// each field. "HTTP/1.1 200 OK" gives the version "HTTP/1.1", code 200 and status "200 OK"; a
// reason phrase is optional. One malformed field fails the whole answer, even when the code is
// 200.
base::Result<Answer> parseAnswer(std::string_view header) {
  std::vector<std::string_view> lines;
  while (!header.empty()) {
    size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
    // Lines may end in "\r\n" or a bare "\n"; at most one '\r' is dropped per line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return base::failMsg("malformed HTTP response \"\"");
  const std::string_view statusLine = lines.front();
  const size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return base::failMsg("malformed HTTP response " + quoteCut(statusLine));
  const std::string_view proto = statusLine.substr(0, sp);
  std::string_view status = statusLine.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  const std::string_view codeText = status.substr(0, status.find(' '));
  if (codeText.size() != 3 || codeText.find_first_not_of("0123456789") != std::string_view::npos)
    return base::failMsg("malformed HTTP status code " + quoteCut(codeText));
  // "HTTP/" digit "." digit, as HTTP/1.x peers send.
  if (proto.size() != 8 || !base::startsWith(proto, "HTTP/") || proto[6] != '.' || proto[5] < '0' || proto[5] > '9' ||
      proto[7] < '0' || proto[7] > '9')
    return base::failMsg("malformed HTTP version " + quoteCut(proto));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // front() needs a non-empty line. That holds because readAnswerHeader stops at the first empty
    // line, so empty lines occur only at the end, where they have been popped already.
    if (line.front() == ' ' || line.front() == '\t') {
      // The first field line has no field before it that it could continue.
      if (i == 1) return base::failMsg("malformed MIME header initial line: " + quoteCut(line));
      continue;  // folded continuation of the previous field
    }
    const size_t colon = line.find(':');
    // A field needs a non-empty name without blanks, so both ": x" and "Name : x" are refused.
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
      return base::failMsg("malformed MIME header line: " + quoteCut(line));
  }
  Answer a;
  a.code = std::stoi(std::string(codeText));
  a.status = std::string(status);
  return a;
}

// Reads the proxy's answer header and not one byte more: bytes are peeked,
// and only those up to the end of the empty line are taken off the socket,
// so whatever the target sends first stays in the socket for the caller.
asio::awaitable<base::Result<std::string>> readAnswerHeader(Conn& sock, Deadline deadline) {
  std::string header;
  std::array<char, 4096> buf;
  size_t lineLen = 0;     // bytes of the current line so far
  bool lineIsCR = false;  // the current line is exactly "\r"
  while (true) {
    // The limit applies to bytes already taken, so a header of exactly 16384 bytes still passes if
    // its empty line ends there; the error comes only when more would be needed.
    const size_t room = kMaxConnectAnswerBytes - header.size();
    if (room == 0) {
      co_return base::failMsg("answer header exceeds " + std::to_string(kMaxConnectAnswerBytes) + " bytes");
    }
    auto [ec, n] = co_await withDeadline(sock.async_receive(asio::buffer(buf.data(), std::min(buf.size(), room)),
                                                            asio::socket_base::message_peek, asio::deferred),
                                         deadline);
    if (ec) co_return base::failMsg(ioErrorText(ec, header.size()));
    // Without an empty line in this batch, everything peeked is consumed. Otherwise the next peek
    // would return the same bytes again and the loop would make no progress.
    size_t take = n;
    bool done = false;
    for (size_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        // For "\r\n\r\n" the first '\n' resets the line, the second '\r' sets lineLen to 1 and
        // lineIsCR to true, and the last '\n' then ends the header. A bare "\n\n" ends it through
        // lineLen 0. Both variables live outside the read loop, so the end is found even when it
        // is split over two peeks.
        if (lineLen == 0 || lineIsCR) {
          take = i + 1;
          done = true;
          break;
        }
        lineLen = 0;
        lineIsCR = false;
        continue;
      }
      ++lineLen;
      lineIsCR = lineLen == 1 && c == '\r';
    }
    // This is the read that really removes bytes from the socket. It refills buf with the same
    // bytes that were peeked, up to and including the empty line when that was found.
    auto [rec, got] = co_await readFull(sock, asio::buffer(buf.data(), take), deadline);
    header.append(buf.data(), got);
    if (rec) co_return base::failMsg(ioErrorText(rec, header.size()));
    if (done) co_return header;
  }
}

// Sends one CONNECT request and judges the answer by its status code. The target is checked before
// anything is written, because it is pasted into the request text twice.
asio::awaitable<base::Status> httpConnect(Conn& sock, const model::ProxyConfig& proxy, const std::string& password,
                                          const std::string& target, Deadline deadline) {
  if (auto ok = checkConnectTarget(target); !ok) co_return ok;
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: Keep-Alive\r\n";
  // Set up before the credentials are added, so each way out of the coroutine from here on wipes
  // the request.
  Wipe wipeRequest{request};
  // The user name alone decides whether credentials are sent; a password without a user name stays
  // unused here, unlike in socks5Connect.
  if (!proxy.username.empty()) {
    std::string credentials = proxy.username + ":" + password;
    Wipe wipeCredentials{credentials};
    std::string encoded = base::base64StdEncode(credentials);
    Wipe wipeEncoded{encoded};
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  request += "\r\n";
  if (auto [ec, n] = co_await writeAll(sock, asio::buffer(request), deadline); ec) {
    co_return handshakeFailed("send CONNECT request: " + ioErrorText(ec));
  }
  auto header = co_await readAnswerHeader(sock, deadline);
  if (!header) co_return handshakeFailed("read CONNECT response: " + header.error().message());
  auto answer = parseAnswer(*header);
  if (!answer) co_return handshakeFailed("read CONNECT response: " + answer.error().message());
  // Only 200 opens the tunnel. Another success code such as 204 ends up as a rejected destination.
  if (answer->code == 200) co_return base::Status{};
  // 407 is the proxy's own status for credentials; some proxies (tinyproxy
  // among them) answer wrong credentials with 401 instead, which is still
  // about the proxy's password and not about the destination.
  if (answer->code == 407 || answer->code == 401) {
    co_return base::fail(Error::of(ErrProxyAuthenticationFailed, "HTTP " + std::to_string(answer->code)));
  }
  co_return base::fail(Error::of(ErrProxyRejectedDestination,
                                 "HTTP " + std::to_string(answer->code) + " " + base::trimmed(answer->status)));
}

// Called for non-zero reply codes only, since socks5Connect treats 0 as success. Code 5 gives
// "connection refused", and 9 or above falls to the default text.
std::string socksReplyText(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown SOCKS5 error";
  }
}

// Runs the SOCKS5 steps in their fixed order: greeting, optional password sign-in, connect
// request, reply. Each answer is read to its exact length before the next message goes out,
// because the protocol has no separators and one byte too few or too many would shift everything
// after it.
asio::awaitable<base::Status> socks5Connect(Conn& sock, const model::ProxyConfig& proxy, const std::string& password,
                                            const std::string& target, Deadline deadline) {
  // One method is offered, never a choice: 0x02 (user name and password) if either is set,
  // otherwise 0x00 (no authentication). The proxy must therefore answer with that same value.
  const uint8_t method = (!proxy.username.empty() || !password.empty()) ? 0x02 : 0x00;
  const std::array<uint8_t, 3> greeting{0x05, 0x01, method};
  if (auto [ec, n] = co_await writeAll(sock, asio::buffer(greeting), deadline); ec) {
    co_return handshakeFailed("send greeting: " + ioErrorText(ec));
  }
  std::array<uint8_t, 2> chosen{};
  if (auto [ec, n] = co_await readFull(sock, asio::buffer(chosen), deadline); ec) {
    co_return handshakeFailed("read greeting: " + ioErrorText(ec, n));
  }
  if (chosen[0] != 0x05) co_return handshakeFailed("invalid SOCKS version");
  if (chosen[1] == 0xFF)
    co_return base::fail(Error::of(ErrProxyAuthenticationFailed, "no acceptable authentication method"));
  if (chosen[1] != method) {
    co_return base::fail(Error::of(ErrProxyAuthenticationFailed, "proxy selected an unexpected authentication method"));
  }

  if (method == 0x02) {
    // Each length travels in a single byte, so 256 would be sent as 0 and the proxy would misread
    // the rest.
    if (proxy.username.size() > 255 || password.size() > 255) {
      co_return base::fail(Error::of(ErrProxyAuthenticationFailed, "SOCKS5 credentials are too long"));
    }
    std::string auth;
    Wipe wipeAuth{auth};
    // User "ab" with password "xyz" is sent as 01 02 'a' 'b' 03 'x' 'y' 'z': version, then each
    // text behind its length.
    auth.push_back(0x01);
    auth.push_back(static_cast<char>(proxy.username.size()));
    auth += proxy.username;
    auth.push_back(static_cast<char>(password.size()));
    auth += password;
    if (auto [ec, n] = co_await writeAll(sock, asio::buffer(auth), deadline); ec) {
      co_return base::fail(Error::of(ErrProxyAuthenticationFailed, "send credentials: " + ioErrorText(ec)));
    }
    std::array<uint8_t, 2> status{};
    if (auto [ec, n] = co_await readFull(sock, asio::buffer(status), deadline); ec) {
      co_return base::fail(
          Error::of(ErrProxyAuthenticationFailed, "read authentication response: " + ioErrorText(ec, n)));
    }
    if (status[0] != 0x01 || status[1] != 0x00) {
      co_return base::fail(Error::of(ErrProxyAuthenticationFailed, "SOCKS5 username or password was rejected"));
    }
  }

  auto split = base::splitHostPort(target);
  if (!split) co_return handshakeFailed("invalid destination address: " + split.error().message());
  const auto& [host, portText] = *split;
  int port = 0;
  // port is assigned inside the condition, after the length and digit checks that keep stoi from
  // throwing.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(portText)) < 1 || port > 65535) {
    co_return handshakeFailed("invalid destination port");
  }
  // The explicit length is needed because the third byte is zero; built from the bare literal, the
  // string would end after two bytes.
  std::string request{"\x05\x01\x00", 3};
  error_code addrEc;
  const auto ip = asio::ip::make_address(host, addrEc);
  if (!addrEc && isIPLiteral(host) && (ip.is_v4() || ip.to_v6().is_v4_mapped())) {
    const auto v4 = ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    const auto bytes = v4.to_bytes();
    request.push_back(0x01);
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!addrEc && isIPLiteral(host)) {
    const auto bytes = ip.to_v6().to_bytes();
    request.push_back(0x04);
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    // Names are left for the proxy to resolve. Their length has to fit one byte, and it must not
    // be zero.
    if (host.empty() || host.size() > 255) co_return handshakeFailed("invalid destination host");
    request.push_back(0x03);
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  // High byte first, as the protocol demands: port 443 becomes 01 BB.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  if (auto [ec, n] = co_await writeAll(sock, asio::buffer(request), deadline); ec) {
    co_return handshakeFailed("send CONNECT request: " + ioErrorText(ec));
  }

  std::array<uint8_t, 4> reply{};
  if (auto [ec, n] = co_await readFull(sock, asio::buffer(reply), deadline); ec) {
    co_return handshakeFailed("read CONNECT response: " + ioErrorText(ec, n));
  }
  if (reply[0] != 0x05) co_return handshakeFailed("invalid SOCKS version");
  if (reply[1] != 0x00) co_return base::fail(Error::of(ErrProxyRejectedDestination, socksReplyText(reply[1])));
  // The bound address is of no use here, but its length depends on the type byte and it has to be
  // read off the socket in full; any byte left behind would reach the caller as the target's data.
  size_t skip = 0;
  switch (reply[3]) {
    case 0x01:
      skip = 4;
      break;
    case 0x04:
      skip = 16;
      break;
    case 0x03: {
      std::array<uint8_t, 1> len{};
      if (auto [ec, n] = co_await readFull(sock, asio::buffer(len), deadline); ec) {
        co_return handshakeFailed("read bound address: " + ioErrorText(ec, n));
      }
      skip = len[0];
      break;
    }
    default:
      co_return handshakeFailed("unknown bound address type");
  }
  // 255 bytes cover each case: 4, 16, or whatever one length byte can say.
  std::array<uint8_t, 255> bound{};
  if (auto [ec, n] = co_await readFull(sock, asio::buffer(bound.data(), skip), deadline); ec) {
    co_return handshakeFailed("read bound address: " + ioErrorText(ec, n));
  }
  std::array<uint8_t, 2> boundPort{};
  if (auto [ec, n] = co_await readFull(sock, asio::buffer(boundPort), deadline); ec) {
    co_return handshakeFailed("read bound port: " + ioErrorText(ec, n));
  }
  co_return base::Status{};
}

}  // namespace

// Arguments are taken by value because the coroutine may still be suspended when the caller's own
// objects are gone.
asio::awaitable<base::Result<Conn>> DialProxy(Deadline deadline, Dialer baseDialer, model::ProxyConfig proxy,
                                              std::string password, std::string target) {
  Wipe wipePassword{password};
  proxy = model::NormalizeProxyConfig(proxy);
  if (!baseDialer) baseDialer = NewDirectDialer(kProxyBaseDialTimeout);
  if (base::isBlank(target)) {
    co_return base::fail(Error::of(ErrProxyConnectionFailed, "destination address is empty"));
  }
  // The dial gets the caller's deadline only; the 10-second handshake limit starts counting after
  // the proxy is connected, so a slow dial does not eat into it.
  auto conn = co_await baseDialer("tcp", proxy.address(), deadline);
  if (!conn) co_return base::fail(Error::of(ErrProxyConnectionFailed, conn.error().message()));
  Conn sock = std::move(*conn);

  // One deadline bounds the whole exchange; once it is over the tunnel has
  // no deadline of its own.
  const Deadline handshakeDeadline = earlier(deadlineIn(kProxyHandshakeTimeout), deadline);
  base::Status outcome;
  if (proxy.scheme == "http") {
    outcome = co_await httpConnect(sock, proxy, password, target, handshakeDeadline);
  } else if (proxy.scheme == "socks5") {
    outcome = co_await socks5Connect(sock, proxy, password, target, handshakeDeadline);
  } else {
    outcome = handshakeFailed("unsupported proxy scheme");
  }
  // Sole place where a failed exchange is cleaned up, so the two handshake functions can return
  // early without closing the socket. Errors of the shutdown are ignored in favour of the
  // handshake's own.
  if (!outcome) {
    error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
    co_return base::fail(outcome.error());
  }
  co_return std::move(sock);
}

}  // namespace tavix::route
