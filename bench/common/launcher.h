// What the benchmarks that drive an in-process launcher share: their end on
// a fatal error, a logger that drops every line, one keep-alive connection
// to the launcher's API as the page's, and the launcher itself with the
// stores the desktop shell gives it, unlocked.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "gateway/server.h"
#include "platform/credential_vault.h"
#include "platform/data_protection.h"
#include "security/credential_store.h"
#include "security/proxy_secret_store.h"
#include "store/env.h"
#include "store/store.h"
#include "support/proxy_peers.h"

namespace tavix::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

class QuietSink final : public base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

inline base::Logger quietLogger() { return base::Logger(std::make_shared<QuietSink>()); }

// One keep-alive connection to the launcher's API, as the page's (its
// writes name their origin), opened again when the launcher has closed it.
class ApiClient {
 public:
  explicit ApiClient(unsigned short port) : port_(port), socket_(io_) { connect(); }

  struct Reply {
    int status = 0;
    std::string body;
    std::string setCookie;
  };

  Reply request(std::string_view method, std::string_view target, const std::string& cookie,
                std::string_view body = {}) {
    const std::string app = "app.tavix.localhost:" + std::to_string(port_);
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + app + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (method != "GET") {
      req += "Origin: http://" + app +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      boost::beast::error_code ec;
      boost::asio::write(socket_, boost::asio::buffer(req), ec);
      boost::beast::http::response_parser<boost::beast::http::string_body> parser;
      parser.body_limit(256 << 20);
      if (!ec) boost::beast::http::read(socket_, buffer_, parser, ec);
      if (!ec) {
        auto msg = parser.release();
        Reply r{static_cast<int>(msg.result_int()), std::move(msg.body()),
                std::string(msg[boost::beast::http::field::set_cookie])};
        if (!msg.keep_alive()) connect();
        return r;
      }
      connect();  // the launcher closed an idle connection
    }
    die(std::string(target) + ": no answer");
  }

 private:
  void connect() {
    boost::beast::error_code ec;
    socket_.close(ec);
    buffer_.clear();
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (ec) die("connect to the launcher: " + ec.message());
  }

  unsigned short port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A launcher on a loopback port with the stores the desktop shell gives it
// (the state file on `files`, the real file system by default), its PIN set
// and `cookie` the session of that set-up.
class Launcher {
 public:
  explicit Launcher(std::shared_ptr<store::Env> files = nullptr) {
    const auto data = dir_.path() / "data";
    std::filesystem::create_directories(dir_.path() / "local");
    store::StoreOptions so;
    so.env = std::move(files);
    so.logger = quietLogger();
    auto st = store::Store::open(data.string(), so);
    if (!st) die("open store: " + st.error().message());
    store = std::shared_ptr<store::Store>(std::move(*st));
    auto protector = std::make_shared<platform::DataProtector>((dir_.path() / "local/secret-seal.key").string());
    auto vault = platform::CredentialVault::open(data.string(), protector);
    if (!vault) die("open vault: " + vault.error().message());
    credentials = std::make_shared<security::VaultCredentialStore>(*vault);
    auto proxySecrets = security::NewProxySecretStore(store->dataPath(), protector);
    if (!proxySecrets) die("proxy secrets: " + proxySecrets.error().message());

    gateway::Environment env;
    env.logger = quietLogger();
    auto s = gateway::Server::create(store, credentials, nullptr, http::PageFiles(), std::move(env),
                                     {gateway::Server::withProxySecretStore(*proxySecrets)});
    if (!s) die("launcher: " + s.error().message());
    server = std::move(*s);
    if (auto l = server->listen("127.0.0.1:0"); !l) die("listen: " + l.error().message());
    const std::string address = server->address();
    port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    serving_ = std::thread([this] { (void)server->serve(); });

    ApiClient c(port);
    auto setup = c.request("POST", "/api/pin/setup", "", R"({"pin":"123456","confirm":"123456"})");
    if (setup.status != 200 || setup.setCookie.empty()) die("PIN setup answered " + std::to_string(setup.status));
    cookie = setup.setCookie.substr(0, setup.setCookie.find(';'));
  }
  ~Launcher() {
    (void)server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving_.join();
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  std::shared_ptr<store::Store> store;
  std::shared_ptr<security::VaultCredentialStore> credentials;
  std::unique_ptr<gateway::Server> server;
  unsigned short port = 0;
  std::string cookie;

 private:
  testsupport::TempDir dir_;
  std::thread serving_;
};

}  // namespace tavix::bench
