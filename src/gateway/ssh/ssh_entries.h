// The stored SSH entries as the user edits them: create, edit, delete,
// order, clone, host-key trust, and the list with its refresh.
//
// Every change of an entry runs its stores in one order (proxy secret, SSH
// secret, state file) and undoes the earlier steps in reverse when a later
// one fails. Failures carry the kinds of ssh_errors.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "gateway/routing/routing_service.h"
#include "gateway/ssh/ssh_entry_input.h"
#include "gateway/ssh/ssh_entry_reader.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "gateway/ssh/ssh_system_refresh.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

// What the editor's clone starts from: the entry with its saved
// credentials, wiped when it goes.
struct SSHCloneSource {
  model::SSHEntry entry;
  model::SSHSecret secret;
  std::string proxyPassword;
  ~SSHCloneSource();
};

struct SSHListReply {
  std::vector<model::SSHView> entries;
  size_t activeCount = 0;
};

class SSHEntryRecords {
 public:
  struct Parts {
    std::shared_ptr<base::RandomSource> random;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<security::SSHSecretStore> sshSecrets;  // may be null
    std::shared_ptr<SSHSessionManager> sessions;
    RoutingService* routing = nullptr;
    // Blocking store and secret-file work.
    boost::asio::thread_pool* blocking = nullptr;
    SSHEntryReader* reader = nullptr;
    SSHSystemRefresh* refresh = nullptr;
    base::Logger logger;
  };
  explicit SSHEntryRecords(Parts parts);

  boost::asio::awaitable<base::Result<model::SSHView>> createEntry(SSHEntryInput input);
  boost::asio::awaitable<base::Result<model::SSHView>> updateEntry(model::SSHEntry stored, SSHEntryInput input);
  boost::asio::awaitable<base::Status> deleteEntry(model::SSHEntry stored);
  boost::asio::awaitable<base::Status> reorderEntries(std::vector<std::string> ids);
  boost::asio::awaitable<base::Result<SSHCloneSource>> cloneSource(model::SSHEntry stored);
  boost::asio::awaitable<base::Result<model::SSHView>> trustHostKey(model::SSHEntry stored, SSHTrustInput input);
  // With `refresh`, the connected entries' system summaries and a ping of
  // every entry first.
  boost::asio::awaitable<SSHListReply> listEntries(bool refresh);

  // The entry's record changed under its connection: its terminals and
  // connection end and its system information goes.
  void resetEntry(const std::string& entryId);

 private:
  // Drops the live sessions of the entries that use this one as bastion.
  void resetBastionUsers(const std::string& bastionId);

  std::shared_ptr<base::RandomSource> random_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::SSHSecretStore> sshSecrets_;
  std::shared_ptr<SSHSessionManager> sessions_;
  RoutingService& routing_;
  boost::asio::thread_pool& blocking_;
  SSHEntryReader& reader_;
  SSHSystemRefresh& refresh_;
  base::Logger logger_;
};

}  // namespace tavix::gateway
