// The pass-through of a server's terminal and file sub-routes to the fake
// Tavix instance: which routes go out, with which credentials, and large
// bodies streamed both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "gateway/workspace/terminal/pass_through.h"
#include "gateway/workspace/terminal/terminal_harness.h"
#include "http/api_reply.h"
#include "support/heap_growth.h"
#include "support/pattern_body.h"

namespace tavix::gateway {
namespace {

using testing::PageClient;
using testing::TerminalHarness;

// With exceptions switched off, malformed text gives a discarded value instead of throwing from
// parse.
nlohmann::json body(const http::testing::Reply& r) { return nlohmann::json::parse(r.msg.body(), nullptr, false); }

TEST(PassThrough, OnlyTheNamedRoutesReachTheRemote) {
  TerminalHarness t;
  const std::string base = "/api/servers/" + t.id;
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string remote;  // the remote path it reached, or the error code
  };
  // Method and path must both match, so POST on prefs is refused although GET passes. Dot segments
  // are refused plain and as "%2e", as are encoded slashes and backslashes, since the remote might
  // decode them into a path outside the named routes. An ordinary escape such as "%20" is fine and
  // arrives decoded.
  const std::vector<Case> cases = {
      {"GET", "/terminal/prefs", 200, "/api/terminal/prefs"},
      {"POST", "/terminal/favorites", 200, "/api/terminal/favorites"},
      {"POST", "/terminal/commands", 200, "/api/terminal/commands"},
      {"DELETE", "/terminal/http/sessions/a%20b", 200, "/api/terminal/http/sessions/a b"},
      {"POST", "/terminal/prefs", 404, "terminal endpoint not found"},
      {"GET", "/terminal/http/", 404, "terminal endpoint not found"},
      {"GET", "/terminal/other", 404, "terminal endpoint not found"},
      {"GET", "/terminal/http/../../system/overview", 404, "terminal endpoint not found"},
      {"GET", "/terminal/http/x/..", 404, "terminal endpoint not found"},
      {"GET", "/terminal/http/%2e%2e/%2E%2e/system/overview", 404, "terminal endpoint not found"},
      {"GET", "/terminal/http/a%2F..%2F..%2Fsystem", 404, "terminal endpoint not found"},
      {"GET", "/terminal/http/a%5c..%5csystem", 404, "terminal endpoint not found"},
      {"POST", "/files/upload/check", 200, "/api/files/upload/check"},
      {"PUT", "/files/chmod", 200, "/api/files/chmod"},
      {"GET", "/files/format", 404, "file endpoint not found"},
      {"GET", "/files/list/..", 404, "file endpoint not found"},
      {"GET", "/files/upload%2Fcheck", 404, "file endpoint not found"},
  };
  for (const auto& c : cases) {
    auto r = t.request(c.method, base + c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.msg.body();
    auto json = body(r);
    if (c.status == 200) {
      // The fake instance echoes the request it received, so these values show what went out and
      // not what the page asked for.
      EXPECT_EQ(json["data"]["path"], c.remote) << c.path;
      EXPECT_EQ(json["data"]["method"], c.method) << c.path;
      EXPECT_EQ(json["data"]["auth"], "bearer") << c.path;
      EXPECT_EQ(r.header(kPassThroughHeader), "1");
    } else {
      EXPECT_EQ(json["error"], c.remote) << c.path;
      // The launcher's own refusals lack the marker, which lets the page tell them from an answer
      // of the remote.
      EXPECT_FALSE(r.has(kPassThroughHeader));
    }
  }
  // Nothing but the named routes went out.
  for (const auto& seen : t.h.fake->requests()) EXPECT_EQ(seen.path.find("/system"), std::string::npos) << seen.path;
}

TEST(PassThrough, TheQueryAndBodyGoOnAndRemoteErrorsComeBackUnwrapped) {
  TerminalHarness t;
  const std::string base = "/api/servers/" + t.id;
  auto listed = t.request("POST", base + "/files/list?path=%2Fsrv%2Fa%20b&x=1", R"({"hidden":true})");
  ASSERT_EQ(listed.status, 200) << listed.msg.body();
  // The query travels exactly as typed: "%2F" and "%20" are neither decoded nor encoded again.
  EXPECT_EQ(body(listed)["data"]["query"], "?path=%2Fsrv%2Fa%20b&x=1");
  EXPECT_EQ(body(listed)["data"]["body"], R"({"hidden":true})");
  auto seen = t.h.fake->requests("POST /@admin/api/files/list");
  ASSERT_EQ(seen.size(), 1u);
  // The request carries the remote's own origin and a bearer token. The Cookie header is empty, so
  // the page's launcher session does not reach the remote.
  EXPECT_EQ(seen[0].value("Origin"), t.h.fake->baseUrl());
  EXPECT_EQ(seen[0].value("Cookie"), "");
  // The local string named base does not get in the way: a name in front of "::" is looked up
  // among namespaces and types, not variables.
  EXPECT_TRUE(base::startsWith(seen[0].value("Authorization"), "Bearer "));

  // The remote's own "locked" passes as it is, marked as the remote's.
  t.h.fake->configure({{"overrides",
                        {{"GET /@admin/api/terminal/prefs",
                          {{"status", 401}, {"body", R"({"code":"locked","error":"remote locked"})"}}}}}});
  auto locked = t.request("GET", base + "/terminal/prefs");
  // Status and body match what a locked launcher might plausibly say, so the header checked below
  // is what tells the page whose answer this is.
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.msg.body(), R"({"code":"locked","error":"remote locked"})");
  EXPECT_EQ(locked.header(kPassThroughHeader), "1");
}

// Collects repeated fields in order. Reading a single value would hide a second copy, for example
// a remote's header standing next to the launcher's.
std::vector<std::string> valuesOf(const http::testing::Reply& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : r.msg)
    if (base::equalFoldAscii(f.name_string(), name)) out.emplace_back(f.value());
  return out;
}

