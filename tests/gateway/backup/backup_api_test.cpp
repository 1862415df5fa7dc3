// The backup endpoints through a running launcher: the download's headers,
// the multipart upload's limits, the token's single use and the replies.
#include <gtest/gtest.h>

#include "base/json.h"
#include "configarchive/archive.h"
#include "configarchive/zip_reader.h"
#include "configarchive/zip_writer.h"
#include "gateway/backup/backup_api.h"
#include "gateway/launcher_fixture.h"
#include "linkclient/endpoint.h"
#include "support/heap_growth.h"

namespace tavix::gateway::backup {
namespace {

using gateway::testing::LauncherFixture;
using gateway::testing::RawClient;

// Plays the launcher's own page: each request carries the launcher's origin, and a cookie set by
// an earlier reply is sent back, so a test can set a PIN and then use the endpoints behind it. The
// fixture is held by reference and has to outlive this object; the client is built from it, so f
// must stay declared first.
struct Api {
  LauncherFixture& f;
  std::unique_ptr<RawClient> client = std::make_unique<RawClient>(f.port());
  std::string cookie;

  gateway::testing::Reply send(std::string_view path, std::string_view contentType, std::string_view body) {
    std::string req = "POST /api" + std::string(path) + " HTTP/1.1\r\nHost: " + f.appHost() + "\r\nOrigin: http://" +
                      f.appHost() + "\r\nContent-Type: " + std::string(contentType) + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    auto r = client->roundTrip(req);
    // The server will not take another request on this connection, so the next call needs a new
    // one.
    if (!r.msg.keep_alive()) client = std::make_unique<RawClient>(f.port());
    const std::string set = r.header("Set-Cookie");
    // Keeps just the name=value pair. Without a ";" find returns npos and the whole header is
    // kept.
    if (!set.empty()) cookie = set.substr(0, set.find(';'));
    return r;
  }
  gateway::testing::Reply json(std::string_view path, std::string_view body) {
    return send(path, "application/json", body);
  }
  // Takes a list rather than a map because order and repeats matter: tests send "archive" twice
  // and put an unknown part first. The contents must not contain the boundary line.
  gateway::testing::Reply upload(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& [name, content] : parts) {
      body += "--B0und\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (name == "archive") body += "; filename=\"x.tavix.zip\"";
      body += "\r\n\r\n" + content + "\r\n";
    }
    body += "--B0und--\r\n";
    return send("/config/import/inspect", "multipart/form-data; boundary=B0und", body);
  }
};

// Parsing without exceptions turns a non-JSON reply, such as the exported zip, into a value that
// is no object, so the result is "" and the comparison fails instead of throwing. A success reply
// gives "" too.
std::string code(const gateway::testing::Reply& r) {
  auto j = base::Json::parse(r.msg.body(), nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "";
}

base::Json data(const gateway::testing::Reply& r) {
  auto j = base::Json::parse(r.msg.body(), nullptr, false);
  return j.is_object() && j.contains("data") ? j["data"] : base::Json();
}

void addRecords(store::Store& store) {
  // Edits a copy of the whole state and puts it back, so what earlier steps stored, apart from
  // servers and commands, stays in place.
  model::State s = store.snapshot();
  model::Server a;
  a.id = std::string(32, 'a');
  a.name = "面板";
  a.address = "10.0.0.1:19188";
  auto ep = linkclient::ParseAddress(a.address);
  a.baseUrl = ep->baseUrl;
  a.adminPath = ep->adminPath;
  a.username = "admin";
  a.route.mode = "direct";
  a.createdAt = a.updatedAt = base::Time::now();
  s.servers = {a};
  s.terminalCommands = {{"c1", "disk", "df -h", true}};
  ASSERT_TRUE(store.replaceState(s).has_value());
}

TEST(BackupApi, ExportInspectCommitAndCancel) {
  LauncherFixture f;
  Api api{f};
  // Setting the PIN also brings the cookie that later calls send; before a PIN is set the
  // endpoints answer "locked".
  ASSERT_EQ(api.json("/pin/setup", R"({"pin":"123456","confirm":"123456"})").status, 200);
  addRecords(f.store());

  EXPECT_EQ(code(api.json("/config/export", R"({"categories":[],"password":""})")), "invalid_backup_selection");
  EXPECT_EQ(code(api.json("/config/export", R"({"categories":["commands"],"password":"short"})")),
            "invalid_backup_password");
  EXPECT_EQ(code(api.json("/config/export", R"({"categories":["commands"],"extra":1})")), "bad_json");
  auto exported = api.json("/config/export", R"({"categories":["commands","desktops"],"password":""})");
  ASSERT_EQ(exported.status, 200) << exported.msg.body();
  EXPECT_EQ(exported.header("Content-Type"), "application/zip");
  EXPECT_EQ(exported.header("Cache-Control"), "no-store");
  EXPECT_EQ(exported.header("Content-Length"), std::to_string(exported.msg.body().size()));
  const std::string disposition = exported.header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"Tavix-backup-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".tavix.zip\"")) << disposition;
  const std::string archive = exported.msg.body();
  auto read = configarchive::Read(archive, "");
  ASSERT_TRUE(read.has_value());
  // The request named "commands" first, so the archive has its own category order; the checks on
  // categories[1] below rely on the same order.
  EXPECT_EQ(read->manifest.categories[0].key, "desktops");

