// The background and manual refresh of the stored servers' live statuses:
// the refresh queue and its slots, the per-server refresh locks, and the
// figures read through a workspace session or a metric session. The steps
// are methods of StatusRefresh (status_refresh.cpp); this header also holds
// the constants and pure rules.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/async_lock.h"
#include "base/error.h"
#include "base/keyed_locks.h"
#include "base/time.h"
#include "gateway/routing/routing_service.h"
#include "gateway/servers/servers_shared.h"
#include "http/background_tasks.h"
#include "linkclient/client.h"
#include "model/records.h"
#include "route/dialer.h"
#include "security/secret_stores.h"
#include "store/store.h"

namespace tavix::gateway {

class ConnectionManager;
class GatheredSaves;
class ServerGenerations;
class ServerReach;
class ServerSignIn;
class ServerStatuses;
struct MetricSession;

// Refreshes that run at once; more wait for a slot (manual) or are left to
// a later poll (background).
inline constexpr int kMaxConcurrentRefreshes = 12;

inline constexpr std::chrono::seconds kBackgroundRefreshLimit{20};
inline constexpr std::chrono::seconds kManualRefreshLimit{30};
// How long a queued refresh of "refresh all" waits for a free slot.
inline constexpr std::chrono::seconds kRefreshSlotWait{60};
// How long written figures wait for others to share one flush of the
// state file's metrics cache.
inline constexpr std::chrono::milliseconds kMetricsFlushDelay{1000};
// Texts of remote and network errors in a status are cut to this many bytes.
inline constexpr size_t kStatusMessageBytes = 320;

inline constexpr std::string_view kStatusChecking = "正在检测连接状态";
inline constexpr std::string_view kStatusManualRefreshing = "正在刷新连接与系统信息";
inline constexpr std::string_view kStatusClearing = "正在清除旧资料并刷新";
inline constexpr std::string_view kStatusSuspended =
    "密码错误：已保存的账户或密码被远端拒绝，自动检测已暂停。请更新密码后手动刷新重试。";
inline constexpr std::string_view kStatusNoSavedPassword = "未保存密码；本次只能更新连接状态和延迟，未能读取系统资料。";
inline constexpr std::string_view kStatusNoBackgroundMetrics = "未启用后台信息检测；连接后可读取实时信息。";
inline constexpr std::string_view kStatusFiguresFailed = "后台信息检测失败：";
inline constexpr std::string_view kRemoteNotLoggedIn = "remote session is not logged in";

// The error's text trimmed and cut to 320 bytes at a character boundary.
std::string statusMessage(std::string_view text);

class StatusRefresh {
 public:
  struct Parts : ServersWork {
    ServerSignIn* signIn = nullptr;
  };
  explicit StatusRefresh(Parts parts);

  // Per-server lock held across a whole refresh (taken before the server's
  // login lock wherever both are); it lasts as long as someone holds or
  // awaits it.
  std::shared_ptr<base::AsyncLock> refreshMutex(const std::string& id);
  // Queues a background refresh of the record when one is due.
  void maybeRefresh(const model::Server& record);
  // False when a refresh of the server is already queued or running (or,
  // for a background refresh, when as many as may run at once already do).
  bool enqueueRefresh(bool manual, model::Server record);
  boost::asio::awaitable<model::ServerStatus> refreshServerNow(bool manual, model::Server record,
                                                               route::Deadline deadline);
  // The refresh action: the status is cleared and read again at once.
  boost::asio::awaitable<base::Result<model::ServerStatus>> refreshManually(model::Server stored);
  struct RefreshAllCount {
    int64_t scheduled = 0;
    int64_t total = 0;
  };
  // Queues a manual refresh of every server that can be reached at all.
  boost::asio::awaitable<RefreshAllCount> refreshAll();

 private:
  boost::asio::awaitable<model::ServerStatus> refreshServerLocked(bool manual, model::Server record,
                                                                  route::Deadline deadline, uint64_t generation);
  boost::asio::awaitable<base::Result<MetricSession>> ensureMetricSession(model::Server record,
                                                                          route::Deadline deadline,
                                                                          uint64_t generation);
  boost::asio::awaitable<base::Result<linkclient::Overview>> backgroundOverview(model::Server record,
                                                                                route::Deadline deadline,
                                                                                uint64_t generation);
  // Stores the status unless the server was reset since `generation`.
  void setStatusIfCurrent(model::ServerStatus st, uint64_t generation);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<security::CredentialStore> credentials_;
  std::shared_ptr<const base::Clock> clock_;
  boost::asio::thread_pool& blocking_;
  http::BackgroundTasks& tasks_;
  RoutingService& routing_;
  ConnectionManager& connections_;
  ServerReach& reach_;
  ServerStatuses& statuses_;
  ServerGenerations& generations_;
  GatheredSaves& gathered_;
  ServerSignIn& signIn_;

  base::KeyedLocks refreshLocks_;
  // Background refreshes queued or running, and the slots they run in.
  std::atomic<int> refreshesInFlight_{0};
  std::shared_ptr<base::AsyncLock> refreshSlots_ = std::make_shared<base::AsyncLock>(kMaxConcurrentRefreshes);
};

}  // namespace tavix::gateway
