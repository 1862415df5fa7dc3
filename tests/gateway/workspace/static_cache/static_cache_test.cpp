// The static asset cache's names, file format and file operations, on a
// real folder with an injected clock.
#include "gateway/workspace/static_cache/static_cache.h"
#include "gateway/launcher_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gateway/workspace/static_cache/static_cache_file.h"
#include "gateway/workspace/static_cache/static_cache_names.h"
#include "platform/file_system.h"
#include "platform/sys_error.h"
#include "platform/temp_dir.h"

namespace tavix::gateway {
namespace {

using tavix::testing::TempDir;
using namespace std::chrono_literals;

// The same instant that validFile writes as stored_at, so a decoded StoredAt can be compared with
// this constant directly. Change one and the other has to follow.
const base::Time kStart = base::Time::fromUnix(1714557600);  // 2024-05-01T10:00:00Z

// The length is a separate argument so that a test can record a size that disagrees with the JSON
// behind it, such as 0 or 3 for the two bytes of "{}".
std::string lengthPrefixed(std::string_view json, uint32_t length) {
  return std::string(kStaticCacheMagic) + staticCacheLengthBytes(length) + std::string(json);
}

// Records the true metadata length and appends no body, so only metadata with "body_size":0 can
// describe a complete file here.
std::string withLength(std::string_view json) { return lengthPrefixed(json, static_cast<uint32_t>(json.size())); }

// Takes body_size from the body itself, which makes the result consistent; tests then damage it by
// cutting bytes off or changing them.
std::string validFile(std::string_view body, std::string_view extraJson = "") {
  const std::string json = R"({"status_code":200,"header":{"Content-Type":["text/css"]},"body_size":)" +
                           std::to_string(body.size()) + R"(,"stored_at":"2024-05-01T10:00:00Z")" +
                           std::string(extraJson) + "}";
  return lengthPrefixed(json, static_cast<uint32_t>(json.size())) + std::string(body);
}

// Sorts the relative paths because directory iteration has no defined order. The iterator throws
// when the root does not exist, so callers need a root that is there.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the nanoseconds, since tests compare the result for equality with the manual clock. If
// stat fails, the expectation marks the test as failed and the zeroed struct gives Unix time 0.
base::Time modTimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return base::Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

StaticAnswer cssAnswer(std::string body) {
  StaticAnswer a;
  a.status = 200;
  a.header.set(beast::http::field::content_type, "text/css");
  a.body = std::move(body);
  return a;
}

// ---------------------------------------------------------------- names

TEST(StaticCacheNames, StaticAssetPathByExtension) {
  // Only the extension of the last path segment counts, in any letter case. "/assets.js/run" has
  // its dot in a folder name, "/archive.tar.gz" ends in gz, "/a.jsx" merely begins like js, and
  // "/eot" has the right letters but no dot.
  const struct {
    std::string_view path;
    bool want;
  } cases[] = {
      {"/app.js", true},
      {"/a/b/MAIN.CSS", true},
      {"/font.woff2", true},
      {"/x.mjs", true},
      {"/img/logo.SvG", true},
      {"/index.html", false},
      {"/api/data.json", false},
      {"/assets.js/", false},
      {"/assets.js/run", false},
      {"/noext", false},
      {"/", false},
      {"", false},
      {"/archive.tar.gz", false},
      {"/a.jsx", false},
      {"/eot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStaticAssetPath(c.path), c.want) << c.path;
}

// A cached entry is a whole answer, so a request for part of one (Range, If-Range) is turned away,
// while If-None-Match and If-Modified-Since do not stop caching. Methods compare case-sensitively:
// "get" is not GET.
TEST(StaticCacheNames, CacheableRequests) {
  beast::http::fields plain;
  beast::http::fields ranged;
  ranged.set(beast::http::field::range, "bytes=0-10");
  beast::http::fields ifRange;
  ifRange.set("If-Range", "\"etag\"");
  beast::http::fields conditional;
  conditional.set(beast::http::field::if_none_match, "\"etag\"");
  conditional.set(beast::http::field::if_modified_since, "Wed, 01 May 2024 10:00:00 GMT");

  EXPECT_TRUE(cacheableStaticRequest("GET", "/app.js", plain, false));
  EXPECT_TRUE(cacheableStaticRequest("GET", "/app.js", conditional, false));
  EXPECT_FALSE(cacheableStaticRequest("GET", "/app.js", ranged, false));
  EXPECT_FALSE(cacheableStaticRequest("GET", "/app.js", ifRange, false));
  EXPECT_FALSE(cacheableStaticRequest("POST", "/app.js", plain, false));
  EXPECT_FALSE(cacheableStaticRequest("get", "/app.js", plain, false));
  EXPECT_FALSE(cacheableStaticRequest("HEAD", "/app.js", plain, false));
  // Identical to the first accepted request except for the last argument, so that flag alone is
  // enough to refuse it.
  EXPECT_FALSE(cacheableStaticRequest("GET", "/app.js", plain, true));
  EXPECT_FALSE(cacheableStaticRequest("GET", "/index.html", plain, false));
}

TEST(StaticCacheNames, CacheableAnswerHeads) {
  // Leaves the field out for an empty type, so the "no type" case tests a missing Content-Type and
  // not a blank one.
  auto typed = [](std::string_view type) {
    beast::http::fields f;
    if (!type.empty()) f.set(beast::http::field::content_type, type);
    return f;
  };
  beast::http::fields partial = typed("text/css");
  partial.set(beast::http::field::content_range, "bytes 0-1/2");
  // The limit is inclusive: 33554432 bytes is 32 * 1024 * 1024 and passes, one more is refused. An
  // unknown length passes too, because the head alone cannot settle it. JSON is refused wherever
  // it appears in the type, and a Content-Range refuses an answer even when its status is 200.
  const struct {
    const char* name;
    unsigned status;
    beast::http::fields header;
    bool hasBody;
    std::optional<uint64_t> length;
    bool want;
  } cases[] = {
      {"css", 200, typed("text/css"), true, 10, true},
      {"no type, unknown length", 200, typed(""), true, std::nullopt, true},
      {"exactly the limit", 200, typed("application/javascript"), true, 33554432, true},
      {"one byte over", 200, typed("application/javascript"), true, 33554433, false},
      {"html", 200, typed("TEXT/HTML; charset=utf-8"), true, 10, false},
      {"json", 200, typed("application/problem+json; x=application/json"), true, 10, false},
      {"json inside", 200, typed("text/plain, application/json"), true, 10, false},
      {"206", 206, typed("text/css"), true, 10, false},
      {"304", 304, typed("text/css"), true, 0, false},
      {"404", 404, typed("text/css"), true, 10, false},
      {"content range", 200, partial, true, 2, false},
      {"no body", 200, typed("text/css"), false, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cacheableStaticAnswerHead(c.status, c.header, c.hasBody, c.length), c.want) << c.name;
}

TEST(StaticCacheNames, KeyUsesPathAndCanonicalQuery) {
  // SHA-256 of "/assets/app.js?a=1&b=x+y&b=2".
  EXPECT_EQ(staticCacheKey("/assets/app.js", "b=x%20y&a=1&b=2"),
            "cbe8b4139315761ebb4fd430b93cd0e501816fa0d3d13ec58238454c8d2438a1");
  // Both spellings reduce to "a=1&b=x+y&b=2": names are sorted, and "+" and "%20" both decode to a
  // space that is written back as "+".
  EXPECT_EQ(staticCacheKey("/assets/app.js", "a=1&b=x+y&b=2"), staticCacheKey("/assets/app.js", "b=x%20y&a=1&b=2"));
  // Values of one name keep their order.
  EXPECT_NE(staticCacheKey("/a.js", "b=1&b=2"), staticCacheKey("/a.js", "b=2&b=1"));
  // "&" separates two empty pairs, which are dropped, so the canonical query is empty as well.
  EXPECT_EQ(staticCacheKey("/a.js", ""), staticCacheKey("/a.js", "&"));
  EXPECT_NE(staticCacheKey("/a.js", "v=1"), staticCacheKey("/a.js", ""));
  EXPECT_NE(staticCacheKey("/a.js", ""), staticCacheKey("/A.js", ""));
  // SHA-256 gives 32 bytes, written as 64 hex digits; filePath relies on this shape when it checks
  // a key.
  EXPECT_EQ(staticCacheKey("/a.js", "").size(), 64u);
}

// Pairs are decoded, ordered by name and encoded again. In "q=a%2Fb&q=%7E" the values become "a/b"
// and "~"; the slash is escaped again but the tilde needs no escape. "v" gains its "=", and in
// "=x&&b=" the empty pair goes while the empty name stays and sorts first.
TEST(StaticCacheNames, CanonicalQuery) {
  const struct {
    std::string_view raw;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"z=1&a=2", "a=2&z=1"},
      {"v", "v="},
      {"q=a%2Fb&q=%7E", "q=a%2Fb&q=~"},
      {"k=%zz&ok=1", "ok=1"},  // an undecodable pair is dropped
      {"a=1;b=2&c=3", "c=3"},  // so is one with a semicolon
      {"=x&&b=", "=x&b="},
      {"sp=a b+c", "sp=a+b+c"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalStaticQuery(c.raw), c.want) << c.raw;
}

TEST(StaticCacheNames, NamespacePerTrimmedVersion) {
  // First 16 bytes of SHA-256 over "static-cache-v2", NUL and "1.2.3".
  EXPECT_EQ(newStaticCacheNamespace("1.2.3"), "d23b5436dd8763f71feb318e277eb2e9");
  // U+3000 is the ideographic space, so trimming has to know Unicode white space and not just the
  // ASCII kind.
  EXPECT_EQ(newStaticCacheNamespace(" 1.2.3\u3000"), "d23b5436dd8763f71feb318e277eb2e9");
  EXPECT_NE(newStaticCacheNamespace("1.2.4"), newStaticCacheNamespace("1.2.3"));
  // A blank version gives an empty namespace instead of a hash of nothing. The cache takes that as
  // "do not cache": store succeeds without writing and load misses, so servers without a version
  // cannot end up sharing entries.
  EXPECT_EQ(newStaticCacheNamespace(""), "");
  EXPECT_EQ(newStaticCacheNamespace(" \t"), "");
}

TEST(StaticCacheNames, FilePathOnlyForOwnNames) {
  const std::string ns = newStaticCacheNamespace("1.0");
  const std::string key = staticCacheKey("/a.js", "");
  // The first two characters of the key name a subfolder, which spreads entries over many small
  // folders instead of one large one.
  EXPECT_EQ(filePath("/root", ns, key), "/root/" + ns + "/" + key.substr(0, 2) + "/" + key + ".cache");
  EXPECT_FALSE(filePath("/root", "../../etc", key));
  // Three characters are swapped for "../", so the name is still 64 long. A length check alone
  // would let it through; the characters have to be checked too.
  EXPECT_FALSE(filePath("/root", ns, "../" + key.substr(3)));
  EXPECT_FALSE(filePath("/root", "", key));
  // Right length and valid as hex, but upper case. Keys are produced in lower case, so this cannot
  // be one of the cache's own names.
  EXPECT_FALSE(filePath("/root", ns, std::string(64, 'A')));
}

// ---------------------------------------------------------------- file format

TEST(StaticCacheFile, DecodeRefusesDamagedFiles) {
  const std::string good = validFile("body");
  std::string shortBody = good.substr(0, good.size() - 1);
  std::string badMagic = good;
  // Index 6 is the last digit in "TXSC001\n", so this file differs from a good one only in the
  // number inside its magic.
  badMagic[6] = '2';
  // The three messages follow the order of reading: magic and length field first, then the
  // metadata size, then the entry the metadata describes. The 65537 spaces are really present, so
  // only an upper bound on the size refuses them, whereas length 3 is refused because just two
  // bytes follow.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "invalid static cache header"},
      {"magic only", std::string(kStaticCacheMagic), "invalid static cache header"},
      {"other magic", badMagic, "invalid static cache header"},
      {"length 0", lengthPrefixed("{}", 0) + "{}", "invalid static cache metadata size"},
      {"length 65537", lengthPrefixed(std::string(65537, ' '), 65537), "invalid static cache metadata size"},
      {"length past the end", lengthPrefixed("{}", 3), "invalid static cache metadata size"},
      {"body one byte short", shortBody, "invalid static cache entry"},
      {"status 404", withLength(R"({"status_code":404,"header":{},"body_size":0,"stored_at":"2024-05-01T10:00:00Z"})"),
       "invalid static cache entry"},
      {"no header", withLength(R"({"status_code":200,"body_size":0})"), "invalid static cache entry"},
      {"null header", withLength(R"({"status_code":200,"header":null,"body_size":0})"), "invalid static cache entry"},
      {"body too large", withLength(R"({"status_code":200,"header":{},"body_size":33554433})"),
       "invalid static cache entry"},
  };
  for (const auto& c : cases) {
    auto r = decodeStaticCacheFile(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // For text that is not JSON and for a status of the wrong type only the refusal is checked, not
  // the wording of the error.
  EXPECT_FALSE(decodeStaticCacheFile(withLength("{not json")));
  EXPECT_FALSE(decodeStaticCacheFile(withLength(R"({"status_code":"200","header":{},"body_size":0})")));

  auto ok = decodeStaticCacheFile(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "body");
  EXPECT_EQ(ok->metadata.StoredAt, kStart);
  // Header is dereferenced before use because a missing or null header must stay distinguishable
  // from an empty one: the cases above refuse the first two, the check below accepts "{}".
  EXPECT_EQ(ok->metadata.Header->at("Content-Type"), std::vector<std::string>{"text/css"});
  // An empty header object is valid.
  const std::string emptyHeader = R"({"status_code":200,"header":{},"body_size":0,"stored_at":"2024-05-01T10:00:00Z"})";
  EXPECT_TRUE(decodeStaticCacheFile(withLength(emptyHeader)));
}

TEST(StaticCacheFile, StoredFileLayoutRoundTrips) {
  TempDir tmp;
  // The odd nanoseconds show that the stored time keeps its full precision: they come out as
  // ".123456789Z" and must decode to the same clock value.
  auto clock = std::make_shared<testing::ManualClock>(base::Time::fromUnix(1714557600, 123456789));
  auto cache = newStaticAssetCache(tmp.sub("cache"), {.clock = clock});
  ASSERT_TRUE(cache);
  const std::string ns = newStaticCacheNamespace("2.0");
  const std::string key = staticCacheKey("/app.js", "");
  StaticAnswer answer;
  // The names are spelled loosely on purpose. The file must hold them in one form ("Content-Type",
  // "Etag"), join "Vary" and "vary" into one list in order of insertion, and leave out
  // Content-Length, Set-Cookie and Clear-Site-Data.
  answer.header.insert("content-type", "application/javascript");
  answer.header.insert("ETag", "\"v1\"");
  answer.header.insert("Vary", "Accept");
  answer.header.insert("vary", "Origin");
  answer.header.insert("Content-Length", "5");
  answer.header.insert("Set-Cookie", "a=b");
  answer.header.insert("Clear-Site-Data", "\"cache\"");
  // The explicit length matters: without it the string would end at the NUL after "ab". The body
  // must survive as raw bytes.
  answer.body = std::string("ab\0cd", 5);
  ASSERT_TRUE((*cache)->store(ns, key, answer));

  const std::string bytes = tavix::testing::readAll(*filePath(tmp.sub("cache"), ns, key));
  const std::string json =
      R"({"status_code":200,"header":{"Content-Type":["application/javascript"],"Etag":["\"v1\""],)"
      R"("Vary":["Accept","Origin"]},"body_size":5,"stored_at":"2024-05-01T10:00:00.123456789Z"})";
  // Compares whole files byte for byte, so the order of the JSON fields is pinned too. A change
  // here means that files already on disk may no longer read the same way.
  EXPECT_EQ(bytes, lengthPrefixed(json, static_cast<uint32_t>(json.size())) + std::string("ab\0cd", 5));

  auto decoded = decodeStaticCacheFile(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, std::string_view("ab\0cd", 5));
  EXPECT_EQ(decoded->metadata.StoredAt, clock->now());
}

// ---------------------------------------------------------------- the cache on disk

class StaticCacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spaces around the path check that it is trimmed, and the missing "data" parent checks
    // that intermediate folders are created.
    auto made = newStaticAssetCache("  " + tmp.sub("data/remote-static-cache") + " ", {.clock = clock});
    ASSERT_TRUE(made) << made.error().message();
    cache = *made;
  }

  std::string root() const { return tmp.sub("data/remote-static-cache"); }
  // Dereferences without a check, so it must only be given a well-formed key; filePath returns
  // nothing for others.
  std::string pathOf(const std::string& k) const { return *filePath(root(), ns, k); }

  TempDir tmp;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(kStart);
  std::shared_ptr<StaticAssetCache> cache;
  const std::string ns = newStaticCacheNamespace("1.4.0");
  const std::string key = staticCacheKey("/assets/app.css", "v=3");
};

TEST_F(StaticCacheStore, CreatesOwnerOnlyFolders) {
  EXPECT_EQ(cache->root(), root());
  EXPECT_EQ(tavix::testing::modeOf(tmp.sub("data")), 0700u);
  EXPECT_EQ(tavix::testing::modeOf(root()), 0700u);
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("x")));
  EXPECT_EQ(tavix::testing::modeOf(root() + "/" + ns), 0700u);
  EXPECT_EQ(tavix::testing::modeOf(root() + "/" + ns + "/" + key.substr(0, 2)), 0700u);
  EXPECT_EQ(tavix::testing::modeOf(pathOf(key)), 0600u);

