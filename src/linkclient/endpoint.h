// Where and how one remote Tavix instance is reached, made from the address
// the user typed, and the canonical forms of pinned TLS identities.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "route/dialer.h"

namespace tavix::linkclient {

inline constexpr int kDefaultRemotePort = 19188;

struct Endpoint {
  // "http"/"https" in lower case, "://", the host as typed (letter case kept)
  // and an optional ":port". Never a path, query, fragment or user info.
  std::string baseUrl;
  // Normalised admin path: starts with "/", no trailing "/", "/@admin" when empty.
  std::string adminPath;
  // Entry query without "?"; empty when there is none.
  std::string entryQuery;
  // "https://host[:port]" in lower case; set together with tlsFingerprint.
  std::string tlsOrigin;
  // SHA-256 of the certificate's SubjectPublicKeyInfo, 64 upper-case hex digits.
  std::string tlsFingerprint;
  // Opens every connection to this instance; empty means direct.
  route::Dialer dialContext;

  // The URL that opens the administration UI with the entry query.
  std::string managementURL() const;
};

// The parts of a validated base URL that a transport needs.
struct BaseUrlParts {
  std::string scheme;    // "http" or "https"
  std::string host;      // without brackets or port, letter case kept
  std::string port;      // empty when the URL has none
  std::string hostPort;  // as in the URL: host (bracketed for IPv6) and ":port" when present

  // Address to dial: host and port, the scheme's default port when none.
  std::string dialAddress() const;
  // "https://" + hostPort in lower case for https, empty for http.
  std::string observedOrigin() const;
};
base::Result<BaseUrlParts> splitBaseUrl(std::string_view baseUrl);

// The typed address (host, host:port or a full URL) with an optional pinned
// identity. The result carries no dialer; callers add the route's.
base::Result<Endpoint> ParseAddressWithTLS(std::string_view address, std::string_view tlsOrigin,
                                           std::string_view tlsFingerprint);
base::Result<Endpoint> ParseAddress(std::string_view address);

// Canonical text of a fingerprint (upper case, no "SHA256:"/"SHA-256:"
// prefix, no colons or blanks); the digits are not checked here.
std::string NormalizeFingerprint(std::string_view text);

// "https://host[:port]" in lower case, or empty text when the text is no
// clean https origin.
std::string normalizeTLSOrigin(std::string_view text);

// Validates and canonicalises the parts of an Endpoint; the dialer is kept.
base::Result<Endpoint> normalizeEndpoint(std::string_view baseUrl, std::string_view adminPath,
                                         std::string_view entryQuery, std::string_view tlsOrigin,
                                         std::string_view tlsFingerprint, route::Dialer dialer);

// Helpers for addresses typed without a scheme.
std::string inferredScheme(std::string_view address);
std::string withDefaultPort(std::string_view address, std::string_view scheme);

}  // namespace tavix::linkclient
