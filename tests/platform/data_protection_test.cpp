/*
 * Tests the sealing of secrets with a key file that is created on first use. A sealed blob
 * consists of a 5-byte header, a 12-byte nonce, the ciphertext and a 16-byte tag, and opens only
 * with the same key and the same store and owner. Sealing may create a missing key, while opening
 * never does, and an unusable key is reported and left in place. The fixture's protector and any
 * further ones meet only through the key file at keyPath.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/temp_dir.h"

namespace tavix::platform {
namespace {

using testing::TempDir;

// Stands in for a random source that has run dry, so that creating the key and drawing the nonce
// can both be made to fail.
class FailingRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t) override { return base::failMsg("entropy exhausted"); }
};

class DataProtection : public ::testing::Test {
 protected:
  // Order matters: keyPath is built from tmp, and protector from keyPath, and members are
  // initialised in the order they are declared.
  TempDir tmp;
  std::string keyPath = tmp.sub("local/TavixRemoteLogin/secret-seal.key");
  DataProtector protector{keyPath};
  SealBinding binding{"ssh-secrets", "0123456789abcdef0123456789abcdef"};
  const std::string secret = "correct horse battery staple";
};

TEST_F(DataProtection, RoundTripCreatesAnOwnerOnlyKeyOnce) {
  auto sealed = protector.protect(secret, binding);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->substr(0, 5), std::string("TVXS\x01"));
  // The secret has 28 bytes, so the blob has 5 + 12 + 28 + 16 = 61. The ciphertext is as long as
  // the plaintext, without padding.
  EXPECT_EQ(sealed->size(), 5 + 12 + secret.size() + 16);
  EXPECT_EQ(sealed->find(secret), std::string::npos);

  EXPECT_EQ(testing::modeOf(keyPath), 0600u);
  EXPECT_EQ(testing::modeOf(tmp.sub("local/TavixRemoteLogin")), 0700u);
  const std::string key = testing::readAll(keyPath);
  EXPECT_EQ(key.size(), kSealKeyBytes);

  auto opened = protector.unprotect(*sealed, binding);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, secret);

  // Another protector on the same path (a later run) uses the same key.
  DataProtector later(keyPath);
  auto again = later.unprotect(*sealed, binding);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, secret);
  // Sealing through the second protector must reuse the key it finds; a new one would make the
  // earlier blob unreadable.
  ASSERT_TRUE(later.protect("x", binding));
  EXPECT_EQ(testing::readAll(keyPath), key);
}

TEST_F(DataProtection, EachSealUsesAFreshNonce) {
  auto a = protector.protect(secret, binding);
  auto b = protector.protect(secret, binding);
  ASSERT_TRUE(a && b);
  // Same key, text and binding, yet different blobs. Reusing a nonce under one key would break the
  // protection of an authenticated stream cipher.
  EXPECT_NE(*a, *b);
}

TEST_F(DataProtection, EmptyPlaintextRoundTrips) {
  auto sealed = protector.protect("", binding);
  ASSERT_TRUE(sealed);
  auto opened = protector.unprotect(*sealed, binding);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");
}

TEST_F(DataProtection, AnyChangedByteIsRejected) {
  auto sealed = protector.protect(secret, binding);
  // The offsets follow the layout: header 0 to 4, nonce 5 to 16, ciphertext 17 to 44 for the
  // 28-byte secret, and the tag up to 60.
  ASSERT_TRUE(sealed);
  // Header, nonce, first and last ciphertext byte, tag.
  for (size_t pos :
       {size_t{0}, size_t{4}, size_t{5}, size_t{16}, size_t{17}, size_t{17} + secret.size() - 1, sealed->size() - 1}) {
    SCOPED_TRACE(pos);
    std::string bad = *sealed;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    auto opened = protector.unprotect(bad, binding);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message().find(secret), std::string::npos);
    // A damaged header only has to fail, since it may be refused as an unknown format before any
    // decryption. From the nonce on, the error must be the rejection itself.
    if (pos >= 5) {
      EXPECT_TRUE(opened.error().is(kErrSealedDataRejected)) << opened.error().message();
    }
  }
  EXPECT_FALSE(protector.unprotect(sealed->substr(0, sealed->size() - 1), binding));
  // 20 bytes cannot hold header, nonce and tag, which need 33 even for an empty secret, so short
  // input has to be refused by length.
  EXPECT_FALSE(protector.unprotect(sealed->substr(0, 20), binding));
  EXPECT_FALSE(protector.unprotect("", binding));
}

TEST_F(DataProtection, ABlobOpensOnlyForItsOwnStoreAndOwner) {
  auto sealed = protector.protect(secret, binding);
  ASSERT_TRUE(sealed);
  const SealBinding others[] = {
      {"ssh-secrets", "fedcba9876543210fedcba9876543210"},
      {"proxy-secrets", binding.owner},
      {"ssh-secrets", ""},
      // Length prefixes keep the split between store and owner unambiguous.
      {"ssh-secrets0", "123456789abcdef0123456789abcdef"},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(std::string(other.store) + "/" + std::string(other.owner));
    auto opened = protector.unprotect(*sealed, other);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is(kErrSealedDataRejected));
  }
}

TEST_F(DataProtection, OpeningWithoutAKeyFailsAndCreatesNone) {
  auto sealed = protector.protect(secret, binding);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  auto opened = protector.unprotect(*sealed, binding);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(kErrSealKeyMissing));
  // Opening must not leave a fresh key behind: it could not open the old blob, and would hide that
  // the real key is missing.
  EXPECT_EQ(::access(keyPath.c_str(), F_OK), -1);

  // Sealing again makes a new key, under which the old blob stays closed.
  ASSERT_TRUE(protector.protect(secret, binding));
  auto stale = protector.unprotect(*sealed, binding);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(kErrSealedDataRejected));
}

// Replacing a damaged key would make every blob sealed with it unreadable for good, even if the
// right key could still be restored. Both sealing and opening must therefore fail and leave
// whatever is at the path as it was.
TEST_F(DataProtection, AnUnusableKeyIsAnErrorAndIsNeverReplaced) {
  ASSERT_TRUE(protector.protect(secret, binding));
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"short key", [&] { testing::writeAll(keyPath, "0123456789"); }},
      {"long key", [&] { testing::writeAll(keyPath, std::string(33, 'k')); }},
      {"empty key", [&] { testing::writeAll(keyPath, ""); }},
      {"folder in its place", [&] { ASSERT_EQ(::mkdir(keyPath.c_str(), 0700), 0); }},
      {"link in its place",
       [&] {
         testing::writeAll(tmp.sub("elsewhere"), std::string(32, 'k'));
         // The link leads to a regular 32-byte file, so what is refused is the link and not the
         // content behind it.
         ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), keyPath.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a file, a folder or a link; a link is removed
    // without following it.
    std::filesystem::remove_all(keyPath);
    c.spoil();
    struct stat before {};
    // lstat describes the link itself, where stat would describe its target.
    ASSERT_EQ(::lstat(keyPath.c_str(), &before), 0);
    const std::string content = S_ISREG(before.st_mode) ? testing::readAll(keyPath) : "";

    auto sealed = protector.protect(secret, binding);
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().message().find(keyPath), std::string::npos) << sealed.error().message();
    // The length 5 is given explicitly for the header, and 40 more bytes exceed the 28 needed for
    // nonce and tag. The blob is long enough to get past a length check.
    EXPECT_FALSE(protector.unprotect(std::string("TVXS\x01", 5) + std::string(40, 'x'), binding));

    struct stat after {};
    ASSERT_EQ(::lstat(keyPath.c_str(), &after), 0);
    // The same inode number shows that the entry was not swapped for a new one, and the content
    // check below covers rewriting in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(testing::readAll(keyPath), content);
    }
  }
}

TEST_F(DataProtection, KeyOfAnotherUserIsRefused) {
  ASSERT_TRUE(protector.protect(secret, binding));
  // Giving a file away normally needs root, so the test is skipped for ordinary users. A group of
  // -1 leaves the group unchanged.
  if (::chown(keyPath.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot chown";
  auto sealed = protector.protect(secret, binding);
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().message().find("another user"), std::string::npos);
}

TEST_F(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Each thread writes only its own slot and the vector never changes size, so no lock is needed.
  // The preset error shows up if a thread does not store a result.
  std::vector<base::Result<std::string>> blobs(kThreads, base::failMsg("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      DataProtector own(keyPath);  // as if each were a separate process
      blobs[i] = own.protect(secret, binding);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob) << blob.error().message();
    // All blobs are opened through one protector and one key file, so a thread that sealed with a
    // key of its own that lost the race would be found here.
    auto opened = protector.unprotect(*blob, binding);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, secret);
  }
  // Only the key itself remains; the losers' temporary files are gone.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.sub("local/TavixRemoteLogin")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret-seal.key"});
}

TEST_F(DataProtection, FailingRandomSourceIsReported) {
  DataProtector broken(keyPath, std::make_shared<FailingRandom>());
  auto sealed = broken.protect(secret, binding);
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().message().find("entropy exhausted"), std::string::npos);
  // A failed key creation must not leave a file behind, since an empty or partial one would block
  // later use as an unusable key.
  EXPECT_EQ(::access(keyPath.c_str(), F_OK), -1);

  // With a key in place the nonce is what fails.
  ASSERT_TRUE(protector.protect(secret, binding));
  auto again = broken.protect(secret, binding);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "generate nonce: entropy exhausted");
}

}  // namespace
}  // namespace tavix::platform
