#include "gateway/launcher/dashboard_reply.h"

#include "base/json_writer.h"
#include "http/api_reply.h"

namespace tavix::gateway {

std::string dashboardEnvelope(const DashboardReply& reply) {
  const auto& rows = reply.rows;
  std::string out;
  // A server takes about a kilobyte, more with figures and messages: room
  // for half as much again, so a large reply is not copied while it grows
  // (the room never written costs no memory).
  out.reserve(4096 + rows.size() * 1536);
  out += http::kOkEnvelopeHead;
  base::JsonWriter w(out);
  w.beginObject();
  w.key("app_name");
  w.string(reply.appName);
  w.key("version");
  w.string(reply.version);
  if (!reply.latestVersion.empty()) {
    w.key("latest_version");
    w.string(reply.latestVersion);
  }
  w.key("pin_configured");
  w.boolean(reply.pinConfigured);
  w.key("preferences");
  w.value(reply.preferences);
  w.key("servers");
  w.beginArray();
  for (const DashboardRow* row : rows) {
    w.beginObject();
    w.fields(*row->server);
    w.key("has_saved_password");
    w.boolean(row->hasSavedPassword);
    w.key("status");
    w.value(row->status);
    w.key("active");
    w.boolean(row->active);
    w.fields(row->routeView);
    w.key("auto_refresh");
    w.boolean(row->autoRefresh);
    if (row->autoRefresh) {
      w.key("next_check_at");
      w.time(row->nextCheckAt);
    }
    w.endObject();
  }
  w.endArray();
  w.key("active_limit");
  w.integer(reply.activeLimit);
  w.key("active_count");
  w.integer(reply.activeCount);
  w.key("launcher_address");
  w.string(reply.launcherAddress);
  w.endObject();
  out += http::kOkEnvelopeTail;
  return out;
}

}  // namespace tavix::gateway
