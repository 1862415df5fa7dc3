// Create and update are one transaction over the state file, the saved
// password and the saved proxy password: whichever step fails, all three
// stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gateway/servers/servers_fixture.h"

namespace tavix::gateway::testing {
namespace {

using base::Json;

const Json kProxyRoute = {{"mode", "proxy"}, {"proxy", {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", 9}}}};

// One store made to fail, and the answer that failure must give.
struct FailingStep {
  const char* name;
  std::function<void(ServersLauncher&)> breakIt;
  int status;
  std::string code;
};

class ServersTransaction : public ::testing::Test {
 protected:
  Json createBody() {
    return {{"name", "n"},          {"address", "http://127.0.0.1:9"}, {"save_password", true},      {"password", "pw"},
            {"route", kProxyRoute}, {"proxy_password", "proxy-pw"},    {"proxy_save_password", true}};
  }
  // A stored server with a saved password and a saved proxy password.
  std::string seed() {
    auto r = app.call("POST", "/servers", createBody());
    EXPECT_EQ(r.status, 200) << r.text;
    return r.data()["id"];
  }
  void expectUnchanged(const std::string& id, const Json& record) {
    EXPECT_EQ(app.stored(id), record);
    EXPECT_EQ(app.credentials->saved(id), "pw");
    EXPECT_EQ(app.proxySecrets->saved(id), "proxy-pw");
  }
  Json updateBody() {
    return {{"username", "ops"},           {"password", "new-pw"},
            {"route", kProxyRoute},        {"proxy_password", "new-proxy-pw"},
            {"proxy_save_password", true}, {"address", "http://127.0.0.1:10"}};
  }

  // Breaks one store at a time, sends the request, heals every store and
  // checks that the failed request changed nothing.
  void failEachStep(const std::vector<FailingStep>& steps, const std::function<ApiReply()>& send,
                    const std::function<void()>& expectNothingChanged) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.breakIt(app);
      auto r = send();
      EXPECT_EQ(r.status, step.status) << r.text;
      EXPECT_EQ(r.code(), step.code);
      app.proxySecrets->failGet = app.proxySecrets->failSet = false;
      app.credentials->failGet = app.credentials->failSet = false;
      app.envFiles->failing = false;
      expectNothingChanged();
    }
  }

  ServersLauncher app;
};

TEST_F(ServersTransaction, FailedCreateLeavesNothingBehind) {
  failEachStep(
      {
          {"proxy secret read", [](ServersLauncher& a) { a.proxySecrets->failGet = true; }, 400, "proxy_config_failed"},
          {"proxy secret write", [](ServersLauncher& a) { a.proxySecrets->failSet = true; }, 500,
           "proxy_secret_failed"},
          {"state file", [](ServersLauncher& a) { a.envFiles->failing = true; }, 500, "store_failed"},
          {"credential", [](ServersLauncher& a) { a.credentials->failSet = true; }, 500, "credential_failed"},
      },
      [&] { return app.call("POST", "/servers", createBody()); },
      [&] {
        EXPECT_TRUE(app.store->snapshot().servers.empty());
        // No secret file of any owner is left.
        EXPECT_TRUE(std::filesystem::is_empty(app.dir.sub("data/credentials")));
        EXPECT_TRUE(std::filesystem::is_empty(app.proxyDir));
      });
  auto r = app.call("POST", "/servers", createBody());
  EXPECT_EQ(r.status, 200) << r.text;
}

TEST_F(ServersTransaction, FailedUpdateRestoresEveryStore) {
  const std::string id = seed();
  const Json before = app.stored(id);
  failEachStep(
      {
          {"proxy secret write", [](ServersLauncher& a) { a.proxySecrets->failSet = true; }, 500,
           "proxy_secret_failed"},
          {"credential read", [](ServersLauncher& a) { a.credentials->failGet = true; }, 500, "credential_failed"},
          {"credential write", [](ServersLauncher& a) { a.credentials->failSet = true; }, 500, "credential_failed"},
          {"state file", [](ServersLauncher& a) { a.envFiles->failing = true; }, 500, "store_failed"},
      },
      [&] { return app.call("PUT", "/servers/" + id, updateBody()); }, [&] { expectUnchanged(id, before); });
  auto r = app.call("PUT", "/servers/" + id, updateBody());
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(app.credentials->saved(id), "new-pw");
  EXPECT_EQ(app.proxySecrets->saved(id), "new-proxy-pw");
  EXPECT_EQ(r.data()["route"]["proxy"]["secret_revision"], 2);
  EXPECT_EQ(r.data()["username"], "ops");
}

TEST_F(ServersTransaction, UpdateOfAServerDeletedMeanwhileIsNotFoundAndLeavesNoSecret) {
  const std::string id = seed();
  // The delete lands after the update wrote the new password and before it
  // saves the record.
  app.credentials->afterSet = [&](std::string_view) {
    app.credentials->afterSet = nullptr;
    auto r = app.call("DELETE", "/servers/" + id);
    EXPECT_EQ(r.status, 200) << r.text;
  };
  auto r = app.call("PUT", "/servers/" + id, updateBody());
  EXPECT_EQ(r.status, 404) << r.text;
  EXPECT_EQ(r.code(), "server_not_found");
  EXPECT_TRUE(app.store->snapshot().servers.empty());
  EXPECT_EQ(app.credentials->saved(id), std::nullopt);
  EXPECT_EQ(app.proxySecrets->saved(id), std::nullopt);
}

TEST_F(ServersTransaction, SwitchingToDirectDeletesTheProxySecretAndAFailedWriteBringsItBack) {
  const std::string id = seed();
  const Json before = app.stored(id);
  app.envFiles->failing = true;
  auto failed = app.call("PUT", "/servers/" + id, Json{{"route", {{"mode", "direct"}}}});
  app.envFiles->failing = false;
  EXPECT_EQ(failed.code(), "store_failed");
  expectUnchanged(id, before);

  auto r = app.call("PUT", "/servers/" + id, Json{{"route", {{"mode", "direct"}}}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(app.proxySecrets->saved(id), std::nullopt);
  EXPECT_EQ(r.data()["route"]["proxy"]["port"], 0);
}

TEST_F(ServersTransaction, AFailedCredentialRestoreIsLogged) {
  const std::string id = seed();
  const Json before = app.stored(id);
  // The new password is written, the state file refuses, and putting the old
  // password back fails too: the user gets the store's error, the log the rest.
  app.envFiles->failing = true;
  app.credentials->failSetAfter = app.credentials->sets + 1;
  auto r = app.call("PUT", "/servers/" + id, Json{{"password", "new-pw"}});
  app.envFiles->failing = false;
  app.credentials->failSetAfter = -1;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code(), "store_failed");
  EXPECT_TRUE(app.log->contains("restore credential for " + id + ": write credential: device is gone"));
  EXPECT_EQ(app.stored(id), before);
  EXPECT_EQ(app.proxySecrets->saved(id), "proxy-pw");
}

}  // namespace
}  // namespace tavix::gateway::testing
