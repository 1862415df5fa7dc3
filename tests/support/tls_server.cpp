/*
 * Accepts TLS connections with a given test identity and records what clients did. The constructor
 * loads the certificate, key and chain into one shared context, and the handler passed to
 * ScriptedServer makes a session from it for each connection. Tests read the results through an
 * atomic counter and a mutex-guarded name.
 */
#include "support/tls_server.h"

#include <openssl/err.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

namespace tavix::testsupport {

TlsServer::TlsServer(const Identity& identity) : ctx_(SSL_CTX_new(TLS_server_method())) {
  // OpenSSL writes with write(2): a client that hung up must not end the
  // test program with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, identity.chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, identity.key.get()) != 1) {
    throw std::runtime_error("TLS server: identity");
  }
  for (size_t i = 1; i < identity.chain.size(); ++i) {
    X509_up_ref(identity.chain[i].get());
    SSL_CTX_add1_chain_cert(ctx_, identity.chain[i].get());
    X509_free(identity.chain[i].get());
  }
  server_ = std::make_unique<ScriptedServer>([this](int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lock(mu_);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        lastServerName_ = name != nullptr ? name : "";
      }
      // Counted after the name is stored, so a test that has waited for this handshake can read
      // its server name.
      ++handshakes_;
      SSL_write(ssl, "hello\n", 6);
      char buf[256];
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  });
}

TlsServer::~TlsServer() {
  // Handlers use ctx_, so the server goes before the context is freed.
  server_.reset();
  SSL_CTX_free(ctx_);
}

bool TlsServer::waitForHandshakes(int n) const {
  // At most 1000 sleeps of 5 ms, about five seconds.
  for (int i = 0; i < 1000 && handshakes_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return handshakes_.load() >= n;
}

std::string TlsServer::lastServerName() const {
  std::lock_guard lock(mu_);
  return lastServerName_;
}

}  // namespace tavix::testsupport
