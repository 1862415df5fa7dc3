/*
 * Drives a Node server as a child process and reads back what it observed. The constructor turns
 * the options into arguments and polls the child's log for a JSON line with two ports, one for the
 * traffic under test and one for control. Settings and queries pass through control(), which
 * builds the request text, and httpExchange(), which sends it over a fresh socket. Counts and
 * request lists are taken from newly fetched stats on each call, so they show the state at that
 * moment.
 */
#include "support/fake_tavix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#ifndef TAVIX_SOURCE_DIR
#error "TAVIX_SOURCE_DIR must name the source tree"
#endif

namespace tavix::testsupport {

namespace {

// Reads until the peer closes instead of parsing a length, which is why control() sends
// "Connection: close". A single read or send waits at most 10 seconds. Everything up to the blank
// line is cut off, so the caller gets the raw body, with any chunk framing still in it.
std::string httpExchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("fake control: socket");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("fake control: connect");
  }
  writeAll(fd, request);
  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("fake control: bad answer");
  return answer.substr(split + 4);
}

FakeTavix::SeenRequest toSeen(const nlohmann::json& j) {
  FakeTavix::SeenRequest r;
  r.method = j.value("method", "GET");
  r.path = j.value("path", "");
  r.query = j.contains("search") ? j.value("search", "") : j.value("query", "");
  const auto& raw = j.at("rawHeaders");
  // The list alternates names and values: ["A","1","A","2"] becomes two pairs, which keeps order
  // and duplicates. A last entry without a partner is ignored.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) r.headers.emplace_back(raw[i], raw[i + 1]);
  return r;
}

}  // namespace

std::vector<std::string> FakeTavix::SeenRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) out.push_back(v);
  return out;
}

std::string FakeTavix::SeenRequest::value(std::string_view name) const {
  auto v = values(name);
  return v.empty() ? std::string() : v.front();
}

FakeTavix::FakeTavix(Options options) : options_(std::move(options)) {
  std::vector<std::string> argv{"node", std::string(TAVIX_SOURCE_DIR) + "/tests/fakes/tavix/fake_tavix.js"};
  // The certificate alone decides on HTTPS, here and in baseUrl(), and the key file is written
  // along with it.
  if (!options_.certPem.empty()) {
    argv.insert(argv.end(), {"--tls-cert", dir_.write("cert.pem", options_.certPem).string(), "--tls-key",
                             dir_.write("key.pem", options_.keyPem).string()});
  }
  if (!options_.adminPath.empty()) argv.insert(argv.end(), {"--admin-path", options_.adminPath});
  if (!options_.entryQuery.empty()) argv.insert(argv.end(), {"--entry-query", options_.entryQuery});
  process_ = std::make_unique<ChildProcess>(argv, dir_.path() / "fake.log");
  if (process_->pid() <= 0) return;
  for (int i = 0; i < 300; ++i) {
    const std::string out = process_->log();
    const auto line = out.find("{\"port\"");
    // Requiring the newline keeps a half-written line from being parsed. If the marker is absent,
    // line is npos and this search yields npos as well.
    const auto end = out.find('\n', line);
    if (line != std::string::npos && end != std::string::npos) {
      auto j = nlohmann::json::parse(out.substr(line, end - line));
      port_ = j.at("port").get<uint16_t>();
      controlPort_ = j.at("controlPort").get<uint16_t>();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Members go in reverse order of declaration, so process_ stops the child before dir_ removes the
// folder holding its log and certificates.
FakeTavix::~FakeTavix() = default;

std::string FakeTavix::baseUrl() const {
  return std::string(options_.certPem.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeTavix::log() const { return process_ ? process_->log() : std::string(); }

std::string FakeTavix::control(const std::string& method, const std::string& path, const std::string& body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A POST with no body, as reset() sends, still states a Content-Length of 0.
  if (!body.empty() || method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return httpExchange(controlPort_, req);
}

void FakeTavix::configure(const nlohmann::json& patch) { control("POST", "/__fake/config", patch.dump()); }

void FakeTavix::reset() { control("POST", "/__fake/reset"); }

void FakeTavix::releaseHeld() { control("POST", "/__fake/release"); }

nlohmann::json FakeTavix::stats() {
  // The answer may be chunked; the control server answers with one chunk
  // for the whole JSON text, or a plain body.
  std::string body = control("GET", "/__fake/stats");
  // A JSON object starts with '{', so another first character is taken as a hex chunk size. For
  // "2\r\n{}\r\n0\r\n\r\n", eol is 1 and size is 2, the two bytes at 3 are joined, and pos moves
  // to 7, where size 0 ends the loop.
  if (!body.empty() && body.front() != '{') {
    std::string joined;
    size_t pos = 0;
    for (;;) {
      const auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      joined += body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    body = joined;
  }
  return nlohmann::json::parse(body);
}

int FakeTavix::count(std::string_view methodAndPath) {
  auto s = stats();
  const auto& counts = s.at("counts");
  // A key absent from the counts means the request was not seen, so the result is 0 and not an
  // exception.
  auto it = counts.find(std::string(methodAndPath));
  return it == counts.end() ? 0 : it->get<int>();
}

std::vector<FakeTavix::SeenRequest> FakeTavix::requests(std::string_view methodAndPath) {
  std::vector<SeenRequest> out;
  // The parsed document needs a name: the loop walks a reference into it, which would dangle if
  // stats() were called inside the range expression.
  const nlohmann::json all = stats();
  for (const auto& j : all.at("requests")) {
    SeenRequest r = toSeen(j);
    if (methodAndPath.empty() || r.method + " " + r.path == methodAndPath) out.push_back(std::move(r));
  }
  return out;
}

std::vector<FakeTavix::SeenRequest> FakeTavix::websocketHandshakes() {
  std::vector<SeenRequest> out;
  const nlohmann::json all = stats();
  for (const auto& j : all.at("wsHandshakes")) out.push_back(toSeen(j));
  return out;
}

}  // namespace tavix::testsupport