  auto blank = newStaticAssetCache(" \u3000");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "static cache directory is required");
  // A regular file in the place of a parent folder makes creation fail even when the tests run as
  // root, which a permission-based setup would not.
  tavix::testing::writeAll(tmp.sub("file"), "x");
  auto blocked = newStaticAssetCache(tmp.sub("file") + "/cache");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create static cache directory: ")) << blocked.error().message();
}

TEST_F(StaticCacheStore, HitServesStoredAnswerAndTouchesFile) {
  StaticAnswer answer = cssAnswer("body{}");
  answer.header.set(beast::http::field::content_length, "6");
  answer.header.set(beast::http::field::etag, "\"abc\"");
  ASSERT_TRUE(cache->store(ns, key, answer));
  EXPECT_EQ(filesUnder(root()), std::vector<std::string>{ns + "/" + key.substr(0, 2) + "/" + key + ".cache"});

  // Moves the clock so that the two times of an entry can be told apart: storedAt comes from the
  // metadata and stays at kStart, while the file's modification time moves to the hit and serves
  // as the last use for pruning.
  clock->advance(2h);
  auto hit = cache->load(ns, key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200u);
  EXPECT_EQ(hit->statusText, "200 OK");
  EXPECT_EQ(hit->body, "body{}");
  EXPECT_EQ(hit->storedAt, kStart);
  EXPECT_FALSE(hit->stale);
  EXPECT_EQ(hit->header[beast::http::field::content_type], "text/css");
  EXPECT_EQ(hit->header[beast::http::field::etag], "\"abc\"");
  EXPECT_EQ(hit->header[kStaticCacheHitHeader], "hit");
  EXPECT_EQ(hit->header.count(beast::http::field::content_length), 0u);
  // The hit is the entry's last use.
  EXPECT_EQ(modTimeOf(pathOf(key)), clock->now());

  // Another key, another namespace: misses.
  EXPECT_FALSE(cache->load(ns, staticCacheKey("/assets/app.css", "v=4")));
  EXPECT_FALSE(cache->load(newStaticCacheNamespace("1.5.0"), key));
  // An empty or malformed namespace is just a miss on load, whereas store reports the malformed
  // one as an error.
  EXPECT_FALSE(cache->load("", key));
  EXPECT_FALSE(cache->load("../x", key));
}

