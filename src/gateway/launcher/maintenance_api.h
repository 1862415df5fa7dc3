// The storage endpoints of the settings view: the disk use of the static
// cache and of the temporary files and logs, and their cleanup. The router
// has checked the lock before either runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/json.h"
#include "gateway/launcher/maintenance_service.h"
#include "http/exchange.h"

namespace tavix::gateway {

struct MaintenanceApi {
  MaintenanceService& service;
  // The walks and removals block; they run here.
  boost::asio::thread_pool& pool;
};

// {"cache_bytes", "cache_files", "temp_bytes", "temp_files",
//  "cache_limit_bytes", "cache_max_age_seconds"}
base::OrderedJson maintenanceStatsJson(const MaintenanceStats& stats);

boost::asio::awaitable<void> apiMaintenance(MaintenanceApi& api, http::Exchange& ex);
boost::asio::awaitable<void> apiMaintenanceCleanup(MaintenanceApi& api, http::Exchange& ex);

}  // namespace tavix::gateway
