#include "security/pin.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/base64.h"
#include "base/text.h"

namespace tavix::security {
namespace {

// Made with Debian's argon2 tool:
//   echo -n 123456 | argon2 tavixsaltsalt016 -id -t 3 -k 64 -p 2 -l 32 -r
constexpr std::string_view kSalt = "tavixsaltsalt016";
constexpr std::string_view kSmallHashHex = "c810a87408bad52e324a0758742460cf393ae93e30372b78661369d57c193a97";
// The same with the parameters of a new record (-k 65536), for "123456" and
// " 123456".
constexpr std::string_view kFullHashHex = "6c956d8297f18f2e7dc2afbcd287f2bb4fe019197f453fe9ea369011c64ac839";
constexpr std::string_view kFullHashLeadingBlankHex =
    "202cbfc02b12e7d3c3a91a27d9b678eae76589ed06d02ba820860d0dd08405cf";

class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::string> bytes(size_t n) override { return bytes_.substr(0, n); }

 private:
  std::string bytes_;
};

class FailingRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t) override { return base::failMsg("entropy exhausted"); }
};

class FixedClock final : public base::Clock {
 public:
  base::Time now() const override { return base::Time::fromUnix(1714557600, 5); }
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
};

model::PinRecord recordFor(std::string_view pin, const Argon2Params& p, std::string_view salt = kSalt) {
  auto key = DeriveArgon2id(pin, salt, p);
  EXPECT_TRUE(key) << key.error().message();
  model::PinRecord rec;
  rec.salt = base::base64RawStdEncode(salt);
  rec.hash = base::base64RawStdEncode(key.value_or(""));
  rec.time = p.time;
  rec.memoryKib = p.memoryKib;
  rec.threads = static_cast<uint8_t>(p.threads);
  rec.keyLength = p.keyLength;
  return rec;
}

TEST(Argon2id, MatchesTheReferenceTool) {
  auto key = DeriveArgon2id("123456", kSalt, {3, 64, 2, 32});
  ASSERT_TRUE(key);
  EXPECT_EQ(base::hexEncode(*key), kSmallHashHex);
}

TEST(ValidatePin, CountsCharactersNotBytes) {
  struct Case {
    std::string pin;
    bool ok;
  };
  std::string chinese128;
  for (int i = 0; i < 128; ++i) chinese128 += "密";
  const Case cases[] = {
      {"123456", true},
      {"12345", false},
      {"", false},
      {"      ", false},
      {"\u3000\u3000\u3000\u3000\u3000\u3000", false},  // ideographic blanks
      {" 12345", true},
      {"密码密码密码", true},
      {"密码密码密", false},
      {chinese128, true},  // 384 bytes
      {chinese128 + "密", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    auto st = ValidatePin(c.pin);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().is(ErrPINLength));
      EXPECT_EQ(st.error().message(), "PIN must be between 6 and 128 characters");
    }
  }
}

TEST(NewPinRecord, UsesTheFixedParametersAndEncodings) {
  FixedRandom random{std::string(kSalt)};
  FixedClock clock;
  auto rec = NewPinRecord("123456", random, clock);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->salt, "dGF2aXhzYWx0c2FsdDAxNg");  // 22 characters, no "="
  EXPECT_EQ(rec->hash.size(), 43u);
  EXPECT_EQ(base::hexEncode(*base::base64RawStdDecode(rec->hash)), kFullHashHex);
  EXPECT_EQ(rec->time, 3u);
  EXPECT_EQ(rec->memoryKib, 65536u);
  EXPECT_EQ(rec->threads, 2u);
  EXPECT_EQ(rec->keyLength, 32u);
  EXPECT_EQ(rec->createdAt, clock.now());
}

TEST(NewPinRecord, KeepsBlanksOfThePin) {
  FixedRandom random{std::string(kSalt)};
  FixedClock clock;
  auto rec = NewPinRecord(" 123456", random, clock);
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::hexEncode(*base::base64RawStdDecode(rec->hash)), kFullHashLeadingBlankHex);
  EXPECT_TRUE(VerifyPin(" 123456", *rec));
  EXPECT_FALSE(VerifyPin("123456", *rec));
}

TEST(NewPinRecord, Failures) {
  FailingRandom failing;
  FixedClock clock;
  auto bad = NewPinRecord("123456", failing, clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "generate PIN salt: entropy exhausted");

  FixedRandom random{std::string(kSalt)};
  auto blank = NewPinRecord("       ", random, clock);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().is(ErrPINLength));
}

