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
#include "gateway/tls_trust.h"
#include "model/records.h"

namespace tavix::gateway {

inline constexpr size_t kMaxServerNameChars = 64;
inline constexpr size_t kMaxServerNoteChars = 1024;
inline constexpr std::string_view kDefaultServerUser = "admin";
inline constexpr int64_t kDefaultCheckIntervalSeconds = 30;

// Every key is optional: an absent key keeps the edited record's value (or
// the default of a new record). The passwords are wiped with the input.
struct serverInput {
  std::optional<std::string> name;
  std::optional<std::string> address;
  std::optional<std::string> tavixId;
  std::optional<std::string> adminPath;
  std::optional<std::string> note;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> tlsOrigin;
  std::optional<std::string> tlsFingerprint;
  std::optional<std::string> observedFingerprint;
  std::optional<std::string> expectedOrigin;
  std::optional<std::string> expectedFingerprint;
  std::optional<std::string> tlsTrustTicket;
  std::optional<bool> addressHidden;
  std::optional<bool> savePassword;
  std::optional<bool> backgroundMetrics;
  std::optional<bool> favorite;
  std::optional<bool> replaceExisting;
  std::optional<int64_t> checkIntervalSeconds;
  std::optional<model::RoutePolicy> route;
  std::optional<std::string> proxyPassword;
  std::optional<bool> proxySavePassword;

  serverInput() = default;
  serverInput(const serverInput&) = default;
  serverInput(serverInput&&) = default;
  serverInput& operator=(const serverInput&) = default;
  serverInput& operator=(serverInput&&) = default;
  ~serverInput();
};

struct serverOrderInput {
  std::vector<std::string> serverIds;
};

struct builtServer {
  model::Server record;
  // The password given in the input, untrimmed; empty when absent.
  std::string password;
  ~builtServer();
};

// The defaults of a new record (no id yet).
model::Server defaultServer();

// The new record from the edited one (or none) and the input; the error's
// text is the rule that failed.
base::Result<builtServer> buildServer(const model::Server* edited, const serverInput& input);

// Whether the edit changes where or over which route the instance is
// reached (the address text itself is not compared).
bool serverConnectionSettingsChanged(const model::Server& before, const model::Server& after);
// ... or as whom the launcher signs in.
bool serverRuntimeSettingsChanged(const model::Server& before, const model::Server& after);

// The confirmation fields of the input, each text trimmed (scope empty).
tlsTrustInput tlsTrustInputFromServer(const serverInput& input);

}  // namespace tavix::gateway

namespace tavix::base {

template <>
struct JsonSchema<gateway::serverInput> {
  using R = gateway::serverInput;
  static constexpr auto fields = std::make_tuple(
      field("name", &R::name), field("address", &R::address), field("tavix_id", &R::tavixId),
      field("admin_path", &R::adminPath), field("note", &R::note), field("username", &R::username),
      field("password", &R::password), field("tls_origin", &R::tlsOrigin), field("tls_fingerprint", &R::tlsFingerprint),
      field("observed_fingerprint", &R::observedFingerprint), field("expected_origin", &R::expectedOrigin),
      field("expected_fingerprint", &R::expectedFingerprint), field("tls_trust_ticket", &R::tlsTrustTicket),
      field("address_hidden", &R::addressHidden), field("save_password", &R::savePassword),
      field("background_metrics", &R::backgroundMetrics), field("favorite", &R::favorite),
      field("replace_existing", &R::replaceExisting), field("check_interval_seconds", &R::checkIntervalSeconds),
      field("route", &R::route), field("proxy_password", &R::proxyPassword),
      field("proxy_save_password", &R::proxySavePassword));
};

template <>
struct JsonSchema<gateway::serverOrderInput> {
  using R = gateway::serverOrderInput;
  static constexpr auto fields = std::make_tuple(field("server_ids", &R::serverIds));
};

}  // namespace tavix::base
