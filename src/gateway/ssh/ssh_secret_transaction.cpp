/*
 * Plans, makes and undoes one change to an entry's saved SSH credential. prepareSSHSecret reads
 * what is stored and settles the mutation, apply carries it out, and rollback puts back what was
 * read unless commit has cleared applied_. The destructor wipes the secrets the transaction still
 * holds.
 */
#include "gateway/ssh/ssh_secret_transaction.h"

#include <openssl/crypto.h>

#include "gateway/ssh/ssh_entry_input.h"

namespace tavix::gateway {

namespace {

// OPENSSL_cleanse is not optimised away as a dead store, as a plain memset before clear could be.
// It needs size(), so it has to run before clear() makes that zero.
void wipeText(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

void wipeSecret(model::SSHSecret& secret) {
  wipeText(secret.password);
  wipeText(secret.privateKey);
  wipeText(secret.passphrase);
}

SSHSecretTransaction::~SSHSecretTransaction() {
  wipeSecret(previous_);
  wipeSecret(next_);
}

base::Status SSHSecretTransaction::apply() {
  if (applied_ || mutation_ == SSHSecretMutation::none || secrets_ == nullptr) return {};
  base::Status st = mutation_ == SSHSecretMutation::set ? secrets_->Set(id_, next_) : secrets_->Delete(id_);
  if (!st) return st;
  applied_ = true;
  return {};
}

base::Status SSHSecretTransaction::rollback() {
  if (!applied_ || secrets_ == nullptr) return {};
  base::Status st;
  // With nothing stored before, undoing a set means deleting. Otherwise the sealed copy goes back,
  // and Set with previous_ is the fallback when there is no such copy or restoring it fails.
  if (!hadPrevious_) {
    st = secrets_->Delete(id_);
  } else if (!sealedPrevious_ || !secrets_->RestoreSealed(id_, *sealedPrevious_)) {
    st = secrets_->Set(id_, previous_);
  }
  // applied_ stays true on failure, so rollback can be tried again.
  if (!st) return st;
  applied_ = false;
  return {};
}

base::Result<SSHSecretTransaction> prepareSSHSecret(security::SSHSecretStore* secrets, const std::string& entryId,
                                                    const sshclient::Secrets& typed, bool save) {
  const bool typedAny = hasSSHSecret(typed);
  SSHSecretTransaction tx;
  tx.id_ = entryId;
  if (secrets == nullptr) {
    if (!save) return tx;
    if (typedAny) return base::failMsg("saved SSH credential storage is unavailable");
    return base::failMsg(std::string(kSSHCredentialRequired));
  }
  tx.secrets_ = secrets;
  auto saved = secrets->Get(entryId);
  if (!saved) return base::fail(base::Error::wrap("read saved SSH credential: ", saved.error()));
  tx.hadPrevious_ = saved->has_value();
  if (tx.hadPrevious_) {
    tx.previous_ = **saved;
    // The assignment above copied the strings, so the store's result is wiped here instead of
    // being freed with the secret still in it.
    wipeSecret(**saved);
    if (auto sealed = secrets->SealedCopy(entryId); sealed && *sealed) tx.sealedPrevious_ = std::move(**sealed);
  }
  if (save) {
    if (typedAny) {
      tx.next_ = model::SSHSecret{typed.password.view(), typed.privateKey.view(), typed.passphrase.view()};
      tx.mutation_ = SSHSecretMutation::set;
    } else if (!tx.hadPrevious_) {
      return base::failMsg(std::string(kSSHCredentialRequired));
    }
  } else if (tx.hadPrevious_) {
    tx.mutation_ = SSHSecretMutation::del;
  }
  return tx;
}

void restoreSSHSecretTransaction(SSHSecretTransaction& tx, const std::string& entryId, base::Logger logger) {
  if (auto st = tx.rollback(); !st)
    logger.logf("restore SSH credential for %s: %s", entryId.c_str(), st.error().message().c_str());
}

}  // namespace tavix::gateway
