#include "store/state_keeper.h"

#include <filesystem>

#include "base/text.h"
#include "platform/file_system.h"
#include "store/corrupt_archive.h"
#include "store/errors.h"
#include "store/state_file.h"

namespace tavix::store {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

// The backup step decodes a file that was already decoded (and its
// migrations logged) when it was loaded or written.
class SilentSink final : public base::LogSink {
 public:
  void writeLine(std::string_view) override {}
};

}  // namespace

StateKeeper::StateKeeper(std::shared_ptr<Env> env, std::shared_ptr<const base::Clock> clock, base::Logger log,
                         std::string path, std::unique_ptr<FileLock> dirLock)
    : env_(std::move(env)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      path_(std::move(path)),
      dirLock_(std::move(dirLock)) {}

StateKeeper::~StateKeeper() = default;

Result<std::unique_ptr<StateKeeper>> StateKeeper::open(const std::string& dataDir, std::shared_ptr<Env> env,
                                                       std::shared_ptr<const base::Clock> clock, base::Logger log) {
  if (dataDir.empty()) return base::failMsg("resolve data directory: no data directory given");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dataDir, ec);
  if (ec) return base::failMsg("resolve data directory: " + ec.message());
  std::string dir = absolute.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  if (auto st = env->createDirs(dir, 0700); !st) return fail(Error::wrap("create data directory: ", st.error()));

  const std::string lockPath = dir + "/" + std::string(kLockFileName);
  auto lock = env->lockFile(lockPath);
  if (!lock) {
    if (lock.error().is(ErrLockHeld)) return fail(Error::of(ErrStateInUse, lockPath));
    return fail(Error::wrap("lock data directory: ", lock.error()));
  }

  std::unique_ptr<StateKeeper> keeper(new StateKeeper(std::move(env), std::move(clock), std::move(log),
                                                      dir + "/" + std::string(kStateFileName), std::move(*lock)));
  keeper->removeStaleTempFiles();
  return keeper;
}

// Temporary files have unique names, so a crash mid-write leaves one behind;
// with the directory lock held, none of them can belong to a live writer.
void StateKeeper::removeStaleTempFiles() {
  auto names = env_->listDir(platform::parentDirectory(path_));
  if (!names) {
    log_.logf("could not list data directory: %s", names.error().message().c_str());
    return;
  }
  for (const auto& name : *names) {
    if (!platform::isTemporaryFileOf(name, kStateFileName) && !isTemporaryCorruptCopyOf(name, kStateFileName)) continue;
    const std::string stale = platform::parentDirectory(path_) + "/" + name;
    if (auto st = env_->remove(stale); st) log_.logf("removed stale temporary file %s", base::quote(stale).c_str());
  }
}

Result<model::State> StateKeeper::load() {
  auto primary = env_->readFile(path_);
  if (!primary) {
    if (!primary.error().is(ErrFileNotFound)) return fail(Error::wrap("read launcher state: ", primary.error()));

    auto backup = readStateFile(*env_, backupPath(), log_);
    if (backup) {
      log_.logf("primary launcher state is missing; recovered %s", base::quote(backupPath()).c_str());
      model::State next = std::move(*backup);
      if (auto st = save(next); !st) return fail(Error::wrap("restore launcher state from backup: ", st.error()));
      report_ = {LoadSource::Backup, true, {}};
      return next;
    }
    if (backup.error().is(ErrNewerState)) return fail(Error::wrap("decode launcher state backup: ", backup.error()));
    if (backup.error().is(ErrFileNotFound)) {
      report_ = {LoadSource::Defaults, false, {}};
      return model::DefaultState();
    }
    log_.logf("backup launcher state is unreadable: %s", backup.error().message().c_str());
    report_ = {LoadSource::Defaults, true, {}};
    return model::DefaultState();
  }

  auto decoded = decodeState(*primary, log_);
  if (decoded) {
    report_ = {LoadSource::Primary, false, {}};
    return decoded;
  }
  if (decoded.error().is(ErrNewerState)) return fail(Error::wrap("decode launcher state: ", decoded.error()));
  return recoverCorruptState(decoded.error(), *primary);
}

Result<model::State> StateKeeper::recoverCorruptState(const Error& decodeError, std::string_view damagedBytes) {
  // Without a copy of the damaged file, replacing it would destroy the only
  // record of what it held; the start fails and the file stays as it is.
  auto archived = archiveCorruptState(*env_, log_, path_, damagedBytes, clock_->now());
  if (!archived) {
    log_.logf("could not archive corrupt launcher state: %s", archived.error().message().c_str());
    return fail(Error::wrap("archive corrupt launcher state: ", archived.error()));
  }
  log_.logf("archived corrupt launcher state to %s: %s", base::quote(*archived).c_str(), decodeError.message().c_str());
  report_ = {LoadSource::Defaults, true, *archived};

  model::State next;
  auto backup = readStateFile(*env_, backupPath(), log_);
  if (backup) {
    next = std::move(*backup);
    report_.source = LoadSource::Backup;
    log_.logf("recovered launcher state from %s", base::quote(backupPath()).c_str());
  } else if (backup.error().is(ErrNewerState)) {
    return fail(Error::wrap("decode launcher state backup: ", backup.error()));
  } else if (backup.error().is(ErrFileNotFound)) {
    next = model::DefaultState();
    log_.log("no valid launcher state backup; initialized defaults");
  } else {
    next = model::DefaultState();
    log_.logf("backup launcher state is invalid; initialized defaults: %s", backup.error().message().c_str());
  }

  if (auto st = save(next); !st) return fail(Error::wrap("persist recovered launcher state: ", st.error()));
  return next;
}

Status StateKeeper::save(model::State& next) {
  next.version = model::kStateVersion;
  auto bytes = encodeState(next);
  if (!bytes) return fail(bytes.error());
  if (auto st = refreshBackup(); !st) return fail(Error::wrap("back up launcher state: ", st.error()));
  written_.reset();
  if (auto st = platform::writeFileAtomically(*env_, path_, *bytes); !st)
    return fail(Error::wrap("replace launcher state: ", st.error()));
  if (auto id = env_->identify(path_); id && id->size == static_cast<int64_t>(bytes->size())) written_ = *id;
  return {};
}

bool StateKeeper::linkBackup() {
  if (!written_) return false;
  auto now = env_->identify(path_);
  if (!now || *now != *written_) return false;
  const std::string tmp = platform::temporaryFileName(backupPath(), env_->uniqueSuffix());
  if (!env_->link(path_, tmp)) return false;
  if (!env_->rename(tmp, backupPath())) {
    (void)env_->remove(tmp);
    return false;
  }
  (void)env_->syncDir(platform::parentDirectory(path_));
  return true;
}

// The backup holds the last primary that was valid: a damaged primary is
// replaced without being copied, and a newer one is never overwritten.
Status StateKeeper::refreshBackup() {
  // A primary this keeper wrote was valid when written; while it is still
  // that file, its bytes need no second reading, and the backup becomes a
  // second name of them (the primary is always replaced, never changed in
  // place, so the backup keeps them when the next primary takes the name).
  if (linkBackup()) return {};
  auto current = env_->readFile(path_);
  if (!current) {
    if (current.error().is(ErrFileNotFound)) return {};
    return fail(current.error());
  }
  base::Logger silent(std::make_shared<SilentSink>());
  auto decoded = decodeState(*current, silent);
  if (decoded) return platform::writeFileAtomically(*env_, backupPath(), *current);
  if (decoded.error().is(ErrNewerState)) return fail(decoded.error());
  return {};
}

}  // namespace tavix::store
