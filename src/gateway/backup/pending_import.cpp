/*
 * Keeps at most one import and hands it over by move, with every access to the slot under the
 * mutex. A successful consume or cancel empties the slot, so a token works once.
 */
#include "gateway/backup/pending_import.h"

#include "base/secure_equal.h"
#include "configarchive/cipher.h"
#include "gateway/backup/backup_errors.h"

namespace tavix::gateway::backup {

PendingImport::~PendingImport() { configarchive::wipe(archive); }

void PendingImportSlot::put(PendingImport pending) {
  std::optional<PendingImport> replaced;
  {
    std::lock_guard lock(mu_);
    replaced.swap(pending_);
    pending_.emplace(std::move(pending));
  }
  // `replaced` wipes its archive as it goes, outside the lock.
}

// Takes no lock and dereferences the slot unchecked: callers hold the mutex and test that it is
// filled first.
bool PendingImportSlot::matches(std::string_view token, std::string_view cookie) const {
  // Both comparisons always run, so timing tells nothing about which failed.
  const bool tokenOk = base::secureEqual(pending_->token, token);
  const bool cookieOk = base::secureEqual(pending_->cookie, cookie);
  return tokenOk && cookieOk;
}

base::Result<PendingImport> PendingImportSlot::consume(std::string_view token, std::string_view cookie) {
  std::optional<PendingImport> taken;
  {
    std::lock_guard lock(mu_);
    if (!pending_ || !matches(token, cookie)) return base::fail(ErrImportTokenInvalid);
    taken.swap(pending_);
  }
  // Checked after the swap, so a lapsed import leaves the slot as well; at exactly expiresAt it is
  // still accepted.
  if (clock_.now() > taken->expiresAt) return base::fail(ErrImportTokenInvalid);
  return std::move(*taken);
}

bool PendingImportSlot::cancel(std::string_view token, std::string_view cookie) {
  // Declared before the lock, so it is destroyed after the unlock and the wipe runs outside it.
  std::optional<PendingImport> dropped;
  std::lock_guard lock(mu_);
  if (!pending_ || !matches(token, cookie)) return false;
  dropped.swap(pending_);
  return true;
}

bool PendingImportSlot::holdsImport() {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

}  // namespace tavix::gateway::backup
