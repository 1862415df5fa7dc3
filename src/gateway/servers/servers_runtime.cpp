/*
 * Turns a stored server record into what is needed to reach the server: a remote API client, or
 * the management URL. A Tavix ID record first goes through resolvedTavixRecord, which puts the
 * resolved origin into the base URL that the other two functions read.
 */
#include "gateway/servers/servers_runtime.h"

#include "base/text.h"
#include "linkclient/endpoint.h"
#include "model/endpoint.h"

namespace tavix::gateway {

base::Result<std::shared_ptr<linkclient::Client>> clientForServer(route::Dialer dialer, const model::Server& record,
                                                                  linkclient::Client::Options options) {
  // An id alone gives the client nothing to dial. A record with neither id nor base URL passes
  // this check and is left to Client::create.
  if (!base::isBlank(record.tavixId) && base::isBlank(record.baseUrl)) {
    return base::failMsg(std::string(kTavixIDUnresolved));
  }
  linkclient::Endpoint endpoint;
  endpoint.baseUrl = record.baseUrl;
  endpoint.adminPath = record.adminPath;
  endpoint.entryQuery = record.entryQuery;
  endpoint.tlsOrigin = record.tlsOrigin;
  endpoint.tlsFingerprint = record.tlsFingerprint;
  endpoint.dialContext = std::move(dialer);
  return linkclient::Client::create(std::move(endpoint), std::move(options));
}

base::Result<std::string> managementURLForServer(const model::Server& record) {
  auto endpoint = linkclient::ParseAddress(record.baseUrl);
  if (!endpoint) return base::fail(base::Error::wrap("management base URL is invalid: ", endpoint.error()));
  // The first part that fails to parse ends the call, with a prefix that tells which one it was.
  auto entry = model::NormalizeAdminEntry(record.adminPath);
  if (!entry) return base::fail(base::Error::wrap("management entry path is invalid: ", entry.error()));
  auto query = model::NormalizeEntryQuery(record.entryQuery);
  if (!query) return base::fail(base::Error::wrap("management entry query is invalid: ", query.error()));
  endpoint->adminPath = std::move(*entry);
  endpoint->entryQuery = std::move(*query);
  return endpoint->managementURL();
}

model::Server resolvedTavixRecord(model::Server record, std::string origin, std::string adminEntry) {
  // The record is a by-value copy, so the caller's keeps its address and pin. The id stays set,
  // and a non-blank origin gets the copy past the check in clientForServer.
  record.address.clear();
  record.baseUrl = std::move(origin);
  record.adminPath = std::move(adminEntry);
  record.entryQuery.clear();
  record.tlsOrigin.clear();
  record.tlsFingerprint.clear();
  return record;
}

}  // namespace tavix::gateway
