// The PIN that locks the launcher is never stored: the state keeps a random
// salt, an Argon2id digest and the parameters that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "model/records.h"

namespace tavix::security {

inline constexpr base::ErrorKind ErrPINLength{"PIN must be between 6 and 128 characters"};

inline constexpr size_t kPinMinChars = 6;
inline constexpr size_t kPinMaxChars = 128;
inline constexpr size_t kPinSaltBytes = 16;

struct Argon2Params {
  uint32_t time;       // passes
  uint32_t memoryKib;  // memory in KiB
  uint32_t threads;    // lanes
  uint32_t keyLength;  // output bytes
};

// Parameters of every new PIN record; the backup archive derives its key with
// the same ones.
inline constexpr Argon2Params kPinArgon2{3, 65536, 2, 32};

// Ceilings for parameters read from a stored record: a record edited to ask
// for absurd work or memory is refused instead of tying the process up.
inline constexpr uint32_t kMaxArgon2Time = 16;
inline constexpr uint32_t kMaxArgon2MemoryKib = 1024 * 1024;  // 1 GiB
inline constexpr uint32_t kMaxArgon2Threads = 16;

// Argon2id (version 0x13) over secret and salt, no key and no associated
// data. The caller wipes the result (OPENSSL_cleanse) when done.
base::Result<std::string> DeriveArgon2id(std::string_view secret, std::string_view salt, const Argon2Params& params);

// 6 to 128 code points and not blank; any characters otherwise.
base::Status ValidatePin(std::string_view pin);

// A record with a fresh 16-byte salt and the kPinArgon2 parameters, created
// now. The PIN enters the derivation exactly as typed.
base::Result<model::PinRecord> NewPinRecord(std::string_view pin, base::RandomSource& random, const base::Clock& clock);
base::Result<model::PinRecord> NewPinRecord(std::string_view pin);

// Whether pin matches the record, using the record's own parameters. Never an
// error: a malformed record, one beyond the ceilings above, or one whose hash
// length differs from its key length simply does not match.
bool VerifyPin(std::string_view pin, const model::PinRecord& record);

}  // namespace tavix::security
