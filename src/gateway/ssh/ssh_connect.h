// Turning a stored SSH entry into a live, registered connection: the
// editor's connection test (never kept), connect with reuse of a session on
// the same route, and disconnect. Failures carry the kinds of ssh_errors.h;
// a host-key question carries sshclient::HostKeyError as well.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "gateway/routing/routing_service.h"
#include "gateway/ssh/ssh_entry_input.h"
#include "gateway/ssh/ssh_entry_reader.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "gateway/ssh/ssh_system_refresh.h"
#include "model/records.h"
#include "sshclient/client.h"
#include "store/store.h"

namespace tavix::gateway {

inline constexpr std::chrono::seconds kSSHConnectLimit{25};

struct SSHTestReply {
  std::string fingerprint;
  int64_t latencyMs = 0;
};

// The entry's registered connection as connect reports it.
struct SSHConnected {
  std::string entryId;
  std::string name;
  std::string fingerprint;
  int64_t latencyMs = 0;
  // Connected hosts, this one included.
  size_t activeCount = 0;
  model::SSHView view;
};

class SSHConnector {
 public:
  SSHConnector(std::shared_ptr<store::Store> store, std::shared_ptr<SSHSessionManager> sessions,
               RoutingService& routing, boost::asio::thread_pool& blocking, SSHEntryReader& reader,
               SSHSystemRefresh& refresh);

  boost::asio::awaitable<base::Result<SSHTestReply>> testEntry(SSHEntryInput input);
  boost::asio::awaitable<base::Result<SSHConnected>> connectEntry(model::SSHEntry stored, SSHEntryInput input);
  void disconnectEntry(const std::string& entryId);

 private:
  // The bastion's saved secret for a bastion route.
  boost::asio::awaitable<base::Result<sshclient::Secrets>> bastionSecret(const ResolvedRoute& route);
  // The entry's registered session as connect reports it.
  boost::asio::awaitable<base::Result<SSHConnected>> connectedResponse(model::SSHEntry entry);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<SSHSessionManager> sessions_;
  RoutingService& routing_;
  boost::asio::thread_pool& blocking_;
  SSHEntryReader& reader_;
  SSHSystemRefresh& refresh_;
};

}  // namespace tavix::gateway
