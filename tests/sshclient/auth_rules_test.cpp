// The rules that need no server: dial addresses, terminal sizes, the
// answers to keyboard-interactive questions, which keys and passwords are
// usable, and the host-key error's text.
#include <gtest/gtest.h>

#include "sshclient/address.h"
#include "sshclient/auth.h"
#include "sshclient/client.h"
#include "sshclient/errors.h"
#include "support/sshd_server.h"

namespace tavix::sshclient {
namespace {

// Blanks around the host are dropped, a port outside 1 to 65535 becomes 22, and a host containing
// colons is put in brackets, so "fe80::1%eth0" with port 0 dials "[fe80::1%eth0]:22". A host that
// is nothing but blanks, the wide U+3000 space included, gives an empty string rather than ":22",
// so callers can tell that there is nothing to dial.
TEST(SshAddress, HostAndPortBecomeTheDialAddress) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {
      {"example.org", 2222, "example.org:2222"},
      {"  example.org\t", 22, "example.org:22"},
      {"example.org", 0, "example.org:22"},
      {"example.org", -5, "example.org:22"},
      {"example.org", 65536, "example.org:22"},
      {"example.org", 65535, "example.org:65535"},
      {"::1", 2200, "[::1]:2200"},
      {"fe80::1%eth0", 0, "[fe80::1%eth0]:22"},
      {"   ", 22, ""},
      {"\u3000", 22, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(address(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(SshAddress, FingerprintsCompareTrimmedWithoutCase) {
  EXPECT_TRUE(equalFingerprint(" SHA256:AbC= \n", "sha256:abc="));
  EXPECT_FALSE(equalFingerprint("SHA256:abc", "SHA256:abd"));
  EXPECT_FALSE(equalFingerprint("SHA256:abc", ""));
}

// Columns and rows are judged separately against minimums of 20 and 5. The pair -3 by 80 therefore
// loses its columns to the default 100 but keeps its 80 rows, while 20 by 5 passes unchanged.
TEST(SshShellSize, SmallSizesFallBackToOneHundredByThirty) {
  struct Case {
    int cols, rows, wantCols, wantRows;
  } cases[] = {{0, 0, 100, 30}, {19, 4, 100, 30}, {20, 5, 20, 5}, {-3, 80, 100, 80}, {200, 60, 200, 60}};
  for (const auto& c : cases) {
    EXPECT_EQ(shellColumns(c.cols), c.wantCols) << c.cols;
    EXPECT_EQ(shellRows(c.rows), c.wantRows) << c.rows;
  }
}

TEST(SshKeyboardInteractive, ThePasswordGoesToOneHiddenPasswordQuestionOnly) {
  const SecretText pw("s3cret");
  struct Case {
    const char* name;
    // The flag in a KbdPrompt tells whether the typed answer is echoed; false marks a hidden
    // question, the kind that may receive the password.
    std::vector<std::vector<KbdPrompt>> rounds;  // answered in order
    std::vector<std::vector<std::string>> want;  // answers per round; a round
                                                 // past want's end must fail
  } cases[] = {
      {"one hidden prompt", {{{"Password: ", false}}}, {{"s3cret"}}},
      {"round without prompts, then the password", {{}, {{"Password: ", false}}, {}}, {{}, {"s3cret"}, {}}},
      {"visible prompt", {{{"Username: ", true}}}, {}},
      {"two prompts in one round", {{{"Password: ", false}, {"Again: ", false}}}, {}},
      {"a code prompt never gets the password", {{{"Verification code: ", false}}}, {}},
      {"one-time password", {{{"OTP: ", false}}}, {}},
      {"a second hidden prompt after the password", {{{"Password: ", false}}, {{"Password: ", false}}}, {{"s3cret"}}},
  };
  for (const auto& c : cases) {
    // This flag belongs to one login attempt and is handed to each of its rounds, so it is
    // declared outside the round loop. In the last case both rounds ask the same question, and the
    // second can fail just because the first has already used the password.
    bool sent = false;
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      auto got = answerKeyboardInteractive(c.rounds[i], pw, sent);
      // A case with an empty want must fail in round 0. The last case has two rounds and one want
      // entry, so round 0 must answer and round 1 must fail.
      if (i < c.want.size()) {
        ASSERT_TRUE(got.has_value()) << c.name << " round " << i;
        EXPECT_EQ(*got, c.want[i]) << c.name << " round " << i;
      } else {
        ASSERT_FALSE(got.has_value()) << c.name << " round " << i;
        EXPECT_NE(got.error().message().find("permission denied"), std::string::npos) << got.error().message();
        // The error text may be shown or logged, so the password must not appear in it.
        EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
      }
    }
  }
}

TEST(SshAuthMethods, RefusesWhatCannotAuthenticate) {
  testsupport::TempDir dir;
  const auto plain = testsupport::makeSshUserKey(dir.path(), "plain", "ed25519");
  const auto locked = testsupport::makeSshUserKey(dir.path(), "locked", "ecdsa", "pass phrase", true);
  // An empty key would also fail to parse, so without these checks the cases expecting a parse
  // error could pass for the wrong reason.
  ASSERT_FALSE(plain.privateKey.empty());
  ASSERT_FALSE(locked.privateKey.empty());

  model::SSHEntry e;
  e.username = "u";
  struct Case {
    const char* name;
    std::string authType;
    std::string password, key, passphrase;
    std::string wantError;  // prefix; empty for success
  } cases[] = {
      {"password", "password", "pw", "", "", ""},
      {"empty type means password", "", "pw", "", "", ""},
      {"empty password", "password", "", "", "", "SSH 密码不能为空"},
      {"blank password is a password", "password", " ", "", "", ""},
      {"unknown type", "agent", "pw", "", "", "不支持的 SSH 认证方式：agent"},
      {"plain key", "private_key", "", plain.privateKey, "", ""},
      {"passphrase for a plain key", "private_key", "", plain.privateKey, "x", "解析 SSH 私钥失败："},
      {"encrypted key without passphrase", "private_key", "", locked.privateKey, "", "解析 SSH 私钥失败："},
      {"wrong passphrase", "private_key", "", locked.privateKey, "nope", "解析 SSH 私钥失败："},
      {"right passphrase", "private_key", "", locked.privateKey, "pass phrase", ""},
      {"not a key", "private_key", "", "hello", "", "解析 SSH 私钥失败："},
  };
  for (const auto& c : cases) {
    e.authType = c.authType;
    // The order is password, private key, passphrase. Unused ones are passed as empty strings,
    // which is how the "encrypted key without passphrase" case is expressed.
    Secrets s{SecretText(c.password), SecretText(c.key), SecretText(c.passphrase)};
    auto plan = authMethods(s, e);
    if (c.wantError.empty()) {
      ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
      // An empty authType counts as password here too: the comparison is false for it, so the plan
      // must carry no key.
      EXPECT_EQ(plan->usesKey, c.authType == "private_key") << c.name;
      EXPECT_EQ(plan->key != nullptr, c.authType == "private_key") << c.name;
    } else {
      ASSERT_FALSE(plan.has_value()) << c.name;
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test. The tail of a parse error comes from the key parser and is left open.
      EXPECT_EQ(plan.error().message().rfind(c.wantError, 0), 0u) << c.name << ": " << plan.error().message();
    }
  }
}

TEST(SshHostKeyError, TextNamesBothFingerprintsWhenTheKeyChanged) {
  HostKeyError changed;
  changed.fingerprint = "SHA256:new";
  // The blanks are kept in the message, which is why the text below has two spaces before
  // SHA256:old. Trimming applies when fingerprints are compared, not when they are shown.
  changed.expected = " SHA256:old ";
  changed.role = "bastion";
  changed.cause = &kErrHostKeyFingerprintChanged;
  const base::Error err = changed.toError();
  EXPECT_EQ(err.message(), "SSH 主机指纹已变化：期望  SHA256:old ，实际 SHA256:new");
  EXPECT_TRUE(err.is(kErrHostKeyFingerprintChanged));
  EXPECT_FALSE(err.is(kErrHostKeyNotTrusted));
  // Callers add context to errors on the way up, so the host-key details have to be found through
  // a wrapper as well.
  const base::Error wrapped = base::Error::wrap("outer: ", err);
  ASSERT_NE(asHostKeyError(wrapped), nullptr);
  EXPECT_EQ(asHostKeyError(wrapped)->role, "bastion");

  // With neither an expected fingerprint nor a cause set, the error reads as a first connection
  // and matches kErrHostKeyNotTrusted.
  HostKeyError unknown;
  unknown.fingerprint = "SHA256:new";
  EXPECT_EQ(unknown.toError().message(), "首次连接需要确认 SSH 主机指纹：SHA256:new");
  EXPECT_TRUE(unknown.toError().is(kErrHostKeyNotTrusted));
}

}  // namespace
}  // namespace tavix::sshclient
