/*
 * Requests pages from a running launcher over a raw HTTP/1.1 connection and checks status, headers
 * and body. Each test starts its own LauncherFixture with the default set of files and sends its
 * requests in sequence through one RawClient. Since the connection is reused, an answer with the
 * wrong length would also upset the checks after it. The tests share no state with one another.
 */
#include <gtest/gtest.h>

#include "gateway/launcher_fixture.h"

namespace tavix::gateway {
namespace {

using testing::LauncherFixture;
using testing::RawClient;

TEST(PageFiles, ServesFilesWithTypeAndCachePolicy) {
  LauncherFixture f;
  // The paths with two dots, plain or percent-encoded, get the same 404 as a missing file,
  // although /../index.html would lead to an existing one if it were resolved. /xterm-LICENSE has
  // no extension and is expected as HTML, but with the cache rule of the scripts and images.
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* cache;
    const char* body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "no-store", "<!doctype html><title>t</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "no-store", "<!doctype html><title>t</title>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "no-cache", "'use strict';"},
      {"/app.css", 200, "text/css; charset=utf-8", "no-cache", "body{}"},
      {"/favicon.svg", 200, "image/svg+xml", "no-cache", "<svg/>"},
      {"/icon.png", 200, "image/png", "no-cache", "\x89PNG"},
      {"/fonts/a.woff2", 200, "font/woff2", "no-cache", "w2"},
      {"/xterm-LICENSE", 200, "text/html; charset=utf-8", "no-cache", "MIT"},
      {"/api", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/fonts", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/../index.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/%2e%2e/index.html", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/fonts/%2E%2E/app.js", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
      {"/a..b", 404, "text/plain; charset=utf-8", "", "404 page not found\n"},
  };
  RawClient c(f.port());  // one keep-alive connection carries them all
  for (const auto& tc : cases) {
    auto r = c.roundTrip(testing::get(tc.path, f.appHost()));
    EXPECT_EQ(r.status, tc.status) << tc.path;
    EXPECT_EQ(r.header("Content-Type"), tc.type) << tc.path;
    EXPECT_EQ(r.header("Cache-Control"), tc.cache) << tc.path;
    EXPECT_EQ(r.msg.body(), tc.body) << tc.path;
    EXPECT_FALSE(r.has("ETag"));
    EXPECT_FALSE(r.has("Last-Modified"));
  }
}

TEST(PageFiles, HeadHasTheHeadersWithoutBody) {
  LauncherFixture f;
  RawClient c(f.port());
  auto r = c.roundTrip("HEAD /app.js HTTP/1.1\r\nHost: " + f.appHost() + "\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
  // The 13 bytes are the length of app.js, which a HEAD answer announces but does not send. A
  // client that waited for them would take the next answer for the body.
  EXPECT_EQ(r.header("Content-Length"), "13");
  EXPECT_TRUE(r.msg.body().empty());
  // The connection is still in step: the next answer is the next request's.
  auto next = c.roundTrip(testing::get("/app.css", f.appHost()));
  EXPECT_EQ(next.msg.body(), "body{}");
}

TEST(PageFiles, OtherMethodsAreNotAllowed) {
  LauncherFixture f;
  RawClient c(f.port());
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    // Content-Length: 0 marks the request as complete, so the same connection can carry the next
    // method.
    auto r = c.roundTrip(std::string(method) + " /app.js HTTP/1.1\r\nHost: " + f.appHost() +
                         "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    EXPECT_EQ(r.msg.body(), "method not allowed\n");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace tavix::gateway
