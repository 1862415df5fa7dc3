// The secure random source, injected so tests can make it fail.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tavix::base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<std::string> bytes(size_t n) = 0;
};

// OpenSSL's CSPRNG.
class SystemRandom final : public RandomSource {
 public:
  Result<std::string> bytes(size_t n) override;
};

// n random bytes as URL-safe Base64 without padding.
Result<std::string> randomToken(RandomSource& random, size_t n);
// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> newId(RandomSource& random);

}  // namespace tavix::base
