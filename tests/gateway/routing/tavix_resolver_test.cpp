// Tavix ID lookup against the fake directory service
// (tests/fakes/directory/fake_directory.js), directly and through a real
// tinyproxy set as the launcher's own route.
#include "gateway/routing/tavix_resolver.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway/launcher_fixture.h"
#include "gateway/routing/memory_proxy_secrets.h"
#include "gateway/server.h"
#include "model/route.h"
#include "platform/temp_dir.h"
#include "support/asio_run.h"
#include "support/fake_directory.h"
#include "support/proxy_peers.h"

namespace tavix::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MemoryProxySecrets;

// The answers of the fake directory, by id.
nlohmann::json directoryAnswers() {
  // Builds the usual 200 answer. The origin goes in exactly as given, so blanks or a bare address
  // reach the resolver untouched and the table can test how it tidies or refuses them.
  auto active = [](std::string origin) { return nlohmann::json{{"status", "active"}, {"origin", origin}}; };
  auto status = [](std::string word) { return nlohmann::json{{"status", word}}; };
  // Each entry pairs an HTTP status with either a JSON answer or a raw body, because the resolver
  // has to weigh both. The alpha entry carries blanks and a capital letter on purpose: " Active "
  // must still count as active, and the origin must come back trimmed. The id missing-1 is used in
  // the expectations but has no entry here, which makes it the unknown id.
  return {
      {"alpha",
       {{"http", 200},
        {"json", {{"id", "alpha"}, {"status", " Active "}, {"origin", " https://tunnel.example.com:8443 "}}}}},
      {"bare-ip", {{"http", 200}, {"json", active("10.1.2.3")}}},
      {"offline-1", {{"http", 200}, {"json", status("offline")}}},
      {"blocked-1", {{"http", 200}, {"json", status("BLOCKED")}}},
      {"expired-1", {{"http", 200}, {"json", status("expired")}}},
      {"released-1", {{"http", 200}, {"json", status("released")}}},
      {"reserved-1", {{"http", 200}, {"json", status("reserved")}}},
      {"weird-1", {{"http", 200}, {"json", status("Suspended")}}},
      {"no-status", {{"http", 200}, {"json", {{"origin", "https://x.example.com"}}}}},
      {"gone-1", {{"http", 410}, {"json", status("expired")}}},
      {"active-500", {{"http", 500}, {"json", status("active")}}},
      {"active-upper-500", {{"http", 500}, {"json", status("ACTIVE")}}},
      {"down-1", {{"http", 503}, {"body", ""}}},
      {"html-502", {{"http", 502}, {"body", "<html>bad gateway</html>"}}},
      {"html-200", {{"http", 200}, {"body", "<html>portal</html>"}}},
      {"empty-200", {{"http", 200}, {"body", ""}}},
      {"wrong-type", {{"http", 200}, {"json", {{"status", 5}, {"origin", "https://x.example.com"}}}}},
      {"no-origin", {{"http", 200}, {"json", active("  ")}}},
      {"user-info", {{"http", 200}, {"json", active("https://u:p@tunnel.example.com")}}},
      {"with-query", {{"http", 200}, {"json", active("https://tunnel.example.com/?k=v")}}},
      {"with-fragment", {{"http", 200}, {"json", active("https://tunnel.example.com/#top")}}},
      {"ftp-origin", {{"http", 200}, {"json", active("ftp://tunnel.example.com")}}},
      {"too-big", {{"http", 200}, {"json", active("https://big.example.com")}, {"size", 65537}}},
      {"just-fits", {{"http", 200}, {"json", active("https://edge.example.com")}, {"size", 65536}}},
  };
}

// One lookup and its outcome as a single string. The prefix comes from describe(), so one
// comparison covers both success and the exact error text.
struct Case {
  const char* id;
  std::string want;  // "ok: <origin>" or "error: <text>"
};

