// The server editor's input and the rules that turn it into a valid stored
// record, plus the two tests that say whether an edit touches how (or as
// whom) the launcher reaches the instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "gateway/servers/server_input.h"
#include "gateway/servers/tls_trust.h"
#include "model/records.h"

namespace tavix::gateway {

inline constexpr size_t kMaxServerNameChars = 64;
inline constexpr size_t kMaxServerNoteChars = 1024;
inline constexpr std::string_view kDefaultServerUser = "admin";
inline constexpr int64_t kDefaultCheckIntervalSeconds = 30;

// Every key is optional: an absent key keeps the edited record's value (or
// the default of a new record).
struct ServerInput : ServerTargetInput {
  std::optional<std::string> name;
  std::optional<std::string> note;
  std::optional<bool> addressHidden;
  std::optional<bool> savePassword;
  std::optional<bool> backgroundMetrics;
  std::optional<bool> favorite;
  std::optional<int64_t> checkIntervalSeconds;
};

struct ServerOrderInput {
  std::vector<std::string> serverIds;
};

struct BuiltServer {
  model::Server record;
  // The password given in the input, untrimmed; empty when absent.
  std::string password;
  ~BuiltServer();
};

// The defaults of a new record (no id yet).
model::Server defaultServer();

// The new record from the edited one (or none) and the input; the error's
// text is the rule that failed.
base::Result<BuiltServer> buildServer(const model::Server* edited, const ServerInput& input);

// Whether the edit changes where or over which route the instance is
// reached (the address text itself is not compared).
bool serverConnectionSettingsChanged(const model::Server& before, const model::Server& after);
// ... or as whom the launcher signs in.
bool serverRuntimeSettingsChanged(const model::Server& before, const model::Server& after);

// The confirmation fields of the input, each text trimmed (scope empty).
TlsTrustInput tlsTrustInputFromServer(const ServerInput& input);

}  // namespace tavix::gateway

namespace tavix::base {

template <>
struct JsonSchema<gateway::ServerInput> {
  using R = gateway::ServerInput;
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("name", &R::name)), gateway::serverAddressKeys<R>(),
      std::make_tuple(field("note", &R::note)), gateway::serverSignInKeys<R>(),
      std::make_tuple(field("tls_trust_ticket", &R::tlsTrustTicket), field("address_hidden", &R::addressHidden),
                      field("save_password", &R::savePassword), field("background_metrics", &R::backgroundMetrics),
                      field("favorite", &R::favorite), field("replace_existing", &R::replaceExisting),
                      field("check_interval_seconds", &R::checkIntervalSeconds)),
      gateway::serverRouteKeys<R>());
};

template <>
struct JsonSchema<gateway::ServerOrderInput> {
  using R = gateway::ServerOrderInput;
  static constexpr auto fields = std::make_tuple(field("server_ids", &R::serverIds));
};

}  // namespace tavix::base
