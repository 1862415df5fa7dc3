/*
 * Runs the calls a launcher makes to one remote instance. JSON calls go through doJSON, and those
 * with a typed answer reach it through getJSON, which decodes the body. The sign-in decides an
 * auth mode that later calls read: in bearer mode they send the link token, in cookie mode they
 * send none and rely on the jar. Probe and login first pass the entry bootstrap, which succeeds at
 * most once per client. The auth mode and the bootstrap flag change after construction and have a
 * lock each, so calls may overlap.
 */
#include "linkclient/client.h"

#include <openssl/crypto.h>

#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/text.h"

namespace tavix::linkclient {

namespace asio = boost::asio;

namespace {

// Continues the search behind each replacement, so a `with` that contains `what` cannot loop: in
// "aXbX", turning "X" into "XY" gives "aXYbX", resumes at 3 and ends as "aXYbXY". An empty `what`
// would match at every position and never finish, hence the early return.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, what.size(), with);
}

// OPENSSL_cleanse is a write the optimiser may not drop, unlike a plain memset before a clear. It
// must come before clear(), which sets the size to zero. It reaches this string's own buffer;
// copies made elsewhere need their own wipe.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// A redirect status that still arrives here counts as a failure, just like 4xx and 5xx.
bool success(unsigned status) { return status >= 200 && status <= 299; }

// A request body with its keys in sorted order (the JSON object type keeps
// them sorted).
std::string encodeBody(const base::Json& body) { return base::dumpJson(body); }

}  // namespace

Client::Client(linkclient::Endpoint endpoint, Options options, std::shared_ptr<HttpClient> http)
    : endpoint_(std::move(endpoint)), options_(std::move(options)), http_(std::move(http)) {}

base::Result<std::shared_ptr<Client>> Client::create(linkclient::Endpoint endpoint, Options options) {
  // From here on only the normalised `ep` is used, never the caller's `endpoint`, so the TLS
  // identity and every later URL come from the same base URL.
  auto ep = normalizeEndpoint(endpoint.baseUrl, endpoint.adminPath, endpoint.entryQuery, endpoint.tlsOrigin,
                              endpoint.tlsFingerprint, endpoint.dialContext);
  if (!ep) return base::fail(ep.error());
  auto parts = splitBaseUrl(ep->baseUrl);
  if (!parts) return base::fail(base::Error::wrap("parse TLS server URL: ", parts.error()));

  // The host to verify, the origin in use and the optional pin are fixed here for the client's
  // lifetime. Another address or fingerprint needs a new client.
  Transport::Settings settings;
  settings.dialer = ep->dialContext;
  settings.identity.serverName = parts->host;
  settings.identity.observedOrigin = parts->observedOrigin();
  settings.identity.pinnedOrigin = ep->tlsOrigin;
  settings.identity.pinnedFingerprint = ep->tlsFingerprint;
  settings.tlsEnv = options.tlsEnv;
  settings.limits = options.limits.transport;
  auto transport = Transport::create(std::move(settings));
  if (!transport) return base::fail(transport.error());
  auto jar = std::make_shared<CookieJar>(options.clock);
  // Reads the limits and the clock out of `options` before the return below moves it into the
  // client; swapping the two would read a moved-from record.
  auto http = std::make_shared<HttpClient>(std::move(*transport), std::move(jar),
                                           HttpClient::Options{options.limits.overall, options.limits.maxRedirects});
  // The constructor is private, so make_shared cannot reach it and plain `new` is needed.
  return std::shared_ptr<Client>(new Client(std::move(*ep), std::move(options), std::move(http)));
}

std::string Client::adminURL(std::string_view path) const {
  return endpoint_.baseUrl + endpoint_.adminPath + std::string(path);
}

// Returns a snapshot: a login or logout running in parallel may change the mode right after.
// Callers that need one consistent answer for several steps keep the value, as
// dialTerminalWebSocket does.
AuthMode Client::mode() const {
  std::shared_lock lock(authMu_);
  return authMode_;
}

