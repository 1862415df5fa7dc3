// A real TLS listener on loopback presenting a test identity. Each
// connection runs a blocking OpenSSL handshake on its own thread; after a
// completed handshake the server writes "hello\n" and waits for the close.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "support/proxy_peers.h"
#include "support/test_pki.h"

namespace tavix::testsupport {

class TlsServer {
 public:
  explicit TlsServer(const Identity& identity);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return server_->port(); }
  int handshakes() const { return handshakes_.load(); }
  // The server completes its side after the client: waits (bounded) until
  // n handshakes have completed.
  bool waitForHandshakes(int n) const;
  // Server name of the last handshake ("" when the client sent none).
  std::string lastServerName() const;

 private:
  SSL_CTX* ctx_;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::string lastServerName_;
  std::unique_ptr<ScriptedServer> server_;
};

}  // namespace tavix::testsupport
