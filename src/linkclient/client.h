// The launcher's client of one remote Tavix instance: session probe, link
// (bearer token) sign-in with a fall-back to the browser's cookie session,
// logout, overview, terminal ticket and websocket, and the one-time entry
// bootstrap for instances whose address carries an entry query.
//
// One client serves many coroutines at once (API calls, the reverse proxy,
// the terminal relay, background refresh): its HTTP client, pool and cookie
// jar are safe for concurrent use. Keep it in a shared_ptr and keep it alive
// while any of its operations runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/async_lock.h"
#include "base/error.h"
#include "base/json.h"
#include "linkclient/api_error.h"
#include "linkclient/client_limits.h"
#include "linkclient/endpoint.h"
#include "linkclient/http_client.h"
#include "linkclient/terminal_socket.h"
#include "linkclient/tls_check.h"
#include "linkclient/wire.h"

namespace tavix::linkclient {

inline constexpr std::string_view kUserAgent = "TavixRemoteLogin/0.1.31";
inline constexpr std::string_view kClientName = "Tavix 管理器";
inline constexpr std::string_view kClientVersion = "0.1.31";
inline constexpr std::string_view kHealthPath = "/@tavix/healthz";
inline constexpr std::string_view kRedacted = "[redacted]";

enum class AuthMode : uint8_t { Bearer = 0, Cookie = 1 };

class Client {
 public:
  struct Options {
    ClientLimits limits;
    TlsEnv tlsEnv;                             // trust roots and clock of the TLS check
    std::shared_ptr<const base::Clock> clock;  // cookie expiry
  };

  // Checks the endpoint, builds the transport, jar and HTTP client; the
  // client starts in bearer mode.
  static base::Result<std::shared_ptr<Client>> create(linkclient::Endpoint endpoint, Options options = {});

  const linkclient::Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<HttpClient>& httpClient() const { return http_; }
  // Base URL + admin path + path.
  std::string adminURL(std::string_view path) const;
  bool usesBearerAuth() const;
  AuthMode mode() const;

  // In cookie mode, appends the jar's cookies for `url` to the "Cookie"
  // header ("; "-separated, after those already there). Nothing in bearer
  // mode.
  void applySessionCookies(const HttpUrl& url, http::fields& headers) const;

  struct ProbeResult {
    base::Result<SessionInfo> session = base::failMsg("not probed");
    std::chrono::steady_clock::duration latency{};
  };

  boost::asio::awaitable<ProbeResult> probe(route::Deadline deadline = {});
  boost::asio::awaitable<base::Result<LoginResult>> login(std::string username, std::string password,
                                                          route::Deadline deadline = {});
  boost::asio::awaitable<base::Status> validate(std::string token, route::Deadline deadline = {});
  boost::asio::awaitable<base::Result<SessionInfo>> authenticatedSession(std::string token,
                                                                         route::Deadline deadline = {});
  boost::asio::awaitable<base::Status> logout(std::string token, route::Deadline deadline = {});
  boost::asio::awaitable<base::Result<linkclient::Overview>> overview(std::string token, route::Deadline deadline = {});
  boost::asio::awaitable<base::Result<std::string>> terminalWSTicket(std::string token, route::Deadline deadline = {});
  boost::asio::awaitable<WebSocketDial> dialTerminalWebSocket(std::string token, std::string ticket,
                                                              std::string sessionID, int64_t offset, int cols, int rows,
                                                              route::Deadline deadline = {});
  // A JSON call of the admin API; `target` (may be null) receives the
  // answer's "data" member or the whole answer.
  boost::asio::awaitable<base::Status> adminJSON(std::string method, std::string path, std::string token,
                                                 std::optional<base::Json> body, base::Json* target,
                                                 route::Deadline deadline = {});

  // The terminal websocket URL (ws or wss) for the given parameters.
  base::Result<std::string> terminalWebSocketURL(std::string_view ticket, std::string_view sessionID, int64_t offset,
                                                 int cols, int rows) const;

 private:
  Client(linkclient::Endpoint endpoint, Options options, std::shared_ptr<HttpClient> http);

  // The one JSON request of the API; the answer's body for 2xx.
  boost::asio::awaitable<base::Result<std::string>> doJSON(std::string method, std::string path, std::string token,
                                                           std::optional<std::string> body, route::Deadline deadline);
  template <class T>
  boost::asio::awaitable<base::Result<T>> getJSON(std::string method, std::string path, std::string token,
                                                  std::optional<std::string> body, route::Deadline deadline);
  boost::asio::awaitable<base::Status> bootstrapEntry(route::Deadline deadline);
  boost::asio::awaitable<std::string> healthVersion(route::Deadline deadline);
  std::string redact(std::string_view text) const;
  void setMode(AuthMode m);

  linkclient::Endpoint endpoint_;
  Options options_;
  std::shared_ptr<HttpClient> http_;

  mutable std::shared_mutex authMu_;
  AuthMode authMode_ = AuthMode::Bearer;

  base::AsyncLock bootstrapMu_;
  bool bootstrapped_ = false;  // guarded by bootstrapMu_
};

}  // namespace tavix::linkclient
