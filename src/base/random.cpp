/*
 * Draws bytes from OpenSSL or an injected source and encodes them as tokens and ids. A failed draw
 * is passed on as an error.
 */
#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/text.h"

namespace tavix::base {

Result<std::string> SystemRandom::bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return failMsg("secure random source failed");
  }
  return out;
}

Result<std::string> randomToken(RandomSource& random, size_t n) {
  auto raw = random.bytes(n);
  if (!raw) return fail(raw.error());
  std::string token = base64RawUrlEncode(*raw);
  // The raw bytes would give away the token, so they are wiped before the string frees them.
  OPENSSL_cleanse(raw->data(), raw->size());
  return token;
}

Result<std::string> newId(RandomSource& random) {
  auto raw = random.bytes(16);
  if (!raw) return fail(raw.error());
  return hexEncode(*raw);
}

}  // namespace tavix::base
