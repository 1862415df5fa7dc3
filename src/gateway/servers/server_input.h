// What the server editor sends both to save a server and to test its
// connection: where and as whom to sign in, the answers to a TLS question
// and the route. The passwords are wiped with the input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "model/records.h"

namespace tavix::gateway {

struct ServerTargetInput {
  std::optional<std::string> address;
  std::optional<std::string> tavixId;
  std::optional<std::string> adminPath;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> tlsOrigin;
  std::optional<std::string> tlsFingerprint;
  std::optional<std::string> observedFingerprint;
  std::optional<std::string> expectedOrigin;
  std::optional<std::string> expectedFingerprint;
  std::optional<std::string> tlsTrustTicket;
  std::optional<bool> replaceExisting;
  std::optional<model::RoutePolicy> route;
  std::optional<std::string> proxyPassword;
  std::optional<bool> proxySavePassword;

  ServerTargetInput() = default;
  ServerTargetInput(const ServerTargetInput&) = default;
  ServerTargetInput(ServerTargetInput&&) = default;
  ServerTargetInput& operator=(const ServerTargetInput&) = default;
  ServerTargetInput& operator=(ServerTargetInput&&) = default;
  ~ServerTargetInput();
};

// The keys of ServerTargetInput in three runs, so that each input keeps its
// own key order (the first key that fails to read is the one reported).
template <class R>
constexpr auto serverAddressKeys() {
  using base::field;
  return std::make_tuple(field("address", &R::address), field("tavix_id", &R::tavixId),
                         field("admin_path", &R::adminPath));
}
template <class R>
constexpr auto serverSignInKeys() {
  using base::field;
  return std::make_tuple(
      field("username", &R::username), field("password", &R::password), field("tls_origin", &R::tlsOrigin),
      field("tls_fingerprint", &R::tlsFingerprint), field("observed_fingerprint", &R::observedFingerprint),
      field("expected_origin", &R::expectedOrigin), field("expected_fingerprint", &R::expectedFingerprint));
}
template <class R>
constexpr auto serverRouteKeys() {
  using base::field;
  return std::make_tuple(field("route", &R::route), field("proxy_password", &R::proxyPassword),
                         field("proxy_save_password", &R::proxySavePassword));
}

// The text without the slashes at its end: "https://h/" and "https://h"
// name the same place.
std::string withoutTrailingSlashes(std::string_view s);

// A password copied out of an input, wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText();
};

}  // namespace tavix::gateway
