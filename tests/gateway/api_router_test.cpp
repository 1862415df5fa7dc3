/*
 * Sends raw HTTP requests to a running launcher and compares status, headers and exact reply
 * bytes, so a change in the wire format fails here. Some tests cover what is refused before a
 * handler runs: writes from another origin and requests whose fetch metadata names another site.
 * Others skip the network and ask the route table, the pattern matcher or the envelope builders
 * directly. The last ones put a small handler behind its own server to check how a JSON body is
 * decoded under the size cap.
 */
#include <gtest/gtest.h>

#include "gateway/api_router.h"
#include "gateway/launcher_fixture.h"
#include "gateway/route_pattern.h"
#include "http/api_reply.h"

namespace tavix::gateway {
namespace {

using testing::LauncherFixture;
using testing::RawClient;

std::string post(std::string_view path, std::string_view host, std::string_view origin, std::string_view body = "{}") {
  std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

// The path has a row for POST but none for GET, so the status tells how far a request got: 400
// means the handler ran and missed its body, 403 means the origin check stopped it, 404 means a
// read passed that check and found no row.
TEST(APIRouter, OriginRuleForWrites) {
  LauncherFixture f;
  const std::string own = "http://" + f.appHost();
  struct Case {
    std::string method;
    // An empty string sends no Origin line at all. The accepted spellings show that letter case
    // and surrounding blanks do not count, while scheme and port do.
    std::string origin;
    int status;
  } cases[] = {
      // Allowed writes reach the handler, which finds no body.
      {"POST", "", 400},
      {"POST", own, 400},
      {"POST", "  HTTP://APP.TAVIX.LOCALHOST:" + std::to_string(f.port()) + "  ", 400},
      {"POST", "http://app.tavix.localhost:1", 403},
      {"POST", "https://" + f.appHost(), 403},
      {"POST", "http://evil.example", 403},
      {"PUT", "null", 403},
      {"DELETE", "http://evil.example", 403},
      {"GET", "http://evil.example", 404},
      {"HEAD", "http://evil.example", 404},
  };
  RawClient c(f.port());
  for (const auto& tc : cases) {
    std::string req = tc.method + " /api/pin/unlock HTTP/1.1\r\nHost: " + f.appHost() + "\r\n";
    if (!tc.origin.empty()) req += "Origin: " + tc.origin + "\r\n";
    req += "Content-Length: 0\r\n\r\n";
    // A HEAD answer ends after its headers whatever length they announce, so the client has to be
    // told not to wait for a body.
    auto r = c.roundTrip(req, tc.method == "HEAD");
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.origin;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    if (tc.status == 403) {
      EXPECT_EQ(r.msg.body(),
                "{\"code\":\"cross_origin_request\",\"error\":\"request origin is not allowed\",\"ok\":false,"
                "\"status\":403}\n");
    }
  }
}

// Another origin of the site (a remote page on a session host) or another
// site is refused whatever the method, before any handler; a request the
// page itself made, or one the browser says nothing about, goes on.
TEST(APIRouter, FetchMetadataOfAnotherOriginIsRefusedBeforeAnyHandler) {
  LauncherFixture f;
  const std::string own = "http://" + f.appHost();
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> sites;  // one "Sec-Fetch-Site" line each
    int status;
  } cases[] = {
      {"GET", "/api/status", {}, 200},
      {"GET", "/api/status", {"same-origin"}, 200},
      {"GET", "/api/status", {"none"}, 200},
      {"GET", "/api/status", {"same-site"}, 403},
      {"GET", "/api/status", {" Cross-Site "}, 403},
      {"GET", "/api/status", {"same-origin", "same-site"}, 403},
      {"HEAD", "/api/status", {"same-site"}, 403},
      {"GET", "/api/nothing", {"same-site"}, 403},
      {"GET", "/api/servers/00000000000000000000000000000000/files/read", {"same-site"}, 403},
      // The page's own write still reaches the handler (which finds no body).
      {"POST", "/api/pin/unlock", {"same-origin"}, 400},
      {"POST", "/api/pin/unlock", {"same-site"}, 403},
  };
  RawClient c(f.port());
  for (const auto& tc : cases) {
    // The launcher's own Origin goes out in each case, so a 403 here comes from the Sec-Fetch-Site
    // lines and not from the origin rule for writes.
    std::string req = tc.method + " " + tc.path + " HTTP/1.1\r\nHost: " + f.appHost() + "\r\nOrigin: " + own + "\r\n";
    // These are separate header lines, not one joined value: "same-origin" followed by "same-site"
    // must be refused, so looking at the first line alone would not do.
    for (const auto& site : tc.sites) req += "Sec-Fetch-Site: " + site + "\r\n";
    req += "Content-Length: 0\r\n\r\n";
    auto r = c.roundTrip(req, tc.method == "HEAD");
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << " " << ::testing::PrintToString(tc.sites);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    if (tc.status == 403 && tc.method != "HEAD") {
      EXPECT_EQ(r.msg.body(),
                "{\"code\":\"cross_origin_request\",\"error\":\"request origin is not allowed\",\"ok\":false,"
                "\"status\":403}\n");
    }
  }
}

TEST(APIRouter, UnknownPathsAndMethodsFallThroughToNotFound) {
  LauncherFixture f;
  RawClient c(f.port());
  // "/api/status" exists, yet a trailing slash or a capital S turns it into a 404, so literal
  // paths are matched exactly. "/api/pin/setup" is a known path asked with the wrong method, and
  // that is a 404 too, not a 405.
  for (const char* path : {"/api/", "/api/pin/setup", "/api/status/", "/api/nothing", "/api/Status"}) {
    auto r = c.roundTrip(testing::get(path, f.appHost()));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.msg.body(),
              "{\"code\":\"not_found\",\"error\":\"launcher API endpoint not found\",\"ok\":false,\"status\":404}\n");
  }
}

TEST(APIReply, EnvelopeBytes) {
  // "zeta" goes in before "alpha" and must come out first, so the payload keeps its insertion
  // order, while the envelope's own keys appear in alphabetical order. "<b>" is not HTML-escaped.
  base::OrderedJson data = {{"zeta", 1}, {"alpha", "<b>"}};
  EXPECT_EQ(http::okEnvelope(data), "{\"data\":{\"zeta\":1,\"alpha\":\"<b>\"},\"ok\":true}\n");
  EXPECT_EQ(http::okEnvelope(nullptr), "{\"data\":null,\"ok\":true}\n");
  base::OrderedJson detail = {{"fingerprint", "AB"}};
  EXPECT_EQ(http::errorEnvelope(409, "tls_untrusted", "证书不受信任", &detail),
            "{\"code\":\"tls_untrusted\",\"detail\":{\"fingerprint\":\"AB\"},\"error\":\"证书不受信任\",\"ok\":false,"
            "\"status\":409}\n");
  // A lone 0xFF byte is not valid UTF-8 and would spoil the JSON, so it comes out as U+FFFD, the
  // three bytes EF BF BD.
  EXPECT_EQ(http::errorEnvelope(400, "bad_json", "bad \xff"),
            "{\"code\":\"bad_json\",\"error\":\"bad \xEF\xBF\xBD\",\"ok\":false,\"status\":400}\n");
}

// Which row answers a request, what its parameters took, and whether the
// router leaves the body's cap to the handler (the upload paths and the
// websockets).
TEST(APIRouter, TableMatchesPatternsMethodsAndOrder) {
  LauncherFixture f;
  // The table is queried directly, with paths that no longer carry the "/api" prefix. No request
  // is sent, so made-up ids will do.
  const ApiRouter& router = f.server().apiRouter();
  using beast::http::verb;
  struct Case {
    verb method;
    std::string path;
    std::string pattern;  // empty: no row, the launcher's 404
    std::string id;
    std::string rest;  // the "{name...}" parameter, if the row has one
    // This belongs to the row, not to the path: GET "/ssh/ws" leaves the limit to its handler,
    // POST "/ssh/ws" does not.
    bool uncapped = false;
  } cases[] = {
      {verb::post, "/config/import/inspect", "/config/import/inspect", "", "", true},
      {verb::post, "/config/import/inspect/", ""},
      {verb::get, "/pin/setup", ""},
      {verb::get, "/status/", ""},
      {verb::get, "/ssh/ws", "/ssh/ws", "", "", true},
      {verb::post, "/ssh/ws", "/ssh/ws"},
      {verb::get, "/ssh/", "/ssh/{path...}"},
      {verb::delete_, "/ssh/entries", "/ssh/{path...}", "", "entries"},
      {verb::put, "/ssh/entries/order", "/ssh/entries/order"},
      // A path that matches a row but not its method goes on to later rows.
      {verb::get, "/ssh/entries/order", "/ssh/entries/{id}", "order"},
      {verb::put, "/ssh/entries/", "/ssh/entries/{id}", ""},
      {verb::post, "/ssh/entries/e1/ticket", "/ssh/entries/{id}/ticket/{...}", "e1"},
      {verb::post, "/ssh/entries/e1/connect/more/", "/ssh/entries/{id}/connect/{...}", "e1"},
      {verb::get, "/ssh/entries/e1/files/list", "/ssh/entries/{id}/files/list", "e1"},
      {verb::get, "/ssh/entries//e1/files/list/", "/ssh/entries/{id}/files/list", "e1"},
      {verb::post, "/ssh/entries/e1/files/list", "/ssh/entries/{id}/files/{operation...}", "e1", "list"},
      {verb::get, "/ssh/entries/e1/files/a/b", "/ssh/entries/{id}/files/{operation...}", "e1", "a/b"},
      {verb::post, "/ssh/entries/abc/files/upload", "/ssh/entries/{id}/files/upload", "abc", "", true},
      {verb::get, "/ssh/entries/e1/files", "/ssh/entries/{id}/{action...}", "e1", "files"},
      {verb::get, "/ssh/entries/e1/files/", "/ssh/entries/{id}/{action...}", "e1", "files"},
      {verb::get, "/ssh/entries/e1/filesx/list", "/ssh/entries/{id}/{action...}", "e1", "filesx/list"},
      {verb::post, "/servers/test", "/servers/test"},
      {verb::post, "/servers/abc/test", "/servers/{id}/test/{...}", "abc"},
      {verb::get, "/servers/abc/clone-source/extra", "/servers/{id}/clone-source/{...}", "abc"},
      {verb::put, "/servers/abc/", "/servers/{id}", "abc"},
      {verb::post, "/servers/", "/servers/{id}", ""},
      {verb::get, "/servers/e1/files/list", "/servers/{id}/files/list", "e1"},
      {verb::put, "/servers/abc/files/upload", "/servers/{id}/files/upload", "abc", "", true},
      {verb::post, "/servers/abc/files/upload/batch", "/servers/{id}/files/upload/batch", "abc", "", true},
      {verb::post, "/servers/abc/files/upload/check", "/servers/{id}/files/upload/check", "abc", "", true},
      {verb::post, "/servers/abc/files/upload/finish", "/servers/{id}/files/upload/finish", "abc", "", true},
      {verb::post, "/servers/abc/files/uploads", "/servers/{id}/files/{path...}", "abc", "uploads"},
      {verb::post, "/servers//files/upload", "/servers/{id}/{action...}", "files", "upload"},
      {verb::get, "/servers/abc/terminal/ticket", "/servers/{id}/terminal/{path...}", "abc", "ticket"},
      {verb::delete_, "/servers/abc/terminal/http/a//b", "/servers/{id}/terminal/http/{path...}", "abc", "a//b"},
      {verb::get, "/servers/abc/terminal", "/servers/{id}/{action...}", "abc", "terminal"},
  };
  for (const auto& c : cases) {
    const auto found = router.match(c.method, c.path);
    const std::string label = std::string(beast::http::to_string(c.method)) + " " + c.path;
    // The pattern in the message is read only if the check fails, that is when a row was found, so
    // the dereference never meets an empty result.
    if (c.pattern.empty()) {
      EXPECT_FALSE(found) << label << " matched " << found->route->pattern;
      continue;
    }
    ASSERT_TRUE(found) << label;
    EXPECT_EQ(found->route->pattern, c.pattern) << label;
    EXPECT_EQ(found->params.get("id"), c.id) << label;
    const std::string_view pattern = found->route->pattern;
    if (pattern.ends_with("...}")) {
      // Cuts the name out of the last segment. In "/ssh/{path...}" the brace is at 5 and the size
      // is 14, so 14 - 5 - 5 = 4 characters from index 6 give "path"; the last 5 stands for the
      // opening brace plus "...}". For a bare "{...}" the name is empty and so is the expected
      // value, since that tail is matched but not kept.
      const auto open = pattern.rfind('{');
      EXPECT_EQ(found->params.get(pattern.substr(open + 1, pattern.size() - open - 5)), c.rest) << label;
    }
    EXPECT_EQ(found->route->body == BodyLimit::Handler, c.uncapped) << label;
  }
}

// Tries single patterns without table order in the way. "/a//x//" gives id "x", but "/a/x//y/z/"
// gives id "x" and rest "/y/z": one slash is the separator, an extra one stays in the rest, and
// the trailing one is dropped. A fixed segment after {id} is stricter, so "/a/x//b" does not
// match.
TEST(APIRouter, PatternSegments) {
  struct Case {
    std::string pattern;
    std::string path;
    std::optional<std::pair<std::string, std::string>> want;  // {id} and {rest...}
  } cases[] = {
      {"/a", "/a", {{"", ""}}},
      {"/a", "/a/", std::nullopt},
      {"/a/{id}", "/a/x/y", std::nullopt},
      {"/a/{id}", "/a//x//", {{"x", ""}}},
      {"/a/{id}", "/ax", std::nullopt},
      {"/a/{id}/{rest...}", "/a/x", std::nullopt},
      {"/a/{id}/{rest...}", "/a/x/", std::nullopt},
      {"/a/{id}/{rest...}", "/a/x//y/z/", {{"x", "/y/z"}}},
      {"/a/{id}/b", "/a/x//b", std::nullopt},
      {"/a/{id}/b/{...}", "/a/x/b", {{"x", ""}}},
      {"/a/{id}/b/{...}", "/a/x/b//c/d", {{"x", ""}}},
      {"/a/{id}/b/{...}", "/a/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = matchRoutePattern(c.pattern, c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.pattern << " " << c.path;
    if (got) {
      EXPECT_EQ(got->get("id"), c.want->first) << c.pattern << " " << c.path;
      EXPECT_EQ(got->get("rest"), c.want->second) << c.pattern << " " << c.path;
    }
  }
}

// A record that a handler decodes strictly.
struct UnlockBody {
  std::string pin;
};

}  // namespace
}  // namespace tavix::gateway

