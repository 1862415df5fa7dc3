// What a stored SSH entry reads as: its view for the page (record, status,
// system summary, route), its saved credential and its resolved route. The
// reads block on the state and secret files and run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "gateway/routing/routing_service.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "model/records.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

class SSHEntryReader {
 public:
  SSHEntryReader(std::shared_ptr<store::Store> store, std::shared_ptr<security::SSHSecretStore> sshSecrets,
                 std::shared_ptr<SSHSessionManager> sessions, RoutingService& routing,
                 boost::asio::thread_pool& blocking);

  // Blocking: the entry with its status, system summary and route view.
  model::SSHView sshView(const model::SSHEntry& entry);
  boost::asio::awaitable<model::SSHView> viewOf(model::SSHEntry entry);
  // None when nothing is saved or there is no secret store.
  boost::asio::awaitable<base::Result<std::optional<model::SSHSecret>>> savedSecret(std::string id);
  // The route of a stored entry, resolved off the network threads.
  boost::asio::awaitable<base::Result<ResolvedRoute>> resolveRoute(model::SSHEntry entry);

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::SSHSecretStore> sshSecrets_;  // may be null
  std::shared_ptr<SSHSessionManager> sessions_;
  RoutingService& routing_;
  boost::asio::thread_pool& blocking_;
};

}  // namespace tavix::gateway
