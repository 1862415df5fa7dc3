// A launcher with real stores for the servers API: the state file (whose
// writes can be made to fail), the credential vault and the proxy secret
// files behind wrappers that fail chosen operations, remote TLS checks that
// trust a test CA, a clock the test moves, and an unlocked session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "gateway/launcher_fixture.h"
#include "gateway/server.h"
#include "linkclient/tls_check.h"
#include "platform/credential_vault.h"
#include "platform/data_protection.h"
#include "platform/temp_dir.h"
#include "security/credential_store.h"
#include "security/proxy_secret_store.h"
#include "store/env.h"
#include "store/store.h"
#include "support/test_pki.h"

namespace tavix::gateway::testing {

// Fails the state file's renames while `failing` is set, so a store write
// fails after everything before it succeeded.
class FlakyEnv final : public store::Env {
 public:
  // Atomic because the test sets it on its own thread while the launcher may be writing on
  // another.
  std::atomic<bool> failing{false};
  std::atomic<int> stateSaves{0};  // renames onto the state file
  base::Result<std::string> readFile(const std::string& p) override { return real_.readFile(p); }
  base::Result<bool> exists(const std::string& p) override { return real_.exists(p); }
  base::Result<std::unique_ptr<store::WritableFile>> createExclusive(const std::string& p, mode_t m) override {
    return real_.createExclusive(p, m);
  }
  base::Status rename(const std::string& from, const std::string& to) override {
    // Refuses before the real rename, so the target file keeps its old content. The flag stops
    // each rename made through this environment, whatever the target; only the counter below looks
    // at the path.
    if (failing) return base::failMsg("rename " + from + ": input/output error");
    auto st = real_.rename(from, to);
    // Counts successful renames only, and only those whose target is the state file.
    if (st && to.ends_with("/launcher-state.json")) ++stateSaves;
    return st;
  }
  base::Status remove(const std::string& p) override { return real_.remove(p); }
  base::Result<std::vector<std::string>> listDir(const std::string& d) override { return real_.listDir(d); }
  base::Status syncDir(const std::string& d) override { return real_.syncDir(d); }
  base::Status createDirs(const std::string& p, mode_t m) override { return real_.createDirs(p, m); }
  base::Result<std::unique_ptr<store::FileLock>> lockFile(const std::string& p) override { return real_.lockFile(p); }
  std::string uniqueSuffix() override { return real_.uniqueSuffix(); }

 private:
  store::PosixEnv real_;
};

// The real credential store with chosen operations failing.
class FlakyCredentials final : public security::CredentialStore {
 public:
  // The launcher is given this wrapper while the tests keep a pointer to it, so a flag set by a
  // test takes effect on the launcher's next call.
  explicit FlakyCredentials(std::shared_ptr<security::CredentialStore> real) : real_(std::move(real)) {}
  std::atomic<bool> failGet{false}, failSet{false}, failDelete{false};
  // Set fails once this many Set calls have been made (-1: never).
  std::atomic<int> failSetAfter{-1};
  // Counts attempts, including those that are then refused.
  std::atomic<int> sets{0};
  // Runs after a successful Set: a stand-in for another request that lands
  // between this write and the state save.
  std::function<void(std::string_view id)> afterSet;
  base::Status Delete(std::string_view id) override {
    if (failDelete) return base::failMsg("delete credential: access denied");
    return real_->Delete(id);
  }
  base::Result<std::optional<std::string>> Get(std::string_view id) override {
    if (failGet) return base::failMsg("read credential: unprotect failed");
    return real_->Get(id);
  }
  base::Status Set(std::string_view id, std::string_view user, std::string_view password) override {
    // Each call keeps the number it drew itself; reading `sets` again below could pick up the
    // count of a concurrent call.
    const int n = ++sets;
    // Both failures return before the real store is reached, so the password saved earlier stays
    // in place.
    if (failSetAfter >= 0 && n > failSetAfter) return base::failMsg("write credential: device is gone");
    if (failSet) return base::failMsg("write credential: no space left on device");
    auto st = real_->Set(id, user, password);
    // Runs on the thread that called Set and before Set returns, so the request being served
    // cannot go on until the hook is done. A hook that sends a request which may itself call Set
    // has to clear itself first.
    if (st && afterSet) afterSet(id);
    return st;
  }
  // Reads the real store directly, so it works while failGet is set. A read error and a missing
  // password both come back as nullopt.
  std::optional<std::string> saved(std::string_view id) {
    auto got = real_->Get(id);
    return got ? *got : std::nullopt;
  }

