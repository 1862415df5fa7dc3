/*
 * Generates a deterministic byte stream by repeating one block, built on first use and shared by
 * all callers. Slices and digests are both derived from that block.
 */
#include "support/pattern_body.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>

namespace tavix::testsupport {

const std::string& patternBlock() {
  static const std::string block = [] {
    std::string b(1048573, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Only the low byte of each 32-bit state is kept.
      c = static_cast<char>(x & 255);
    }
    return b;
  }();
  return block;
}

std::string patternAt(size_t offset, size_t n) {
  const std::string& block = patternBlock();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Copies wrap at the block's end: offset 1048570 with n = 5 takes 3 bytes there, then 2 from
    // position 0.
    const size_t at = (offset + out.size()) % block.size();
    out.append(block, at, std::min(n - out.size(), block.size() - at));
  }
  return out;
}

std::string patternSha256(size_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const std::string& block = patternBlock();
  for (size_t done = 0; done < size;) {
    // The last round hashes only what is left of size.
    const size_t n = std::min(size - done, block.size());
    EVP_DigestUpdate(ctx, block.data(), n);
    done += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace tavix::testsupport