bool Client::usesBearerAuth() const { return mode() == AuthMode::Bearer; }

void Client::setMode(AuthMode m) {
  std::unique_lock lock(authMu_);
  authMode_ = m;
}

// With "a=1" already in the header and "b=2" in the jar the result is "a=1; b=2". When the jar has
// nothing for `url`, the header stays as it was.
void Client::applySessionCookies(const HttpUrl& url, http::fields& headers) const {
  if (mode() != AuthMode::Cookie || !http_->jar()) return;
  const std::string jarCookies = http_->jar()->cookieHeader(url);
  if (jarCookies.empty()) return;
  auto it = headers.find(http::field::cookie);
  if (it != headers.end() && !it->value().empty()) {
    headers.set(http::field::cookie, std::string(it->value()) + "; " + jarCookies);
  } else {
    headers.set(http::field::cookie, jarCookies);
  }
}

// Replaces the query in three spellings, because an escaped copy does not match the raw text:
// "k=v" also has to be found as "k%3Dv". Without an entry query the text is returned unchanged.
std::string Client::redact(std::string_view text) const {
  std::string out(text);
  const std::string& query = endpoint_.entryQuery;
  if (query.empty()) return out;
  replaceAll(out, query, kRedacted);
  // Failures name the URL as it was sent, with the query escaped.
  replaceAll(out, escapeUrlText(query), kRedacted);
  replaceAll(out, base::queryEscape(query), kRedacted);
  return out;
}

// Takes its strings by value so that it can move or wipe them. An empty token means no
// Authorization header, and an absent body means no Content-Type; the auth mode is not looked at
// here, so callers choose what to pass.
asio::awaitable<base::Result<std::string>> Client::doJSON(std::string method, std::string path, std::string token,
                                                          std::optional<std::string> body, route::Deadline deadline) {
  ClientRequest req;
  req.method = std::move(method);
  req.url = adminURL(path);
  if (auto u = parseHttpUrl(req.url); !u) co_return base::fail(base::Error::wrap("build remote request: ", u.error()));
  req.headers.set(http::field::accept, "application/json");
  req.headers.set(http::field::user_agent, kUserAgent);
  if (body) req.headers.set(http::field::content_type, "application/json");
  if (!token.empty()) req.headers.set(http::field::authorization, "Bearer " + token);
  req.body = std::move(body);
  // The header holds the token by now, so this copy is cleared before the coroutine suspends for
  // the length of the request.
  wipe(token);

  auto sent = co_await http_->send(req, deadline);
  // Bodies can carry a password, as the ones from login do, so the text is cleared before the
  // outcome is looked at, on failure as well as on success.
  if (req.body) wipe(*req.body);
  if (!sent) co_return base::fail(base::Error::wrap("连接 Tavix 失败：", sent.error()));
  std::unique_ptr<Response> resp = std::move(*sent);
  bool more = false;
  auto text = co_await resp->readUpTo(options_.limits.maxAnswerBytes, &more);
  // The status has to be saved before the response is released on the next line.
  const unsigned status = resp->status();
  resp.reset();  // back to the pool, or closed when not read to its end
  if (!text) co_return base::fail(base::Error::wrap("read remote response: ", text.error()));
  // Checked before the status, so an oversized error page is reported as too large and not as an
  // API error. A cut-off body never reaches the JSON decoder.
  if (more) co_return base::failMsg("remote response is too large");
  if (!success(status)) co_return base::fail(apiErrorFor(static_cast<int>(status), *text));
  co_return std::move(*text);
}

// Needs a T that can be default-constructed and that decodeEnvelope can fill. The template is
// defined in this source file, so only code here can instantiate it.
template <class T>
asio::awaitable<base::Result<T>> Client::getJSON(std::string method, std::string path, std::string token,
                                                 std::optional<std::string> body, route::Deadline deadline) {
  auto text = co_await doJSON(std::move(method), std::move(path), std::move(token), std::move(body), deadline);
  if (!text) co_return base::fail(text.error());
  T out{};
  if (auto st = decodeEnvelope(*text, out); !st) co_return base::fail(st.error());
  co_return out;
}