const Case kCases[] = {
    {"alpha", "ok: https://tunnel.example.com:8443"},
    {"  ALPHA ", "ok: https://tunnel.example.com:8443"},
    {"bare-ip", "ok: http://10.1.2.3:19188"},
    {"just-fits", "ok: https://edge.example.com"},
    {"offline-1", "error: Tavix ID offline-1 is currently offline"},
    {"blocked-1", "error: Tavix ID blocked-1 is blocked"},
    {"expired-1", "error: Tavix ID expired-1 has expired"},
    {"released-1", "error: Tavix ID released-1 has been released"},
    {"reserved-1", "error: Tavix ID reserved-1 is reserved"},
    {"weird-1", "error: Tavix ID weird-1 is unavailable (Suspended)"},
    {"no-status", "error: Tavix ID no-status was not found"},
    {"missing-1", "error: Tavix ID missing-1 was not found"},
    {"gone-1", "error: Tavix ID gone-1 has expired"},
    {"active-500", "error: Tavix ID active-500 resolve failed with HTTP 500"},
    {"active-upper-500", "error: Tavix ID active-upper-500 is unavailable (ACTIVE)"},
    {"down-1", "error: Tavix ID down-1 resolve failed with HTTP 503"},
    {"html-502", "error: Tavix ID html-502 resolve failed with HTTP 502"},
    {"html-200", "error: Tavix ID resolve response is invalid"},
    {"empty-200", "error: Tavix ID resolve response is invalid"},
    {"wrong-type", "error: Tavix ID resolve response is invalid"},
    {"no-origin", "error: Tavix ID no-origin is active but has no tunnel address"},
    {"user-info",
     "error: Tavix ID user-info returned an invalid tunnel address: server address cannot contain a username or "
     "password"},
    {"with-query", "error: Tavix ID with-query returned an invalid tunnel address"},
    {"with-fragment",
     "error: Tavix ID with-fragment returned an invalid tunnel address: server address cannot contain a fragment"},
    {"ftp-origin", "error: Tavix ID ftp-origin returned an invalid tunnel address: only HTTP and HTTPS are supported"},
    {"too-big", "error: Tavix ID resolve response is too large"},
};

// The proxy demands the user u with the password p. The tests that go through it must store that
// same password under the launcher's key.
struct ResolverPeers {
  testsupport::FakeDirectory directory{directoryAnswers()};
  testsupport::TinyProxy proxy{"u", "p"};
};
// The function-local static starts both peers on first use and keeps them for the rest of the
// process. The directory's request list therefore grows across tests, so a test must compare it
// with a count taken beforehand and not with a fixed number.
ResolverPeers& resolverPeers() {
  static ResolverPeers p;
  return p;
}

// The route names the proxy and its user but holds no password. The password is looked up in the
// secrets store, so a test has to put it there separately.
model::RoutePolicy launcherProxy(uint16_t port) {
  model::RoutePolicy r;
  r.mode = "proxy";
  r.proxy = model::ProxyConfig{"http", "127.0.0.1", port, "u", true, 1};
  return r;
}

// Flattens a lookup into the "ok: " or "error: " form used by the tables. An awaitable can only be
// moved and awaited once, hence the move.
asio::awaitable<std::string> describe(asio::awaitable<base::Result<std::string>> lookup) {
  auto r = co_await std::move(lookup);
  co_return r ? "ok: " + *r : "error: " + r.error().message();
}

