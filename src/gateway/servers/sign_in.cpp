// Signing the launcher in to one stored remote instance and keeping that
// sign-in usable.
#include "gateway/servers/sign_in.h"

#include <openssl/crypto.h>

#include "base/text.h"
#include "gateway/launcher/app_identity.h"
#include "gateway/servers/protocol_fallback.h"
#include "gateway/servers/servers_attempt.h"
#include "gateway/servers/servers_edit.h"
#include "gateway/servers/servers_runtime.h"
#include "gateway/workspace/proxy/proxy.h"
#include "http/offload.h"
#include "linkclient/api_error.h"
#include "model/endpoint.h"
#include "store/errors.h"

namespace tavix::gateway {

namespace asio = boost::asio;

// ----------------------------------------------------------------- rules

std::string SavedAuthError::text() const {
  if (base::isBlank(Message)) return "the saved password was rejected; update the credential before reconnecting";
  return "the saved password was rejected: " + Message;
}

// The error text is the full sentence, while the payload keeps the bare message for
// asSavedAuthError to find. The text has to be built before the payload is moved away.
base::Error makeSavedAuthError(std::string message) {
  auto payload = std::make_shared<SavedAuthError>();
  payload->Message = std::move(message);
  base::Error err = base::Error::msg(payload->text());
  err.withPayload(std::move(payload));
  return err;
}

const SavedAuthError* asSavedAuthError(const base::Error& err) { return err.as<SavedAuthError>(); }

// An empty result means the error is not a rejection of the credentials, so a rejection must yield
// some text: with a blank message and status 401 it gives "remote API returned HTTP 401". Callers
// store that text as the failure mark, where empty reads as no mark.
std::string unauthorizedMessage(const base::Error& err) {
  const auto* api = linkclient::asAPIError(err);
  if (api == nullptr || !api->unauthorized()) return {};
  std::string message = base::trimmed(api->Message);
  if (message.empty()) message = "remote API returned HTTP " + std::to_string(api->StatusCode);
  return message;
}

// Two ids conflict only when both are known: probe "a" and login "b" set changed and return
// nothing, while probe "a" and a blank login return "a". Equal ids return that id.
std::string authenticatedInstanceID(std::string_view probeID, std::string_view loginID, bool* changed) {
  const std::string probe = base::trimmed(probeID);
  const std::string login = base::trimmed(loginID);
  *changed = !probe.empty() && !login.empty() && probe != login;
  if (*changed) return {};
  return login.empty() ? probe : login;
}

// The login's version counts only when the probe gave none.
std::string preferredRemoteVersion(std::string_view probeVersion, std::string_view loginVersion) {
  std::string v = base::trimmed(probeVersion);
  return v.empty() ? base::trimmed(loginVersion) : v;
}

// A lifetime of 3600 ends one hour after now; zero or a negative value, which would give a session
// that is already over, falls back to the default lifetime.
base::Time sessionExpiry(const base::Time& now, int64_t expiresIn) {
  if (expiresIn > 0) return now.add(std::chrono::seconds(expiresIn));
  return now.add(kDefaultSessionLifetime);
}

// The password is not part of the comparison, and spaces around the user name do not count, so
// "admin " and "admin" are the same sign-in.
bool sameSignInTarget(const model::Server& session, const model::Server& stored) {
  return model::ConnectionTargetKey(session) == model::ConnectionTargetKey(stored) &&
         base::trimSpace(session.username) == base::trimSpace(stored.username);
}

// Only the base URL and the entry query come from the runtime record; everything else stays as
// stored. This is how a resolved Tavix ID address survives when the record is read again from the
// store.
model::Server withRuntimeAddress(model::Server record, const model::Server& runtime) {
  record.baseUrl = runtime.baseUrl;
  record.entryQuery = runtime.entryQuery;
  return record;
}

namespace {

// A change function's way of saying "leave the record as it is".
inline constexpr base::ErrorKind errNoChange{"no change"};

// A password that is wiped when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  // Without copies there is one owner to wipe, and the destructor does it on every way out of a
  // coroutine, early returns included.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

// --------------------------------------------------------- server helpers

ServerSignIn::ServerSignIn(Parts parts)
    : store_(std::move(parts.store)),
      credentials_(std::move(parts.credentials)),
      random_(std::move(parts.random)),
      clock_(std::move(parts.clock)),
      logger_(std::move(parts.logger)),
      blocking_(*parts.blocking),
      tasks_(*parts.tasks),
      routing_(*parts.routing),
      connections_(*parts.connections),
      terminals_(*parts.terminals),
      appUrl_(std::move(parts.appUrl)),
      staticCache_(std::move(parts.staticCache)),
      reach_(*parts.reach),
      statuses_(*parts.statuses),
      generations_(*parts.generations),
      gathered_(*parts.gathered),
      tickets_(*parts.tickets) {}

// Locks are kept per server id, so only sign-ins to the same server wait for each other.
std::shared_ptr<base::AsyncLock> ServerSignIn::loginMutex(const std::string& id) { return loginLocks_.lockOf(id); }

void ServerSignIn::resetServer(const std::string& id) {
  terminals_.closeServerTerminals(id);
  // Work still on its way for the old settings sees the new generation and
  // keeps nothing.
  generations_.bump(id);
  // The caller never waits for the network; each logout has its own
  // deadline and keeps its client alive until it ends.
  if (auto session = connections_.remove(id); session && session->client) {
    logoutInBackground(session->client, session->token, kBackgroundLogoutLimit);
  }
  // The metric session has its own client and token, so it needs its own logout.
  if (auto metrics = metricSessions_.remove(id); metrics && metrics->client) {
    logoutInBackground(metrics->client, metrics->token, kBackgroundLogoutLimit);
  }
  statuses_.erase(id);
  // The mark lives in memory; a stored suspension is lifted off the
  // network threads.
  connections_.clearAuthFailure(id);
  // The task is started only when the stored flag is set, so an ordinary reset causes no write for
  // it.
  if (auto stored = store_->server(id); stored && stored->backgroundCheckSuspended) {
    tasks_.spawn([this, id]() -> asio::awaitable<void> { co_await clearSavedCredentialFailure(id); });
  }
}

// Both checks are needed. The generation catches a reset that left the target unchanged, such as a
// new password; the comparison catches an edit that is already stored but whose reset has not run
// yet. A deleted server gives nullopt as well.
std::optional<model::Server> ServerSignIn::currentSignInTarget(const model::Server& record, uint64_t generation) {
  if (generations_.current(record.id) != generation) return std::nullopt;
  auto stored = store_->server(record.id);
  if (!stored || !sameSignInTarget(record, *stored)) return std::nullopt;
  return stored;
}

asio::awaitable<void> ServerSignIn::logoutNow(std::shared_ptr<linkclient::Client> client, std::string token,
                                              route::Deadline deadline) {
  // A missing client is accepted, so callers can pass on what they took from a dropped session
  // without checking it.
  if (!client) co_return;
  // Best effort: the remote may already have forgotten the session.
  (void)co_await client->logout(token, deadline);
  client->httpClient()->transport()->closeIdleConnections();
  // The token is this coroutine's own copy; wiping it leaves the caller's string as it was.
  OPENSSL_cleanse(token.data(), token.size());
}

void ServerSignIn::logoutInBackground(std::shared_ptr<linkclient::Client> client, std::string token,
                                      std::chrono::seconds limit) {
  if (!client) return;
  // The deadline is worked out inside the task, so the limit counts from when the logout starts
  // running and not from when it was queued.
  tasks_.spawn([this, client = std::move(client), token = std::move(token), limit]() -> asio::awaitable<void> {
    co_await logoutNow(client, token, route::deadlineIn(limit));
  });
}

asio::awaitable<void> ServerSignIn::suspendSavedCredentialChecks(std::string id, std::string message,
                                                                 uint64_t generation) {
  // A rejection of a password that a reset has since replaced says nothing
  // about the new one.
  if (generations_.current(id) != generation) co_return;
  // The mark is set before the store is touched, so a sign-in without a typed password is already
  // refused while the write is pending, and also if it fails.
  connections_.markAuthFailure(id, message);
  auto stored = store_->server(id);
  if (!stored || stored->backgroundCheckSuspended) co_return;
  auto updated = co_await http::offload(blocking_, [&] {
    return store_->updateServer(id, [](model::Server& s) -> base::Status {
      s.backgroundCheckSuspended = true;
      return {};
    });
  });
  // A server deleted in the meantime has nothing left to suspend, so that outcome is not logged.
  if (!updated && !updated.error().is(store::ErrServerNotFound)) {
    logger_.logf("suspend background checks for %s: %s", id.c_str(), updated.error().message().c_str());
  }
}

// Undoes both halves of suspendSavedCredentialChecks, the mark in memory and the stored flag. The
// mark goes even when the server is no longer stored or the write fails.
asio::awaitable<void> ServerSignIn::clearSavedCredentialFailure(std::string id) {
  connections_.clearAuthFailure(id);
  auto stored = store_->server(id);
  if (!stored || !stored->backgroundCheckSuspended) co_return;
  auto updated = co_await http::offload(blocking_, [&] {
    return store_->updateServer(id, [](model::Server& s) -> base::Status {
      s.backgroundCheckSuspended = false;
      return {};
    });
  });
  if (!updated && !updated.error().is(store::ErrServerNotFound)) {
    logger_.logf("clear background check suspension for %s: %s", id.c_str(), updated.error().message().c_str());
  }
}

// Returns the record to go on with: the one passed in when nothing was seen or the server is gone,
// otherwise the stored one with the runtime address put back. A failed save is logged and does not
// fail the caller.
asio::awaitable<model::Server> ServerSignIn::rememberRemoteIdentity(model::Server record, RemoteIdentity seen,
                                                                    bool gathered) {
  const std::string version = base::trimmed(seen.version);
  const std::string instanceId = base::trimmed(seen.instanceId);
  if (version.empty() && instanceId.empty()) co_return record;
  auto stored = store_->server(record.id);
  if (!stored) co_return record;
  model::Server current = withRuntimeAddress(*stored, record);
  const std::string key = model::ConnectionTargetKey(record);
  // What was seen on the old target is not the new target's.
  auto learn = [key, version, instanceId, authenticated = seen.authenticated](model::Server& s) {
    // This runs again inside the store update, where the record may have been moved since it was
    // read, so the target is compared each time.
    if (model::ConnectionTargetKey(s) != key) return false;
    bool changed = false;
    if (!version.empty() && base::trimmed(s.remoteVersion) != version) {
      s.remoteVersion = version;
      changed = true;
    }
    // A signed-in instance speaks for itself; an anonymous probe only fills
    // a blank.
    const bool newId = authenticated ? base::trimmed(s.instanceId) != instanceId : base::isBlank(s.instanceId);
    // With "a" stored and "b" seen, a signed-in contact replaces the id and an anonymous probe
    // leaves it. A blank id never overwrites a known one.
    if (!instanceId.empty() && newId) {
      s.instanceId = instanceId;
      changed = true;
    }
    return changed;
  };
  // A trial run on a copy shows whether there is anything to learn, so a repeated contact with the
  // same version and id writes nothing.
  if (model::Server probe = *stored; learn(probe)) {
    if (gathered) {
      // The change outlives this call, which is why learn is captured by value. The trial copy
      // stands in for the saved record in the result.
      gathered_.gatherServerChange(record.id, [learn](model::Server& s) -> base::Status {
        return learn(s) ? base::Status{} : base::fail(errNoChange);
      });
      current = withRuntimeAddress(probe, record);
    } else {
      // One save for all of it: a first contact learns everything together.
      auto updated = co_await http::offload(blocking_, [&] {
        return store_->updateServer(record.id, [&](model::Server& s) -> base::Status {
          // Failing with errNoChange leaves the record alone when another contact stored the same
          // facts between the trial run and this update.
          return learn(s) ? base::Status{} : base::fail(errNoChange);
        });
      });
      if (updated) {
        current = withRuntimeAddress(*updated, record);
      } else if (!updated.error().is(errNoChange) && !updated.error().is(store::ErrServerNotFound)) {
        logger_.logf("remember remote identity for %s: %s", record.id.c_str(), updated.error().message().c_str());
      }
    }
  }
  if (version.empty()) co_return current;
  // The status is read, changed and set back, so its other fields keep their values.
  model::ServerStatus st = statuses_.status(record.id);
  st.serverId = record.id;
  st.version = version;
  statuses_.set(std::move(st));
  co_return current;
}

// --------------------------------------------------------------- sign-in

asio::awaitable<base::Result<ActiveConnection>> ServerSignIn::ensureConnection(std::string typedPassword,
                                                                               model::Server record,
                                                                               TlsTrustInput trust,
                                                                               route::Deadline deadline) {
  SecretText typed;
  typed.text = std::move(typedPassword);
  const std::string id = record.id;
  // The lock is held until the sign-in returns, so a second request for the same server waits and
  // can then reuse the session the first one made. The wait counts against the same deadline, and
  // running out of it reports the sign-in as busy.
  base::AsyncLockGuard held = co_await base::acquireAsyncLock(loginMutex(id), deadline);
  if (!held.held()) co_return base::fail(errSignInBusy);
  // Later steps compare with this number to notice a reset that happened while they were waiting
  // on the network or the store.
  const uint64_t generation = generations_.current(id);

  auto route = co_await reach_.resolveServerRouteOffThread(std::nullopt, record);
  if (!route) co_return base::fail(route.error());

  if (auto live = connections_.activeFor(id)) {
    // Reuse needs the same route, the same target and user, and a token the remote still accepts.
    // A validation that fails for some other reason, such as a timeout, also leads to a fresh
    // sign-in.
    bool reusable = live->routeFingerprint == route->fingerprint && sameSignInTarget(live->server, record) &&
                    live->client != nullptr;
    if (reusable) {
      auto valid = co_await live->client->validate(live->token, deadline);
      reusable = valid.has_value();
    }
    if (reusable) co_return std::move(*live);
    if (auto dropped = connections_.remove(id)) co_await logoutNow(dropped->client, dropped->token, deadline);
  }

  SecretText password;
  bool usesSavedPassword = false;
  if (typed.text.empty()) {
    // A known rejection stops the attempt before the password store or the network is used, so the
    // same bad password is not sent again. A typed password skips this check.
    if (std::string mark = connections_.authFailure(id); !mark.empty()) {
      co_return base::fail(makeSavedAuthError(std::move(mark)));
    }
    if (record.savePassword) {
      auto saved = co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), id); });
      // A store that cannot be read is reported as such and not as a missing password, which would
      // send the user to type one for the wrong reason.
      if (!saved) co_return base::fail(base::Error::wrap("read saved password: ", saved.error()));
      if (*saved && !(*saved)->empty()) {
        password.text = std::move(**saved);
        usesSavedPassword = true;
      }
      if (*saved) OPENSSL_cleanse((*saved)->data(), (*saved)->size());
    }
  } else {
    password.text = typed.text;
  }
  if (password.text.empty()) co_return base::fail(kErrPasswordRequired);

  auto runtime = co_await reach_.runtimeServer(record, deadline);
  if (!runtime) co_return base::fail(runtime.error());
  // The attempt dials the runtime record, so the route is resolved again for that one, and its
  // fingerprint is what the session keeps.
  auto runtimeRoute = co_await reach_.resolveServerRouteOffThread(std::nullopt, *runtime);
  if (!runtimeRoute) co_return base::fail(runtimeRoute.error());

  TlsVerifyContext ctx;
  ctx.deadline = deadline;
  ctx.clientOptions = reach_.remoteClientOptions();
  ctx.tickets = &tickets_;
  auto attempt = co_await prepareConnectionAttempt(std::move(ctx), *runtime, *runtimeRoute, std::move(trust));
  if (!attempt) co_return base::fail(attempt.error());

  // For a Tavix ID record the resolved address serves this sign-in only and is not written to the
  // store here.
  const bool addressTarget = base::isBlank(record.tavixId);
  if (addressTarget) {
    // What the attempt reached (an upgrade to https, an accepted pin) is
    // kept, unless the user moved the server elsewhere in the meantime.
    const std::string key = model::ConnectionTargetKey(record);
    const model::Server reached = attempt->record;
    if (generations_.current(id) != generation) co_return base::fail(errServerChangedDuringSignIn);
    auto updated = co_await http::offload(blocking_, [&] {
      return store_->updateServer(id, [&](model::Server& s) -> base::Status {
        // The generation was checked before the offload, but an edit can still land before the
        // update runs, so the target is compared once more inside it. The key was taken from the
        // record as it came in, before the reached address replaces it.
        if (model::ConnectionTargetKey(s) != key) return base::fail(errServerChangedDuringSignIn);
        s.address = reached.address;
        s.baseUrl = reached.baseUrl;
        s.tlsOrigin = reached.tlsOrigin;
        s.tlsFingerprint = reached.tlsFingerprint;
        return {};
      });
    });
    if (!updated) {
      // To the caller a deleted server and a moved one are the same: the target it signed in to no
      // longer holds.
      if (updated.error().is(errServerChangedDuringSignIn) || updated.error().is(store::ErrServerNotFound)) {
        co_return base::fail(errServerChangedDuringSignIn);
      }
      co_return base::fail(base::Error::wrap("save connection endpoint: ", updated.error()));
    }
    record = withRuntimeAddress(std::move(*updated), reached);
  } else {
    record = withRuntimeAddress(std::move(record), attempt->record);
  }

  auto login = co_await attempt->client->login(record.username, password.text, deadline);
  if (!login) {
    // Only a rejection of the credentials leaves a mark; a timeout or another API error leaves the
    // next attempt free to try.
    if (std::string message = unauthorizedMessage(login.error()); !message.empty()) {
      // A rejected saved password also suspends the stored background checks, which would
      // otherwise go on using it. A rejected typed one is marked in memory only, and only if no
      // reset came in between.
      if (usesSavedPassword) {
        co_await suspendSavedCredentialChecks(id, message, generation);
      } else if (generations_.current(id) == generation) {
        connections_.markAuthFailure(id, message);
      }
    }
    co_return base::fail(login.error());
  }
  const std::shared_ptr<linkclient::Client> client = attempt->client;
  const std::string token = login->Token;

  bool instanceChanged = false;
  const std::string instanceId =
      authenticatedInstanceID(attempt->session.InstanceID, login->InstanceID, &instanceChanged);
  // The probe and the login were answered by different instances, so the token is given back and
  // nothing is remembered. The logout gets its own deadline because the sign-in's may be almost
  // used up.
  if (instanceChanged) {
    co_await logoutNow(client, token, route::deadlineIn(kBackgroundLogoutLimit));
    co_return base::failMsg(std::string(kInstanceChangedDuringLogin));
  }
  const std::string version = preferredRemoteVersion(attempt->session.Version, login->Version);
  const RemoteIdentity seen{version, instanceId, true};
  // The identity is stored before the session is built, so the session and its proxy start from
  // the updated record.
  record = co_await rememberRemoteIdentity(std::move(record), seen);

  ActiveConnection session;
  session.server = record;
  session.client = client;
  session.token = token;
  session.remoteVersion = version;
  session.instanceID = instanceId;
  session.expiresAt = sessionExpiry(clock_->now(), login->ExpiresIn);
  session.usesSavedPassword = usesSavedPassword;
  session.routeFingerprint = runtimeRoute->fingerprint;
  ProxyOptions proxyOptions;
  proxyOptions.localOrigin = connections_.remoteOrigin(id);
  if (const std::string app = appUrl_ ? appUrl_() : std::string(); !app.empty())
    proxyOptions.appOrigin = app.substr(0, app.size() - 1);
  proxyOptions.random = random_;
  proxyOptions.staticCache = staticCache_;
  auto proxy = buildProxy(session, std::move(proxyOptions));
  if (!proxy) {
    co_await logoutNow(client, token, route::deadlineIn(kBackgroundLogoutLimit));
    co_return base::fail(proxy.error());
  }
  session.proxy = std::move(*proxy);

  // An edit, delete or reset that came while the sign-in was on its way
  // wins: the new session belongs to settings that no longer hold.
  if (!currentSignInTarget(record, generation)) {
    // The session is not registered yet, so a reset had nothing to find and log out; it has to be
    // ended here.
    co_await logoutNow(client, token, route::deadlineIn(kBackgroundLogoutLimit));
    co_return base::fail(errServerChangedDuringSignIn);
  }
  if (auto st = connections_.put(session); !st) {
    // Without this logout the refused session would stay open on the remote with its token held by
    // no one.
    co_await logoutNow(client, token, route::deadlineIn(kBackgroundLogoutLimit));
    co_return base::fail(st.error());
  }
  // Only now has the saved password proved itself, so the mark and the suspension are lifted after
  // the session is registered.
  if (usesSavedPassword) co_await clearSavedCredentialFailure(id);
  // The session may have been dropped again during the wait above; the local copy is then
  // returned.
  auto registered = connections_.activeFor(id);
  co_return registered ? std::move(*registered) : std::move(session);
}

