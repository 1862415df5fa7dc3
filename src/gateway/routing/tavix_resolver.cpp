/*
 * Turns a Tavix ID into the base URL that the directory reports for it, with one GET per call.
 * resolveTavixID runs the steps in order: normalise the ID, build the request URL, resolve the
 * launcher's route, get a client that dials through that route, send, then judge the HTTP status
 * and the decoded record together. Each step returns early with its own error text, so the message
 * shows how far a lookup got. An origin from the directory is returned only after tunnelOrigin has
 * parsed it and rejected anything beyond a bare origin.
 */
#include "gateway/routing/tavix_resolver.h"

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/text.h"
#include "linkclient/client.h"
#include "linkclient/endpoint.h"
#include "linkclient/http_url.h"
#include "model/endpoint.h"

namespace tavix::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Escapes text as one URL path segment: everything but the unreserved
// characters is percent-encoded.
std::string escapePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be read as unsigned: a signed char above 0x7F would make c >> 4 negative and
  // index outside kHex. For example "/" is 0x2F, so it becomes "%2F" and cannot start a new path
  // segment.
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The resolve path starts with its own "/", so trailing slashes are dropped to avoid a double one.
// A base of only blanks or slashes comes out empty, which the caller reports as not configured.
std::string trimmedBaseUrl(std::string_view base) {
  std::string_view t = base::trimSpace(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Decodes the answer the way a lenient record decoder does: keys match the
// fields without regard to letter case (a later key wins), a field of
// another type counts as a failure but the others are still taken, and
// `null` is an empty record. Returns false when the body is not such JSON.
bool decodeResolveResponse(std::string_view body, TavixResolveResponse& out) {
  if (!base::checkJsonDepth(body)) return false;
  // The last argument turns parse exceptions off, so bad JSON arrives as a discarded value. The
  // ordered type iterates keys in document order instead of sorted order, which is what lets
  // "Status" win when it follows "status".
  auto j = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return false;
  // The record stays empty, so a 2xx answer of null ends as "was not found" through its empty
  // status.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = true;
  for (const auto& [key, value] : j.items()) {
    std::string* field = nullptr;
    if (base::equalFoldAscii(key, "id")) field = &out.id;
    if (base::equalFoldAscii(key, "status")) field = &out.status;
    if (base::equalFoldAscii(key, "origin")) field = &out.origin;
    // A null leaves the field as it was: after "status": "active", a later "STATUS": null does not
    // clear it.
    if (field == nullptr || value.is_null()) continue;
    // The loop goes on after a mismatch so that an error answer can still supply its status word.
    // On a 2xx answer the mismatch rejects the whole record, even for a numeric "id".
    if (!value.is_string()) {
      ok = false;
      continue;
    }
    *field = value.get<std::string>();
  }
  return ok;
}

std::string hostOf(const linkclient::HttpUrl& url) { return url.host; }

base::Error invalidTunnel(std::string_view id) {
  return base::Error::msg("Tavix ID " + std::string(id) + " returned an invalid tunnel address");
}

// The origin the directory gave, checked and canonicalised as an instance
// address; it must be a bare origin.
base::Result<std::string> tunnelOrigin(std::string_view id, std::string_view origin) {
  auto endpoint = linkclient::ParseAddress(origin);
  if (!endpoint) {
    return base::fail(
        base::Error::wrap("Tavix ID " + std::string(id) + " returned an invalid tunnel address: ", endpoint.error()));
  }
  // A query would otherwise be dropped silently from what the directory
  // named, and the launcher would reach an address other than the one given.
  if (origin.find('?') != std::string_view::npos || !endpoint->entryQuery.empty()) return base::fail(invalidTunnel(id));
  auto parsed = linkclient::parseHttpUrl(endpoint->baseUrl);
  if (!parsed || parsed->host.empty() || parsed->hasQuery || endpoint->baseUrl.find('@') != std::string::npos ||
      endpoint->baseUrl.find('#') != std::string::npos) {
    return base::fail(invalidTunnel(id));
  }
  // This is the address as ParseAddress rewrote it, not the directory's own text.
  return endpoint->baseUrl;
}

}  // namespace

// Matching ignores case and outer blanks, so " Expired " reads as expired. An unknown word is
// quoted exactly as received.
base::Error tavixResolutionStatusError(std::string_view id, std::string_view status) {
  const std::string word = base::toLowerAscii(base::trimSpace(status));
  const std::string who = "Tavix ID " + std::string(id);
  if (word == "blocked") return base::Error::msg(who + " is blocked");
  if (word == "expired") return base::Error::msg(who + " has expired");
  if (word == "offline") return base::Error::msg(who + " is currently offline");
  if (word == "released") return base::Error::msg(who + " has been released");
  if (word == "reserved") return base::Error::msg(who + " is reserved");
  if (word == "not_found" || word.empty()) return base::Error::msg(who + " was not found");
  return base::Error::msg(who + " is unavailable (" + std::string(status) + ")");
}

base::Result<std::shared_ptr<linkclient::HttpClient>> newTavixHTTPClient(const linkclient::HttpUrl& url,
                                                                         route::Dialer dialer,
                                                                         const TavixResolverConfig& config) {
  linkclient::Transport::Settings settings;
  settings.dialer = dialer ? std::move(dialer) : route::NewDirectDialer(config.limits.connect);
  settings.identity.serverName = hostOf(url);
  if (url.secure()) settings.identity.observedOrigin = "https://" + base::toLowerAscii(url.hostPort);
  settings.tlsEnv = config.tlsEnv;
  settings.limits.directConnect = config.limits.connect;
  settings.limits.responseHeader = config.limits.responseHeader;
  settings.limits.idleTimeout = config.limits.idleTimeout;
  settings.limits.maxIdlePerHost = config.limits.maxIdle;
  auto transport = linkclient::Transport::create(std::move(settings));
  if (!transport) return base::fail(transport.error());
  linkclient::HttpClient::Options options;
  options.overall = config.limits.overall;
  options.maxRedirects = 10;
  return std::make_shared<linkclient::HttpClient>(std::move(*transport), nullptr, options);
}

// The given client keeps its own transport, and the copy takes over its cookie jar and options.
// The url and config serve only the case without a client, so the config's limits do not reach a
// copy. An empty dialer leaves the copied one in place.
base::Result<std::shared_ptr<linkclient::HttpClient>> cloneHTTPClientWithDialer(
    const std::shared_ptr<linkclient::HttpClient>& client, route::Dialer dialer, const linkclient::HttpUrl& url,
    const TavixResolverConfig& config) {
  if (!client) return newTavixHTTPClient(url, std::move(dialer), config);
  auto transport = client->transport()->clone([&](linkclient::Transport::Settings& s) {
    if (dialer) s.dialer = dialer;
  });
  if (!transport) return base::fail(transport.error());
  return std::make_shared<linkclient::HttpClient>(std::move(*transport), client->jar(), client->options());
}

// The parameters are taken by value because the coroutine frame must own them across its
// suspensions.
asio::awaitable<base::Result<std::string>> resolveTavixID(TavixResolverConfig config, RouteResolver routes,
                                                          std::string rawId, route::Deadline deadline) {
  auto normalized = model::NormalizeTavixID(rawId);
  if (!normalized) co_return base::fail(normalized.error());
  const std::string id = std::move(*normalized);

  const std::string base = trimmedBaseUrl(config.baseUrl);
  if (base.empty()) co_return base::failMsg("Tavix ID resolver is not configured");

  const std::string target = base + std::string(kTavixResolvePath) + escapePathSegment(id);
  auto url = linkclient::parseHttpUrl(target);
  if (!url) co_return base::fail(base::Error::wrap("build Tavix ID resolve request: ", url.error()));
  linkclient::ClientRequest request;
  request.method = "GET";
  request.url = target;
  request.headers.set(beast::http::field::accept, "application/json");
  request.headers.set(beast::http::field::user_agent, linkclient::kUserAgent);

  auto route = routes.resolveManager(std::nullopt);
  if (!route) co_return base::fail(base::Error::wrap("resolve launcher route: ", route.error()));

  auto client = cloneHTTPClientWithDialer(config.client, route->dialer, *url, config);
  if (!client) co_return base::fail(base::Error::wrap("Tavix ID " + id + " cannot be resolved: ", client.error()));

  auto sent = co_await (*client)->send(std::move(request), deadline);
  if (!sent) co_return base::fail(base::Error::wrap("Tavix ID " + id + " cannot be resolved: ", sent.error()));
  std::unique_ptr<linkclient::Response> response = std::move(*sent);

  bool more = false;
  auto body = co_await response->readUpTo(kTavixResolveBodyLimit, &more);
  // The status is copied out before the response is released on the next line.
  const unsigned status = response->status();
  response.reset();
  if (!body) co_return base::fail(base::Error::wrap("read Tavix ID resolve response: ", body.error()));
  if (more) co_return base::failMsg("Tavix ID resolve response is too large");

  TavixResolveResponse answer;
  const bool decoded = decodeResolveResponse(*body, answer);
  const bool success = status >= 200 && status <= 299;
  // An unreadable body is fatal only on success. A 502 with an HTML page goes on and is reported
  // by its HTTP code.
  if (!decoded && success) co_return base::failMsg("Tavix ID resolve response is invalid");

  if (success) {
    if (!base::equalFoldAscii(base::trimSpace(answer.status), "active")) {
      co_return base::fail(tavixResolutionStatusError(id, answer.status));
    }
    const std::string origin = base::trimmed(answer.origin);
    if (origin.empty()) co_return base::failMsg("Tavix ID " + id + " is active but has no tunnel address");
    co_return tunnelOrigin(id, origin);
  }
  const std::string word = base::trimmed(answer.status);
  // A directory may explain a refusal: a 404 carrying "expired" yields "has expired". An empty
  // word must not go this way, since it would turn a 503 without a body into "was not found".
  if (!word.empty() && word != "active") co_return base::fail(tavixResolutionStatusError(id, answer.status));
  co_return base::failMsg("Tavix ID " + id + " resolve failed with HTTP " + std::to_string(status));
}

}  // namespace tavix::gateway