// Every test gets a fresh store and fresh secrets, so a route or password set by one test cannot
// leak into the next. Only the peers are shared.
class TavixResolverTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a peer that failed to start shows up
  // as one clear message and not as a table full of wrong answers.
  void SetUp() override {
    ASSERT_NE(resolverPeers().directory.port(), 0) << "fake directory did not start";
    ASSERT_TRUE(resolverPeers().proxy.ready());
    store_ = testing::openTestStore(dir_.sub("data"));
  }
  // Starts from the current preferences and replaces only the route, so the other preferences keep
  // their values.
  void setLauncherRoute(const model::RoutePolicy& route) {
    model::Preferences prefs = store_->snapshot().preferences;
    prefs.route = route;
    ASSERT_TRUE(store_->updatePreferences(prefs));
  }
  // An empty base stands for the fake directory, so this helper cannot test an empty setting.
  // Tests for a missing base pass blanks or slashes, and LauncherServerUsesItsSetting covers the
  // truly empty one.
  std::string resolve(std::string id, std::string base = "") {
    TavixResolverConfig config;
    config.baseUrl = base.empty() ? resolverPeers().directory.baseUrl() : base;
    return resolveWith(std::move(config), std::move(id));
  }
  // Blocks until the coroutine has finished and returns its text. The route resolver is built anew
  // from store_ and secrets_ for each lookup, so changes a test makes between two calls take
  // effect.
  std::string resolveWith(TavixResolverConfig config, std::string id) {
    testsupport::IoRunner runner;
    return runner.run(describe(resolveTavixID(std::move(config), RouteResolver(store_, secrets_), std::move(id))));
  }

  // Declared before store_, so it is destroyed after it and the folder outlives the fixture's hold
  // on the store.
  tavix::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<MemoryProxySecrets> secrets_ = std::make_shared<MemoryProxySecrets>();
};

// No route is set here, so the lookups run with the preferences of a new store.
TEST_F(TavixResolverTest, AnswersTableDirect) {
  for (const Case& c : kCases) EXPECT_EQ(resolve(c.id), c.want) << c.id;
}

// Runs the same table as the direct test, since the route must not change any answer or error
// text.
TEST_F(TavixResolverTest, AnswersTableThroughLauncherProxy) {
  setLauncherRoute(launcherProxy(resolverPeers().proxy.port()));
  secrets_->put("launcher", "p");
  for (const Case& c : kCases) EXPECT_EQ(resolve(c.id), c.want) << c.id;
  // The answers alone would also match if the proxy had been bypassed. The CONNECT line in its log
  // proves that the tunnel was used, even for a plain http directory.
  EXPECT_NE(resolverPeers().proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(resolverPeers().directory.port())),
            std::string::npos)
      << resolverPeers().proxy.log();
}

TEST_F(TavixResolverTest, LauncherRouteFailures) {
  setLauncherRoute(launcherProxy(resolverPeers().proxy.port()));
  // The route expects a saved password and none has been stored, so the lookup ends while the
  // route is being resolved. That is why the message names neither the id nor a URL.
  EXPECT_EQ(resolve("alpha"), "error: resolve launcher route: saved proxy password is missing");

  // With a wrong password the route resolves, and the failure moves to the request itself. The
  // error then carries the id and the full URL, followed by the proxy's refusal.
  secrets_->put("launcher", "wrong");
  const std::string refused = resolve("alpha");
  EXPECT_TRUE(refused.starts_with("error: Tavix ID alpha cannot be resolved: Get \"" +
                                  resolverPeers().directory.baseUrl() + "/api/v1/resolve/alpha\": "))
      << refused;
  EXPECT_NE(refused.find("proxy authentication failed"), std::string::npos) << refused;
}

TEST_F(TavixResolverTest, RequestShape) {
  // The list is shared with the other tests, so exactly one new entry shows that a lookup sends a
  // single request without retries.
  const size_t before = resolverPeers().directory.requests().size();
  ASSERT_EQ(resolve(" Alpha "), "ok: https://tunnel.example.com:8443");
  const nlohmann::json seen = resolverPeers().directory.requests();
  ASSERT_EQ(seen.size(), before + 1);
  const nlohmann::json& req = seen.back();
  EXPECT_EQ(req.at("method"), "GET");
  EXPECT_EQ(req.at("url"), "/api/v1/resolve/alpha");
  // A missing header falls back to an empty string, which fails the comparison with a readable
  // message where at() would throw.
  EXPECT_EQ(req.at("headers").value("accept", ""), "application/json");
  EXPECT_EQ(req.at("headers").value("user-agent", ""), "TavixRemoteLogin/0.1.31");
}