// ------------------------------------------------------ connect action

asio::awaitable<base::OrderedJson> ServerSignIn::connectResponse(model::Server record) {
  const std::string id = record.id;
  // The sign-in may have stored a new address or version, so the record is read again; if the
  // server is gone, the one passed in is used.
  if (auto stored = store_->server(id)) record = std::move(*stored);
  const RouteResolver resolver = routing_.routes();
  auto route = co_await http::offload(blocking_, [&] { return resolver.resolveServer(std::nullopt, record); });

  // The session origin admits a browser only through a one-time entry URL,
  // which then leads on to the admin UI (with the entry query the instance's
  // entry page expects).
  std::string next = model::NormalizeAdminPath(record.adminPath);
  // A path of "/admin" with the query "k=v" becomes "/admin?k=v"; a blank query adds no question
  // mark.
  if (const std::string query = base::trimmed(record.entryQuery); !query.empty()) next += "?" + query;
  const auto live = connections_.activeFor(id);
  std::string url = live ? connections_.entryURL(id, next) : std::string();
  // Without a live session, or when no entry URL could be made, the answer carries the plain
  // remote URL.
  if (url.empty()) url = connections_.remoteURL(id, record.adminPath);

  // Keys in sorted order.
  base::OrderedJson data = base::OrderedJson::object();
  if (live) {
    const base::Time& t = live->expiresAt;
    // The key is the expiry in nanoseconds: 12 seconds and 5 nanoseconds give "12000000005". A
    // sign-in with another expiry thus gets another key, and as a string it keeps its digits in
    // JSON readers that hold numbers as doubles.
    data["client_state_reset_key"] = std::to_string(t.unixSeconds() * 1000000000LL + t.nanos());
    data["client_state_reset_url"] = connections_.remoteOrigin(id) + "/.tavix/reset-client-state";
  } else {
    data["client_state_reset_key"] = "";
    data["client_state_reset_url"] = "";
  }
  data["max_tabs"] = kActiveSessionLimit;
  data["name"] = record.name;
  // A route that cannot be resolved is shown as null and does not fail the response.
  data["route"] = route ? base::toJson(route->view) : base::OrderedJson(nullptr);
  data["server"] = base::toJson(record);
  data["tab_id"] = id;
  data["url"] = url;
  co_return data;
}