TEST_F(StaticCacheStore, HitsWithinAMinuteOfTheLastUseLeaveItsTime) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("x")));
  // The file's time is rewritten only once it is at least a minute old, which saves a write on
  // most repeated hits. At 59 s it stays at kStart; since that hit did not move it, one more
  // second makes exactly 60 s and the time is updated.
  clock->advance(59s);
  ASSERT_TRUE(cache->load(ns, key));
  EXPECT_EQ(modTimeOf(pathOf(key)), kStart);
  clock->advance(1s);
  ASSERT_TRUE(cache->load(ns, key));
  EXPECT_EQ(modTimeOf(pathOf(key)), clock->now());
}

TEST_F(StaticCacheStore, OpenedEntryStaysWholeWhenReplacedOrPruned) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("old body")));
  // The entry comes back as an open descriptor with an offset and size, and head.body stays empty.
  // A POSIX file lives on while a descriptor refers to it, even after its name is replaced or
  // removed.
  auto opened = cache->open(ns, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->head.header[kStaticCacheHitHeader], "hit");
  EXPECT_TRUE(opened->head.body.empty());
  ASSERT_EQ(opened->bodySize, 8u);

  ASSERT_TRUE(cache->store(ns, key, cssAnswer("new")));
  // Age 0 switches the age rule off, and no entry fits into one byte, so this removes whatever is
  // there.
  ASSERT_TRUE(cache->prune(0ns, 1).status);
  EXPECT_FALSE(std::filesystem::exists(pathOf(key)));
  std::string body(8, '\0');
  ASSERT_EQ(::pread(opened->file.get(), body.data(), body.size(), static_cast<off_t>(opened->bodyOffset)), 8);
  EXPECT_EQ(body, "old body");
}