 private:
  std::shared_ptr<security::CredentialStore> real_;
};

// The real proxy secret store with chosen operations failing.
class FlakyProxySecrets final : public security::ProxySecretStore {
 public:
  explicit FlakyProxySecrets(std::shared_ptr<security::ProxySecretStore> real) : real_(std::move(real)) {}
  std::atomic<bool> failGet{false}, failSet{false}, failDelete{false};
  base::Status CleanupOrphans(const std::set<std::string>& keep) override { return real_->CleanupOrphans(keep); }
  base::Status Delete(std::string_view id) override {
    if (failDelete) return base::failMsg("delete proxy secret: access denied");
    return real_->Delete(id);
  }
  base::Result<std::optional<model::ProxySecret>> Get(std::string_view id) override {
    if (failGet) return base::failMsg("unprotect proxy secret: message authentication failed");
    return real_->Get(id);
  }
  base::Status Set(std::string_view id, const model::ProxySecret& s) override {
    if (failSet) return base::failMsg("write proxy secret: no space left on device");
    return real_->Set(id, s);
  }
  // Has no failure flag, so an update can still take its copy for a later restore while failGet is
  // set.
  base::Result<std::optional<std::string>> SealedCopy(std::string_view id) override { return real_->SealedCopy(id); }
  base::Status RestoreSealed(std::string_view id, const std::string& sealed) override {
    // Shares failSet with Set: while it is on, a sealed secret cannot be put back either.
    if (failSet) return base::failMsg("write proxy secret: no space left on device");
    return real_->RestoreSealed(id, sealed);
  }
  std::optional<std::string> saved(std::string_view id) {
    auto got = real_->Get(id);
    // Two layers are opened here: the outer result is a failed read, the inner optional a secret
    // that does not exist. Both are reported as nullopt.
    if (!got || !*got) return std::nullopt;
    return (*got)->password;
  }
  // Writes past the failure flags. A failed assertion ends this function only, and the calling
  // test goes on.
  void put(std::string_view id, std::string password) { ASSERT_TRUE(real_->Set(id, model::ProxySecret{password})); }

