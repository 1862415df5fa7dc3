/*
 * Builds the parts of the servers area on top of one another and passes the fleet calls on to the
 * part that holds the state. Sign-ins and refreshes get pointers to the same statuses, generations
 * and gathered saves, while the record edits reach those through the sign-in and refresh parts.
 * The live view joins the workspace sessions of the connection manager with the metric sessions of
 * the sign-in part.
 */
#include "gateway/servers/servers_service.h"

namespace tavix::gateway {

namespace {

ServersWork work(const ServersService::Parts& parts, ServerReach& reach, ServerStatuses& statuses,
                 ServerGenerations& generations, GatheredSaves& gathered) {
  ServersWork out;
  // Assigning through the base reference fills the whole shared part at once, so a field added to
  // ServersShared is carried along without a change here. The pointers set below refer to members
  // of the service.
  static_cast<ServersShared&>(out) = parts;
  out.reach = &reach;
  out.statuses = &statuses;
  out.generations = &generations;
  out.gathered = &gathered;
  return out;
}

ServerRecords::Parts recordsParts(const ServersService::Parts& parts, ServerReach& reach, TlsTrustTickets& tickets,
                                  ServerSignIn& signIn, StatusRefresh& refresh) {
  ServerRecords::Parts out;
  static_cast<ServersShared&>(out) = parts;
  out.reach = &reach;
  out.tickets = &tickets;
  out.signIn = &signIn;
  out.refresh = &refresh;
  return out;
}

}  // namespace

// The parts are copied rather than moved, because later initializers still read them.
ServersService::ServersService(Parts parts)
    : store_(parts.store),
      connections_(*parts.connections),
      reach_(*parts.routing, *parts.blocking, parts.remoteTls, parts.clock),
      statuses_(parts.store),
      gathered_(parts.store, parts.logger, *parts.blocking, *parts.tasks),
      tickets_(parts.clock, parts.random),
      signIn_({work(parts, reach_, statuses_, generations_, gathered_), &tickets_}),
      refresh_({work(parts, reach_, statuses_, generations_, gathered_), &signIn_}),
      records_(recordsParts(parts, reach_, tickets_, signIn_, refresh_)) {}

// Members go in reverse order, so the records, refresh and sign-in parts end before the state they
// point to.
ServersService::~ServersService() = default;

std::map<std::string, model::ServerStatus> ServersService::statusSnapshot() { return statuses_.snapshot(); }

model::ServerStatus ServersService::composeStatus(const std::string& id, std::optional<model::ServerStatus> raw,
                                                  const model::Server* stored,
                                                  const model::MetricsSnapshot* cached) const {
  return ServerStatuses::compose(id, std::move(raw), stored, cached);
}

std::map<std::string, ServerFleet::LiveState> ServersService::liveSessions() {
  std::map<std::string, LiveState> out;
  // A server with both a workspace and a metric session gets one entry with two fingerprints, the
  // workspace one first. A metric session alone does not set the workspace flag, and a failure
  // mark creates an entry even without a session.
  for (auto& [id, fingerprint] : connections_.liveRouteFingerprints()) {
    LiveState& live = out[id];
    live.workspace = true;
    live.routeFingerprints.push_back(std::move(fingerprint));
  }
  for (auto& [id, fingerprint] : signIn_.metricSessions().liveRouteFingerprints())
    out[id].routeFingerprints.push_back(std::move(fingerprint));
  for (const auto& id : connections_.authFailures()) out[id].authFailed = true;
  return out;
}

int ServersService::activeSessionCount() { return connections_.count(); }

void ServersService::maybeRefresh(const model::Server& record) { refresh_.maybeRefresh(record); }

void ServersService::resetServerRuntime(const std::string& id) { signIn_.resetServer(id); }

std::optional<model::Server> ServersService::storedServer(const std::string& id) const { return store_->server(id); }

}  // namespace tavix::gateway
