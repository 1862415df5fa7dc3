#include "store/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "model/endpoint.h"
#include "model/route.h"
#include "platform/file_system.h"
#include "store/corrupt_archive.h"
#include "store/state_file.h"

namespace tavix::store {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

// ---------------------------------------------------------------------------
// Locks

class Store::WriteLock {
 public:
  explicit WriteLock(Store& store) : store_(store) {
    store_.checkNotInsideChange();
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
    store.checkNotInsideChange();
    lock_ = std::shared_lock(store.mu_);
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

void Store::checkNotInsideChange() const {
#ifndef NDEBUG
  // A change function runs under the write lock; calling back into the store
  // from it would deadlock on the lock this thread already holds.
  if (writer_.load() == std::this_thread::get_id()) {
    std::fputs("store: called from inside a change function, which must not use the store\n", stderr);
    std::abort();
  }
#endif
}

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

// The backup step decodes a file that was already decoded (and its
// migrations logged) when it was loaded or written.
class SilentSink final : public base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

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
// Opening and loading

Store::Store(Deps deps, std::string path, std::unique_ptr<FileLock> dirLock)
    : deps_(std::move(deps)),
      path_(std::move(path)),
      dirLock_(std::move(dirLock)),
      state_(std::make_shared<const model::State>(model::DefaultState())) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::string& dataDir, StoreOptions options) {
  Deps deps{
      options.env ? options.env : std::make_shared<PosixEnv>(),
      options.clock ? options.clock : std::make_shared<base::SystemClock>(),
      options.random ? options.random : std::make_shared<base::SystemRandom>(),
      (options.logger ? *options.logger : base::Logger()).withPrefix("[store] "),
  };

  if (dataDir.empty()) return base::failMsg("resolve data directory: no data directory given");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dataDir, ec);
  if (ec) return base::failMsg("resolve data directory: " + ec.message());
  std::string dir = absolute.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  if (auto st = deps.env->createDirs(dir, 0700); !st) return fail(Error::wrap("create data directory: ", st.error()));

  const std::string lockPath = dir + "/" + std::string(kLockFileName);
  auto lock = deps.env->lockFile(lockPath);
  if (!lock) {
    if (lock.error().is(ErrLockHeld)) return fail(Error::of(ErrStateInUse, lockPath));
    return fail(Error::wrap("lock data directory: ", lock.error()));
  }