TEST_F(StaticCacheStore, SameVersionSharesEntriesAndNewVersionStartsEmpty) {
  // Two servers reporting the same version compute the same namespace.
  ASSERT_TRUE(cache->store(newStaticCacheNamespace("1.4.0"), key, cssAnswer("shared")));
  // Both arguments are spelled differently from the stored ones. The spaces are trimmed from the
  // version and the trailing "&" adds no pair, so namespace and key come out the same.
  auto other = cache->load(newStaticCacheNamespace(" 1.4.0 "), staticCacheKey("/assets/app.css", "v=3&"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "shared");
  EXPECT_FALSE(cache->load(newStaticCacheNamespace("1.4.1"), key));
}

// Both limits are inclusive: an entry of exactly 24 h is fresh and one of exactly 30 days is still
// served, though stale. Age counts from the stored time, so the hits made along the way, which
// touch the file, do not prolong its life.
TEST_F(StaticCacheStore, AgeDecidesStaleAndExpired) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("a")));
  clock->advance(24h);
  auto atDay = cache->load(ns, key);
  ASSERT_TRUE(atDay);
  EXPECT_FALSE(atDay->stale);
  clock->advance(1h);
  auto after25h = cache->load(ns, key);
  ASSERT_TRUE(after25h);
  EXPECT_TRUE(after25h->stale);
  EXPECT_EQ(after25h->header[kStaticCacheHitHeader], "hit");

  // The clock already stands at 25 h, so adding 720 h - 25 h lands exactly on thirty days.
  clock->advance(30 * 24h - 25h);
  EXPECT_TRUE(cache->load(ns, key)) << "exactly thirty days is still served";
  clock->advance(1h);
  EXPECT_FALSE(cache->load(ns, key));
  // Too old is a miss, not damage: the file stays until pruned or replaced.
  EXPECT_TRUE(std::filesystem::exists(pathOf(key)));
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("b")));
  auto fresh = cache->load(ns, key);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "b");
  EXPECT_FALSE(fresh->stale);
}

