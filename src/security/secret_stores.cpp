#include "security/secret_stores.h"

#include <openssl/crypto.h>

namespace tavix::security {

std::vector<bool> CredentialStore::HasSaved(const std::vector<std::string>& serverIds) {
  std::vector<bool> out;
  out.reserve(serverIds.size());
  for (const auto& id : serverIds) {
    auto saved = Get(id);
    const bool found = saved && saved->has_value();
    if (found) OPENSSL_cleanse((*saved)->data(), (*saved)->size());
    out.push_back(found);
  }
  return out;
}

}  // namespace tavix::security