 private:
  std::shared_ptr<security::ProxySecretStore> real_;
};

// Keeps the log lines in memory. Server threads write while the test reads, so both sides take the
// lock.
class CapturedLog final : public base::LogSink {
 public:
  void writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Copies the text, because the view need not outlive the call.
    lines_.emplace_back(line);
  }
  // Looks within single lines; text that is spread over two log calls is not found.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A wall clock that starts at the real time (certificates are checked
// against it) and that tests move forward.
class MovableClock final : public base::Clock {
 public:
  base::Time now() const override {
    std::lock_guard lock(mu_);
    // The real time is read anew on each call and shifted by the offset, so the clock keeps
    // running between two advances.
    return base::Time::now().add(offset_);
  }
  // Not shifted by advance(): anything timed with this clock still has to wait in real time.
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    // Steps add up: two advances of one minute put the clock two minutes ahead.
    offset_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds offset_{0};
};

struct ApiReply {
  int status = 0;
  base::Json body;
  std::string text;
  // Returns a reference into `body`, so the reply has to outlive its use. It expects a body that
  // holds "data"; for error replies use code() and error().
  const base::Json& data() const { return body["data"]; }
  // An absent key reads as an empty string.
  std::string code() const { return body.value("code", ""); }
  std::string error() const { return body.value("error", ""); }
};

// One API request to a launcher on a loopback port, as the page sends it;
// a session cookie the launcher sets replaces `cookie`.
inline ApiReply launcherRequest(unsigned short port, std::string& cookie, std::string_view method,
                                std::string_view path, std::string_view body, bool withCookie) {
  // Callers pass paths without the "/api" prefix, such as "/servers".
  std::string req = std::string(method) + " /api" + std::string(path) +
                    " HTTP/1.1\r\nHost: app.tavix.localhost:" + std::to_string(port) + "\r\n";
  if (withCookie && !cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  // POST and PUT announce their length even with an empty body, as "Content-Length: 0". GET and
  // DELETE without a body send neither header.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + std::string(body);
  RawClient client(port);
  Reply r = client.roundTrip(req);
  ApiReply out;
  out.status = r.status;
  out.text = r.msg.body();
  // Keeps the name=value pair and drops the attributes: "sid=abc; Path=/" becomes "sid=abc".
  // Without a semicolon the whole value is kept. This also happens when the request itself was
  // sent without a cookie.
  if (auto set = r.header("Set-Cookie"); !set.empty()) cookie = set.substr(0, set.find(';'));
  // A reply that is not JSON leaves `body` null; its content can still be read in `text`.
  auto parsed = base::parseJson(out.text);
  if (parsed) out.body = *parsed;
  return out;
}

// Listens on a loopback port, serves on `thread` and sets the PIN up (the
// session cookie goes to `cookie`); answers the port.
inline unsigned short serveWithPin(Server& server, std::thread& thread, std::string& cookie) {
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  if (auto st = server.listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().message());
  const auto port = static_cast<unsigned short>(std::stoi(server.address().substr(server.address().rfind(':') + 1)));
  // serve() occupies its thread until shutdown. It has to be running before the PIN request below,
  // which waits for an answer.
  thread = std::thread([&server] { (void)server.serve(); });
  auto setup = launcherRequest(port, cookie, "POST", "/pin/setup", R"({"pin":"123456","confirm":"123456"})", true);
  if (setup.status != 200) throw std::runtime_error("PIN setup failed: " + setup.text);
  return port;
}

class ServersLauncher {
 public:
  // Builds from the inside out: clock and file environment, state store, secret stores, then the
  // server over the wrappers, and last the serving thread with the PIN. Failures throw, since a
  // constructor has no result to return and gtest's fatal assertions cannot be used in one.
  explicit ServersLauncher(Settings settings = {}) {
    clock = std::make_shared<MovableClock>();
    envFiles = std::make_shared<FlakyEnv>();
    store::StoreOptions options;
    options.env = envFiles;
    options.clock = clock;
    options.logger = quietLogger();
    auto opened = store::Store::open(dir.sub("data"), options);
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::shared_ptr<store::Store>(std::move(*opened));

    // The vault and the proxy secret store share this one protector, and its key file lies outside
    // the data directory.
    auto protector = std::make_shared<platform::DataProtector>(dir.sub("local/secret-seal.key"));
    auto vault = platform::CredentialVault::open(dir.sub("data"), protector);
    if (!vault) throw std::runtime_error(vault.error().message());
    credentials = std::make_shared<FlakyCredentials>(std::make_shared<security::VaultCredentialStore>(*vault));
    auto proxy = security::NewProxySecretStore(store->dataPath(), protector);
    if (!proxy) throw std::runtime_error(proxy.error().message());
    // Kept so that tests can look at the directory itself and see that no secret file is left.
    proxyDir = (*proxy)->directory();
    proxySecrets = std::make_shared<FlakyProxySecrets>(*proxy);

    X509_STORE* roots = pki.newRootStore();
    Environment env;
    env.clock = clock;
    // The server logs into the captured log while the store got a quiet logger above, so
    // log->contains() finds the server's lines and not the store's.
    env.logger = base::Logger(log);
    env.settings = std::move(settings);
    env.remoteTls.roots = linkclient::TrustRoots::fromStore(roots);
    // X509_STORE is reference counted; this gives up the reference obtained from newRootStore().
    X509_STORE_free(roots);
    auto s = Server::create(store, credentials, nullptr, LauncherFixture::defaultFiles(), std::move(env),
                            {Server::withProxySecretStore(proxySecrets)});
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    // Comes last because it sends a real request. After it `port` and `cookie` are set, and calls
    // are unlocked by default.
    port = serveWithPin(*server, thread, cookie);
  }
  ~ServersLauncher() {
    (void)server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    // join() waits for serve() to return, so the shutdown has to come first. Without the join,
    // destroying a running std::thread would end the whole test program.
    thread.join();
  }

  // Sends the body exactly as given, which allows text that is not valid JSON.
  ApiReply raw(std::string_view method, std::string_view path, std::string_view body, bool withCookie = true) {
    return launcherRequest(port, cookie, method, path, body, withCookie);
  }
  ApiReply call(std::string_view method, std::string_view path, const base::Json& body = nullptr,
                bool withCookie = true) {
    // A null body becomes an empty string and not the text "null".
    return raw(method, path, body.is_null() ? std::string() : body.dump(), withCookie);
  }

  // The stored record as JSON (null when gone).
  base::Json stored(const std::string& id) {
    auto s = store->server(id);
    // Goes through text and back so that a stored record can be compared directly with the JSON of
    // a reply.
    return s ? base::Json::parse(base::toJsonText(*s)) : base::Json();
  }

  // Declared first and so destroyed last: the directory outlives the stores and the server that
  // keep their files in it.
  tavix::testing::TempDir dir;
  std::shared_ptr<MovableClock> clock;
  std::shared_ptr<FlakyEnv> envFiles;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<FlakyCredentials> credentials;
  std::shared_ptr<FlakyProxySecrets> proxySecrets;
  std::string proxyDir;
  // Initialised here, so it already exists when the constructor body hands it to the server's
  // logger.
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  testsupport::TestPki pki;
  std::unique_ptr<Server> server;
  unsigned short port = 0;
  std::thread thread;
  std::string cookie;
};

}  // namespace tavix::gateway::testing