TEST(VerifyPin, RoundTripWithSystemRandom) {
  auto rec = NewPinRecord("密码123456");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(VerifyPin("密码123456", *rec));
  EXPECT_FALSE(VerifyPin("密码123457", *rec));
  auto other = NewPinRecord("密码123456");
  ASSERT_TRUE(other);
  EXPECT_NE(other->salt, rec->salt);
}

TEST(VerifyPin, UsesTheRecordsOwnParameters) {
  // The reference tool's output stored as a record.
  model::PinRecord rec;
  rec.salt = base::base64RawStdEncode(kSalt);
  rec.hash = "yBCodAi61S4ySgdYdCRgzzk66T4wNyt4ZhNp1XwZOpc";
  rec.time = 3;
  rec.memoryKib = 64;
  rec.threads = 2;
  rec.keyLength = 32;
  EXPECT_TRUE(VerifyPin("123456", rec));
  EXPECT_FALSE(VerifyPin("1234567", rec));
  EXPECT_FALSE(VerifyPin("", rec));

  EXPECT_TRUE(VerifyPin("abcdef", recordFor("abcdef", {1, 8, 1, 32})));
  EXPECT_TRUE(VerifyPin("abcdef", recordFor("abcdef", {1, 8, 1, 16})));
}

TEST(VerifyPin, FloorsOfZeroParameters) {
  // Zero passes and lanes count as 1, memory below the floor as the floor,
  // a zero key length as the hash's length.
  model::PinRecord rec = recordFor("abcdef", {1, 8, 1, 32});
  rec.time = 0;
  rec.threads = 0;
  rec.memoryKib = 3;
  rec.keyLength = 0;
  EXPECT_TRUE(VerifyPin("abcdef", rec));
}

TEST(VerifyPin, MalformedRecordsNeverMatch) {
  const model::PinRecord good = recordFor("abcdef", {1, 8, 1, 32});
  struct Case {
    const char* name;
    std::function<void(model::PinRecord&)> spoil;
  };
  const Case cases[] = {
      {"empty salt", [](auto& r) { r.salt.clear(); }},
      {"empty hash", [](auto& r) { r.hash.clear(); }},
      {"hash not base64", [](auto& r) { r.hash = "!!!not base64!!!"; }},
      {"padded hash", [](auto& r) { r.hash += "="; }},
      {"salt not base64", [](auto& r) { r.salt = "@@@@"; }},
      {"salt too short for argon2", [](auto& r) { r.salt = base::base64RawStdEncode("short"); }},
      {"key length differs from hash", [](auto& r) { r.keyLength = 31; }},
      {"huge key length", [](auto& r) { r.keyLength = UINT32_MAX; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::PinRecord rec = good;
    c.spoil(rec);
    EXPECT_FALSE(VerifyPin("abcdef", rec));
  }
}

TEST(VerifyPin, ParametersBeyondTheCeilingsAreRefused) {
  // Each record is genuine (its hash is the right one for its parameters), so
  // only the ceiling can refuse it; the control one step below matches.
  EXPECT_TRUE(VerifyPin("abcdef", recordFor("abcdef", {16, 8, 1, 32})));
  EXPECT_FALSE(VerifyPin("abcdef", recordFor("abcdef", {17, 8, 1, 32})));
  EXPECT_TRUE(VerifyPin("abcdef", recordFor("abcdef", {1, 128, 16, 32})));
  EXPECT_FALSE(VerifyPin("abcdef", recordFor("abcdef", {1, 136, 17, 32})));

  // Memory: an edited record asking for terabytes must be refused before any
  // allocation (under AddressSanitizer such an allocation aborts the test).
  model::PinRecord greedy = recordFor("abcdef", {1, 8, 1, 32});
  greedy.memoryKib = UINT32_MAX;
  EXPECT_FALSE(VerifyPin("abcdef", greedy));
  greedy.memoryKib = kMaxArgon2MemoryKib + 1;
  EXPECT_FALSE(VerifyPin("abcdef", greedy));
  greedy.threads = 255;
  greedy.memoryKib = 8;
  EXPECT_FALSE(VerifyPin("abcdef", greedy));
}

}  // namespace
}  // namespace tavix::security