TEST_F(TavixResolverTest, ConfigurationAndIdChecks) {
  const size_t before = resolverPeers().directory.requests().size();
  // The id is checked before anything is sent: a leading or trailing hyphen is refused.
  EXPECT_EQ(resolve("-bad-"), "error: Tavix ID 必须为 3-32 位小写英文字母、数字或连字符，且不能以连字符开头或结尾");
  EXPECT_EQ(resolve("alpha", " \t"), "error: Tavix ID resolver is not configured");
  // Blanks and trailing slashes are stripped first, so " /// " shrinks to nothing and counts as
  // not configured.
  EXPECT_EQ(resolve("alpha", " /// "), "error: Tavix ID resolver is not configured");
  const std::string malformed = resolve("alpha", "not a url");
  EXPECT_TRUE(malformed.starts_with("error: build Tavix ID resolve request: ")) << malformed;
  EXPECT_EQ(resolverPeers().directory.requests().size(), before) << "no request for a refused id or base URL";
  // Trailing slashes on a usable base are dropped as well, so the path is joined with a single
  // slash.
  EXPECT_EQ(resolve("alpha", resolverPeers().directory.baseUrl() + "///"), "ok: https://tunnel.example.com:8443");
}

TEST_F(TavixResolverTest, UnreachableDirectory) {
  const testsupport::ClosedPort closedPort;
  const uint16_t closed = closedPort.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed);
  const std::string got = resolve("alpha", base);
  // Only the start of the message is compared, because the rest is the connect error, whose
  // wording depends on the system.
  EXPECT_TRUE(got.starts_with("error: Tavix ID alpha cannot be resolved: Get \"" + base + "/api/v1/resolve/alpha\": "))
      << got;
}

// A configured client is used, but its connections go through the
// launcher's route, not through whatever its transport dialled before.
TEST_F(TavixResolverTest, ConfiguredClientDialsThroughLauncherRoute) {
  linkclient::Transport::Settings settings;
  // This dialer always fails, so a successful lookup below proves that it was never called.
  settings.dialer = [](std::string, std::string, route::Deadline) -> asio::awaitable<base::Result<route::Conn>> {
    co_return base::failMsg("the configured client's own dialer was used");
  };
  auto transport = linkclient::Transport::create(std::move(settings));
  ASSERT_TRUE(transport);
  TavixResolverConfig config;
  config.baseUrl = resolverPeers().directory.baseUrl();
  config.client = std::make_shared<linkclient::HttpClient>(*transport, nullptr, linkclient::HttpClient::Options{});

  setLauncherRoute(launcherProxy(resolverPeers().proxy.port()));
  secrets_->put("launcher", "p");
  // The config is copied for each call, but both copies share one client.
  EXPECT_EQ(resolveWith(config, "alpha"), "ok: https://tunnel.example.com:8443");
  // The second lookup must fail. It would succeed if the client reused the first lookup's tunnel
  // or remembered the old password.
  secrets_->put("launcher", "wrong");
  EXPECT_NE(resolveWith(config, "alpha").find("proxy authentication failed"), std::string::npos);
}

TEST_F(TavixResolverTest, LauncherServerUsesItsSetting) {
  // Here the empty base really reaches the resolver, through the server's environment and without
  // the fallback in resolve().
  for (const auto& [base, want] : std::vector<std::pair<std::string, std::string>>{
           {resolverPeers().directory.baseUrl(), "ok: https://tunnel.example.com:8443"},
           {"", "error: Tavix ID resolver is not configured"}}) {
    Environment env;
    env.logger = testing::quietLogger();
    env.settings.tavixResolverBaseUrl = base;
    auto server = Server::create(store_, nullptr, nullptr, http::PageFiles(), std::move(env));
    ASSERT_TRUE(server) << server.error().message();
    testsupport::IoRunner runner;
    EXPECT_EQ(runner.run(describe((*server)->routing().resolveTavixID("alpha"))), want);
  }
}

}  // namespace
}  // namespace tavix::gateway
