/*
 * Runs a trial sign-in with the values of the server editor and reports what it found, without
 * writing a server record. The input is first normalized into a candidate record; only then is it
 * compared with the stored server, which decides whether the saved password and pin may be
 * borrowed. Route, runtime address, connection attempt, login and logout follow in that order,
 * each needing the result of the one before. A failure on the way ends the test with an error kind
 * of its own step, except that a failed logout is only logged.
 */
#include "gateway/servers/editor_connection_check.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/text.h"
#include "gateway/routing/proxy_transaction.h"
#include "gateway/servers/server_reach.h"
#include "gateway/servers/servers_attempt.h"
#include "gateway/servers/servers_errors.h"
#include "gateway/servers/servers_records.h"
#include "gateway/servers/servers_runtime.h"
#include "http/offload.h"
#include "linkclient/api_error.h"
#include "linkclient/endpoint.h"
#include "model/endpoint.h"
#include "model/route.h"

namespace tavix::gateway {

namespace asio = boost::asio;

namespace {

// An absent field and a blank one both come out as an empty string, so the checks below need only
// one test for "not filled in".
std::string trimmedText(const std::optional<std::string>& s) { return s ? base::trimmed(*s) : std::string(); }

}  // namespace

// Decides whether saved secrets may be used for the typed target, so any difference counts against
// it. User names and entry queries are compared with case, Tavix IDs and base URLs without. The
// base URL matters only when neither side has an ID: a stored ID against a candidate with only an
// address is a mismatch, whatever the URLs say.
bool sameConnectionTestTarget(const model::Server& stored, const model::Server& candidate) {
  if (base::trimSpace(stored.username) != base::trimSpace(candidate.username)) return false;
  const std::string storedId = base::toLowerAscii(base::trimSpace(stored.tavixId));
  const std::string candidateId = base::toLowerAscii(base::trimSpace(candidate.tavixId));
  if (!storedId.empty() || !candidateId.empty()) {
    if (storedId != candidateId) return false;
  } else if (!base::equalFoldAscii(withoutTrailingSlashes(base::trimSpace(stored.baseUrl)),
                                   withoutTrailingSlashes(base::trimSpace(candidate.baseUrl)))) {
    return false;
  }
  return model::NormalizeAdminPath(stored.adminPath) == model::NormalizeAdminPath(candidate.adminPath) &&
         stored.entryQuery == candidate.entryQuery;
}

// Works on its own copy of the candidate, so the id, save flag and revision set here never reach
// the caller's record.
base::Result<ResolvedRoute> resolveTestRoute(const RouteResolver& routes, const std::optional<model::Server>& stored,
                                             const ExplicitPassword& proxyPassword, bool saveProxyPassword,
                                             model::Server candidate) {
  candidate.route = model::NormalizeRoutePolicy(candidate.route);
  if (candidate.route.mode == model::kRouteProxy) {
    model::RoutePolicy own;
    bool useSaved = false;
    // An engaged but empty proxy password also counts as given and rules out the saved one; only
    // an absent password lets it be used.
    if (stored && !proxyPassword && saveProxyPassword) {
      own = model::NormalizeRoutePolicy(stored->route);
      useSaved = own.mode == model::kRouteProxy && sameProxyTarget(own.proxy, candidate.route.proxy);
    }
    if (useSaved) {
      // The page never holds a revision; the save would keep the stored one
      // (at least 1), and the secret is kept under the stored server's id.
      candidate.id = stored->id;
      candidate.route.proxy.savePassword = true;
      // A stored revision of 0 becomes 1, while a stored 4 stays 4.
      candidate.route.proxy.secretRevision = std::max<int64_t>(own.proxy.secretRevision, 1);
    } else {
      // The route may be a copy of the stored server's and still carry its flag and revision;
      // clearing both leaves the resolver only the password passed in.
      candidate.route.proxy.savePassword = false;
      candidate.route.proxy.secretRevision = 0;
    }
  }
  return routes.resolveServer(proxyPassword, candidate);
}

asio::awaitable<base::Result<ConnectionTestReply>> ServerRecords::testServerConnection(ServerConnectionTestInput in) {
  // One deadline is shared by address resolution, connection attempt and login, so time spent in
  // one step is no longer there for the next.
  const route::Deadline deadline = route::deadlineIn(kConnectionTestLimit);

  model::Server candidate;
  candidate.username = trimmedText(in.username);
  if (candidate.username.empty()) candidate.username = std::string(kDefaultServerUser);
  candidate.address = trimmedText(in.address);
  candidate.tavixId = trimmedText(in.tavixId);
  candidate.adminPath = trimmedText(in.adminPath);
  candidate.tlsOrigin = trimmedText(in.tlsOrigin);
  candidate.tlsFingerprint = trimmedText(in.tlsFingerprint);
  candidate.route = model::DefaultRoutePolicy();
  if (!candidate.address.empty() && !candidate.tavixId.empty()) {
    co_return base::failAs(kErrInvalidAddress, "fill either a Tavix address or a Tavix ID, not both");
  }
  if (candidate.address.empty() && candidate.tavixId.empty()) {
    co_return base::failAs(kErrInvalidAddress, "a Tavix address or Tavix ID is required");
  }

  std::optional<model::Server> stored;
  if (const std::string id = trimmedText(in.serverId); !id.empty()) stored = store_->server(id);

  const bool tavixTarget = !candidate.tavixId.empty();
  if (tavixTarget) {
    auto id = model::NormalizeTavixID(candidate.tavixId);
    if (!id) co_return base::failAs(kErrInvalidAddress, id.error().message());
    auto entry = model::NormalizeAdminEntry(in.adminPath.value_or(std::string()));
    if (!entry) co_return base::failAs(kErrInvalidAddress, entry.error().message());
    candidate.tavixId = std::move(*id);
    candidate.adminPath = std::move(*entry);
    // A target named by ID takes no typed pin along; the pin fields are used only for a typed
    // address.
    candidate.tlsOrigin.clear();
    candidate.tlsFingerprint.clear();
  } else {
    auto endpoint = linkclient::ParseAddressWithTLS(candidate.address, candidate.tlsOrigin, candidate.tlsFingerprint);
    if (!endpoint) co_return base::failAs(kErrInvalidAddress, endpoint.error().message());
    // A filled-in admin path replaces the one parsed from the address; a blank one leaves the
    // parsed path in place.
    if (in.adminPath && !base::isBlank(*in.adminPath)) {
      auto entry = model::NormalizeAdminEntry(*in.adminPath);
      if (!entry) co_return base::failAs(kErrInvalidAddress, entry.error().message());
      endpoint->adminPath = std::move(*entry);
    }
    candidate.baseUrl = endpoint->baseUrl;
    candidate.adminPath = endpoint->adminPath;
    candidate.entryQuery = endpoint->entryQuery;
    candidate.tlsOrigin = endpoint->tlsOrigin;
    candidate.tlsFingerprint = endpoint->tlsFingerprint;
  }

  // Has to follow the normalization above, which fills in the base URL, admin path and entry query
  // that are compared here.
  const bool borrows = stored && sameConnectionTestTarget(*stored, candidate);
  if (borrows) {
    candidate.id = stored->id;
    // The stored pin is borrowed only when both pin fields were left blank; a single typed one is
    // enough to keep the stored pair out.
    if (!tavixTarget && trimmedText(in.tlsOrigin).empty() && trimmedText(in.tlsFingerprint).empty()) {
      candidate.tlsOrigin = stored->tlsOrigin;
      candidate.tlsFingerprint = stored->tlsFingerprint;
    }
  }
  // Like a save of this edit, a test that names no route keeps the stored one.
  if (in.route) {
    candidate.route = *in.route;
  } else if (stored) {
    candidate.route = stored->route;
  }

  WipedText password{in.password.value_or(std::string())};
  // A typed password takes precedence. The saved one is read only for an unchanged target, so
  // changing the address or user name in the editor means typing the password again.
  if (password.text.empty() && borrows) {
    auto saved = co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), stored->id); });
    if (!saved) co_return base::failAs(kErrCredentialFailed, saved.error().message());
    if (*saved) {
      password.text = std::move(**saved);
      OPENSSL_cleanse((*saved)->data(), (*saved)->size());
    }
  }
  if (password.text.empty()) {
    co_return base::failAs(kErrPasswordRequired, std::string(kTestPasswordRequired));
  }

  ExplicitPassword proxyPassword;
  // Three cases are kept apart: a typed password is passed on, a save flag explicitly set to false
  // with nothing typed gives an engaged empty password, and otherwise the value stays absent. An
  // absent flag does not compare equal to false.
  if ((in.proxyPassword && !in.proxyPassword->empty()) || in.proxySavePassword == false) {
    proxyPassword = in.proxyPassword.value_or(std::string());
  }
  const bool saveProxyPassword =
      proxySavePassword(in.proxySavePassword, candidate.route,
                        stored ? model::NormalizeRoutePolicy(stored->route).proxy.savePassword : false);
  const RouteResolver resolver = routing_.routes();
  auto route = co_await http::offload(
      blocking_, [&] { return resolveTestRoute(resolver, stored, proxyPassword, saveProxyPassword, candidate); });
  // Wiped before the result is checked, so the error return leaves this copy cleared too.
  if (proxyPassword) OPENSSL_cleanse(proxyPassword->data(), proxyPassword->size());
  if (!route) co_return base::failAs(kErrProxyConfigFailed, route.error().message());

  auto runtime = co_await reach_.runtimeServer(candidate, deadline);
  if (!runtime) co_return base::failAs(kErrResolveFailed, runtime.error().message());

  TlsTrustInput trust;
  trust.observedFingerprint = in.observedFingerprint.value_or(std::string());
  trust.expectedOrigin = in.expectedOrigin.value_or(std::string());
  trust.expectedFingerprint = in.expectedFingerprint.value_or(std::string());
  trust.replaceExisting = in.replaceExisting.value_or(false);
  trust.ticket = in.tlsTrustTicket.value_or(std::string());
  TlsVerifyContext ctx;
  ctx.deadline = deadline;
  ctx.clientOptions = reach_.remoteClientOptions();
  ctx.tickets = &tickets_;
  auto attempt = co_await prepareConnectionAttempt(std::move(ctx), std::move(*runtime), *route, std::move(trust));
  if (!attempt) {
    // Passes on the error itself, where the other steps pass only its message text.
    co_return base::failAs(kErrProbeFailed, attempt.error());
  }

  auto login = co_await attempt->client->login(candidate.username, password.text, deadline);
  if (!login) {
    if (const auto* api = linkclient::asAPIError(login.error()); api && api->unauthorized()) {
      std::string remote = base::trimmed(api->Message);
      // A rejection with a blank message still gets a reason: status 401 gives "remote API
      // returned HTTP 401".
      if (remote.empty()) remote = "remote API returned HTTP " + std::to_string(api->StatusCode);
      co_return base::failAs(kErrLoginRejected, std::string(kLoginRejected) + " " + remote);
    }
    co_return base::failAs(kErrLoginFailed, login.error().message());
  }

  // Signed out at once, on a limit of its own: the test keeps no session.
  const std::string baseUrl = attempt->record.baseUrl;
  // The fresh deadline leaves the logout its full time even when the login finished just before
  // the shared one ran out.
  auto loggedOut = co_await attempt->client->logout(login->Token, route::deadlineIn(kConnectionTestLogoutLimit));
  if (!loggedOut) {
    logger_.logf("logout connection test session for %s: %s", baseUrl.c_str(), loggedOut.error().message().c_str());
  }
  // Comes after the logout, which still needs the token.
  OPENSSL_cleanse(login->Token.data(), login->Token.size());

  const model::Server& verified = attempt->record;
  ConnectionTestReply reply;
  // The login's own version and instance id are preferred; those of the earlier probe fill in when
  // they are blank.
  reply.version = base::trimmed(login->Version);
  if (reply.version.empty()) reply.version = base::trimmed(attempt->session.Version);
  reply.instanceId = base::trimmed(login->InstanceID);
  if (reply.instanceId.empty()) reply.instanceId = base::trimmed(attempt->session.InstanceID);
  // Fractions are cut off, not rounded: 12.9 ms is reported as 12.
  reply.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(attempt->latency).count();
  reply.baseUrl = verified.baseUrl;
  reply.adminPath = verified.adminPath;
  reply.entryQuery = verified.entryQuery;
  reply.tlsOrigin = verified.tlsOrigin;
  reply.tlsFingerprint = verified.tlsFingerprint;
  // A ticket is issued only for a complete pin, and it is tied to the verified record and the
  // route used for this test.
  if (!verified.tlsOrigin.empty() && !verified.tlsFingerprint.empty()) {
    reply.tlsTrustTicket = tickets_.remember(tlsTrustScope(verified, *route), verified);
  }
  auto url = managementURLForServer(verified);
  if (!url) co_return base::failAs(kErrInvalidManagementURL, url.error().message());
  reply.address = std::move(*url);
  co_return reply;
}

}  // namespace tavix::gateway