  EXPECT_EQ(code(api.json("/config/import/inspect", "{}")), "invalid_backup");
  EXPECT_EQ(code(api.upload({{"password", "x"}})), "invalid_backup");
  EXPECT_EQ(code(api.upload({{"archive", ""}})), "invalid_backup");
  EXPECT_EQ(code(api.upload({{"archive", archive}, {"archive", archive}})), "invalid_backup");
  EXPECT_EQ(code(api.upload({{"archive", archive}, {"password", std::string(513, 'p')}})), "invalid_backup_password");
  EXPECT_EQ(code(api.upload({{"archive", "not a zip"}})), "invalid_backup");

  auto inspected = api.upload({{"note", "ignored"}, {"archive", archive}, {"password", "ignored too"}});
  ASSERT_EQ(inspected.status, 200) << inspected.msg.body();
  const base::Json summary = data(inspected);
  EXPECT_EQ(summary["format_version"], 2);
  EXPECT_EQ(summary["encrypted"], false);
  EXPECT_EQ(summary["categories"][1]["key"], "commands");
  EXPECT_EQ(summary["categories"][1]["count"], 1);
  const std::string token = summary["token"];
  EXPECT_EQ(token.size(), 43u);

  // A wrong PIN spends the token like any other failure after it.
  auto wrongPin = api.json("/config/import/commit",
                           R"({"token":")" + token +
                               R"(","password":"","categories":["commands"],"mode":"replace","current_pin":"000000"})");
  EXPECT_EQ(wrongPin.status, 401);
  EXPECT_EQ(code(wrongPin), "invalid_pin");
  // The same kind of request succeeds further down with a fresh token and no PIN, so the 409 comes
  // from the token being used up.
  auto spent = api.json(
      "/config/import/commit",
      R"({"token":")" + token + R"(","password":"","categories":["commands"],"mode":"append","current_pin":""})");
  EXPECT_EQ(spent.status, 409);
  EXPECT_EQ(code(spent), "import_token_expired");

  // A commit uses up its token, so the attempts below start with new uploads. The mode is compared
  // exactly: "Append" is refused where "append" passes.
  const std::string again = data(api.upload({{"archive", archive}}))["token"];
  auto badMode = api.json(
      "/config/import/commit",
      R"({"token":" )" + again + R"( ","password":"","categories":["commands"],"mode":"Append","current_pin":""})");
  EXPECT_EQ(code(badMode), "invalid_backup_selection");

  const std::string third = data(api.upload({{"archive", archive}}))["token"];
  auto committed =
      api.json("/config/import/commit",
               R"({"token":")" + third +
                   R"(","password":"","categories":["desktops","commands"],"mode":"append","current_pin":""})");
  ASSERT_EQ(committed.status, 200) << committed.msg.body();
  EXPECT_EQ(data(committed).dump(),
            R"({"imported":{"commands":1,"desktops":1,"preferences":false,"ssh":0},"mode":"append"})");
  // One record was there and append puts the imported one beside it, even though it is a copy of
  // the same record: 1 + 1 = 2.
  EXPECT_EQ(f.store().snapshot().servers.size(), 2u);
  EXPECT_EQ(f.store().snapshot().terminalCommands.size(), 2u);

  const std::string fourth = data(api.upload({{"archive", archive}}))["token"];
  // An unknown token is no error, just cancelled:false, and it leaves the pending import alone, as
  // the next call shows by cancelling that one.
  EXPECT_EQ(data(api.json("/config/import/cancel", R"({"token":"nope"})")).dump(), R"({"cancelled":false})");
  EXPECT_EQ(data(api.json("/config/import/cancel", R"({"token":")" + fourth + R"("})")).dump(),
            R"({"cancelled":true})");
}