// A hostile remote answers a file read and a terminal call with a page,
// steering headers and cookies: the page gets the body and what describes
// it, under the launcher's own security headers and a sandbox policy.
TEST(PassThrough, AnswersCarryOnlyTheirBodysHeadersAndASandboxPolicy) {
  TerminalHarness t;
  const nlohmann::json hostile = {
      {"status", 200},
      {"contentType", "text/html"},
      {"body", "<script src=\"/api/servers/" + t.id + "/terminal/http/x.js\"></script>"},
      {"headers",
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "*"},
        {"Refresh", "0; url=http://127.0.0.1:1/"},
        {"Link", "</x.js>; rel=preload; as=script"},
        {"Content-Security-Policy", "script-src *"},
        {"Content-Security-Policy-Report-Only", "default-src *"},
        {"Set-Cookie", nlohmann::json::array({"a=1; Path=/", "b=2; Domain=tavix.localhost"})},
        {"Clear-Site-Data", "\"*\""},
        {"Service-Worker-Allowed", "/"},
        {"Origin-Agent-Cluster", "?0"},
        {"X-Frame-Options", "ALLOWALL"},
        {"X-Content-Type-Options", "none"},
        {"WWW-Authenticate", "Basic realm=\"tavix\""},
        {"X-Tavix-Pass-Through", "0"},
        {"Content-Disposition", "inline; filename=\"a.html\""},
        {"ETag", "\"v1\""},
        {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}}};
  // Two routes get the same hostile answer, one from the file side and one from the terminal side,
  // so that both are held to the same header rules.
  t.h.fake->configure(
      {{"overrides", {{"GET /@admin/api/files/read", hostile}, {"GET /@admin/api/terminal/http/page", hostile}}}});
  // An allow list in lower case: a header the remote invents fails the test without having to be
  // named here. It permits these names but does not demand them.
  const std::set<std::string> allowed = {"content-type",
                                         "content-disposition",
                                         "etag",
                                         "last-modified",
                                         "cache-control",
                                         "x-content-type-options",
                                         "referrer-policy",
                                         "x-frame-options",
                                         "content-security-policy",
                                         "date",
                                         "server",
                                         "x-tavix-pass-through",
                                         "content-length",
                                         "transfer-encoding",
                                         "connection",
                                         "keep-alive"};
  for (const std::string path : {"/files/read?path=%2Fa.html", "/terminal/http/page"}) {
    auto r = t.request("GET", "/api/servers/" + t.id + path);
    ASSERT_EQ(r.status, 200) << path << ": " << r.msg.body();
    EXPECT_NE(r.msg.body().find("<script"), std::string::npos) << "the body passes unchanged";
    for (const auto& f : r.msg)
      EXPECT_TRUE(allowed.contains(base::toLowerAscii(f.name_string()))) << path << ": " << f.name_string();
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Content-Disposition"), "inline; filename=\"a.html\"");
    EXPECT_EQ(r.header("ETag"), "\"v1\"");
    // The comparison is with a one-element list, so the remote's "none" must have been replaced
    // and not merely joined by the launcher's value. The same goes for the two checks below.
    EXPECT_EQ(valuesOf(r, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(valuesOf(r, "X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(valuesOf(r, kPassThroughHeader), std::vector<std::string>{"1"});
    const auto policies = valuesOf(r, "Content-Security-Policy");
    // Browsers enforce each policy they receive, so the sandbox policy can only tighten the
    // launcher's own. Exactly two also means that the remote's "script-src *" was dropped.
    ASSERT_EQ(policies.size(), 2u) << path;
    EXPECT_NE(policies[0].find("script-src 'self'"), std::string::npos) << "the launcher's own policy stands";
    EXPECT_EQ(policies[1], kPassThroughPolicy);
  }
}

// What the browser would run or apply never loads from a remote answer;
// the page's fetches, downloads and images do.
TEST(PassThrough, RequestsThatWouldLoadTheAnswerAsCodeAreRefused) {
  TerminalHarness t;
  const std::string target = "/api/servers/" + t.id + "/files/stat";
  // Sec-Fetch-Dest is set by the browser and says what the answer will be used for. "Style" checks
  // that letter case does not matter, and the empty entry sends no such header, which is accepted.
  struct Case {
    std::string dest;
    int status;
  } cases[] = {
      {"script", 403},
      {"Style", 403},
      {"worker", 403},
      {"sharedworker", 403},
      {"serviceworker", 403},
      {"audioworklet", 403},
      {"paintworklet", 403},
      {"empty", 200},
      {"document", 200},
      {"image", 200},
      {"", 200},
  };
  int sent = 0;
  for (const auto& c : cases) {
    testing::RawClient api(t.h.f.port());
    const std::string extra = c.dest.empty() ? "" : "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: " + c.dest + "\r\n";
    auto r = api.roundTrip(t.call("GET", target, "", true, extra));
    EXPECT_EQ(r.status, c.status) << c.dest << ": " << r.msg.body();
    if (c.status == 403) {
      EXPECT_EQ(body(r)["code"], "pass_through_refused") << c.dest;
      EXPECT_FALSE(r.has(kPassThroughHeader));
    } else {
      ++sent;
    }
  }
  // Only the accepted calls may show up at the remote, so a refusal has to happen before the
  // request is passed on.
  EXPECT_EQ(t.h.fake->count("GET /@admin/api/files/stat"), sent);
}

TEST(PassThrough, FileRoutesOutsideTheListAnswer404EvenWithoutASession) {
  TerminalHarness t;
  // With the connection gone, the order of the checks shows: an unlisted route is a 404 before the
  // connection matters, a listed one gives 409, and a caller who is not signed in gets 401 ahead
  // of that.
  t.h.f.server().connections().remove(t.id);
  auto outside = t.request("GET", "/api/servers/" + t.id + "/files/format");
  EXPECT_EQ(outside.status, 404);
  auto list = t.request("GET", "/api/servers/" + t.id + "/files/list");
  EXPECT_EQ(list.status, 409);
  EXPECT_EQ(body(list)["error"], "connect to this Tavix before using this feature");
  EXPECT_EQ(t.request("GET", "/api/servers/" + t.id + "/files/list", "", false).status, 401);
}

TEST(PassThrough, RedirectsOnTheRemotesOwnOriginAreFollowedFourTimes) {
  TerminalHarness t;
  t.h.fake->configure(
      {{"redirects", {{"GET /@admin/api/files/stat", {{"hops", 4}}}, {"GET /@admin/api/files/read", {{"hops", 5}}}}}});
  auto four = t.request("GET", "/api/servers/" + t.id + "/files/stat");
  EXPECT_EQ(four.status, 200) << four.msg.body();
  // The hop counter in the query proves that the fourth redirect was really followed; a fifth one
  // turns the whole call into a 502.
  EXPECT_EQ(body(four)["data"]["query"], "?__hop=4");
  auto five = t.request("GET", "/api/servers/" + t.id + "/files/read");
  EXPECT_EQ(five.status, 502);
  EXPECT_EQ(body(five)["error"], "too many redirects");
}

TEST(PassThrough, FiftyMiBStreamBothWaysByteForByteInBoundedMemory) {
  TerminalHarness t;
  // Far above the 8 MiB (8 << 20) of heap growth allowed below, so holding the whole body in
  // memory in either direction would fail the test.
  const size_t size = 50 * 1024 * 1024;
  const std::string base = "/api/servers/" + t.id;
  (void)testsupport::patternBlock();  // made before memory is measured

  testsupport::PatternRead got;
  // A failing ASSERT inside the lambda returns only from the lambda, not from the test. That is
  // why got lives outside and is checked again afterwards.
  const size_t downloadGrowth = testsupport::peakHeapGrowth([&] {
    PageClient page(t.h.f.port());
    page.send(t.call("GET", base + "/files/download?size=" + std::to_string(size)));
    ASSERT_TRUE(page.readHead());
    EXPECT_EQ(page.status(), 200u);
    EXPECT_EQ(page.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(page.header("Content-Disposition"), "attachment; filename=\"blob.bin\"");
    EXPECT_FALSE(page.has("Set-Cookie"));
    const auto cacheControl = page.headers("Cache-Control");
    ASSERT_FALSE(cacheControl.empty());
    EXPECT_EQ(cacheControl.front(), "no-store");
    EXPECT_EQ(page.header(kPassThroughHeader), "1");
    got = testsupport::readPatternBody(page);
  });
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.received, size);
  EXPECT_TRUE(got.identical);
  EXPECT_LT(downloadGrowth, size_t{8} << 20);

  std::string answer;
  const size_t uploadGrowth = testsupport::peakHeapGrowth([&] {
    PageClient page(t.h.f.port());
    page.send(t.call("POST", base + "/files/upload", "", true,
                     "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) + "\r\n"));
    // The head went out first with the full length declared; the body follows in pieces, so the
    // test itself does not need 50 MiB either.
    testsupport::sendPatternBody(page, size);
    ASSERT_TRUE(page.readHead());
    EXPECT_EQ(page.status(), 200u);
    answer = page.readBody();
  });
  auto json = nlohmann::json::parse(answer, nullptr, false);
  EXPECT_EQ(json["data"]["size"], size) << answer;
  // The hash is taken by the remote over what arrived and compared with one computed here from the
  // pattern, so no copy of the body is kept.
  EXPECT_EQ(json["data"]["sha256"], testsupport::patternSha256(size));
  EXPECT_LT(uploadGrowth, size_t{8} << 20);
}

// A body over the page API's cap never reaches the remote, cut short or
// otherwise: a declared length over it is answered before any body byte is
// read, a chunked body is read to the cap first. Upload bodies are not
// capped (the streaming test below).
TEST(PassThrough, AnOversizedBodyIsRefusedBeforeTheRemoteIsAsked) {
  TerminalHarness t;
  const std::string write = "/api/servers/" + t.id + "/files/write";
  const size_t cap = http::kAPIBodyLimit;
  // Builds a chunked body by hand: each chunk starts with its size in hex, 50000 being "c350", and
  // a chunk of size 0 ends the body. As n is at most left, the unsigned subtraction cannot wrap.
  const auto chunked = [](size_t size) {
    std::string out;
    for (size_t left = size; left > 0;) {
      const size_t n = std::min<size_t>(left, 50000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size + std::string(n, 'w') + "\r\n";
      left -= n;
    }
    return out + "0\r\n\r\n";
  };

  {
    PageClient page(t.h.f.port());
    // Only the head: the answer must not wait for the body.
    page.send(t.call("POST", write, "", true,
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n"));
    // No body byte has been sent at this point, so a launcher that waited for the body would never
    // get as far as answering.
    ASSERT_TRUE(page.readHead());
    EXPECT_EQ(page.status(), 400u);
    EXPECT_EQ(nlohmann::json::parse(page.readBody(), nullptr, false)["code"], "bad_request");
  }
  {
    PageClient page(t.h.f.port());
    // A chunked body declares no total, so the launcher can only find out by reading; one byte
    // over the cap is enough for the refusal.
    page.send(t.call("POST", write, "", true, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
              chunked(cap + 1));
    ASSERT_TRUE(page.readHead());
    EXPECT_EQ(page.status(), 400u);
    EXPECT_EQ(nlohmann::json::parse(page.readBody(), nullptr, false)["code"], "bad_request");
  }
  EXPECT_TRUE(t.h.fake->requests("POST /@admin/api/files/write").empty());

  // At the cap both go through whole, with their length.
  auto declared = t.request("POST", write, std::string(cap, 'w'));
  EXPECT_EQ(declared.status, 200) << declared.msg.body();
  {
    PageClient page(t.h.f.port());
    page.send(t.call("POST", write, "", true, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
              chunked(cap));
    ASSERT_TRUE(page.readHead());
    EXPECT_EQ(page.status(), 200u);
    EXPECT_EQ(nlohmann::json::parse(page.readBody(), nullptr, false)["data"]["body"], std::string(cap, 'w'));
  }
  auto seen = t.h.fake->requests("POST /@admin/api/files/write");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    // The chunked request also arrives with a length, which can be known only once the whole body
    // has been read. That is how an oversized one is refused before the remote is asked.
    EXPECT_EQ(r.value("Content-Length"), std::to_string(cap));
    EXPECT_EQ(r.value("Transfer-Encoding"), "");
  }
}

// Forty calls in flight at once leave at most eight connections waiting
// for the next call to that remote, however many network threads carried
// them.
TEST(PassThrough, ParallelCallsLeaveAtMostEightIdleConnectionsToTheRemote) {
  TerminalHarness t;
  constexpr int kCalls = 40;
  // The harness may already hold connections to the remote, so the counts below are relative to
  // this figure.
  const int openBefore = t.h.fake->stats()["connections"]["open"].get<int>();
  // The remote holds its answers back, which keeps the calls in flight together. Without this,
  // early calls could finish and hand their connection to later ones.
  t.h.fake->configure({{"holds", {{"GET /@admin/api/files/list", true}}}});
  std::vector<std::unique_ptr<PageClient>> pages;
  for (int i = 0; i < kCalls; ++i) {
    pages.push_back(std::make_unique<PageClient>(t.h.f.port()));
    pages.back()->send(t.call("GET", "/api/servers/" + t.id + "/files/list?i=" + std::to_string(i)));
  }
  ASSERT_TRUE(testing::waitUntil(
      [&] { return t.h.fake->stats()["counts"].value("HELD GET /@admin/api/files/list", 0) == kCalls; }));
  // One connection for each held call, which proves that there really is a surplus to close
  // afterwards.
  EXPECT_GE(t.h.fake->stats()["connections"]["open"].get<int>(), openBefore + kCalls);
  t.h.fake->releaseHeld();
  for (auto& page : pages) {
    ASSERT_TRUE(page->readHead());
    EXPECT_EQ(page->status(), 200u);
    (void)page->readBody();
  }
  int open = 0;
  // Connections close some time after the answers are read, so the count is polled. The variable
  // sits outside the lambda so that a failure can report the last value seen.
  EXPECT_TRUE(testing::waitUntil([&] {
    open = t.h.fake->stats()["connections"]["open"].get<int>();
    return open <= openBefore + 8;
  })) << open
      << " connections still open, " << openBefore << " before";
}

}  // namespace
}  // namespace tavix::gateway
