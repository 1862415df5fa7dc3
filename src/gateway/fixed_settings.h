// Settings of the launcher server whose values are the launcher's own
// choice rather than the user's.
#pragma once

#include <string>

namespace tavix::gateway {

struct Settings {
  // Parent of every launcher host name; it lies in "localhost" so that every
  // name under it resolves to loopback.
  std::string parentHost = "tavix.localhost";
  // https origin of the one remote image host the page may show; empty for none.
  std::string remoteImageOrigin;
  // Release metadata: this base followed by "/releases/latest.json".
  std::string releaseBaseUrl = "https://release.tavix.invalid";
  // Tavix ID directory service.
  std::string tavixResolverBaseUrl = "https://id.tavix.invalid";

  std::string appHost() const { return "app." + parentHost; }
};

}  // namespace tavix::gateway
