// The system summaries of connected entries and the TCP pings of the list.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "gateway/ssh/ssh_entry_reader.h"
#include "gateway/ssh/ssh_session_manager.h"
#include "model/records.h"
#include "store/store.h"

namespace tavix::gateway {

// A ping is a TCP connect only; a host that takes longer is as good as
// unreachable for the list.
inline constexpr std::chrono::seconds kSSHPingLimit{3};
inline constexpr int kMaxConcurrentSSHPings = 8;
inline constexpr int kMaxConcurrentSSHSystemInfo = 4;
inline constexpr std::string_view kSSHPingThroughBastion = "SSH 跳板机连接需要先建立会话，不能只做 TCP 探测";

struct SSHPingResult {
  int64_t latencyMs = 0;
  std::string err;
};

class SSHSystemRefresh {
 public:
  // System collections wait on the remote for up to their limit: they run
  // on `collections`, whose thread count is the cap on collections at once.
  SSHSystemRefresh(std::shared_ptr<const base::Clock> clock, std::shared_ptr<store::Store> store,
                   std::shared_ptr<SSHSessionManager> sessions, SSHEntryReader& reader,
                   boost::asio::thread_pool& blocking, boost::asio::thread_pool& collections, base::Logger logger);

  boost::asio::awaitable<void> collectAndStoreSSHSystemInfo(std::string entryId);
  boost::asio::awaitable<void> refreshActiveSSHSystemInfo(std::vector<model::SSHEntry> entries);
  boost::asio::awaitable<SSHPingResult> probeSSHPing(model::SSHEntry entry);

  // The limit of one system collection; tests shorten it.
  void setSystemInfoLimit(std::chrono::milliseconds limit) { systemInfoLimit_ = limit; }

 private:
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<SSHSessionManager> sessions_;
  SSHEntryReader& reader_;
  boost::asio::thread_pool& blocking_;
  boost::asio::thread_pool& collections_;
  base::Logger logger_;
  std::chrono::milliseconds systemInfoLimit_{std::chrono::seconds(6)};
};

}  // namespace tavix::gateway