// Returns nullopt when the caller has to sign in. Unlike ensureConnection, it compares only local
// facts and does not ask the remote whether the token still holds.
asio::awaitable<std::optional<base::OrderedJson>> ServerSignIn::reuseLiveSession(model::Server stored) {
  const std::string id = stored.id;
  auto live = connections_.activeFor(id);
  if (!live) co_return std::nullopt;
  auto route = co_await reach_.resolveServerRouteOffThread(std::nullopt, stored);
  if (route && live->routeFingerprint == route->fingerprint && sameSignInTarget(live->server, stored)) {
    co_return co_await connectResponse(stored);
  }
  // A session on another route or target is dropped here, and so is one whose route could not be
  // resolved.
  if (auto dropped = connections_.remove(id)) {
    co_await logoutNow(dropped->client, dropped->token, route::deadlineIn(kSessionDropLogoutLimit));
  }
  co_return std::nullopt;
}

asio::awaitable<void> ServerSignIn::disconnect(std::string id) {
  // The metric session, the failure mark and the stored flags stay as
  // they are.
  terminals_.closeServerTerminals(id);
  // Unlike resetServer, this waits for the logout, for as long as its limit allows.
  if (auto dropped = connections_.remove(id)) {
    co_await logoutNow(dropped->client, dropped->token, route::deadlineIn(kSessionDropLogoutLimit));
  }
}

}  // namespace tavix::gateway
