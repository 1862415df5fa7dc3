// Servers known by their Tavix ID: the address comes from the directory on
// every connection and is never stored, through the API alone.
#include <gtest/gtest.h>

#include "gateway/servers/servers_fixture.h"
#include "support/fake_directory.h"
#include "support/fake_tavix.h"

namespace tavix::gateway::testing {
namespace {

using base::Json;

// Runs the servers API of a launcher whose settings point at a fake directory, so a server given
// by tavix_id has its address looked up over HTTP during the call. The directory's canned answer
// for demo-box carries the fake instance's own base URL, which leads the launcher from one fake to
// the other. The tests then compare the reply, the stored record and the request counts of both
// fakes.
Settings directorySettings(const testsupport::FakeDirectory& directory) {
  Settings s;
  s.tavixResolverBaseUrl = directory.baseUrl();
  return s;
}

class TavixTargetTest : public ::testing::Test {
 protected:
  Json answers() const {
    return {{"demo-box", {{"http", 200}, {"json", {{"status", "active"}, {"origin", fake.baseUrl()}}}}},
            {"gone-box", {{"http", 200}, {"json", {{"status", "expired"}}}}}};
  }
  // Counts only requests whose url equals the resolve path exactly; each comparison adds 0 or 1.
  int resolves(const std::string& id) {
    int n = 0;
    for (const auto& r : directory.requests()) n += r.value("url", "") == "/api/v1/resolve/" + id;
    return n;
  }

  // The order of these members matters: answers() reads fake.baseUrl() while directory is being
  // built, and app takes its settings from directory.
  testsupport::FakeTavix fake;
  testsupport::FakeDirectory directory{answers()};
  ServersLauncher app{directorySettings(directory)};
};

TEST_F(TavixTargetTest, TestSaveAndConnectResolveTheIdEachTime) {
  ASSERT_TRUE(fake.ready());
  ASSERT_TRUE(directory.ready());
  const Json input = {{"name", "by id"},      {"tavix_id", "demo-box"}, {"username", "admin"},
                      {"password", "secret"}, {"save_password", true},  {"check_interval_seconds", 0}};

  auto tested = app.call("POST", "/servers/test", Json{{"tavix_id", "demo-box"}, {"password", "secret"}});
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_EQ(tested.data()["base_url"], fake.baseUrl());
  EXPECT_EQ(resolves("demo-box"), 1);

  auto created = app.call("POST", "/servers", input);
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.data().value("id", "");
  const Json stored = app.stored(id);
  EXPECT_EQ(stored.value("tavix_id", ""), "demo-box");
  EXPECT_EQ(stored.value("address", ""), "") << "a Tavix ID target keeps no address";
  EXPECT_EQ(stored.value("tls_fingerprint", ""), "");

  // Taken after the create, so lookups made by saving do not count; the difference belongs to the
  // connect alone.
  const int before = resolves("demo-box");
  auto connected = app.call("POST", "/servers/" + id + "/connect", Json::object());
  ASSERT_EQ(connected.status, 200) << connected.text;
  EXPECT_EQ(resolves("demo-box"), before + 1);
  EXPECT_EQ(fake.count("POST /@admin/api/link/login"), 2) << "one for the test, one for the session";
  EXPECT_EQ(app.stored(id).value("address", ""), "") << "the resolved origin is not written back";
}

TEST_F(TavixTargetTest, AnIdThatIsNotActiveIsRefusedWithTheDirectoryWord) {
  auto created = app.call("POST", "/servers",
                          {{"name", "gone"},
                           {"tavix_id", "gone-box"},
                           {"username", "admin"},
                           {"password", "secret"},
                           {"save_password", true},
                           {"check_interval_seconds", 0}});
  EXPECT_EQ(created.status, 502) << created.text;
  EXPECT_EQ(created.body.value("code", ""), "resolve_failed") << created.text;
  EXPECT_NE(created.text.find("expired"), std::string::npos) << created.text;
  // The refusal comes before the instance is contacted, so no password was sent to its login.
  EXPECT_EQ(fake.count("POST /@admin/api/link/login"), 0);
  EXPECT_TRUE(app.store->snapshot().servers.empty());
}

}  // namespace
}  // namespace tavix::gateway::testing
