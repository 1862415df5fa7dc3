/*
 * Runs a gateway server inside the benchmark process and speaks HTTP to it over loopback sockets.
 * The InProcessLauncher constructor opens the stores in a temporary folder, serves on a thread of
 * its own and sets a PIN, whose answer supplies the session cookie. After that call, upload and
 * download each write their request by hand, send it over a fresh Connection and parse the answer
 * into an HttpReply. Socket and file failures are reported as text in the reply or in error(). The
 * cookie is shared by the requests without a lock.
 */
#include "launcher_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "gateway/server.h"
#include "platform/data_protection.h"
#include "security/proxy_secret_store.h"
#include "security/ssh_secret_store.h"
#include "store/store.h"
#include "support/proxy_peers.h"

namespace tavix::bench {

namespace {

namespace fs = std::filesystem;

// Content-Type names it bare; in the body it follows "--", and the last delimiter also ends in
// "--". The uploaded bytes must not contain that delimiter.
constexpr std::string_view kBoundary = "TavixBenchBoundary7d1c";

class QuietSink final : public base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

// One HTTP/1.1 exchange on its own connection ("Connection: close").
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded in error_, so callers check error() before they send.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error_ = std::string("connect: ") + std::strerror(errno);
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& error() const { return error_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL turns a
      // closed peer into an error return; the default SIGPIPE would end the whole benchmark.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("send");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The whole of a local file, without copying it through this process.
  bool sendFile(int fileFd, uint64_t size) {
    // sendfile advances offset itself, so the loop has only to compare it with size.
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < size) {
      const ssize_t n = ::sendfile(fd_, fileFd, &offset, static_cast<size_t>(size - static_cast<uint64_t>(offset)));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file became shorter than the size measured before; the announced
      // Content-Length can then no longer be met.
      if (n <= 0) return fail("sendfile");
    }
    return true;
  }

  // Reads the answer's head; what came after it stays in the buffer.
  bool readHead(HttpReply& reply, std::optional<uint64_t>& contentLength) {
    size_t end = std::string::npos;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::string head = buffered_.substr(0, end);
    // Drops the head and its blank line. Bytes of the body that arrived in the same recv stay for
    // readBody.
    buffered_.erase(0, end + 4);
    // "HTTP/1.1 200" is 12 characters long, with the status code starting at offset 9.
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return fail("malformed status line", true);
    reply.status = std::atoi(head.c_str() + 9);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      const size_t next = head.find("\r\n", pos + 2);
      // pos stands on the CRLF before the line, so the text starts 2 further on and ends at the
      // next CRLF; the last header has none after it and runs to the end of head.
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      const std::string value(base::trimSpace(std::string_view(line).substr(colon + 1)));
      if (base::equalFoldAscii(name, "Content-Length")) contentLength = std::stoull(value);
      // With several Set-Cookie headers the last one wins.
      if (base::equalFoldAscii(name, "Set-Cookie")) setCookie = value;
    }
    return true;
  }

