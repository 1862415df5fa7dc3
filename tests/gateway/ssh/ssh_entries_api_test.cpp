// The SSH entries API over HTTP with real stores: its routing and codes,
// the entry builder's rules, the saved credential's life, every failing
// store rolled back to the byte, and no secret in clear on disk.
#include <gtest/gtest.h>

#include "gateway/ssh/ssh_api_fixture.h"
#include "gateway/ssh/ssh_entry_input.h"

namespace tavix::gateway {
namespace {

using testing::ApiReply;
using testing::SSHLauncher;

// Sends create, edit, clone and delete requests for SSH entries and compares the replies with the
// state store, the secret stores and the raw bytes on disk. Tables of cases cover routing, input
// rules and injected failures; the input rules alone are tested by calling the builder directly,
// with no server. File snapshots taken before a request and compared afterwards show that a
// refused or failed one changed nothing. basic() gives the smallest entry the API accepts, without
// a credential, so tests add only what they examine.
base::Json basic(const std::string& name) { return {{"name", name}, {"host", "192.0.2.10"}, {"username", "root"}}; }

// The table pins down which of the similar 404 replies a path gets, and which check rejects a bad
// body.
TEST(SSHEntriesApi, RoutesEveryPathToItsHandlerOrItsNotFound) {
  SSHLauncher f;
  // Created before the table, whose paths contain its id.
  const std::string id = f.create(basic("one"));
  ASSERT_FALSE(id.empty());
  // An empty code or error means that field is not compared.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
    std::string error;
  };
  // The cases share one entry, so none may delete or alter it. GET on "order" is read as an entry
  // id, as only PUT treats it as the ordering endpoint. Replacing a pin without "expected" is
  // refused even though this entry has no pin. The bare "SHA256:" prefix is refused as a key to
  // accept for a test. Disconnecting an entry with no session still succeeds, but asking for a
  // ticket does not.
  const std::vector<Case> cases = {
      {"GET", "/ssh/entries", "", 200, "", ""},
      {"DELETE", "/ssh/entries", "", 404, "not_found", "SSH API endpoint not found"},
      {"GET", "/ssh/elsewhere", "", 404, "not_found", "SSH API endpoint not found"},
      {"GET", "/ssh/entries/order", "", 404, "ssh_entry_not_found", "SSH 条目不存在"},
      {"GET", "/ssh/entries/", "", 404, "not_found", "SSH endpoint not found"},
      {"POST", "/ssh/entries/" + std::string(32, 'a') + "/connect", "", 404, "ssh_entry_not_found", ""},
      {"PATCH", "/ssh/entries/" + id, "", 404, "not_found", "SSH endpoint not found"},
      {"GET", "/ssh/entries/" + id + "/files", "", 404, "not_found", "SSH endpoint not found"},
      {"GET", "/ssh/entries/" + id + "/connect", "", 404, "not_found", ""},
      {"POST", "/ssh/entries", "{", 400, "bad_json", ""},
      {"POST", "/ssh/entries", R"({"name":"x","host":"h","username":"u","colour":"red"})", 400, "bad_json", ""},
      {"POST", "/ssh/entries", R"({"name":"x","host":"a b","username":"u"})", 400, "invalid_ssh_entry",
       "SSH 主机地址无效"},
      {"PUT", "/ssh/entries/" + id, R"({"port":0})", 400, "invalid_ssh_entry", "SSH 端口必须在 1 至 65535 之间"},
      {"PUT", "/ssh/entries/order", R"({"entry_ids":["nope"]})", 400, "invalid_ssh_order", "SSH 条目排序数据无效"},
      {"POST", "/ssh/entries/" + id + "/trust-host-key", R"({"fingerprint":"MD5:ab"})", 400, "invalid_fingerprint",
       "SSH 主机指纹格式无效"},
      {"POST", "/ssh/entries/" + id + "/trust-host-key", R"({"fingerprint":"SHA256:x","replace_existing":true})", 400,
       "missing_expected_fingerprint", "替换 SSH 主机指纹时必须提供原信任指纹"},
      {"POST", "/ssh/entries/test", R"({"name":"t","host":"h","username":"u","accept_fingerprint":"SHA256:"})", 400,
       "invalid_fingerprint", ""},
      {"POST", "/ssh/entries/" + id + "/connect", R"({"port":70000})", 400, "invalid_ssh_secret", ""},
      {"POST", "/ssh/entries/" + id + "/connect", "[1]", 400, "bad_json", ""},
      {"POST", "/ssh/entries/" + id + "/disconnect", "", 200, "", ""},
      {"POST", "/ssh/entries/" + id + "/ticket", "", 409, "ssh_not_connected", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // raw() sends the body exactly as written; call() takes parsed JSON and could not send a lone
    // "{".
    ApiReply r = f.raw(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (!c.code.empty()) {
      EXPECT_EQ(r.code(), c.code);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Behind the lock, all of it.
  ApiReply locked = f.raw("GET", "/ssh/entries", "", false);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.code(), "locked");
}

// Defaults, trimming, limits and the order of the checks are tested on buildSSHEntry itself.
TEST(SSHEntriesApi, BuilderAppliesDefaultsAndRulesInOrder) {
  // Parses strictly, then builds. A null existing entry means a new one; otherwise the input is
  // laid over the stored entry.
  auto build = [](const std::string& json, const model::SSHEntry* existing = nullptr) {
    SSHEntryInput in;
    EXPECT_TRUE(base::fromJson(base::Json::parse(json), in, base::Strictness::Strict));
    return buildSSHEntry(existing, in);
  };
  // Name, host and note lose their outer spaces, but the password keeps them, since spaces can be
  // part of it.
  auto made = build(R"({"name":" n ","host":" h ","username":"u","note":"  x  ","password":" p "})");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->entry.name, "n");
  EXPECT_EQ(made->entry.host, "h");
  EXPECT_EQ(made->entry.port, 22);
  EXPECT_EQ(made->entry.authType, "password");
  // The JSON has no save flag: with a password typed, saving is the default.
  EXPECT_TRUE(made->entry.saveSecret);
  EXPECT_EQ(made->entry.note, "x");
  EXPECT_EQ(made->entry.route.mode, "direct");
  EXPECT_EQ(made->secrets.password.view(), " p ");

  std::string chinese64;
  // Each of these characters takes three bytes in UTF-8, so 64 of them are 192 bytes. Accepting
  // this name shows that the limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) chinese64 += "名";
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // Most cases sit right at a limit: 64 characters pass and 65 fail, port 65536 is one too high,
  // and a note of 1025 is one too long. An IPv6 address is a valid host, so colons are allowed
  // where a slash or a space is not.
  const std::vector<Case> cases = {
      {R"({"name":")" + chinese64 + R"(","host":"h","username":"u"})", ""},
      {R"({"name":")" + chinese64 + R"(名","host":"h","username":"u"})", "SSH 名称必须为 1 至 64 个字符"},
      {R"({"name":"   ","host":"h","username":"u"})", "SSH 名称必须为 1 至 64 个字符"},
      {R"({"name":"n","host":"fe80::1","username":"u"})", ""},
      {R"({"name":"n","host":"a/b","username":"u"})", "SSH 主机地址无效"},
      {R"({"name":"n","host":"h","username":"u","port":65536})", "SSH 端口必须在 1 至 65535 之间"},
      {R"({"name":"n","host":"h"})", "SSH 用户名不能为空"},
      {R"({"name":"n","host":"h","username":"u","auth_type":"kerberos"})", "SSH 认证方式无效"},
      {R"({"name":"n","host":"h","username":"u","note":")" + std::string(1025, 'x') + R"("})",
       "SSH 备注不能超过 1024 个字符"},
      {R"({"name":"n","host":"h","username":"u","host_key_fingerprint":"SHA256:"})",
       "SSH host key fingerprint is invalid"},
      // The first rule that fails is the one reported.
      {R"({"name":"","host":"a b","port":0})", "SSH 名称必须为 1 至 64 个字符"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because the long note would otherwise fill the failure output.
    SCOPED_TRACE(c.json.substr(0, 80));
    auto got = build(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // Must stop here on success, because error() is read next.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // An edit keeps what it does not name; an empty fingerprint unpins.
  model::SSHEntry stored = made->entry;
  // Gives the edit a pin to remove; the entry built above has none.
  stored.hostKeyFingerprint = "SHA256:abcdef";
  // Absent and blank differ: the host is not named and stays "h", while the fingerprint is named
  // as a space, trimmed to empty and cleared.
  auto edited = build(R"({"name":"m","host_key_fingerprint":" "})", &stored);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->entry.host, "h");
  EXPECT_EQ(edited->entry.hostKeyFingerprint, "");
}

// Follows one entry through save, keep, drop, a refused save, save again and delete, looking into
// the secret store after the steps that matter.
TEST(SSHEntriesApi, SavedCredentialFollowsTheSaveFlag) {
  SSHLauncher f;
  // Nothing typed: nothing to save, whatever the flag said.
  const std::string bare = f.create(basic("bare"));
  auto bareEntry = f.store->sshEntry(bare);
  ASSERT_TRUE(bareEntry);
  // The builder's default is to save, but without a credential the stored flag ends up false.
  EXPECT_FALSE(bareEntry->saveSecret);
  EXPECT_EQ(bareEntry->port, 22);

  base::Json body = basic("saved");
  body["password"] = "pw-1";
  body["save_secret"] = true;
  const std::string id = f.create(body);
  ASSERT_TRUE(f.sshSecrets->saved(id));
  // Read from the store behind the API.
  EXPECT_EQ(f.sshSecrets->saved(id)->password, "pw-1");
  ApiReply listed = f.call("GET", "/ssh/entries");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.data()["active_limit"], 8);
  EXPECT_EQ(listed.data()["active_count"], 0);

  // Kept when nothing new is typed, dropped with the flag.
  ApiReply kept = f.call("PUT", "/ssh/entries/" + id, {{"save_secret", true}, {"note", "n"}});
  ASSERT_EQ(kept.status, 200) << kept.text;
  EXPECT_TRUE(kept.data()["has_saved_secret"].get<bool>());
  EXPECT_EQ(f.sshSecrets->saved(id)->password, "pw-1");
  ApiReply dropped = f.call("PUT", "/ssh/entries/" + id, {{"save_secret", false}});
  ASSERT_EQ(dropped.status, 200) << dropped.text;
  EXPECT_FALSE(dropped.data()["has_saved_secret"].get<bool>());
  // Turning the flag off deletes the sealed secret itself, not only the mark on the entry.
  EXPECT_FALSE(f.sshSecrets->saved(id));

  // Saving with nothing saved and nothing typed changes nothing.
  const auto before = f.files();
  ApiReply refused = f.call("PUT", "/ssh/entries/" + id, {{"save_secret", true}, {"name", "renamed"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code(), "ssh_secret_failed");
  EXPECT_EQ(refused.error(), "an SSH credential is required when saving credentials");
  // The request also carried a new name; equal files show that it was refused as a whole, not
  // applied in part.
  EXPECT_EQ(f.files(), before);

  // Clone hands the saved parts back.
  ASSERT_EQ(f.call("PUT", "/ssh/entries/" + id, {{"save_secret", true}, {"password", "pw-2"}}).status, 200);
  // Works with "pw-2" because the edit above stored a credential again after the drop.
  ApiReply clone = f.call("GET", "/ssh/entries/" + id + "/clone-source");
  ASSERT_EQ(clone.status, 200) << clone.text;
  EXPECT_EQ(clone.data()["password"], "pw-2");
  // A part that was never saved comes back as an empty string, not as a missing field.
  EXPECT_EQ(clone.data()["private_key"], "");
  EXPECT_EQ(clone.data()["entry"]["id"], id);

  ApiReply deleted = f.call("DELETE", "/ssh/entries/" + id);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_TRUE(deleted.data()["deleted"].get<bool>());
  // Both halves must go: a secret left without its entry could no longer be reached through the
  // API.
  EXPECT_FALSE(f.sshSecrets->saved(id));
  EXPECT_FALSE(f.store->sshEntry(id));
}

// An entry lives in up to three stores, so a failure in one must also undo what the others had
// already written.
TEST(SSHEntriesApi, FailingStoresLeaveEveryFileAsItWas) {
  SSHLauncher f;
  // The seed has both an SSH and a proxy secret, so updates and the delete have old values that
  // could be lost.
  base::Json seed = basic("seed");
  seed["password"] = "seed-pw";
  seed["save_secret"] = true;
  seed["route"] = {{"mode", "proxy"}, {"proxy", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", 3128}}}};
  seed["proxy_password"] = "seed-proxy";
  seed["proxy_save_password"] = true;
  const std::string id = f.create(seed);
  ASSERT_FALSE(id.empty());

  base::Json create = basic("new");
  create["password"] = "new-pw";
  create["save_secret"] = true;
  create["route"] = seed["route"];
  create["proxy_password"] = "new-proxy";
  create["proxy_save_password"] = true;
  // Changes both secrets at once, so a failure in one store could leave a new value in the other.
  // Route and flags are not named and stay as stored.
  base::Json update = {{"password", "next-pw"}, {"save_secret", true}, {"proxy_password", "next-proxy"}};

  // The function switches one fault on or off; the name labels the case in failure output.
  struct Case {
    const char* name;
    std::function<void(bool)> fail;
    std::string method, path;
    base::Json body;
    int status;
    std::string code;
  };
  // The lambdas capture the launcher by reference, which holds because it outlives the table. A
  // failed read of the old SSH secret is reported as 400, whereas failed writes give 500. The null
  // body of the delete is sent as no body.
  const std::vector<Case> cases = {
      {"state write on create", [&](bool on) { f.envFiles->failing = on; }, "POST", "/ssh/entries", create, 500,
       "store_failed"},
      {"SSH secret write on create", [&](bool on) { f.sshSecrets->failSet = on; }, "POST", "/ssh/entries", create, 500,
       "ssh_secret_failed"},
      {"proxy secret write on create", [&](bool on) { f.proxySecrets->failSet = on; }, "POST", "/ssh/entries", create,
       500, "proxy_secret_failed"},
      {"state write on update", [&](bool on) { f.envFiles->failing = on; }, "PUT", "/ssh/entries/" + id, update, 500,
       "store_failed"},
      {"SSH secret write on update", [&](bool on) { f.sshSecrets->failSet = on; }, "PUT", "/ssh/entries/" + id, update,
       500, "ssh_secret_failed"},
      {"SSH secret read on update", [&](bool on) { f.sshSecrets->failGet = on; }, "PUT", "/ssh/entries/" + id, update,
       400, "ssh_secret_failed"},
      {"state write on delete", [&](bool on) { f.envFiles->failing = on; }, "DELETE", "/ssh/entries/" + id, nullptr,
       500, "store_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a failure is compared with the state just before it.
    const auto before = f.files();
    // The fault stays up for the whole request, rollback included. With failSet on, RestoreSealed
    // is refused too, so in those cases the SSH secret has to match without being written back.
    c.fail(true);
    ApiReply r = f.call(c.method, c.path, c.body);
    // Lifted before any check, so the next case starts with working stores.
    c.fail(false);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(f.files(), before);
  }
  // Equal bytes should imply this, but reading the values back also shows that they can still be
  // unsealed.
  EXPECT_EQ(f.sshSecrets->saved(id)->password, "seed-pw");
  EXPECT_EQ(f.proxySecrets->saved(id), "seed-proxy");
  // The snapshot comes from the running store, so it would reveal a failed create that reached
  // memory but not the disk.
  EXPECT_EQ(f.store->snapshot().sshEntries.size(), 1u);
}

// Distinct marker strings are used as secrets, and every file is then searched for them.
TEST(SSHEntriesApi, NoPasswordKeyOrPassphraseIsWrittenInClear) {
  SSHLauncher f;
  testsupport::SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  // The private key is itself protected by the passphrase, so both are secrets that must not
  // appear.
  const testsupport::SshUserKey key = sshd.makeUserKey("k", "ed25519", "passphrase-marker-7d1");
  base::Json withKey = basic("key");
  withKey["auth_type"] = "private_key";
  withKey["private_key"] = key.privateKey;
  withKey["passphrase"] = "passphrase-marker-7d1";
  withKey["save_secret"] = true;
  // The proxy route is here to bring in a proxy password; this entry is never connected in the
  // test.
  withKey["route"] = {{"mode", "proxy"}, {"proxy", {{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", 1080}}}};
  withKey["proxy_password"] = "proxy-marker-51c";
  withKey["proxy_save_password"] = true;
  const std::string keyed = f.create(withKey);
  base::Json withPassword = basic("pw");
  withPassword["host"] = "127.0.0.1";
  withPassword["port"] = sshd.port();
  // Not the sshd's real password, which does not matter: the test is about what gets written, not
  // about a login.
  withPassword["password"] = "password-marker-9a2";
  withPassword["save_secret"] = true;
  const std::string pw = f.create(withPassword);
  ASSERT_FALSE(keyed.empty());
  ASSERT_FALSE(pw.empty());
  // A connect with typed credentials and a failing test use them too.
  (void)f.call("POST", "/ssh/entries/" + pw + "/connect", {{"password", "typed-marker-e40"}});
  // The saved secrets are really there, sealed.
  EXPECT_EQ(f.sshSecrets->saved(pw)->password, "password-marker-9a2");
  EXPECT_EQ(f.sshSecrets->saved(keyed)->passphrase, "passphrase-marker-7d1");

  // Skips the header line, which other keys have too, and takes 40 characters of the key's body as
  // its marker.
  const std::string keyBody = key.privateKey.substr(key.privateKey.find('\n') + 1, 40);
  const std::vector<std::string> markers = {"password-marker-9a2", "passphrase-marker-7d1", "proxy-marker-51c",
                                            "typed-marker-e40", keyBody};
  // The snapshot spans the state file, both secret stores and the seal key's folder, so a leak
  // into any of them is found.
  for (const auto& [path, bytes] : f.files()) {
    for (const std::string& marker : markers) {
      EXPECT_EQ(bytes.find(marker), std::string::npos) << marker << " in " << path;
    }
  }
  // The server's log is searched separately from the files, because a secret could leak there even
  // when the stores seal it.
  for (const std::string marker : {"password-marker-9a2", "typed-marker-e40", "proxy-marker-51c"})
    EXPECT_FALSE(f.log->contains(marker));
}

}  // namespace
}  // namespace tavix::gateway