// Callers that arrive together queue on the lock; the first one sends the request and the others
// then find the flag set. A failure leaves the flag unset, so the next probe or login tries again.
asio::awaitable<base::Status> Client::bootstrapEntry(route::Deadline deadline) {
  if (endpoint_.entryQuery.empty()) co_return base::Status{};
  // A false result means the wait was cancelled and the lock is not held, so the guard may only be
  // created after this check.
  if (!co_await bootstrapMu_.lock()) co_return base::failMsg("context canceled");
  base::AsyncLockGuard guard(bootstrapMu_);
  if (bootstrapped_) co_return base::Status{};

  ClientRequest req;
  req.method = "GET";
  req.url = endpoint_.managementURL();
  if (!parseHttpUrl(req.url)) co_return base::failMsg("build Tavix entry bootstrap request");
  req.headers.set(http::field::accept, "text/html,application/xhtml+xml");
  req.headers.set(http::field::user_agent, kUserAgent);
  auto sent = co_await http_->send(std::move(req), deadline);
  if (!sent) {
    // The error text can quote the URL and with it the entry query, so only the redacted form
    // becomes the message. The original error travels along in the payload.
    std::string message = "连接 Tavix 入口失败：" + redact(sent.error().message());
    auto payload = std::make_shared<RedactedError>(message, sent.error());
    co_return base::fail(base::Error::msg(std::move(message)).withPayload(std::move(payload)));
  }
  std::unique_ptr<Response> resp = std::move(*sent);
  bool more = false;
  (void)co_await resp->readUpTo(options_.limits.entryDiscardBytes, &more);
  const unsigned status = resp->status();
  resp.reset();
  // The page content does not matter, nor does a failed read of it: the status alone decides.
  if (!success(status)) co_return base::failMsg("Tavix 入口返回 HTTP " + std::to_string(status));
  bootstrapped_ = true;
  co_return base::Status{};
}

// Best effort: a failed request, a status outside 2xx or a missing header each gives an empty
// string, which probe takes as "no better version known". The path hangs off the base URL, without
// the admin path.
asio::awaitable<std::string> Client::healthVersion(route::Deadline deadline) {
  ClientRequest req;
  req.method = "GET";
  req.url = endpoint_.baseUrl + std::string(kHealthPath);
  req.headers.set(http::field::accept, "text/plain");
  req.headers.set(http::field::user_agent, kUserAgent);
  auto sent = co_await http_->send(std::move(req), deadline);
  if (!sent) co_return std::string();
  std::unique_ptr<Response> resp = std::move(*sent);
  bool more = false;
  (void)co_await resp->readUpTo(options_.limits.healthDiscardBytes, &more);
  if (!success(resp->status())) co_return std::string();
  co_return base::trimmed(resp->header("X-Tavix-Version"));
}

asio::awaitable<Client::ProbeResult> Client::probe(route::Deadline deadline) {
  const auto start = std::chrono::steady_clock::now();
  ProbeResult out;
  // Every exit goes through here, so failures carry a latency too. It spans the whole probe,
  // including the entry bootstrap and the health request when they run, not a single round trip.
  auto finish = [&](base::Result<SessionInfo> r) {
    out.session = std::move(r);
    out.latency = std::chrono::steady_clock::now() - start;
    return out;
  };
  if (auto st = co_await bootstrapEntry(deadline); !st) co_return finish(base::fail(st.error()));
  auto info = co_await getJSON<SessionInfo>("GET", "/api/session", "", std::nullopt, deadline);
  if (!info) co_return finish(base::fail(info.error()));
  // A successful answer that decodes is not enough, since another service may return JSON here as
  // well. Case and surrounding blanks are ignored, so " TAVIX " passes.
  if (!base::equalFoldAscii(base::trimSpace(info->Product), "tavix"))
    co_return finish(base::failMsg("目标地址不是 Tavix"));
  // The health header wins over the version in the session answer, which stays when the header is
  // absent.
  if (auto v = co_await healthVersion(deadline); !v.empty()) info->Version = std::move(v);
  co_return finish(std::move(*info));
}

