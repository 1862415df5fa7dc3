// The server editor's connection test: what the user typed is resolved,
// its TLS identity checked (asking like a real save), the instance probed,
// signed in to once and signed out of at once. Nothing is stored and no
// session is kept; an accepted pin comes back with a one-time trust ticket
// that the following save presents.
//
// Editing a stored server, the test borrows that server's saved password
// and pin, but only while the typed target is still the stored one; its
// route and saved proxy password as a save of the same edit would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "gateway/routing/route_resolver.h"
#include "gateway/servers/server_input.h"
#include "model/records.h"

namespace tavix::gateway {

// The whole test ends within this time of the request.
inline constexpr std::chrono::seconds kConnectionTestLimit{25};
// The logout after the test has a limit of its own.
inline constexpr std::chrono::seconds kConnectionTestLogoutLimit{5};

inline constexpr std::string_view kTestPasswordRequired = "请输入连接密码，或为已保存的 Tavix 使用已保存密码。";
inline constexpr std::string_view kLoginRejected = "账户或密码不正确。";

struct ServerConnectionTestInput : ServerTargetInput {
  std::optional<std::string> serverId;
};

struct ConnectionTestReply {
  bool connected = true;
  std::string address;
  std::string baseUrl;
  std::string adminPath;
  std::string entryQuery;
  std::string version;
  std::string instanceId;
  int64_t latencyMs = 0;
  std::string tlsOrigin;
  std::string tlsFingerprint;
  std::string tlsTrustTicket;
};

// The stored record and the candidate name the same sign-in target: user
// name, Tavix ID or base URL, admin path and entry query.
bool sameConnectionTestTarget(const model::Server& stored, const model::Server& candidate);

// The candidate's route. Where a save of the same edit would keep the stored
// server's saved proxy password (none typed, the save flag on, the same proxy
// target), the test uses it under the stored revision; anywhere else it uses
// only what was typed.
base::Result<ResolvedRoute> resolveTestRoute(const RouteResolver& routes, const std::optional<model::Server>& stored,
                                             const ExplicitPassword& proxyPassword, bool saveProxyPassword,
                                             model::Server candidate);

}  // namespace tavix::gateway

namespace tavix::base {

template <>
struct JsonSchema<gateway::ServerConnectionTestInput> {
  using R = gateway::ServerConnectionTestInput;
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("server_id", &R::serverId)), gateway::serverAddressKeys<R>(),
      gateway::serverSignInKeys<R>(),
      std::make_tuple(field("replace_existing", &R::replaceExisting), field("tls_trust_ticket", &R::tlsTrustTicket)),
      gateway::serverRouteKeys<R>());
};

// Keys in sorted order, like the envelope around it.
template <>
struct JsonSchema<gateway::ConnectionTestReply> {
  using R = gateway::ConnectionTestReply;
  static constexpr auto fields = std::make_tuple(
      field("address", &R::address), field("admin_path", &R::adminPath), field("base_url", &R::baseUrl),
      field("connected", &R::connected), field("entry_query", &R::entryQuery), field("instance_id", &R::instanceId),
      field("latency_ms", &R::latencyMs), field("tls_fingerprint", &R::tlsFingerprint),
      field("tls_origin", &R::tlsOrigin), field("tls_trust_ticket", &R::tlsTrustTicket), field("version", &R::version));
};

}  // namespace tavix::base
