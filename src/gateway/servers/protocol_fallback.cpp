#include "gateway/servers/protocol_fallback.h"

#include "base/text.h"
#include "linkclient/api_error.h"
#include "linkclient/endpoint.h"
#include "linkclient/tls_check.h"

namespace tavix::gateway {

namespace {

bool containsFold(std::string_view text, std::string_view word) {
  return base::toLowerAscii(text).find(base::toLowerAscii(word)) != std::string::npos;
}

// A transport failure of the remote client (dial, TLS, the stream ending,
// a malformed answer), as opposed to an answer it did not like.
bool isTransportFailure(const base::Error& err) {
  const std::string& text = err.message();
  return base::startsWith(text, "连接 Tavix 失败：") || err.as<linkclient::RedactedError>() != nullptr ||
         base::startsWith(text, "连接 Tavix 入口失败：");
}

}  // namespace

bool shouldTryProtocolFallback(const base::Error& err, route::Deadline deadline) {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  const std::string& text = err.message();
  if (containsFold(text, "context canceled") || containsFold(text, "deadline exceeded")) return false;
  if (linkclient::asCertificateError(err) != nullptr) return false;
  if (containsFold(text, "certificate verify failed")) return false;
  if (const auto* api = linkclient::asAPIError(err)) return api->PlainHTTPToHTTPS;
  if (containsFold(text, "timeout") || containsFold(text, "timed out")) return false;
  return isTransportFailure(err);
}

bool hasExplicitScheme(std::string_view address) {
  return base::trimSpace(address).find("://") != std::string_view::npos;
}

std::optional<model::Server> alternateProtocolCandidate(const model::Server& record) {
  if (!base::isBlank(record.tavixId) || !hasExplicitScheme(record.address)) return std::nullopt;
  // A pin only ever belongs to https; a record that carries one is never
  // moved, whatever its base URL says.
  if (!base::isBlank(record.tlsOrigin) || !base::isBlank(record.tlsFingerprint)) return std::nullopt;
  auto parts = linkclient::splitBaseUrl(base::trimSpace(record.baseUrl));
  if (!parts || parts->host.empty()) return std::nullopt;
  if (base::toLowerAscii(parts->scheme) != "http") return std::nullopt;
  model::Server candidate = record;
  candidate.baseUrl = "https://" + parts->hostPort;
  linkclient::Endpoint endpoint;
  endpoint.baseUrl = candidate.baseUrl;
  endpoint.adminPath = record.adminPath;
  endpoint.entryQuery = record.entryQuery;
  candidate.address = endpoint.managementURL();
  candidate.tlsOrigin.clear();
  candidate.tlsFingerprint.clear();
  return candidate;
}

}  // namespace tavix::gateway