TEST_F(StaticCacheStore, DamagedFilesAreMissesAndRemoved) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("0123456789")));
  const std::string good = tavix::testing::readAll(pathOf(key));
  // Ten bytes hold the 8-byte magic and half of the 4-byte length field. The last case has a body
  // that is longer than recorded, which counts as damage just as a short one does.
  const std::vector<std::string> damaged = {
      good.substr(0, good.size() - 1),       // truncated body
      good.substr(0, 10),                    // truncated head
      "",                                    // empty
      std::string("TXSC001\n\0\0\0\0", 12),  // metadata length 0
      std::string("garbage") + std::string(100, '\xff'),
      good + "!",  // body longer than recorded
  };
  for (const auto& bytes : damaged) {
    // Each failed load deletes the file, so it is written anew for the next kind of damage.
    tavix::testing::writeAll(pathOf(key), bytes);
    EXPECT_FALSE(cache->load(ns, key)) << bytes.size();
    EXPECT_FALSE(std::filesystem::exists(pathOf(key))) << bytes.size();
  }
  // A stored time far outside the usual range is handled, not overflowed.
  const std::string ancient = R"({"status_code":200,"header":{},"body_size":0,"stored_at":"0001-01-01T00:00:00Z"})";
  // The age is roughly 2000 years, while signed 64-bit nanoseconds span only about 292, so a plain
  // subtraction in that unit would wrap round.
  tavix::testing::writeAll(pathOf(key), withLength(ancient));
  EXPECT_FALSE(cache->load(ns, key));
  // A link in place of an entry is not followed.
  tavix::testing::writeAll(tmp.sub("outside"), good);
  // create_symlink fails when the name exists, so whatever the previous step left must go first;
  // remove does not mind a missing file.
  std::filesystem::remove(pathOf(key));
  std::filesystem::create_symlink(tmp.sub("outside"), pathOf(key));
  EXPECT_FALSE(cache->load(ns, key));
  EXPECT_EQ(tavix::testing::readAll(tmp.sub("outside")), good);
}