  // The body (Content-Length framed, or up to the end of the connection)
  // to `out` when it is a descriptor, else into reply.body.
  bool readBody(HttpReply& reply, std::optional<uint64_t> contentLength, int out = -1) {
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    // Counts the bytes and then stores them, so got covers both what came with the head and what
    // is received later.
    auto take = [&](const char* data, size_t n) {
      got += n;
      if (out < 0) {
        reply.body.append(data, n);
        return true;
      }
      while (n > 0) {
        const ssize_t w = ::write(out, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail("write local file");
        data += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    };
    // These bytes came first on the wire, so they must be written before anything from recv.
    if (!buffered_.empty()) {
      if (!take(buffered_.data(), buffered_.size())) return false;
      buffered_.clear();
    }
    // With a length of 0 the loop never runs; without a length it goes on until the peer closes.
    while (!contentLength || got < *contentLength) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("recv");
      if (n == 0) {
        if (contentLength) return fail("connection ended inside the body", true);
        break;
      }
      if (!take(buf.data(), static_cast<size_t>(n))) return false;
    }
    // Set only once the body is complete; after a failure bodyBytes keeps its earlier value, even
    // if part of the file was written.
    reply.bodyBytes = got;
    return true;
  }

  std::string setCookie;

 private:
  bool fill() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("recv");
      if (n == 0) return fail("connection ended before the answer", true);
      buffered_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  // A failed system call, with its errno; `plain` for one without.
  bool fail(const char* what, bool plain = false) {
    // The first error is kept. In upload, a failed send is therefore still reported after the
    // answer has been read or has failed too.
    if (error_.empty()) error_ = plain ? std::string(what) : std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  int fd_ = -1;
  std::string error_;
  std::string buffered_;
};

}  // namespace

// The stores the desktop shell gives a launcher, in a folder of their own.
struct InProcessLauncher::Stores {
  // Declared first and so destroyed last: the stores in this folder are released before it.
  testsupport::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<security::SSHSecretStore> sshSecrets;
  std::shared_ptr<security::ProxySecretStore> proxySecrets;
};

// Each step needs the one before it, so the first failure fills error_ and returns, leaving
// ready() false. The destructor copes with a half-built object.
InProcessLauncher::InProcessLauncher() : stores_(std::make_unique<Stores>()) {
  const base::Logger quiet(std::make_shared<QuietSink>());
  fs::create_directories(stores_->dir.path() / "local");
  store::StoreOptions options;
  options.logger = quiet;
  auto opened = store::Store::open((stores_->dir.path() / "data").string(), options);
  if (!opened) {
    error_ = "open store: " + opened.error().message();
    return;
  }
  stores_->store = std::shared_ptr<store::Store>(std::move(*opened));
  auto protector = std::make_shared<platform::DataProtector>((stores_->dir.path() / "local/secret-seal.key").string());
  auto ssh = security::NewSSHSecretStore(stores_->store->dataPath(), protector);
  auto proxy = security::NewProxySecretStore(stores_->store->dataPath(), protector);
  if (!ssh || !proxy) {
    error_ = "secret stores: " + (!ssh ? ssh.error().message() : proxy.error().message());
    return;
  }
  stores_->sshSecrets = *ssh;
  stores_->proxySecrets = *proxy;

  gateway::Environment env;
  env.logger = quiet;
  auto s = gateway::Server::create(stores_->store, nullptr, stores_->sshSecrets, http::PageFiles(), std::move(env),
                                   {gateway::Server::withProxySecretStore(stores_->proxySecrets)});
  if (!s) {
    error_ = "launcher: " + s.error().message();
    return;
  }
  server_ = std::move(*s);
  // Port 0 leaves the choice of a free port to the system, so the real one is read from address().
  if (auto l = server_->listen("127.0.0.1:0"); !l) {
    error_ = "listen: " + l.error().message();
    return;
  }
  const std::string address = server_->address();
  port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  // Must run before the PIN setup below, which waits for an answer from this server.
  serving_ = std::thread([this] { (void)server_->serve(); });

  auto setup = call("POST", "/pin/setup", base::Json{{"pin", "123456"}, {"confirm", "123456"}});
  // call has stored the cookie by now. Without one the later requests would carry no session, so a
  // missing cookie counts as failure even with status 200.
  if (setup.status != 200 || cookie_.empty()) {
    error_ = "PIN setup answered " + std::to_string(setup.status) + ": " + setup.body + setup.error;
  }
}

InProcessLauncher::~InProcessLauncher() {
  // Shutdown comes before the join, because serving_ ends only when serve returns. Either may be
  // absent if the constructor gave up early.
  if (server_) (void)server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (serving_.joinable()) serving_.join();
}

// Sends one request and returns whatever came back; status stays 0 if no head could be parsed. A
// null body on a POST is sent as Content-Length 0.
HttpReply InProcessLauncher::call(const std::string& method, const std::string& path, const base::Json& body) {
  const std::string text = body.is_null() ? std::string() : body.dump();
  std::string req = method + " /api" + path + " HTTP/1.1\r\nHost: app.tavix.localhost:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n";
  if (!cookie_.empty()) req += "Cookie: " + cookie_ + "\r\n";
  if (method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  }
  req += "\r\n" + text;
  HttpReply reply;
  Connection c(port_);
  std::optional<uint64_t> length;
  if (c.error().empty() && c.send(req) && c.readHead(reply, length)) c.readBody(reply, length);
  reply.error = c.error();
  // Keeps the name=value pair and drops the attributes: "sid=abc; Path=/" becomes "sid=abc".
  // Without a semicolon the whole value is kept.
  if (!c.setCookie.empty()) cookie_ = c.setCookie.substr(0, c.setCookie.find(';'));
  return reply;
}

HttpReply InProcessLauncher::upload(const std::string& entryId, const std::string& directory, const std::string& name,
                                    const fs::path& local) {
  HttpReply reply;
  const int file = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file < 0 || ::fstat(file, &st) != 0) {
    reply.error = "open " + local.string() + ": " + std::strerror(errno);
    if (file >= 0) ::close(file);
    return reply;
  }
  const std::string partHead = "--" + std::string(kBoundary) +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                               "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string closing = "\r\n--" + std::string(kBoundary) + "--\r\n";
  // Covers the part's head, the file and the closing delimiter, but not the request head. For a
  // 1000-byte file named a.bin that is 131 + 1000 + 30 = 1161.
  const uint64_t length = partHead.size() + static_cast<uint64_t>(st.st_size) + closing.size();
  const std::string head = "POST /api/ssh/entries/" + entryId + "/files/upload?path=" + base::queryEscape(directory) +
                           "&name=" + base::queryEscape(name) +
                           " HTTP/1.1\r\nHost: app.tavix.localhost:" + std::to_string(port_) +
                           "\r\nConnection: close\r\nCookie: " + cookie_ +
                           "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  Connection c(port_);
  std::optional<uint64_t> replyLength;
  // A launcher that refuses early answers before the body is through:
  // its answer is read all the same.
  if (c.error().empty()) {
    (void)(c.send(head + partHead) && c.sendFile(file, static_cast<uint64_t>(st.st_size)) && c.send(closing));
    // The answer is read even after a failed send, so the reply can hold both a status and an
    // error.
    if (c.readHead(reply, replyLength)) c.readBody(reply, replyLength);
  }
  ::close(file);
  reply.error = c.error();
  return reply;
}

HttpReply InProcessLauncher::download(const std::string& entryId, const std::string& remote, const fs::path& local) {
  HttpReply reply;
  const std::string req = "GET /api/ssh/entries/" + entryId + "/files/download?path=" + base::queryEscape(remote) +
                          " HTTP/1.1\r\nHost: app.tavix.localhost:" + std::to_string(port_) +
                          "\r\nConnection: close\r\nCookie: " + cookie_ + "\r\n\r\n";
  Connection c(port_);
  std::optional<uint64_t> length;
  if (c.error().empty() && c.send(req) && c.readHead(reply, length)) {
    // The local file is created only for a 200; any other answer is kept in reply.body and leaves
    // an existing file untouched.
    if (reply.status == 200) {
      const int out = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0) {
        reply.error = "create " + local.string() + ": " + std::strerror(errno);
        return reply;
      }
      c.readBody(reply, length, out);
      ::close(out);
    } else {
      c.readBody(reply, length);
    }
  }
  // An error already set on the reply is kept; otherwise the connection's own is taken, and the
  // local file may then be incomplete.
  if (reply.error.empty()) reply.error = c.error();
  return reply;
}

}  // namespace tavix::bench
