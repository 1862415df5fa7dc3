// A launcher with real stores and the fake remote instance, for the sign-in,
// status and dashboard tests: servers are added through the API (or put
// straight into the store when the API would refuse them), and the fake's
// counters tell what reached the remote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/text.h"
#include "gateway/servers/servers_fixture.h"
#include "support/fake_tavix.h"

namespace tavix::gateway::testing {

using base::Json;

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class SignInTest : public ::testing::Test {
 protected:
  std::string plainAddress(const testsupport::FakeTavix& f) const {
    return "http://127.0.0.1:" + std::to_string(f.port());
  }

  // A server of the fake over explicit http (saved without any network).
  std::string addServer(Json extra = Json::object(), const testsupport::FakeTavix* target = nullptr) {
    Json body = {{"name", "srv"},         {"address", plainAddress(target ? *target : fake)},
                 {"username", "admin"},   {"password", "secret"},
                 {"save_password", true}, {"check_interval_seconds", 0}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto r = app.call("POST", "/servers", body);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.data().value("id", "");
  }

  // A record put straight into the store (addresses the editor would
  // check against the network first), with its saved password.
  std::string storeServer(model::Server s, const std::string& password) {
    auto id = store::NewID(*std::make_shared<base::SystemRandom>());
    EXPECT_TRUE(id.has_value());
    s.id = *id;
    if (s.name.empty()) s.name = "stored";
    if (s.username.empty()) s.username = "admin";
    if (s.adminPath.empty()) s.adminPath = "/@admin";
    if (s.route.mode.empty()) s.route = model::DefaultRoutePolicy();
    auto created = app.store->createServer(s);
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    if (!password.empty()) {
      s.savePassword = true;
      EXPECT_TRUE(app.store->updateServer(s.id, [](model::Server& r) -> base::Status {
        r.savePassword = true;
        return {};
      }));
      EXPECT_TRUE(app.credentials->Set(s.id, s.username, password));
    }
    return s.id;
  }

  ApiReply connect(const std::string& id, const Json& body = Json::object()) {
    return app.call("POST", "/servers/" + id + "/connect", body);
  }
  ApiReply disconnect(const std::string& id) { return app.call("POST", "/servers/" + id + "/disconnect"); }

  int logins(testsupport::FakeTavix& f) { return f.count("POST /@admin/api/link/login"); }
  int logins() { return logins(fake); }
  int logouts() { return fake.count("POST /@admin/api/link/logout"); }
  int probes() { return fake.count("GET /@admin/api/session"); }

  bool suspended(const std::string& id) { return app.stored(id).value("background_check_suspended", false); }
  bool active(const std::string& id) { return app.server->connections().activeFor(id).has_value(); }

  ServersLauncher app;
  testsupport::FakeTavix fake;
};

}  // namespace tavix::gateway::testing
