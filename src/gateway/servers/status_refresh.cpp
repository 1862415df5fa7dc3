// The background and manual refresh of server statuses, and the metric
// sessions that read figures without a workspace.
#include "gateway/servers/status_refresh.h"

#include <openssl/crypto.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/text.h"
#include "gateway/servers/gathered_saves.h"
#include "gateway/servers/ping.h"
#include "gateway/servers/server_generations.h"
#include "gateway/servers/server_reach.h"
#include "gateway/servers/server_statuses.h"
#include "gateway/servers/servers_edit.h"
#include "gateway/servers/servers_errors.h"
#include "gateway/servers/servers_runtime.h"
#include "gateway/servers/sign_in.h"
#include "http/offload.h"
#include "linkclient/api_error.h"
#include "model/endpoint.h"
#include "store/errors.h"

namespace tavix::gateway {

namespace asio = boost::asio;

// Trimming comes before the cut, so leading blanks use up none of the kStatusMessageBytes.
std::string statusMessage(std::string_view text) {
  return std::string(base::cutUtf8(base::trimSpace(text), kStatusMessageBytes));
}

namespace {

// Keeps the count of queued or running background refreshes honest on
// every way out of a task, its destruction at teardown included.
struct InFlightRefresh {
  // The constructor does not count up: whoever creates the guard has already raised the counter.
  // Copying is deleted because a second destructor would count the same refresh down twice.
  explicit InFlightRefresh(std::atomic<int>& n) : n_(&n) {}
  ~InFlightRefresh() { --*n_; }
  InFlightRefresh(const InFlightRefresh&) = delete;
  InFlightRefresh& operator=(const InFlightRefresh&) = delete;
  std::atomic<int>* n_;
};

// Fractions are dropped, not rounded: 41.7 ms gives 41, and 900 µs gives 0.
int64_t wholeMillis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The pointers from blocking to signIn are dereferenced here and kept as references, so they must
// be set and must outlive this object.
StatusRefresh::StatusRefresh(Parts parts)
    : store_(std::move(parts.store)),
      credentials_(std::move(parts.credentials)),
      clock_(std::move(parts.clock)),
      blocking_(*parts.blocking),
      tasks_(*parts.tasks),
      routing_(*parts.routing),
      connections_(*parts.connections),
      reach_(*parts.reach),
      statuses_(*parts.statuses),
      generations_(*parts.generations),
      gathered_(*parts.gathered),
      signIn_(*parts.signIn) {}

std::shared_ptr<base::AsyncLock> StatusRefresh::refreshMutex(const std::string& id) { return refreshLocks_.lockOf(id); }

void StatusRefresh::setStatusIfCurrent(model::ServerStatus st, uint64_t generation) {
  // The id is copied because the callback moves st away while the id is still in use as the key of
  // the check.
  const std::string id = st.serverId;
  (void)generations_.ifCurrent(id, generation, [&] { statuses_.set(std::move(st)); });
}

// ---------------------------------------------------------------- queueing

void StatusRefresh::maybeRefresh(const model::Server& record) {
  // An interval of zero or less turns the automatic checks of this server off.
  if (!record.savePassword || !record.backgroundMetrics || record.checkIntervalSeconds <= 0 ||
      record.backgroundCheckSuspended) {
    return;
  }
  // A rejected password on record also stops the queueing, so a poll does not send the same
  // password again and again.
  if (!connections_.authFailure(record.id).empty()) return;
  const base::Time checkedAt = statuses_.checkedAt(record.id);
  // A zero check time means the server is due at once. With an interval of 60 and a check at
  // 12:00:00, polls up to 12:00:59 are skipped and one at 12:01:00 goes through.
  if (!checkedAt.isZero() && clock_->now() < checkedAt.add(std::chrono::seconds(record.checkIntervalSeconds))) {
    return;
  }
  (void)enqueueRefresh(false, record);
}

// Never waits: it returns false when this server is already being refreshed, when too many
// refreshes are in flight for a background one, or when the task cannot be started. True means
// only that the work is queued.
bool StatusRefresh::enqueueRefresh(bool manual, model::Server record) {
  const std::string id = record.id;
  auto lock = refreshMutex(id);
  if (!lock->tryLock()) return false;
  // Takes over the lock won by tryLock. The task shares this guard, so the lock stays held until
  // the task is gone, and each early return below releases it.
  auto held = std::make_shared<base::AsyncLockGuard>(lock);
  // Background refreshes never pile up: past the limit the next poll asks
  // again, since the status keeps its old check time.
  if (!manual && refreshesInFlight_.load() >= kMaxConcurrentRefreshes) return false;
  // Manual refreshes are not held back by the limit but are counted, so they take room from
  // background ones.
  ++refreshesInFlight_;
  auto counted = std::make_shared<InFlightRefresh>(refreshesInFlight_);

  // Starting from the present status keeps the old figures visible during the refresh. The new
  // check time also keeps maybeRefresh from asking again before another interval has passed.
  model::ServerStatus st = statuses_.status(id);
  st.serverId = id;
  st.checkedAt = clock_->now();
  st.refreshing = true;
  if (manual) {
    st.state = std::string(model::kServerUnknown);
    st.message = std::string(kStatusManualRefreshing);
  }
  // Read before the task is queued, so a reset while it waits for a slot already makes its results
  // void.
  const uint64_t generation = generations_.current(id);
  setStatusIfCurrent(st, generation);

  // held and counted are captured only for their lifetime: they release the lock and lower the
  // count when the task ends. The server's lock is therefore held during the wait for a slot too.
  const bool spawned = tasks_.spawn([this, manual, record, generation, held, counted]() -> asio::awaitable<void> {
    // The refresh's own limit starts once it has a slot.
    auto slot = co_await base::acquireAsyncLock(refreshSlots_,
                                                route::deadlineIn(manual ? kRefreshSlotWait : kBackgroundRefreshLimit));
    // No slot came free in time. The status is read afresh and only the refreshing flag is taken
    // back; the check time stays at the moment of queueing, so a background refresh waits for its
    // next interval.
    if (!slot.held()) {
      model::ServerStatus current = statuses_.status(record.id);
      current.refreshing = false;
      setStatusIfCurrent(std::move(current), generation);
      co_return;
    }
    (void)co_await refreshServerLocked(manual, record, route::deadlineIn(kBackgroundRefreshLimit), generation);
  });
  // No task will run to clear the flag set above, so it is cleared here; otherwise the server
  // would go on showing as refreshing.
  if (!spawned) {
    model::ServerStatus current = statuses_.status(id);
    current.refreshing = false;
    setStatusIfCurrent(std::move(current), generation);
  }
  return spawned;
}

// Unlike enqueueRefresh this waits for the server's lock and takes no slot. One deadline covers
// both the wait and the refresh, so time spent waiting shortens the work.
asio::awaitable<model::ServerStatus> StatusRefresh::refreshServerNow(bool manual, model::Server record,
                                                                     route::Deadline deadline) {
  base::AsyncLockGuard held = co_await base::acquireAsyncLock(refreshMutex(record.id), deadline);
  // A refresh that is still running past our limit answers for us.
  if (!held.held()) co_return statuses_.status(record.id);
  const uint64_t generation = generations_.current(record.id);
  co_return co_await refreshServerLocked(manual, std::move(record), deadline, generation);
}

// ----------------------------------------------------------------- refresh

asio::awaitable<model::ServerStatus> StatusRefresh::refreshServerLocked(bool manual, model::Server record,
                                                                        route::Deadline deadline, uint64_t generation) {
  using namespace asio::experimental::awaitable_operators;
  // A copy, because record is moved from and replaced further down.
  const std::string id = record.id;
  model::ServerStatus st;
  st.serverId = id;
  st.state = std::string(model::kServerOffline);
  st.checkedAt = clock_->now();
  // Begins with the stored version, so a server that cannot be reached still shows the last one
  // known.
  st.version = base::trimmed(record.remoteVersion);

  // Common end of the paths that bring no fresh figures: it fills in cached ones. The caller gets
  // the result even when a reset keeps it out of the shared status.
  auto finish = [&](model::ServerStatus out) {
    out.refreshing = false;
    if (!out.authenticated) statuses_.applyCachedMetrics(out, id);
    setStatusIfCurrent(out, generation);
    return out;
  };
  // Problems on this side, such as the route or the client, are reported as an error state; a
  // remote that does not answer the probe is reported as offline.
  auto failed = [&](std::string_view state, std::string_view message) {
    st.state = std::string(state);
    st.message = statusMessage(message);
    return finish(st);
  };

  auto runtime = co_await reach_.runtimeServer(record, deadline);
  if (!runtime) co_return failed(model::kServerError, runtime.error().message());
  auto route = co_await reach_.resolveServerRouteOffThread(std::nullopt, *runtime);
  if (!route) co_return failed(model::kServerError, route.error().message());
  auto client = clientForServer(route->dialer, *runtime, reach_.remoteClientOptions());
  if (!client) co_return failed(model::kServerError, client.error().message());

  // The TCP ping runs beside the probe, within the same limit.
  const std::string pingAddress = tcpPingAddress(runtime->baseUrl);
  linkclient::Client::ProbeResult probe;
  // Both results are awaited together. A failed ping is only noted in pingError; whether the
  // server counts as online depends on the probe alone.
  if (!pingAddress.empty()) {
    auto [probed, ping] = co_await ((*client)->probe(deadline) && probeTCPPing(pingAddress, route->dialer, deadline));
    probe = std::move(probed);
    if (ping.err) {
      st.pingError = ping.err->message();
    } else {
      st.pingMs = ping.latencyMs;
    }
  } else {
    probe = co_await (*client)->probe(deadline);
  }
  // The check time moves to the end of the probe, and the latency is kept even when the probe
  // failed.
  st.checkedAt = clock_->now();
  st.latencyMs = wholeMillis(probe.latency);
  if (!probe.session) co_return failed(model::kServerOffline, probe.session.error().message());

  st.state = std::string(model::kServerOnline);
  const std::string probeVersion = base::trimmed(probe.session->Version);
  if (!probeVersion.empty()) st.version = probeVersion;
  // Marked as not authenticated, since a probe needs no sign-in. The record that comes back
  // replaces the old one for the steps below.
  const ServerSignIn::RemoteIdentity seen{probeVersion, probe.session->InstanceID, false};
  record = co_await signIn_.rememberRemoteIdentity(std::move(record), seen, true);
  {
    // Shows the server as online before the slower figures arrive. Cached figures go into this
    // copy only, so st stays free of them until finish decides.
    model::ServerStatus early = st;
    early.refreshing = true;
    statuses_.applyCachedMetrics(early, id);
    setStatusIfCurrent(std::move(early), generation);
  }

  // Figures: from the workspace session, else a metric session, else none.
  base::Result<linkclient::Overview> overview = base::failMsg("no figures");
  bool usesSavedPassword = false;
  bool metricPath = false;
  if (auto live = connections_.activeFor(id); live && live->client) {
    // Needed at the end: figures read through a typed password prove nothing about the saved one,
    // so they must not clear its failure mark.
    usesSavedPassword = live->usesSavedPassword;
    // A failure here does not end the refresh; the remembered version steps in and the overview
    // call decides about the figures.
    auto session = co_await live->client->authenticatedSession(live->token, deadline);
    std::string liveVersion;
    if (session && session->LoggedIn) {
      liveVersion = base::trimmed(session->Version);
      if (!liveVersion.empty()) connections_.setRemoteVersion(id, liveVersion);
    } else {
      liveVersion = base::trimmed(connections_.remoteVersion(id));
    }
    // The probe's version wins. The instance id is left blank so that nothing is said about it.
    if (probeVersion.empty() && !liveVersion.empty()) {
      st.version = liveVersion;
      const ServerSignIn::RemoteIdentity seen{liveVersion, {}, false};
      record = co_await signIn_.rememberRemoteIdentity(std::move(record), seen, true);
    }
    overview = co_await live->client->overview(live->token, deadline);
  } else if (record.savePassword && (manual || record.backgroundMetrics)) {
    metricPath = true;
    usesSavedPassword = true;
    // May sign in, and then takes the login lock while the refresh lock is held. Any other code
    // that needs both must keep that order or the two can deadlock.
    overview = co_await backgroundOverview(record, deadline, generation);
    if (probeVersion.empty()) {
      // Read only after backgroundOverview, since that call may have created the session or
      // updated its version. It is blank when no session came about.
      if (const std::string v = base::trimmed(signIn_.metricSessions().remoteVersion(id)); !v.empty()) {
        st.version = v;
        const ServerSignIn::RemoteIdentity seen{v, {}, false};
        record = co_await signIn_.rememberRemoteIdentity(std::move(record), seen, true);
      }
    }
  } else {
    // The server stays online; the message tells why there are no fresh figures.
    st.message = std::string(manual ? kStatusNoSavedPassword : kStatusNoBackgroundMetrics);
    co_return finish(st);
  }

  if (overview) {
    st.authenticated = true;
    st.message.clear();
    st.hostname = overview->System.Hostname;
    st.osName = overview->System.OSName;
    st.cpuPercent = overview->Metrics.CPU.Percent;
    st.memoryPercent = overview->Metrics.Memory.Percent;
    st.diskPercent = overview->DiskSummary.UsagePercent;
    st.metricsCached = false;
    st.metricsObservedAt = clock_->now();
    st.refreshing = false;
    setStatusIfCurrent(st, generation);
    model::MetricsSnapshot snapshot;
    snapshot.cpuPercent = st.cpuPercent;
    snapshot.memoryPercent = st.memoryPercent;
    snapshot.diskPercent = st.diskPercent;
    snapshot.observedAt = st.metricsObservedAt;
    // After a reset these figures belong to the old settings, so they are not cached and the
    // failure mark is left alone.
    if (generations_.current(id) == generation) {
      gathered_.cacheMetrics(id, snapshot);
      if (usesSavedPassword) co_await signIn_.clearSavedCredentialFailure(id);
    }
    co_return st;
  }
  // Only a 401 on the metric path becomes an authentication error. A 401 from the workspace
  // session leaves the server online, with a message that the figures failed.
  if (metricPath && !unauthorizedMessage(overview.error()).empty()) {
    st.state = std::string(model::kServerAuthError);
    st.authenticated = false;
    st.message = std::string(kStatusSuspended);
  } else {
    // Only the remote's text is cut, so the whole message can exceed kStatusMessageBytes by the
    // length of the prefix.
    st.message = std::string(kStatusFiguresFailed) + statusMessage(overview.error().message());
  }
  co_return finish(st);
}

// ---------------------------------------------------------- metric sessions

asio::awaitable<base::Result<MetricSession>> StatusRefresh::ensureMetricSession(model::Server record,
                                                                                route::Deadline deadline,
                                                                                uint64_t generation) {
  const std::string id = record.id;
  // Held until the return, so of two callers the second finds the session that the first one
  // stored instead of signing in again.
  base::AsyncLockGuard held = co_await base::acquireAsyncLock(signIn_.loginMutex(id), deadline);
  if (!held.held()) co_return base::fail(errSignInBusy);

  auto route = co_await reach_.resolveServerRouteOffThread(std::nullopt, record);
  if (!route) co_return base::fail(route.error());
  auto lookup = signIn_.metricSessions().get(id);
  // Reuse needs the same route as at sign-in. The remote is not asked here, so the token may
  // already be refused; backgroundOverview finds that out.
  if (lookup.live && lookup.session->routeFingerprint == route->fingerprint) co_return std::move(*lookup.session);
  // A session that is no longer live, or that belongs to another route, is logged out before a new
  // one is made.
  if (lookup.session) {
    if (lookup.live) (void)signIn_.metricSessions().remove(id);
    co_await signIn_.logoutNow(lookup.session->client, lookup.session->token, deadline);
  }

  if (!record.savePassword) co_return base::fail(kErrPasswordRequired);
  // Read on the blocking pool to keep the network threads free. A read error is passed on, while a
  // missing and an empty password both count as password required.
  auto saved = co_await http::offload(blocking_, [&] { return readSavedPassword(credentials_.get(), id); });
  if (!saved) co_return base::fail(base::Error::wrap("read saved password: ", saved.error()));
  if (!*saved || (*saved)->empty()) co_return base::fail(kErrPasswordRequired);
  std::string password = std::move(**saved);
  // Overwrites the password on every way out, early returns included. OPENSSL_cleanse is used
  // because a compiler may drop a plain memset of memory that is about to be freed. Declared after
  // password, so it is destroyed first, while the string still exists.
  struct wipe {
    std::string& s;
    ~wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wiped{password};

  auto runtime = co_await reach_.runtimeServer(record, deadline);
  if (!runtime) co_return base::fail(runtime.error());
  auto runtimeRoute = co_await reach_.resolveServerRouteOffThread(std::nullopt, *runtime);
  if (!runtimeRoute) co_return base::fail(runtimeRoute.error());
  auto client = clientForServer(runtimeRoute->dialer, *runtime, reach_.remoteClientOptions());
  if (!client) co_return base::fail(client.error());
  // The probe comes before the login so that its instance id can be compared with the login's.
  auto probe = co_await (*client)->probe(deadline);
  if (!probe.session) co_return base::fail(probe.session.error());

  auto login = co_await (*client)->login(record.username, password, deadline);
  if (!login) {
    // Only a 401 marks the saved password as rejected; a timeout or a broken connection leaves it
    // in use.
    if (std::string message = unauthorizedMessage(login.error()); !message.empty()) {
      co_await signIn_.suspendSavedCredentialChecks(id, message, generation);
    }
    co_return base::fail(login.error());
  }
  bool changed = false;
  const std::string instanceId = authenticatedInstanceID(probe.session->InstanceID, login->InstanceID, &changed);
  // With "a1" from the probe and "b2" from the login, another instance answered and the new
  // session is given up. The log-out gets its own limit, as the deadline may be nearly used up.
  if (changed) {
    co_await signIn_.logoutNow(*client, login->Token, route::deadlineIn(kBackgroundLogoutLimit));
    co_return base::failMsg(std::string(kInstanceChangedDuringLogin));
  }
  const std::string version = preferredRemoteVersion(probe.session->Version, login->Version);
  model::Server current = withRuntimeAddress(record, *runtime);
  const ServerSignIn::RemoteIdentity seen{version, instanceId, true};
  current = co_await signIn_.rememberRemoteIdentity(std::move(current), seen, true);

  MetricSession session;
  session.client = *client;
  session.token = login->Token;
  session.instanceID = instanceId;
  session.remoteVersion = version;
  session.expiresAt = sessionExpiry(clock_->now(), login->ExpiresIn);
  // Compared with the route's fingerprint on the next call to decide on reuse.
  session.routeFingerprint = runtimeRoute->fingerprint;
  // The session is stored only while the generation holds. After a reset nothing would keep its
  // token, so it is logged out at once.
  if (!generations_.ifCurrent(id, generation, [&] { signIn_.metricSessions().put(id, session); })) {
    co_await signIn_.logoutNow(session.client, session.token, route::deadlineIn(kBackgroundLogoutLimit));
    co_return base::fail(errServerChangedDuringSignIn);
  }
  co_await signIn_.clearSavedCredentialFailure(id);
  co_return session;
}

asio::awaitable<base::Result<linkclient::Overview>> StatusRefresh::backgroundOverview(model::Server record,
                                                                                      route::Deadline deadline,
                                                                                      uint64_t generation) {
  const std::string id = record.id;
  base::Error last = base::Error::msg(std::string(kRemoteNotLoggedIn));
  // A session the remote no longer accepts is dropped and signed in anew,
  // once.
  auto drop = [&](const MetricSession& s) -> asio::awaitable<void> {
    // Removes the stored session only if it still has this token, so that a newer one is kept. The
    // refused session is logged out in either case.
    auto lookup = signIn_.metricSessions().get(id);
    if (lookup.session && lookup.session->token == s.token) (void)signIn_.metricSessions().remove(id);
    co_await signIn_.logoutNow(s.client, s.token, route::deadlineIn(kBackgroundLogoutLimit));
  };
  // Typically the first round finds a stored session refused and drops it, and the second signs in
  // anew. If that one is refused too, the loop ends with its error; a failed sign-in ends it at
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await ensureMetricSession(record, deadline, generation);
    if (!session) co_return base::fail(session.error());
    auto info = co_await session->client->authenticatedSession(session->token, deadline);
    if (!info && !unauthorizedMessage(info.error()).empty()) {
      last = info.error();
      co_await drop(*session);
      continue;
    }
    // The remote answered but knows no login. As this error is no 401, a second such answer is
    // reported as failed figures, not as an authentication error.
    if (info && !info->LoggedIn) {
      last = base::Error::msg(std::string(kRemoteNotLoggedIn));
      co_await drop(*session);
      continue;
    }
    if (info) {
      if (const std::string v = base::trimmed(info->Version); !v.empty())
        signIn_.metricSessions().setRemoteVersion(id, v);
    }
    auto overview = co_await session->client->overview(session->token, deadline);
    if (overview) co_return overview;
    // Only a 401 is worth a new sign-in; other failures go back to the caller at once.
    if (unauthorizedMessage(overview.error()).empty()) co_return base::fail(overview.error());
    last = overview.error();
    co_await drop(*session);
  }
  co_return base::fail(last);
}

// ---------------------------------------------------------- manual refresh

asio::awaitable<base::Result<model::ServerStatus>> StatusRefresh::refreshManually(model::Server stored) {
  // Settings that cannot work are refused as an error reply before the shown status is touched.
  auto route = co_await reach_.resolveServerRouteOffThread(std::nullopt, stored);
  if (!route) co_return base::failAs(kErrProxyConfigFailed, route.error().message());
  if (base::isBlank(stored.tavixId)) {
    // Built only to test the settings and then thrown away; the refresh makes its own client.
    auto client = clientForServer(route->dialer, stored, reach_.remoteClientOptions());
    if (!client) co_return base::failAs(kErrInvalidServer, client.error().message());
  }
  const model::ServerStatus previous = statuses_.status(stored.id);
  // Of the old status only the version survives, so old figures are not taken for the result of
  // this refresh.
  model::ServerStatus cleared;
  cleared.serverId = stored.id;
  cleared.state = std::string(model::kServerUnknown);
  cleared.message = std::string(kStatusClearing);
  cleared.checkedAt = clock_->now();
  cleared.version = previous.version;
  statuses_.set(std::move(cleared));
  co_return co_await refreshServerNow(true, std::move(stored), route::deadlineIn(kManualRefreshLimit));
}

// Only queues the refreshes and returns without waiting for them. One snapshot and one resolver
// serve the whole run, so all servers are judged by the same settings.
asio::awaitable<StatusRefresh::RefreshAllCount> StatusRefresh::refreshAll() {
  const model::State state = store_->snapshot();
  const RouteResolver resolver = routing_.routes();
  const linkclient::Client::Options options = reach_.remoteClientOptions();
  // Which servers can be refreshed at all is decided off the network
  // threads (route resolution reads the state and sealed secrets).
  auto ready = co_await http::offload(blocking_, [&] {
    std::vector<model::Server> out;
    for (const auto& s : state.servers) {
      auto route = resolver.resolveServer(std::nullopt, s);
      if (!route) continue;
      // The same test as in refreshManually, but a server that fails it is skipped silently.
      if (base::isBlank(s.tavixId) && !clientForServer(route->dialer, s, options)) continue;
      out.push_back(s);
    }
    return out;
  });
  RefreshAllCount count;
  for (auto& s : ready) {
    // A server that is already being refreshed is not counted. With five stored, one without a
    // route and one already running, scheduled is 3 and total is 5.
    if (enqueueRefresh(true, std::move(s))) ++count.scheduled;
  }
  count.total = static_cast<int64_t>(state.servers.size());
  co_return count;
}

}  // namespace tavix::gateway