TEST_F(StaticCacheStore, BodySizeLimit) {
  const std::string atLimit(static_cast<size_t>(kStaticCacheMaxBody), 'a');
  ASSERT_TRUE(cache->store(ns, key, cssAnswer(atLimit)));
  auto hit = cache->load(ns, key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body.size(), atLimit.size());

  const std::string other = staticCacheKey("/big.js", "");
  // An oversized body is not an error: store returns success and writes nothing. Callers that need
  // to know beforehand can ask storableStaticAnswer.
  EXPECT_TRUE(cache->store(ns, other, cssAnswer(atLimit + "a")));
  EXPECT_FALSE(std::filesystem::exists(pathOf(other)));
  EXPECT_FALSE(storableStaticAnswer(cssAnswer(atLimit + "a")));
  EXPECT_TRUE(storableStaticAnswer(cssAnswer(atLimit)));
}

TEST_F(StaticCacheStore, StoreWithoutNamespaceOrKeyStoresNothing) {
  // An empty namespace or key means there is nothing to cache and succeeds. A malformed one is a
  // mistake by the caller and fails; neither leaves a file.
  EXPECT_TRUE(cache->store("", key, cssAnswer("x")));
  EXPECT_TRUE(cache->store(ns, "", cssAnswer("x")));
  EXPECT_FALSE(cache->store("../../x", key, cssAnswer("x")));
  EXPECT_TRUE(filesUnder(root()).empty());
}

TEST_F(StaticCacheStore, ReplacesEntriesAndLeavesNoTemporaryFiles) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("one")));
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("two")));
  EXPECT_EQ(cache->load(ns, key)->body, "two");
  EXPECT_EQ(filesUnder(root()).size(), 1u);

  // An entry path that cannot be replaced (a folder holding a file): the
  // store fails and its temporary file is gone.
  const std::string blocked = staticCacheKey("/blocked.js", "");
  // A file cannot be renamed over a folder, and a folder that holds something cannot simply be
  // deleted, so publishing must fail here without losing "keep".
  std::filesystem::create_directories(pathOf(blocked));
  tavix::testing::writeAll(pathOf(blocked) + "/keep", "x");
  auto st = cache->store(ns, blocked, cssAnswer("x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("replace static cache file: ")) << st.error().message();
  for (const auto& f : filesUnder(root())) EXPECT_FALSE(platform::isTemporaryFileName(f)) << f;

  // An empty folder in the way is deleted and the entry published.
  std::filesystem::remove(pathOf(blocked) + "/keep");
  ASSERT_TRUE(cache->store(ns, blocked, cssAnswer("y")));
  EXPECT_EQ(cache->load(ns, blocked)->body, "y");
}

TEST_F(StaticCacheStore, UsageCountsRegularFilesOnly) {
  EXPECT_EQ(cache->usage().files, 0);
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("12345")));
  // Measured from the file because usage counts the whole entry, magic and metadata included, and
  // not just the five body bytes.
  const auto entrySize = static_cast<int64_t>(std::filesystem::file_size(pathOf(key)));
  const std::string shard = root() + "/" + ns + "/" + key.substr(0, 2);
  tavix::testing::writeAll(shard + "/.static-cache-123", "abc");  // an interrupted write
  std::filesystem::create_symlink(tmp.sub("outside"), shard + "/link");
  tavix::testing::writeAll(tmp.sub("outside"), std::string(1000, 'x'));
  ::mkfifo((root() + "/fifo").c_str(), 0600);

  const auto usage = cache->usage();
  // The entry and the 3-byte leftover count. The link is not followed, so the 1000 bytes outside
  // stay out of the sum, and the FIFO is skipped.
  EXPECT_EQ(usage.files, 2);
  EXPECT_EQ(usage.bytes, entrySize + 3);
}