// No PIN has been set up here. The "{}" body would fail for other reasons, for inspect with
// "invalid_backup", so "locked" shows that the lock is checked before the body.
TEST(BackupApi, LockedLauncherAnswersLocked) {
  LauncherFixture f;
  Api api{f};
  for (const char* path :
       {"/config/export", "/config/import/inspect", "/config/import/commit", "/config/import/cancel"})
    EXPECT_EQ(code(api.json(path, "{}")), "locked") << path;
}

TEST(BackupApi, OversizedArchivePart) {
  LauncherFixture f;
  Api api{f};
  ASSERT_EQ(api.json("/pin/setup", R"({"pin":"123456","confirm":"123456"})").status, 200);
  auto r = api.upload({{"archive", std::string(configarchive::kMaxArchiveBytes + 1, 'z')}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(code(r), "backup_too_large");
}

// A small archive whose payload is the largest allowed text of nothing but
// "[": refused as a broken backup without building its levels.
TEST(BackupApi, DeeplyNestedPayloadIsAnInvalidBackupInBoundedMemory) {
  LauncherFixture f;
  Api api{f};
  ASSERT_EQ(api.json("/pin/setup", R"({"pin":"123456","confirm":"123456"})").status, 200);
  auto exported = api.json("/config/export", R"({"categories":["commands"],"password":""})");
  ASSERT_EQ(exported.status, 200) << exported.msg.body();
  // A genuine export supplies the manifest, so the payload is the only part of the rebuilt archive
  // that is wrong.
  auto zip = configarchive::ZipReader::open(exported.msg.body());
  ASSERT_TRUE(zip.has_value());
  std::string manifest;
  for (const auto& e : (*zip)->entries())
    if (e.name == configarchive::kManifestEntry) manifest = (*zip)->read(e, configarchive::kMaxManifestBytes).value();
  ASSERT_FALSE(manifest.empty());
  std::string archive;
  {
    // The writer fills the string it was given, and the archive is complete only after finish().
    // The block ends the writer before the string is used.
    configarchive::ZipWriter writer(archive);
    ASSERT_TRUE(writer.addEntry(configarchive::kManifestEntry, manifest).has_value());
    ASSERT_TRUE(
        writer.addEntry(configarchive::kPayloadEntry, std::string(configarchive::kMaxPayloadBytes, '[')).has_value());
    ASSERT_TRUE(writer.finish().has_value());
  }
  // A long run of one byte compresses to very little, so the upload stays under 256 KiB while its
  // payload unpacks to the full allowed size.
  ASSERT_LT(archive.size(), size_t{256} << 10);

  gateway::testing::Reply r;
  const size_t growth = testsupport::peakHeapGrowth([&] { r = api.upload({{"archive", archive}}); });
  EXPECT_EQ(r.status, 400) << r.msg.body();
  EXPECT_EQ(code(r), "invalid_backup");
  // The payload text and its copies; its levels would take gigabytes.
  EXPECT_LT(growth, 8 * configarchive::kMaxPayloadBytes);
}

// Wherever the whole body's limit falls, the upload is too large; a body of
// exactly the limit is read to its end (and then refused as no backup).
TEST(BackupApi, ReachingTheBodyLimitAnywhereIsTooLarge) {
  LauncherFixture f;
  Api api{f};
  ASSERT_EQ(api.json("/pin/setup", R"({"pin":"123456","confirm":"123456"})").status, 200);
  const auto partHead = [](std::string_view name) {
    return "--B0und\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
  };
  // "x" is no zip, so a body that is read to its end gives 400 "invalid_backup". That tells the
  // case at the limit from the ones past it.
  const std::string archive = partHead("archive") + "x\r\n";
  const std::string end = "\r\n--B0und--\r\n";
  const std::string password = "\r\n" + partHead("password") + std::string(100, 'p') + end;
  struct Case {
    std::string where;
    std::string beforePad;  // the pad is the content of the part this opens
    std::string afterPad;
    // Where the first byte past the limit lies, counted from the start of
    // afterPad (negative: inside the pad).
    long hit;
    int status;
    std::string code;
  };
  // The password row puts the limit in the middle of that part's content: taking off the closing
  // delimiter and 50 more bytes leaves 50 of the 100 "p" bytes before the limit.
  const std::vector<Case> cases = {
      {"inside a part that is read past", archive + partHead("note"), end, -100, 413, "backup_too_large"},
      {"inside the closing delimiter", archive + partHead("note"), end, 6, 413, "backup_too_large"},
      {"inside the next part's header", archive + partHead("note"), password, 20, 413, "backup_too_large"},
      {"inside the password part", archive + partHead("note"), password,
       static_cast<long>(password.size() - end.size() - 50), 413, "backup_too_large"},
      {"inside the archive part", partHead("note") + std::string(2 << 20, 'n') + "\r\n" + partHead("archive"), end,
       -100, 413, "backup_too_large"},
      {"exactly at the end of the body", archive + partHead("note"), end, static_cast<long>(end.size()), 400,
       "invalid_backup"},
  };
  for (const auto& c : cases) {
    // Chooses the pad so that the byte at offset kImportBodyLimit, counted from 0, lies hit bytes
    // into afterPad. With hit 6 the limit takes in "\r\n--B0" and the first byte over is the "u"
    // of the boundary; with -100 the pad itself runs 100 bytes over; with hit equal to end.size()
    // the body is exactly the limit. The subtraction of hit is done in signed numbers because it
    // can be negative.
    const size_t pad = static_cast<size_t>(static_cast<long>(kImportBodyLimit - c.beforePad.size()) - c.hit);
    std::string body = c.beforePad;
    body.append(pad, 'z');
    body += c.afterPad;
    // Guards the arithmetic above: the body may be over the limit in just the cases that expect
    // 413.
    ASSERT_EQ(body.size() > kImportBodyLimit, c.status == 413) << c.where;
    // The launcher answers once the limit is hit and closes, which may cut
    // off the last bytes still on their way: the answer is read all the same.
    RawClient raw(f.port());
    // Goes around Api::send to use trySend, but borrows its cookie, so the request is made as the
    // page that set the PIN.
    raw.trySend("POST /api/config/import/inspect HTTP/1.1\r\nHost: " + f.appHost() + "\r\nOrigin: http://" +
                f.appHost() + "\r\nCookie: " + api.cookie +
                "\r\nContent-Type: multipart/form-data; boundary=B0und\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = raw.read();
    EXPECT_EQ(r.status, c.status) << c.where << ": " << r.msg.body();
    EXPECT_EQ(code(r), c.code) << c.where;
  }
}

}  // namespace
}  // namespace tavix::gateway::backup