// Tells the decoder which JSON keys exist and where their values go; a key not listed here, such
// as "extra", makes the body fail. The namespaces above are closed first because a specialization
// has to be declared in a namespace that encloses its template.
template <>
struct tavix::base::JsonSchema<tavix::gateway::UnlockBody> {
  static constexpr auto fields = std::make_tuple(field("pin", &tavix::gateway::UnlockBody::pin));
};

namespace tavix::gateway {
namespace {

// Runs decodeBody under the router's cap over a real connection.
class DecodeHandler : public http::HttpHandler {
 public:
  asio::awaitable<void> serveHttp(http::Exchange& ex) override {
    // Set before the first read, since the limit is enforced while the body comes in.
    ex.body().setLimit(http::kAPIBodyLimit);
    auto body = co_await http::decodeBody<UnlockBody>(ex);
    if (!body) {
      co_await http::writeError(ex, beast::http::status::bad_request, "bad_json", body.error().message());
      co_return;
    }
    base::OrderedJson data = base::OrderedJson::object();
    data["pin"] = body->pin;
    co_await http::writeOK(ex, data);
  }
};

TEST(APIReply, DecodeBodyRules) {
  testing::HandlerServer<DecodeHandler> s;
  // The JSON text is 11 bytes, so with the blanks the body is exactly at the cap and must pass.
  // One more blank is refused although the value ended long before, which shows that the rest of
  // the body is read and counted too.
  const std::string padded = std::string("{\"pin\":\"1\"}") + std::string(http::kAPIBodyLimit - 11, ' ');
  ASSERT_EQ(padded.size(), http::kAPIBodyLimit);
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"{\"pin\":\"123456\"}", 200, "{\"data\":{\"pin\":\"123456\"},\"ok\":true}\n"},
      {"{\"pin\":\"1\"} trailing", 200, "{\"data\":{\"pin\":\"1\"},\"ok\":true}\n"},
      {padded, 200, "{\"data\":{\"pin\":\"1\"},\"ok\":true}\n"},
      {"", 400, "{\"code\":\"bad_json\",\"error\":\"invalid request body: EOF\",\"ok\":false,\"status\":400}\n"},
      {"{\"pin\":\"1\",\"extra\":2}", 400,
       "{\"code\":\"bad_json\",\"error\":\"invalid request body: json: unknown field \\\"extra\\\"\",\"ok\":false,"
       "\"status\":400}\n"},
      {std::string(100000, '['), 400,
       "{\"code\":\"bad_json\",\"error\":\"invalid request body: JSON nested deeper than 256 levels\",\"ok\":false,"
       "\"status\":400}\n"},
      {padded + " ", 400,
       "{\"code\":\"bad_json\",\"error\":\"invalid request body: http: request body too large\",\"ok\":false,"
       "\"status\":400}\n"},
  };
  for (const auto& tc : cases) {
    RawClient c(s.port());
    auto r = c.roundTrip(post("/x", "h", "", tc.body));
    EXPECT_EQ(r.status, tc.status) << tc.body.substr(0, 40);
    EXPECT_EQ(r.msg.body(), tc.text) << tc.body.substr(0, 40);
    // This matters most for the body with " trailing": bytes left unread would be taken for the
    // start of the next request.
    if (tc.status == 200) {
      // A fully read body leaves the connection usable.
      EXPECT_EQ(c.roundTrip(post("/x", "h", "", "{\"pin\":\"2\"}")).status, 200);
    }
  }
}