// Hits, replacements and pruning race on the same files: a reader gets the
// old whole answer, the new whole answer or a miss, never a mixture.
TEST_F(StaticCacheStore, ConcurrentStoresHitsAndPruneNeverTearAnAnswer) {
  const std::vector<std::string> keys = {key, staticCacheKey("/assets/app.js", ""), staticCacheKey("/a.css", "x=1")};
  // The two bodies differ in letter and in length, so any mixture or cut matches neither of them
  // and is counted as torn.
  const std::string small(64 * 1024, 'a');
  const std::string large(192 * 1024, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> hits{0}, torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Three keys and two sizes have no common factor, so each key receives both bodies: writer 0
      // stores key 0 as large at i = 0 and as small at i = 3.
      for (int i = 0; !stop; ++i) (void)cache->store(ns, keys[(i + w) % keys.size()], cssAnswer(i % 2 ? small : large));
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; !stop; ++i) {
        auto hit = cache->load(ns, keys[(i + r) % keys.size()]);
        if (!hit) continue;
        ++hits;
        if (hit->body != small && hit->body != large) ++torn;
        if (hit->header[beast::http::field::content_type] != "text/css") ++torn;
      }
    });
  }
  threads.emplace_back([&] {
    // The limit of 100 KiB has room for one small entry but not for a large one, so files keep
    // disappearing under the readers.
    while (!stop) {
      (void)cache->prune(0ns, 100 * 1024);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  stop = true;
  // The threads hold references to locals of this test, so they must be joined before it returns
  // and before the results are final.
  for (auto& t : threads) t.join();
  // Guards against a test that passes only because each load was a miss.
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  for (const auto& name : filesUnder(root())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(StaticCacheStore, PruneByAgeThenLeastRecentlyUsed) {
  // Entries a, b, c stored an hour apart; a is used again last.
  const std::string a = staticCacheKey("/a.js", ""), b = staticCacheKey("/b.js", ""), c = staticCacheKey("/c.js", "");
  ASSERT_TRUE(cache->store(ns, a, cssAnswer(std::string(100, 'a'))));
  clock->advance(1h);
  ASSERT_TRUE(cache->store(ns, b, cssAnswer(std::string(100, 'b'))));
  clock->advance(1h);
  ASSERT_TRUE(cache->store(ns, c, cssAnswer(std::string(100, 'c'))));
  clock->advance(1h);
  ASSERT_TRUE(cache->load(ns, a));  // touched: now the most recent
  // One size stands for all three: the bodies are 100 bytes each, and the stored times differ in
  // value but not in length.
  const auto fileSize = static_cast<int64_t>(std::filesystem::file_size(pathOf(a)));

  // No limits: nothing goes.
  auto none = cache->prune(0ns, 0);
  ASSERT_TRUE(none.status);
  EXPECT_EQ(none.usage.files, 3);
  EXPECT_EQ(none.usage.bytes, 3 * fileSize);

  // Age only (limit 0): b was last used 2 h ago, c 1 h ago.
  auto byAge = cache->prune(90min, 0);
  ASSERT_TRUE(byAge.status);
  EXPECT_EQ(byAge.usage.files, 2);
  EXPECT_FALSE(std::filesystem::exists(pathOf(b)));

  // Limit only (age 0): the least recently used (c) goes first.
  auto byLimit = cache->prune(0ns, fileSize + 1);
  ASSERT_TRUE(byLimit.status);
  EXPECT_EQ(byLimit.usage.files, 1);
  EXPECT_EQ(byLimit.usage.bytes, fileSize);
  EXPECT_TRUE(std::filesystem::exists(pathOf(a)));
  EXPECT_FALSE(std::filesystem::exists(pathOf(c)));
  // Folders stay.
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/" + ns + "/" + c.substr(0, 2)));
}

TEST_F(StaticCacheStore, PruneStopsRemovingOnceAskedTo) {
  for (const char* name : {"/a.js", "/b.js", "/c.js", "/d.js"})
    ASSERT_TRUE(cache->store(ns, staticCacheKey(name, ""), cssAnswer("x")));
  clock->advance(2h);
  // Asked before each removal: the first goes, then the launcher stops.
  int asked = 0;
  // The first question yields 1 > 1, false, so one file is removed; the second yields 2 > 1 and
  // stops the run. Three of four files remain after two questions, and stopping early still counts
  // as success.
  auto byAge = cache->prune(1h, 0, [&] { return ++asked > 1; });
  ASSERT_TRUE(byAge.status);
  EXPECT_EQ(byAge.usage.files, 3);
  EXPECT_EQ(asked, 2);
  auto byLimit = cache->prune(0ns, 1, [] { return true; });
  EXPECT_EQ(byLimit.usage.files, 3);
  EXPECT_EQ(cache->prune(0ns, 1).usage.files, 0);
}

TEST_F(StaticCacheStore, PruneAlsoRemovesStaleTemporaryFiles) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("x")));
  // Lies in the namespace folder and not in a key's subfolder, so pruning has to look at that
  // level as well.
  const std::string leftover = root() + "/" + ns + "/.static-cache-42";
  tavix::testing::writeAll(leftover, "partial");
  // utimensat takes the access and the modification time. Forty days before the fixture's clock
  // exceeds the 2592000 s (30 days) given to prune, while the byte limit is far from reached, so
  // only age can remove the file.
  const struct timespec old[2] = {{kStart.unixSeconds() - 40 * 86400, 0}, {kStart.unixSeconds() - 40 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), old, 0), 0);
  auto r = cache->prune(std::chrono::seconds(2592000), 536870912);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.usage.files, 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(StaticCacheStore, ClearEmptiesRootAndKeepsOutsideFiles) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("x")));
  ASSERT_TRUE(cache->store(newStaticCacheNamespace("9"), key, cssAnswer("y")));
  tavix::testing::writeAll(tmp.sub("outside"), "keep");
  std::filesystem::create_directory(tmp.sub("outside-dir"));
  tavix::testing::writeAll(tmp.sub("outside-dir/f"), "keep");
  // Clearing must remove the links themselves and not go through them; the files they point to are
  // checked below.
  std::filesystem::create_symlink(tmp.sub("outside"), root() + "/link");
  std::filesystem::create_directory_symlink(tmp.sub("outside-dir"), root() + "/dirlink");

  ASSERT_TRUE(cache->clear());
  EXPECT_TRUE(std::filesystem::is_empty(root()));
  EXPECT_EQ(cache->usage().files, 0);
  EXPECT_EQ(tavix::testing::readAll(tmp.sub("outside")), "keep");
  EXPECT_EQ(tavix::testing::readAll(tmp.sub("outside-dir/f")), "keep");
  // The cache works on after a clear.
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("z")));
  EXPECT_EQ(cache->load(ns, key)->body, "z");

  // With the root gone, clear and prune still succeed and usage reports zero: a missing folder is
  // treated as an empty cache.
  std::filesystem::remove_all(root());
  EXPECT_TRUE(cache->clear());
  EXPECT_EQ(cache->usage().bytes, 0);
  auto pruned = cache->prune(1h, 1);
  EXPECT_TRUE(pruned.status);
  EXPECT_EQ(pruned.usage.files, 0);
}