// Signs in for a link token, then tries that token on the session call. If it works, the client is
// in bearer mode; if the instance refuses it, a second sign-in sets up a cookie session. The mode
// is set only on the two successful exits, so a failed login leaves it as it was.
asio::awaitable<base::Result<LoginResult>> Client::login(std::string username, std::string password,
                                                         route::Deadline deadline) {
  // The destructor clears the password on every co_return below, and also when the suspended
  // coroutine is destroyed.
  struct Wiper {
    std::string& s;
    ~Wiper() { wipe(s); }
  } wiper{password};
  if (password.empty()) co_return base::failMsg("password is required");
  if (auto st = co_await bootstrapEntry(deadline); !st) co_return base::fail(st.error());

  base::Json linkBody{{"client_name", kClientName},
                      {"client_version", kClientVersion},
                      {"username", base::trimmed(username)},
                      {"password", password}};
  std::string linkText = encodeBody(linkBody);
  // The JSON object holds its own copy of the password. It can go once the text is encoded; doJSON
  // clears the text after sending.
  wipe(linkBody["password"].get_ref<std::string&>());
  auto link = co_await getJSON<LoginResult>("POST", "/api/link/login", "", std::move(linkText), deadline);
  if (!link) co_return base::fail(link.error());
  if (base::isBlank(link->Token)) co_return base::failMsg("remote login succeeded without a token");

  auto bearer = co_await getJSON<SessionInfo>("GET", "/api/link/session", link->Token, std::nullopt, deadline);
  // A 2xx answer that says "not logged in" does not count as success: it skips both branches and
  // goes on to the cookie sign-in.
  if (bearer && bearer->LoggedIn) {
    // The login answer has priority; the session answer only fills gaps.
    if (link->Version.empty()) link->Version = bearer->Version;
    if (link->InstanceID.empty()) link->InstanceID = bearer->InstanceID;
    setMode(AuthMode::Bearer);
    co_return std::move(*link);
  }
  if (!bearer) {
    const APIError* api = asAPIError(bearer.error());
    // Only an API answer that refuses the token leads to the fall-back. A time-out or a server
    // error says nothing about the token, so login stops there.
    if (!api || !api->unauthorized()) {
      // The token may still be valid there even though we could not check it.
      (void)co_await doJSON("POST", "/api/link/logout", link->Token, std::nullopt, deadline);
      co_return base::fail(base::Error::wrap("validate remote login: ", bearer.error()));
    }
  }

  // The instance does not honour its own link token for API calls: fall back
  // to the browser's session cookie. Whatever fails from here on, the link
  // token is logged out, since the caller never gets it.
  auto dropLinkToken = [&]() -> asio::awaitable<void> {
    (void)co_await doJSON("POST", "/api/link/logout", link->Token, std::nullopt, deadline);
  };
  base::Json cookieBody{{"remember", "session_only"}, {"username", base::trimmed(username)}, {"password", password}};
  std::string cookieText = encodeBody(cookieBody);
  wipe(cookieBody["password"].get_ref<std::string&>());
  auto cookie = co_await getJSON<LoginResult>("POST", "/api/login", "", std::move(cookieText), deadline);
  if (!cookie) {
    co_await dropLinkToken();
    co_return base::fail(cookie.error());
  }
  // Sent without a token, so a logged-in answer shows that the cookie session works by itself.
  auto session = co_await getJSON<SessionInfo>("GET", "/api/session", "", std::nullopt, deadline);
  if (!session) {
    (void)co_await doJSON("POST", "/api/logout", "", std::nullopt, deadline);
    co_await dropLinkToken();
    co_return base::fail(base::Error::wrap("validate cookie login: ", session.error()));
  }
  if (!session->LoggedIn) {
    (void)co_await doJSON("POST", "/api/logout", "", std::nullopt, deadline);
    co_await dropLinkToken();
    co_return base::failMsg("remote cookie session is not logged in");
  }
  // `link` may be moved only now, because dropLinkToken reads its token on the failure paths
  // above. For version and instance ID the cookie login comes first, then the link login, then the
  // session: with "" from the cookie login, "1.2" from the link and "1.3" from the session, the
  // result is "1.2".
  LoginResult out = std::move(*link);
  if (!cookie->Version.empty()) out.Version = cookie->Version;
  if (!cookie->InstanceID.empty()) out.InstanceID = cookie->InstanceID;
  if (out.Version.empty()) out.Version = session->Version;
  if (out.InstanceID.empty()) out.InstanceID = session->InstanceID;
  setMode(AuthMode::Cookie);
  co_return out;
}