  std::unique_ptr<Store> store(new Store(std::move(deps), dir + "/" + std::string(kStateFileName), std::move(*lock)));
  store->removeStaleTempFiles();
  if (auto st = store->load(); !st) return fail(st.error());
  return store;
}

// Temporary files have unique names, so a crash mid-write leaves one behind;
// with the directory lock held, none of them can belong to a live writer.
void Store::removeStaleTempFiles() {
  auto names = deps_.env->listDir(platform::parentDirectory(path_));
  if (!names) {
    deps_.log.logf("could not list data directory: %s", names.error().message().c_str());
    return;
  }
  for (const auto& name : *names) {
    if (!platform::isTemporaryFileOf(name, kStateFileName) && !isTemporaryCorruptCopyOf(name, kStateFileName)) continue;
    const std::string stale = platform::parentDirectory(path_) + "/" + name;
    if (auto st = deps_.env->remove(stale); st)
      deps_.log.logf("removed stale temporary file %s", base::quote(stale).c_str());
  }
}

Status Store::load() {
  auto primary = deps_.env->readFile(path_);
  if (!primary) {
    if (!primary.error().is(ErrFileNotFound)) return fail(Error::wrap("read launcher state: ", primary.error()));

    auto backup = readStateFile(*deps_.env, backupPath(), deps_.log);
    if (backup) {
      deps_.log.logf("primary launcher state is missing; recovered %s", base::quote(backupPath()).c_str());
      model::State next = std::move(*backup);
      if (auto st = saveLocked(next); !st) return fail(Error::wrap("restore launcher state from backup: ", st.error()));
      state_ = std::make_shared<const model::State>(std::move(next));
      report_ = {LoadSource::Backup, true, {}};
      return {};
    }
    if (backup.error().is(ErrNewerState)) return fail(Error::wrap("decode launcher state backup: ", backup.error()));
    if (backup.error().is(ErrFileNotFound)) {
      report_ = {LoadSource::Defaults, false, {}};
      return {};
    }
    deps_.log.logf("backup launcher state is unreadable: %s", backup.error().message().c_str());
    report_ = {LoadSource::Defaults, true, {}};
    return {};
  }

  auto decoded = decodeState(*primary, deps_.log);
  if (decoded) {
    state_ = std::make_shared<const model::State>(std::move(*decoded));
    report_ = {LoadSource::Primary, false, {}};
    return {};
  }
  if (decoded.error().is(ErrNewerState)) return fail(Error::wrap("decode launcher state: ", decoded.error()));
  return recoverCorruptState(decoded.error(), *primary);
}

Status Store::recoverCorruptState(const Error& decodeError, std::string_view damagedBytes) {
  // Without a copy of the damaged file, replacing it would destroy the only
  // record of what it held; the start fails and the file stays as it is.
  auto archived = archiveCorruptState(*deps_.env, deps_.log, path_, damagedBytes, now());
  if (!archived) {
    deps_.log.logf("could not archive corrupt launcher state: %s", archived.error().message().c_str());
    return fail(Error::wrap("archive corrupt launcher state: ", archived.error()));
  }
  deps_.log.logf("archived corrupt launcher state to %s: %s", base::quote(*archived).c_str(),
                 decodeError.message().c_str());
  report_ = {LoadSource::Defaults, true, *archived};

  model::State next;
  auto backup = readStateFile(*deps_.env, backupPath(), deps_.log);
  if (backup) {
    next = std::move(*backup);
    report_.source = LoadSource::Backup;
    deps_.log.logf("recovered launcher state from %s", base::quote(backupPath()).c_str());
  } else if (backup.error().is(ErrNewerState)) {
    return fail(Error::wrap("decode launcher state backup: ", backup.error()));
  } else if (backup.error().is(ErrFileNotFound)) {
    next = model::DefaultState();
    deps_.log.log("no valid launcher state backup; initialized defaults");
  } else {
    next = model::DefaultState();
    deps_.log.logf("backup launcher state is invalid; initialized defaults: %s", backup.error().message().c_str());
  }

  if (auto st = saveLocked(next); !st) return fail(Error::wrap("persist recovered launcher state: ", st.error()));
  state_ = std::make_shared<const model::State>(std::move(next));
  return {};
}

// ---------------------------------------------------------------------------
// Saving

Status Store::saveLocked(model::State& next) {
  next.version = model::kStateVersion;
  auto bytes = encodeState(next);
  if (!bytes) return fail(bytes.error());
  if (auto st = refreshBackupLocked(); !st) return fail(Error::wrap("back up launcher state: ", st.error()));
  written_.reset();
  if (auto st = platform::writeFileAtomically(*deps_.env, path_, *bytes); !st)
    return fail(Error::wrap("replace launcher state: ", st.error()));
  if (auto id = deps_.env->identify(path_); id && id->size == static_cast<int64_t>(bytes->size())) written_ = *id;
  return {};
}

bool Store::linkBackupLocked() {
  if (!written_) return false;
  auto now = deps_.env->identify(path_);
  if (!now || *now != *written_) return false;
  const std::string tmp = platform::temporaryFileName(backupPath(), deps_.env->uniqueSuffix());
  if (!deps_.env->link(path_, tmp)) return false;
  if (!deps_.env->rename(tmp, backupPath())) {
    (void)deps_.env->remove(tmp);
    return false;
  }
  (void)deps_.env->syncDir(platform::parentDirectory(path_));
  return true;
}

// The backup holds the last primary that was valid: a damaged primary is
// replaced without being copied, and a newer one is never overwritten.
Status Store::refreshBackupLocked() {
  // A primary this store wrote was valid when written; while it is still
  // that file, its bytes need no second reading, and the backup becomes a
  // second name of them (the primary is always replaced, never changed in
  // place, so the backup keeps them when the next primary takes the name).
  if (linkBackupLocked()) return {};
  auto current = deps_.env->readFile(path_);
  if (!current) {
    if (current.error().is(ErrFileNotFound)) return {};
    return fail(current.error());
  }
  base::Logger silent(std::make_shared<SilentSink>());
  auto decoded = decodeState(*current, silent);
  if (decoded) return platform::writeFileAtomically(*deps_.env, backupPath(), *current);
  if (decoded.error().is(ErrNewerState)) return fail(decoded.error());
  return {};
}

Status Store::commitLocked(const std::function<Status(model::State&)>& change) {
  model::State next = *state_;
  if (auto st = change(next); !st) return st;
  // Every writer checks what it is about to persist the way the next start
  // will, so no change can leave a file that start-up throws away.
  if (auto st = model::validateState(next); !st) return st;
  if (auto st = saveLocked(next); !st) return st;
  state_ = std::make_shared<const model::State>(std::move(next));
  return {};
}

Result<std::string> Store::randomId() { return NewID(*deps_.random); }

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
    auto id = randomId();
    if (!id) return fail(id.error());
    server.id = std::move(*id);
  }
  server.createdAt = server.updatedAt = now();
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
  updated.updatedAt = now();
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
    auto id = randomId();
    if (!id) return fail(id.error());
    entry.id = std::move(*id);
  }
  entry.createdAt = entry.updatedAt = now();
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
  updated.updatedAt = now();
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

Result<model::SSHEntry> Store::trustSSHHostKey(std::string_view id, std::string_view fingerprint) {
  return updateSSHEntry(id, [fp = std::string(fingerprint)](model::SSHEntry& entry) {
    entry.hostKeyFingerprint = fp;
    return Status{};
  });
}

Result<model::SSHEntry> Store::replaceSSHHostKey(std::string_view id, std::string_view expected,
                                                 std::string_view fingerprint) {
  return updateSSHEntry(id, [&](model::SSHEntry& entry) -> Status {
    if (entry.hostKeyFingerprint != expected) return fail(ErrSSHHostKeyChanged);
    entry.hostKeyFingerprint = std::string(fingerprint);
    return {};
  });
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

Status Store::storePin(const model::PinRecord& pin, bool wantConfigured) {
  WriteLock lock(*this);
  if (state_->pinConfigured() && !wantConfigured) return fail(ErrPINAlreadyConfigured);
  if (!state_->pinConfigured() && wantConfigured) return fail(ErrPINNotConfigured);
  return commitLocked([&](model::State& next) {
    next.pin = pin;
    return Status{};
  });
}

Status Store::setPin(const model::PinRecord& pin) { return storePin(pin, false); }
Status Store::changePin(const model::PinRecord& pin) { return storePin(pin, true); }

Status Store::updatePreferences(const model::Preferences& prefs) {
  checkNotInsideChange();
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
    next.updatedAt = now();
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
  checkNotInsideChange();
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
