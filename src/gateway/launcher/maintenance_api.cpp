/*
 * Turns two HTTP requests into calls on the maintenance service and writes the outcome as JSON.
 * Both handlers hand the blocking disk work to the pool and resume once it is done. The figures
 * have the same shape in both replies: alone for a read, under "stats" after a cleanup.
 */
#include "gateway/launcher/maintenance_api.h"

#include "http/api_reply.h"
#include "http/offload.h"

namespace tavix::gateway {

struct MaintenanceCleanupInput {
  std::string mode;
};

}  // namespace tavix::gateway

// Stands ahead of the decodeBody call below, since a specialization must be declared before its
// first use would instantiate the general template.
template <>
struct tavix::base::JsonSchema<tavix::gateway::MaintenanceCleanupInput> {
  using R = tavix::gateway::MaintenanceCleanupInput;
  static constexpr auto fields = std::make_tuple(field("mode", &R::mode));
};

namespace tavix::gateway {

base::OrderedJson maintenanceStatsJson(const MaintenanceStats& stats) {
  base::OrderedJson j = base::OrderedJson::object();
  j["cache_bytes"] = stats.cache.bytes;
  j["cache_files"] = stats.cache.files;
  j["temp_bytes"] = stats.temp.bytes;
  j["temp_files"] = stats.temp.files;
  j["cache_limit_bytes"] = kCacheSizeLimitBytes;
  j["cache_max_age_seconds"] = static_cast<int64_t>(kCacheMaxAge.count());
  return j;
}

asio::awaitable<void> apiMaintenance(MaintenanceApi& api, http::Exchange& ex) {
  const MaintenanceStats stats = co_await http::offload(api.pool, [&] { return api.service.stats(); });
  co_await http::writeOK(ex, maintenanceStatsJson(stats));
}

asio::awaitable<void> apiMaintenanceCleanup(MaintenanceApi& api, http::Exchange& ex) {
  auto input = co_await http::decodeBody<MaintenanceCleanupInput>(ex);
  if (!input) {
    co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", input.error().message());
    co_return;
  }
  // The lambda borrows input by reference; the coroutine frame keeps it alive until the awaited
  // offload has ended.
  auto result = co_await http::offload(api.pool, [&] { return api.service.cleanup(input->mode); });
  if (!result) {
    co_await http::writeError(ex, beast::http::status::bad_request, "cleanup_failed", result.error().message());
    co_return;
  }
  base::OrderedJson data = base::OrderedJson::object();
  data["mode"] = result->mode;
  data["freed_bytes"] = result->freedBytes;
  data["stats"] = maintenanceStatsJson(result->after);
  co_await http::writeOK(ex, data);
}

}  // namespace tavix::gateway