asio::awaitable<base::Result<SessionInfo>> Client::authenticatedSession(std::string token, route::Deadline deadline) {
  if (mode() == AuthMode::Bearer)
    co_return co_await getJSON<SessionInfo>("GET", "/api/link/session", std::move(token), std::nullopt, deadline);
  co_return co_await getJSON<SessionInfo>("GET", "/api/session", "", std::nullopt, deadline);
}

asio::awaitable<base::Status> Client::validate(std::string token, route::Deadline deadline) {
  auto info = co_await authenticatedSession(std::move(token), deadline);
  if (!info) co_return base::fail(info.error());
  // The session call can succeed without anyone being signed in, so the flag needs its own check.
  if (!info->LoggedIn) co_return base::failMsg("remote session is not logged in");
  co_return base::Status{};
}

// In cookie mode the instance knows two sign-ins, because login also hands the link token to its
// caller. Both are ended, and the second is attempted even if the first fails. The mode returns to
// bearer whatever the answers; an error is reported only if both calls fail, and it is the first
// one's.
asio::awaitable<base::Status> Client::logout(std::string token, route::Deadline deadline) {
  if (mode() == AuthMode::Bearer) {
    auto r = co_await doJSON("POST", "/api/link/logout", std::move(token), std::nullopt, deadline);
    if (!r) co_return base::fail(r.error());
    co_return base::Status{};
  }
  auto first = co_await doJSON("POST", "/api/logout", "", std::nullopt, deadline);
  auto second = co_await doJSON("POST", "/api/link/logout", std::move(token), std::nullopt, deadline);
  setMode(AuthMode::Bearer);
  if (!first && !second) co_return base::fail(first.error());
  co_return base::Status{};
}

asio::awaitable<base::Result<linkclient::Overview>> Client::overview(std::string token, route::Deadline deadline) {
  // An emptied token makes doJSON leave out the Authorization header, so cookie mode does not send
  // a token the instance has refused.
  if (mode() != AuthMode::Bearer) wipe(token);
  co_return co_await getJSON<linkclient::Overview>("GET", "/api/system/overview", std::move(token), std::nullopt,
                                                   deadline);
}

asio::awaitable<base::Result<std::string>> Client::terminalWSTicket(std::string token, route::Deadline deadline) {
  if (mode() != AuthMode::Bearer) wipe(token);
  auto answer =
      co_await getJSON<TicketAnswer>("POST", "/api/terminal/ws-ticket", std::move(token), std::nullopt, deadline);
  if (!answer) co_return base::fail(answer.error());
  std::string ticket = base::trimmed(answer->Ticket);
  if (ticket.empty()) co_return base::failMsg("remote terminal ticket response is empty");
  co_return ticket;
}

asio::awaitable<base::Status> Client::adminJSON(std::string method, std::string path, std::string token,
                                                std::optional<base::Json> body, base::Json* target,
                                                route::Deadline deadline) {
  if (mode() != AuthMode::Bearer) wipe(token);
  std::optional<std::string> text;
  if (body) text = encodeBody(*body);
  auto answer = co_await doJSON(std::move(method), std::move(path), std::move(token), std::move(text), deadline);
  if (!answer) co_return base::fail(answer.error());
  // With a null target the answer is not parsed, so any 2xx body, even an empty one, is a success.
  if (target) {
    if (auto st = decodeEnvelope(*answer, *target); !st) co_return base::fail(st.error());
  }
  co_return base::Status{};
}

