/*
 * Drives the launcher's PIN endpoints over a raw HTTP connection and compares whole response
 * bodies and cookie headers, so that a change in the wire format shows at once. A small client
 * builds the requests by hand and carries the session cookie from one reply to the next, as a
 * browser would. The steps within a test build on each other: the PIN set early on is the one
 * later locked, guessed at and changed. An injected clock takes the first test through a lockout
 * without waiting.
 */
#include <gtest/gtest.h>

#include "gateway/launcher_fixture.h"

namespace tavix::gateway {
namespace {

using testing::LauncherFixture;
using testing::RawClient;

// Keeps one connection and one cookie across calls. It refers to the fixture, which must outlive
// it, and f has to stay the first member because the initializer of client reads the port from it.
struct Api {
  LauncherFixture& f;
  std::unique_ptr<RawClient> client = std::make_unique<RawClient>(f.port());
  std::string cookie;  // "tavix_launcher_session=..." once set

  testing::Reply call(std::string_view method, std::string_view path, std::string_view body = "") {
    std::string req = std::string(method) + " /api" + std::string(path) + " HTTP/1.1\r\nHost: " + f.appHost() +
                      "\r\nOrigin: http://" + f.appHost() + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    // The length is sent even when it is 0, so the server can tell where the request ends on a
    // connection that stays open.
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    auto r = client->roundTrip(req);
    // After a reply that ends the connection the next request needs a new one, or it would be
    // written to a closed socket.
    if (!r.msg.keep_alive()) client = std::make_unique<RawClient>(f.port());
    const std::string set = r.header("Set-Cookie");
    // Keeps name=value and drops the attributes. The reply to a lock leaves
    // "tavix_launcher_session=", which is not empty, so the next request still sends the cookie,
    // without a value.
    if (!set.empty()) cookie = set.substr(0, set.find(';'));
    return r;
  }
};

std::string okBody(std::string_view data) { return "{\"data\":" + std::string(data) + ",\"ok\":true}\n"; }
std::string errBody(int status, std::string_view code, std::string_view message) {
  // The message is put in as it stands, without JSON escaping, so expected messages must not hold
  // quotes or backslashes.
  return "{\"code\":\"" + std::string(code) + "\",\"error\":\"" + std::string(message) +
         "\",\"ok\":false,\"status\":" + std::to_string(status) + "}\n";
}

TEST(LauncherEndpoints, SetUpUnlockLockAndActivity) {
  auto clock = std::make_shared<testing::ManualClock>();
  Environment env;
  env.clock = clock;
  LauncherFixture f(std::move(env));
  Api api{f};

  auto status = api.call("GET", "/status");
  EXPECT_EQ(
      status.msg.body(),
      okBody("{\"app_name\":\"Tavix 管理器\",\"pin_configured\":false,\"unlocked\":false,\"version\":\"0.1.31\"}"));
  EXPECT_EQ(api.call("POST", "/activity").msg.body(), errBody(401, "locked", "launcher is locked"));
  EXPECT_EQ(api.call("POST", "/pin/unlock", R"({"pin":"123456"})").msg.body(),
            errBody(401, "invalid_pin", "PIN is not configured"));
  EXPECT_EQ(api.call("POST", "/pin/setup", R"({"pin":"123456","confirm":"654321"})").msg.body(),
            errBody(400, "pin_setup_failed", "PIN confirmation does not match"));
  // The unknown key x refuses the whole request although both PINs agree. Nothing was stored, or
  // the same set-up without x would not succeed next.
  EXPECT_EQ(api.call("POST", "/pin/setup", R"({"pin":"123456","confirm":"123456","x":1})").status, 400);

  auto setup = api.call("POST", "/pin/setup", R"({"pin":"123456","confirm":"123456"})");
  EXPECT_EQ(setup.msg.body(), okBody("{\"unlocked\":true}"));
  const std::string setCookie = setup.header("Set-Cookie");
  EXPECT_EQ(setCookie.rfind("tavix_launcher_session=", 0), 0u);
  // 43200 seconds are 12 hours.
  EXPECT_NE(setCookie.find("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos);
  EXPECT_EQ(setCookie.find("Domain"), std::string::npos);

  EXPECT_EQ(api.call("GET", "/status").msg.body(),
            okBody("{\"app_name\":\"Tavix 管理器\",\"pin_configured\":true,\"unlocked\":true,\"version\":\"0.1.31\"}"));
  // A second set-up is refused before its body is even read.
  EXPECT_EQ(api.call("POST", "/pin/setup", "not json").msg.body(),
            errBody(409, "pin_configured", "PIN is already configured"));
  // The inner ok is the endpoint's own data, the outer one belongs to the envelope.
  EXPECT_EQ(api.call("POST", "/activity").msg.body(), okBody("{\"ok\":true}"));

  auto lock = api.call("POST", "/pin/lock");
  EXPECT_EQ(lock.msg.body(), okBody("{\"locked\":true}"));
  EXPECT_EQ(lock.header("Set-Cookie"), "tavix_launcher_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  api.cookie = setCookie.substr(0, setCookie.find(';'));  // the old cookie, as a stale tab would send it
  // The cookie still holds the right token, so the 401 shows that locking took effect in the
  // server and not merely by clearing the browser's cookie.
  EXPECT_EQ(api.call("POST", "/activity").status, 401);
  // Even the right current PIN does not help here: changing it needs an unlocked launcher first.
  EXPECT_EQ(
      api.call("POST", "/pin/change", R"({"current_pin":"123456","new_pin":"111111","confirm":"111111"})").msg.body(),
      errBody(401, "locked", "launcher is locked"));

  // Five wrong PINs lock out; during the lockout even the right one is 429.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(api.call("POST", "/pin/unlock", R"({"pin":"000000"})").msg.body(),
              errBody(401, "invalid_pin", "incorrect PIN"));
  EXPECT_EQ(api.call("POST", "/pin/unlock", R"({"pin":"123456"})").msg.body(),
            errBody(429, "pin_locked", "too many PIN attempts; try again later"));
  // Five failures cost 30 s, and at exactly that point the right PIN is accepted.
  clock->advance(std::chrono::seconds(30));
  auto unlocked = api.call("POST", "/pin/unlock", R"({"pin":"123456"})");
  EXPECT_EQ(unlocked.msg.body(), okBody("{\"unlocked\":true}"));
  EXPECT_EQ(unlocked.header("Set-Cookie"), setCookie);  // one token for the life of the process
  EXPECT_EQ(api.call("POST", "/activity").status, 200);
}

TEST(LauncherEndpoints, ChangeThePin) {
  LauncherFixture f;
  Api api{f};
  ASSERT_EQ(api.call("POST", "/pin/setup", R"({"pin":"123456","confirm":"123456"})").status, 200);
  // A wrong current PIN is a failed sign-in, 401 with invalid_pin. Faults in the new PIN, in the
  // two requests after it, are 400 with pin_change_failed.
  EXPECT_EQ(
      api.call("POST", "/pin/change", R"({"current_pin":"000000","new_pin":"111111","confirm":"111111"})").msg.body(),
      errBody(401, "invalid_pin", "incorrect PIN"));
  EXPECT_EQ(
      api.call("POST", "/pin/change", R"({"current_pin":"123456","new_pin":"111111","confirm":"111112"})").msg.body(),
      errBody(400, "pin_change_failed", "new PIN confirmation does not match"));
  EXPECT_EQ(api.call("POST", "/pin/change", R"({"current_pin":"123456","new_pin":"1","confirm":"1"})").msg.body(),
            errBody(400, "pin_change_failed", "PIN must be between 6 and 128 characters"));
  EXPECT_EQ(
      api.call("POST", "/pin/change", R"({"current_pin":"123456","new_pin":"111111","confirm":"111111"})").msg.body(),
      okBody("{\"changed\":true}"));
  // The page stays signed in; the new PIN is the one that unlocks.
  EXPECT_EQ(api.call("POST", "/activity").status, 200);
  // One wrong guess, together with the wrong current PIN above, stays below the five that lock
  // out, so the next unlock is not held up.
  EXPECT_EQ(api.call("POST", "/pin/unlock", R"({"pin":"123456"})").status, 401);
  EXPECT_EQ(api.call("POST", "/pin/unlock", R"({"pin":"111111"})").status, 200);
}

}  // namespace
}  // namespace tavix::gateway
