/*
 * Turns a PIN into a storable record and checks a typed PIN against one by repeating the
 * derivation. Both directions go through DeriveArgon2id: a new record uses the fixed kPinArgon2
 * costs, a check uses the costs read from the record once they have passed the ceilings. Salt and
 * digest travel as unpadded base64 text, and nothing is kept between calls.
 */
#include "security/pin.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"

namespace tavix::security {
namespace {

// libargon2 refuses less than 8 KiB per lane.
constexpr uint32_t kArgon2MinMemoryPerLane = 8;

// Zeroes its bytes when the scope ends, so every return path after the derivation is covered.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be freed.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

base::Result<std::string> DeriveArgon2id(std::string_view secret, std::string_view salt, const Argon2Params& p) {
  std::string out(p.keyLength, '\0');
  const int rc = argon2id_hash_raw(p.time, p.memoryKib, p.threads, secret.data(), secret.size(), salt.data(),
                                   salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    // On failure the caller receives only an error text and has no buffer to wipe, so it happens
    // here.
    OPENSSL_cleanse(out.data(), out.size());
    return base::failMsg(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

base::Status ValidatePin(std::string_view pin) {
  // Limits count code points, not bytes: six two-byte letters are 12 bytes but 6 characters and
  // pass. Six spaces are long enough too, which is why blankness is tested separately.
  const size_t chars = base::runeCount(pin);
  if (chars < kPinMinChars || chars > kPinMaxChars || base::isBlank(pin)) return base::fail(ErrPINLength);
  return {};
}

base::Result<model::PinRecord> NewPinRecord(std::string_view pin, base::RandomSource& random,
                                            const base::Clock& clock) {
  if (auto st = ValidatePin(pin); !st) return base::fail(st.error());
  auto salt = random.bytes(kPinSaltBytes);
  if (!salt) return base::fail(base::Error::wrap("generate PIN salt: ", salt.error()));
  if (salt->size() != kPinSaltBytes) return base::failMsg("generate PIN salt: short read from random source");
  auto key = DeriveArgon2id(pin, *salt, kPinArgon2);
  if (!key) return base::fail(base::Error::wrap("derive PIN hash: ", key.error()));
  Wiped derived{std::move(*key)};

  model::PinRecord rec;
  rec.salt = base::base64RawStdEncode(*salt);
  rec.hash = base::base64RawStdEncode(derived.bytes);
  rec.time = kPinArgon2.time;
  rec.memoryKib = kPinArgon2.memoryKib;
  rec.threads = static_cast<uint8_t>(kPinArgon2.threads);
  rec.keyLength = kPinArgon2.keyLength;
  rec.createdAt = clock.now();
  return rec;
}

base::Result<model::PinRecord> NewPinRecord(std::string_view pin) {
  base::SystemRandom random;
  base::SystemClock clock;
  return NewPinRecord(pin, random, clock);
}

bool VerifyPin(std::string_view pin, const model::PinRecord& record) {
  if (pin.empty() || record.salt.empty() || record.hash.empty()) return false;
  auto salt = base::base64RawStdDecode(record.salt);
  if (!salt) return false;
  auto decoded = base::base64RawStdDecode(record.hash);
  if (!decoded) return false;
  Wiped want{std::move(*decoded)};
  if (want.bytes.empty()) return false;

  // Checked before any cost is spent. The memory floor applied below cannot break the ceiling: 16
  // lanes at 8 KiB need only 128 KiB.
  if (record.time > kMaxArgon2Time || record.memoryKib > kMaxArgon2MemoryKib || record.threads > kMaxArgon2Threads)
    return false;
  Argon2Params p{};
  p.time = std::max<uint32_t>(record.time, 1);
  p.threads = std::max<uint32_t>(record.threads, 1);
  // Below libargon2's floor of 8 KiB per lane the derivation would only fail;
  // raising it keeps small-memory records usable.
  p.memoryKib = std::max<uint32_t>(record.memoryKib, kArgon2MinMemoryPerLane * p.threads);
  // A record without a key length takes it from its decoded hash, so a 32-byte hash asks for 32
  // bytes.
  p.keyLength = record.keyLength == 0 ? static_cast<uint32_t>(want.bytes.size()) : record.keyLength;
  // A hash that cannot be the output of this key length never matches, so
  // there is no point in paying for the derivation.
  if (p.keyLength != want.bytes.size()) return false;

  auto got = DeriveArgon2id(pin, *salt, p);
  if (!got) return false;
  Wiped derived{std::move(*got)};
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence
  // the size test first.
  return derived.bytes.size() == want.bytes.size() &&
         CRYPTO_memcmp(derived.bytes.data(), want.bytes.data(), want.bytes.size()) == 0;
}

}  // namespace tavix::security