base::Result<std::string> Client::terminalWebSocketURL(std::string_view ticket, std::string_view sessionID,
                                                       int64_t offset, int cols, int rows) const {
  auto url = parseHttpUrl(adminURL("/api/terminal/ws"));
  if (!url) return base::fail(base::Error::wrap("parse terminal websocket URL: ", url.error()));
  std::string scheme;
  if (url->scheme == "http")
    scheme = "ws";
  else if (url->scheme == "https")
    scheme = "wss";
  else
    return base::failMsg("remote terminal websocket scheme is unsupported");
  // Keys in sorted order: cols, offset, rows, sid, ticket.
  std::string query;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!query.empty()) query += "&";
    query += std::string(key) + "=" + base::queryEscape(value);
  };
  // Sizes of zero or less are left out, and the offset goes only with a session ID. For 80
  // columns, 24 rows, session "s1", offset 10 and ticket "t1" the query is
  // "cols=80&offset=10&rows=24&sid=s1&ticket=t1"; without session and columns it is
  // "rows=24&ticket=t1".
  if (cols > 0) add("cols", std::to_string(cols));
  if (!sessionID.empty()) add("offset", std::to_string(offset));
  if (rows > 0) add("rows", std::to_string(rows));
  if (!sessionID.empty()) add("sid", sessionID);
  add("ticket", ticket);
  return scheme + "://" + url->hostPort + url->path + "?" + query;
}

asio::awaitable<WebSocketDial> Client::dialTerminalWebSocket(std::string token, std::string ticket,
                                                             std::string sessionID, int64_t offset, int cols, int rows,
                                                             route::Deadline deadline) {
  WebSocketDial out;
  // Read once, so that a logout during the dial cannot change which credentials this request
  // carries.
  const bool bearer = mode() == AuthMode::Bearer;
  auto wsText = terminalWebSocketURL(ticket, sessionID, offset, cols, rows);
  if (!wsText) {
    out.socket = base::fail(wsText.error());
    co_return out;
  }
  // The same URL in its http(s) form: where to connect, and what the jar's
  // cookies are matched against.
  const bool secure = base::startsWith(*wsText, "wss://");
  auto httpUrl = parseHttpUrl((secure ? "https://" : "http://") + wsText->substr(secure ? 6 : 5));
  if (!httpUrl) {
    out.socket = base::fail(base::Error::wrap("build terminal websocket request: ", httpUrl.error()));
    co_return out;
  }

  http::fields headers;
  headers.set(http::field::user_agent, kUserAgent);
  headers.set(http::field::origin, endpoint_.baseUrl);
  // Sends either the token or the jar's cookies, never both.
  if (bearer) {
    headers.set(http::field::authorization, "Bearer " + token);
  } else if (http_->jar()) {
    const std::string cookies = http_->jar()->cookieHeader(*httpUrl);
    if (!cookies.empty()) headers.set(http::field::cookie, cookies);
  }
  wipe(token);

  // The handshake limit can only shorten the caller's deadline: with the default 12 seconds, a
  // caller with 5 seconds left keeps 5, and one with 30 gets 12.
  deadline = route::earlier(deadline, route::deadlineIn(options_.limits.websocketHandshake));
  route::Dialer dialer =
      endpoint_.dialContext ? endpoint_.dialContext : route::NewDirectDialer(options_.limits.websocketConnect);
  // Connects through the client's own transport, which was given the host name and pin in create,
  // but with the dialer chosen above.
  auto conn = co_await http_->transport()->connect(*httpUrl, deadline, dialer);
  if (!conn) {
    out.socket = base::fail(conn.error());
    co_return out;
  }
  co_return co_await upgradeWebSocket(std::move(*conn), *httpUrl, std::move(headers), deadline);
}

}  // namespace tavix::linkclient
