/*
 * Compares two texts with CRYPTO_memcmp, after turning away empty ones and unequal lengths.
 */
#include "base/secure_equal.h"

#include <openssl/crypto.h>

namespace tavix::base {

bool secureEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavix::base