// ---------------------------------------------------------------- temporary files

// Records the files the cache creates; with failWrites, every write to a new
// file fails the way a full disk would.
class RecordingFileSystem final : public platform::PosixFileSystem {
 public:
  base::Result<std::unique_ptr<platform::WritableFile>> createExclusive(const std::string& path, mode_t mode) override {
    // Recorded before the attempt, so a creation that fails is listed too.
    created.push_back(path);
    auto file = PosixFileSystem::createExclusive(path, mode);
    if (!file || !failWrites) return file;
    // The real file has already been created and the wrapper takes it over, so a failed store
    // leaves something on disk that the cache has to delete.
    return std::unique_ptr<platform::WritableFile>(std::make_unique<FailingFile>(path, std::move(*file)));
  }
  std::vector<std::string> created;
  bool failWrites = false;

 private:
  struct FailingFile final : platform::WritableFile {
    FailingFile(std::string path, std::unique_ptr<platform::WritableFile> inner)
        : path(std::move(path)), inner(std::move(inner)) {}
    // Only appending fails; sync and close go to the real file, so the cache can still close it
    // normally.
    base::Status append(std::string_view) override { return base::fail(platform::sysError("write", path, EIO)); }
    base::Status sync() override { return inner->sync(); }
    base::Status close() override { return inner->close(); }
    std::string path;
    std::unique_ptr<platform::WritableFile> inner;
  };
};

TEST(StaticCacheTemporaryFiles, StoresWriteThroughRecognisableNamesAndLeaveNoneBehind) {
  TempDir tmp;
  auto fs = std::make_shared<RecordingFileSystem>();
  auto made = newStaticAssetCache(tmp.sub("cache"),
                                  {.clock = std::make_shared<testing::ManualClock>(kStart), .fileSystem = fs});
  ASSERT_TRUE(made) << made.error().message();
  auto cache = *made;
  const std::string ns = newStaticCacheNamespace("1.4.0");
  const std::string key = staticCacheKey("/assets/app.css", "");
  const std::filesystem::path entry = *filePath(cache->root(), ns, key);
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("x")));
  ASSERT_EQ(fs->created.size(), 1u);
  const std::filesystem::path first = fs->created[0];
  // The temporary file sits beside its entry because a rename replaces a file atomically only
  // within one file system.
  EXPECT_EQ(first.parent_path(), entry.parent_path());
  EXPECT_TRUE(platform::isTemporaryFileOf(first.filename().string(), entry.filename().string())) << first;
  EXPECT_FALSE(std::filesystem::exists(first));

  // A failed store keeps the old entry, removes its temporary file and words
  // the error the way the cache always has.
  fs->failWrites = true;
  auto failed = cache->store(ns, key, cssAnswer("y"));
  ASSERT_FALSE(failed);
  ASSERT_EQ(fs->created.size(), 2u);
  // The magic is the first thing written, so the first append fails and its step is named in front
  // of the system error.
  EXPECT_EQ(failed.error().message(), "write static cache magic: write " + fs->created[1] + ": input/output error");
  EXPECT_FALSE(std::filesystem::exists(fs->created[1]));
  auto hit = cache->load(ns, key);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, "x");
}

TEST_F(StaticCacheStore, PruneRemovesLeftoverTemporaryFilesOfAnyAge) {
  ASSERT_TRUE(cache->store(ns, key, cssAnswer("x")));
  // Written just now by the real clock, so its time is later than the fixture's and no age rule
  // can apply. It goes because its name has the form of a temporary file of this entry.
  const std::string leftover = pathOf(key) + ".0123456789abcdef.tmp";
  tavix::testing::writeAll(leftover, "partial");
  auto r = cache->prune(std::chrono::seconds(2592000), 536870912);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.usage.files, 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(pathOf(key)));
}

}  // namespace
}  // namespace tavix::gateway
