#include "store/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "model/endpoint.h"
#include "model/route.h"

namespace tavix::store {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

// ---------------------------------------------------------------------------
// Locks

namespace {

void abortIfCalledFromChange(const std::atomic<std::thread::id>& writer) {
#ifndef NDEBUG
  // A change function runs under the write lock; calling back into the store
  // from it would deadlock on the lock this thread already holds.
  if (writer.load() == std::this_thread::get_id()) {
    std::fputs("store: called from inside a change function, which must not use the store\n", stderr);
    std::abort();
  }
#else
  (void)writer;
#endif
}

}  // namespace

class Store::WriteLock {
 public:
  explicit WriteLock(Store& store) : store_(store) {
    abortIfCalledFromChange(store_.writer_);
    lock_ = std::unique_lock(store_.mu_);
    store_.writer_.store(std::this_thread::get_id());
  }
  ~WriteLock() { store_.writer_.store(std::thread::id{}); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  Store& store_;
  std::unique_lock<std::shared_mutex> lock_;
};

class Store::ReadLock {
 public:
  explicit ReadLock(const Store& store) {
    abortIfCalledFromChange(store.writer_);
    lock_ = std::shared_lock(store.mu_);
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// ---------------------------------------------------------------------------
// Helpers

namespace {

template <class Rec>
Rec* findById(std::vector<Rec>& list, std::string_view id) {
  for (auto& rec : list)
    if (rec.id == id) return &rec;
  return nullptr;
}

template <class Rec>
const Rec* findById(const std::vector<Rec>& list, std::string_view id) {
  for (const auto& rec : list)
    if (rec.id == id) return &rec;
  return nullptr;
}

template <class Rec>
size_t indexOf(const std::vector<Rec>& list, std::string_view id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) return i;
  return list.size();
}

// The records in the order of `ids`, which must name every record exactly once.
template <class Rec>
std::optional<std::vector<Rec>> reordered(const std::vector<Rec>& list, const std::vector<std::string>& ids) {
  if (ids.size() != list.size()) return std::nullopt;
  std::unordered_map<std::string_view, const Rec*> byId;
  for (const auto& rec : list) byId.emplace(rec.id, &rec);
  std::unordered_set<std::string_view> seen;
  std::vector<Rec> out;
  out.reserve(list.size());
  for (const auto& id : ids) {
    auto it = byId.find(id);
    if (it == byId.end() || !seen.insert(id).second) return std::nullopt;
    out.push_back(*it->second);
  }
  return out;
}

void normalizeServer(model::Server& server) {
  server.tavixId = base::toLowerAscii(base::trimSpace(server.tavixId));
  server.adminPath = model::NormalizeAdminPath(server.adminPath);
  server.route = model::NormalizeRouteWithDefault(server.route);
}

// The server's own checks, reported inside the whole-state error kind.
Status checkServer(const model::Server& server) {
  if (auto st = model::validateServerTarget(server); !st)
    return fail(Error::of(ErrInvalidLauncherState, st.error().message()));
  if (auto st = model::ValidateEntryRoute(server.route, false, server.id); !st)
    return fail(Error::of(ErrInvalidLauncherState, st.error().message()));
  return {};
}

bool sameConnection(const model::Server& a, const model::Server& b) {
  return model::ConnectionTargetKey(a) == model::ConnectionTargetKey(b) && a.username == b.username;
}

bool sameConnection(const model::SSHEntry& a, const model::SSHEntry& b) {
  return a.host == b.host && a.port == b.port && a.username == b.username && a.authType == b.authType &&
         a.hostKeyFingerprint == b.hostKeyFingerprint;
}

}  // namespace

Result<std::string> NewID(base::RandomSource& random) {
  auto id = base::newId(random);
  if (!id) return fail(Error::wrap("generate server ID: ", id.error()));
  return id;
}

// ---------------------------------------------------------------------------
// Opening and committing

Store::Store(std::shared_ptr<const base::Clock> clock, std::shared_ptr<base::RandomSource> random,
             std::unique_ptr<StateKeeper> file, model::State initial)
    : clock_(std::move(clock)),
      random_(std::move(random)),
      state_(std::make_shared<const model::State>(std::move(initial))),
      file_(std::move(file)) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::string& dataDir, StoreOptions options) {
  auto env = options.env ? options.env : std::make_shared<PosixEnv>();
  std::shared_ptr<const base::Clock> clock = options.clock ? options.clock : std::make_shared<base::SystemClock>();
  auto random = options.random ? options.random : std::make_shared<base::SystemRandom>();
  auto log = (options.logger ? *options.logger : base::Logger()).withPrefix("[store] ");

  auto file = StateKeeper::open(dataDir, std::move(env), clock, std::move(log));
  if (!file) return fail(file.error());
  auto loaded = (*file)->load();
  if (!loaded) return fail(loaded.error());
  return std::unique_ptr<Store>(new Store(std::move(clock), std::move(random), std::move(*file), std::move(*loaded)));
}

Status Store::commitLocked(const std::function<Status(model::State&)>& change) {
  model::State next = *state_;
  if (auto st = change(next); !st) return st;
  // Every writer checks what it is about to persist the way the next start
  // will, so no change can leave a file that start-up throws away.
  if (auto st = model::validateState(next); !st) return st;
  if (auto st = file_->save(next); !st) return st;
  state_ = std::make_shared<const model::State>(std::move(next));
  return {};
}

// ---------------------------------------------------------------------------
// Readers

model::State Store::snapshot() const {
  ReadLock lock(*this);
  return *state_;
}

std::shared_ptr<const model::State> Store::current() const {
  ReadLock lock(*this);
  return state_;
}

std::optional<model::Server> Store::server(std::string_view id) const {
  ReadLock lock(*this);
  if (const auto* rec = findById(state_->servers, id)) return *rec;
  return std::nullopt;
}

std::optional<model::SSHEntry> Store::sshEntry(std::string_view id) const {
  ReadLock lock(*this);
  if (const auto* rec = findById(state_->sshEntries, id)) return *rec;
  return std::nullopt;
}

std::optional<model::MetricsSnapshot> Store::metricsSnapshot(std::string_view serverId) const {
  ReadLock lock(*this);
  auto it = state_->metricsCache.find(std::string(serverId));
  if (it == state_->metricsCache.end()) return std::nullopt;
  return it->second;
}

std::optional<model::SSHSystemInfo> Store::sshSystemInfo(std::string_view entryId) const {
  ReadLock lock(*this);
  auto it = state_->sshSystemCache.find(std::string(entryId));
  if (it == state_->sshSystemCache.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Servers

Result<model::Server> Store::createServer(model::Server server) {
  WriteLock lock(*this);
  if (server.id.empty()) {
    auto id = NewID(*random_);
    if (!id) return fail(id.error());
    server.id = std::move(*id);
  }
  server.createdAt = server.updatedAt = clock_->now();
  normalizeServer(server);
  if (auto st = checkServer(server); !st) return fail(st.error());
  if (auto st = commitLocked([&](model::State& next) {
        next.servers.push_back(server);
        return Status{};
      });
      !st)
    return fail(st.error());
  return server;
}

Result<model::Server> Store::updateServer(std::string_view id, const ServerChange& change) {
  WriteLock lock(*this);
  const auto* stored = findById(state_->servers, id);
  if (stored == nullptr) return fail(ErrServerNotFound);
  const model::Server old = *stored;
  model::Server updated = old;
  if (auto st = change(updated); !st) return fail(st.error());
  updated.id = old.id;
  updated.createdAt = old.createdAt;
  updated.updatedAt = clock_->now();
  normalizeServer(updated);
  if (auto st = checkServer(updated); !st) return fail(st.error());
  if (auto st = commitLocked([&](model::State& next) {
        *findById(next.servers, old.id) = updated;
        if (!sameConnection(old, updated)) next.metricsCache.erase(old.id);
        return Status{};
      });
      !st)
    return fail(st.error());
  return updated;
}

Result<model::Server> Store::deleteServer(std::string_view id) {
  WriteLock lock(*this);
  const size_t index = indexOf(state_->servers, id);
  if (index == state_->servers.size()) return fail(ErrServerNotFound);
  model::Server removed = state_->servers[index];
  if (auto st = commitLocked([&](model::State& next) {
        next.servers.erase(next.servers.begin() + static_cast<ptrdiff_t>(index));
        next.metricsCache.erase(removed.id);
        return Status{};
      });
      !st)
    return fail(st.error());
  return removed;
}

Status Store::reorderServers(const std::vector<std::string>& ids) {
  WriteLock lock(*this);
  auto order = reordered(state_->servers, ids);
  if (!order) return fail(ErrInvalidServerOrder);
  return commitLocked([&](model::State& next) {
    next.servers = std::move(*order);
    return Status{};
  });
}

// ---------------------------------------------------------------------------
// SSH entries

Result<model::SSHEntry> Store::createSSHEntry(model::SSHEntry entry) {
  WriteLock lock(*this);
  if (entry.id.empty()) {
    auto id = NewID(*random_);
    if (!id) return fail(id.error());
    entry.id = std::move(*id);
  }
  entry.createdAt = entry.updatedAt = clock_->now();
  entry.route = model::NormalizeRouteWithDefault(entry.route);
  if (auto st = commitLocked([&](model::State& next) {
        next.sshEntries.push_back(entry);
        return Status{};
      });
      !st)
    return fail(st.error());
  return entry;
}

Result<model::SSHEntry> Store::updateSSHEntry(std::string_view id, const SSHEntryChange& change) {
  WriteLock lock(*this);
  const auto* stored = findById(state_->sshEntries, id);
  if (stored == nullptr) return fail(ErrSSHEntryNotFound);
  const model::SSHEntry old = *stored;
  model::SSHEntry updated = old;
  if (auto st = change(updated); !st) return fail(st.error());
  updated.id = old.id;
  updated.createdAt = old.createdAt;
  updated.updatedAt = clock_->now();
  updated.route = model::NormalizeRouteWithDefault(updated.route);
  if (auto st = commitLocked([&](model::State& next) {
        *findById(next.sshEntries, old.id) = updated;
        if (!sameConnection(old, updated)) next.sshSystemCache.erase(old.id);
        return Status{};
      });
      !st)
    return fail(st.error());
  return updated;
}

Result<model::SSHEntry> Store::deleteSSHEntry(std::string_view id) {
  WriteLock lock(*this);
  const size_t index = indexOf(state_->sshEntries, id);
  if (index == state_->sshEntries.size()) return fail(ErrSSHEntryNotFound);
  for (const auto& other : state_->sshEntries) {
    if (other.id != id && other.route.mode == model::kRouteBastion && other.route.bastionEntryId == id)
      return fail(ErrSSHEntryInUse);
  }
  model::SSHEntry removed = state_->sshEntries[index];
  if (auto st = commitLocked([&](model::State& next) {
        next.sshEntries.erase(next.sshEntries.begin() + static_cast<ptrdiff_t>(index));
        next.sshSystemCache.erase(removed.id);
        return Status{};
      });
      !st)
    return fail(st.error());
  return removed;
}

Status Store::reorderSSHEntries(const std::vector<std::string>& ids) {
  WriteLock lock(*this);
  auto order = reordered(state_->sshEntries, ids);
  if (!order) return fail(ErrInvalidSSHEntryOrder);
  return commitLocked([&](model::State& next) {
    next.sshEntries = std::move(*order);
    return Status{};
  });
}

// ---------------------------------------------------------------------------
// PIN, preferences, commands, caches, whole state

// Each fails before anything is written when the PIN is not in the state
// it expects; the check runs on the copy the change builds.
Status Store::setPin(const model::PinRecord& pin) {
  WriteLock lock(*this);
  return commitLocked([&](model::State& next) -> Status {
    if (next.pinConfigured()) return fail(ErrPINAlreadyConfigured);
    next.pin = pin;
    return {};
  });
}

Status Store::changePin(const model::PinRecord& pin) {
  WriteLock lock(*this);
  return commitLocked([&](model::State& next) -> Status {
    if (!next.pinConfigured()) return fail(ErrPINNotConfigured);
    next.pin = pin;
    return {};
  });
}

Status Store::updatePreferences(const model::Preferences& prefs) {
  abortIfCalledFromChange(writer_);
  if (prefs.autoLockMinutes < model::kMinAutoLockMinutes || prefs.autoLockMinutes > model::kMaxAutoLockMinutes)
    return base::failMsg("auto-lock interval must be between 1 and 120 minutes");
  model::Preferences normalized = prefs;
  normalized.route = model::NormalizeRouteWithDefault(prefs.route);
  if (auto st = model::ValidateManagerRoute(normalized.route); !st) return st;
  WriteLock lock(*this);
  return commitLocked([&](model::State& next) {
    next.preferences = normalized;
    return Status{};
  });
}

Status Store::setTerminalCommands(const std::vector<model::TerminalCommand>& commands) {
  WriteLock lock(*this);
  return commitLocked([&](model::State& next) {
    next.terminalCommands = commands;
    return Status{};
  });
}

Status Store::setMetricsSnapshot(std::string_view serverId, const model::MetricsSnapshot& snapshot) {
  WriteLock lock(*this);
  if (findById(state_->servers, serverId) == nullptr) return fail(ErrServerNotFound);
  return commitLocked([&](model::State& next) {
    next.metricsCache[std::string(serverId)] = snapshot;
    return Status{};
  });
}

Status Store::setMetricsSnapshots(const std::map<std::string, model::MetricsSnapshot>& snapshots) {
  WriteLock lock(*this);
  const bool any = std::any_of(snapshots.begin(), snapshots.end(),
                               [&](const auto& entry) { return findById(state_->servers, entry.first) != nullptr; });
  if (!any) return {};
  return commitLocked([&](model::State& next) {
    for (const auto& [id, snapshot] : snapshots)
      if (findById(next.servers, id) != nullptr) next.metricsCache[id] = snapshot;
    return Status{};
  });
}

Status Store::applyGathered(const std::map<std::string, ServerChange>& changes,
                            const std::map<std::string, model::MetricsSnapshot>& snapshots) {
  WriteLock lock(*this);
  std::vector<model::Server> updated;
  for (const auto& [id, change] : changes) {
    const auto* stored = findById(state_->servers, id);
    if (stored == nullptr) continue;
    model::Server next = *stored;
    if (!change(next)) continue;
    next.id = stored->id;
    next.createdAt = stored->createdAt;
    next.updatedAt = clock_->now();
    normalizeServer(next);
    if (!checkServer(next)) continue;
    updated.push_back(std::move(next));
  }
  const bool anyFigures = std::any_of(snapshots.begin(), snapshots.end(), [&](const auto& entry) {
    return findById(state_->servers, entry.first) != nullptr;
  });
  if (updated.empty() && !anyFigures) return {};
  return commitLocked([&](model::State& next) {
    for (auto& server : updated) {
      model::Server* rec = findById(next.servers, server.id);
      if (!sameConnection(*rec, server)) next.metricsCache.erase(server.id);
      *rec = std::move(server);
    }
    for (const auto& [id, snapshot] : snapshots)
      if (findById(next.servers, id) != nullptr) next.metricsCache[id] = snapshot;
    return Status{};
  });
}

Status Store::setSSHSystemInfo(std::string_view entryId, const model::SSHSystemInfo& info) {
  WriteLock lock(*this);
  if (findById(state_->sshEntries, entryId) == nullptr) return fail(ErrSSHEntryNotFound);
  return commitLocked([&](model::State& next) {
    next.sshSystemCache[std::string(entryId)] = info;
    return Status{};
  });
}

Status Store::replaceState(const model::State& state) {
  abortIfCalledFromChange(writer_);
  model::State replacement = model::normalizeState(state);
  if (auto st = model::validateState(replacement); !st) return st;
  replacement.version = model::kStateVersion;
  WriteLock lock(*this);
  return commitLocked([&](model::State& next) {
    next = std::move(replacement);
    return Status{};
  });
}

}  // namespace tavix::store