TEST(APIReply, ExpectContinueIsAnswered) {
  testing::HandlerServer<DecodeHandler> s;
  RawClient c(s.port());
  // Only the head is sent. The server has to answer 100 before any body byte arrives, or both
  // sides would wait for each other; the 11 announced bytes follow afterwards.
  c.send("POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  auto interim = c.read();
  EXPECT_EQ(interim.status, 100);
  auto r = c.roundTrip("{\"pin\":\"7\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.msg.body(), "{\"data\":{\"pin\":\"7\"},\"ok\":true}\n");
}

TEST(APIReply, ChunkedBodyOverTheCapIsRefused) {
  testing::HandlerServer<DecodeHandler> s;
  RawClient c(s.port());
  std::string req = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunked request announces no total, so the cap can be noticed only by counting what is read.
  // Two chunks of 70000 bytes make 140000, and the error must name the size, not the missing JSON.
  const std::string chunk(70000, ' ');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  req += std::string(size) + "\r\n" + chunk + "\r\n" + std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n";
  c.send(req);
  auto r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.msg.body().find("request body too large"), std::string::npos);
  // The connection must not be reused, since chunks left unread would be parsed as another
  // request.
  EXPECT_TRUE(c.serverClosed());
}

}  // namespace
}  // namespace tavix::gateway
