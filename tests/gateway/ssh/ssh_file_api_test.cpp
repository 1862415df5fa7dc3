// The SSH file API end to end: the launcher on loopback, unlocked, with a
// stored entry whose live connection goes to a real sshd as the test
// account, and the effects checked on the file system that sshd serves.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/json.h"
#include "base/text.h"
#include "gateway/launcher_fixture.h"
#include "support/asio_run.h"
#include "support/sshd_server.h"

namespace tavix::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::SshdOptions;
using testsupport::SshdServer;

// Shared by part(), closing() and the multipart content types below. The text in the header and in
// the body must match, or the parser finds no part at all.
constexpr const char* kBoundary = "TavixUploadBoundary";

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also catches a missing file.
std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 drops
// the file type but keeps set-user-id, set-group-id and sticky. If the call fails, the zeroed
// struct gives 0 along with a recorded failure.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// One multipart section: delimiter, headers, blank line, content. The final CRLF belongs to the
// delimiter that has to follow, not to the content, so another part or closing() must come next
// for a well-formed body. Names go in unescaped and must hold no quotes.
std::string part(const std::string& name, const std::string& content, const std::string& fileName = "") {
  std::string head = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!fileName.empty()) head += "; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream";
  return head + "\r\n\r\n" + content + "\r\n";
}
// The last delimiter, marked by the two dashes after the boundary. Leaving it off is how the tests
// below build an unfinished body.
std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

// Bytes the heap holds for live allocations (the sanitizer's allocator
// keeps freed blocks in quarantine, so resident memory says little).
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // Large blocks are mapped outside the arenas and counted only in hblkhd; without that term a big
  // buffer would not show up in the measurement.
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A stream of pseudo-random bytes, hashed as it is made.
class Generated {
 public:
  // The digest stays open across calls to next() and is closed by digest(). The object owns a raw
  // context that its destructor frees, so it must not be copied.
  Generated() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Generated() { EVP_MD_CTX_free(ctx_); }
  // The generator state carries over between calls, so successive pieces form one stream. Each
  // step yields 8 bytes and the last copy is cut to what remains: for n = 10 it copies 8 bytes,
  // then 2, and the rest of that step is dropped.
  std::string next(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += sizeof state_) {
      // An xorshift step. Zero would map to zero for ever, but a non-zero state never becomes
      // zero, so the non-zero seed is all it needs.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out.data() + i, &state_, std::min(sizeof state_, n - i));
    }
    EVP_DigestUpdate(ctx_, out.data(), n);
    return out;
  }
  // Finalises the context, so call it once, after the last next(). Keep the returned string if the
  // value is needed again.
  std::string digest() {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return base::hexEncode(std::string(reinterpret_cast<char*>(md), len));
  }

 private:
  // A fixed seed makes each run send the same bytes, so a failure can be repeated. Any replacement
  // must not be zero.
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
  EVP_MD_CTX* ctx_;
};

// Reads in pieces of 1 MiB, so checking a large file does not load it whole. A file that cannot be
// opened skips the loop and yields the digest of empty input, which will not match real content.
std::string sha256File(const fs::path& p) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet gcount() still tells how
    // many bytes arrived. Hashing before the loop tests the stream again keeps that tail.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return base::hexEncode(std::string(reinterpret_cast<char*>(md), len));
}

// Parses the body anew on each call and returns a value, not a reference into the reply. A body
// that is not JSON gives a default Json, so the caller's comparison fails instead of the helper.
base::Json dataOf(const testing::Reply& r) {
  auto body = base::parseJson(r.msg.body());
  return body ? (*body)["data"] : base::Json();
}
// Gives an empty string both for a body that is not JSON and for a reply without a code.
std::string codeOf(const testing::Reply& r) {
  auto body = base::parseJson(r.msg.body());
  return body ? (*body).value("code", "") : "";
}
// Also empty when there is no message. Most callers compare only the start of it, since the text
// after the prefix may come from the SFTP side.
std::string errorOf(const testing::Reply& r) {
  auto body = base::parseJson(r.msg.body());
  return body ? (*body).value("error", "") : "";
}

// One launcher and two sshd instances for the whole suite: entry "live"
// is connected to a server with SFTP, "nosftp" to one without, "idle" is
// stored and never connected.
class SSHFileApiTest : public ::testing::Test {
 protected:
  // Entries and sessions are put straight into the launcher, not through HTTP; the PIN is set
  // last, and its reply supplies the cookie for later requests. If a server did not start, this
  // returns early with cookie_ empty, and SetUp() then fails each test with the server's error.
  static void SetUpTestSuite() {
    sshd_ = new SshdServer(SshdOptions{.hostKeyTypes = {"ed25519"}});
    noSftp_ = new SshdServer(SshdOptions{.hostKeyTypes = {"ed25519"}, .sftpSubsystem = ""});
    launcher_ = new testing::LauncherFixture();
    if (!sshd_->ready() || !noSftp_->ready()) return;
    testsupport::IoRunner io;
    live_ = connectedEntry(io, *sshd_, "live");
    noSftpId_ = connectedEntry(io, *noSftp_, "nosftp");
    idle_ = storedEntry(*sshd_, "idle").id;
    auto done = call("POST", "/pin/setup", R"({"pin":"123456","confirm":"123456"})");
    const std::string set = done.header("Set-Cookie");
    // Keeps only the name=value pair: "sid=abc; Path=/" becomes "sid=abc". Without the header the
    // result is empty, which SetUp() reports.
    cookie_ = set.substr(0, set.find(';'));
  }
  static void TearDownTestSuite() {
    // The launcher goes first, as its sessions hold connections to both servers, which should
    // still be running while it shuts down.
    delete launcher_;
    delete sshd_;
    delete noSftp_;
    launcher_ = nullptr;
    sshd_ = noSftp_ = nullptr;
  }

  // Returns the entry as the store gave it back, since its id is what the request paths need. If
  // storing fails, the unsaved entry is returned and the failure is recorded.
  static model::SSHEntry storedEntry(const SshdServer& server, const std::string& name) {
    model::SSHEntry e;
    e.name = name;
    e.host = "127.0.0.1";
    e.port = server.port();
    e.username = SshdServer::kUser;
    e.authType = "password";
    // The fingerprint must be of a key type the servers are started with; SetUpTestSuite() gives
    // them ed25519 alone.
    e.hostKeyFingerprint = server.fingerprint("ed25519");
    auto stored = launcher_->store().createSSHEntry(e);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().message());
    return stored ? *stored : e;
  }

  // Opens the connection itself and hands the client to the launcher's session registry, so the
  // file endpoints find a live session without a connect request. If connecting fails, the id
  // still comes back, but for an entry that has no session.
  static std::string connectedEntry(testsupport::IoRunner& io, const SshdServer& server, const std::string& name) {
    const model::SSHEntry e = storedEntry(server, name);
    sshclient::ConnectOptions o;
    o.entry = e;
    o.deadline = route::deadlineIn(25s);
    sshclient::Secrets s{sshclient::SecretText(SshdServer::password()), {}, {}};
    auto got = io.run(sshclient::connectWithOptions(std::move(s), std::move(o)));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_TRUE(launcher_->server().ssh().sessions().addWithRoute(got->client, got->latency, "direct", e));
    }
    return e.id;
  }

  // Builds the request head up to and including the blank line. The target is given without /api
  // and must already be escaped. Content-Length is written only when a length is passed, which
  // lets a caller announce a large body and send it in pieces afterwards.
  static std::string head(std::string_view method, std::string_view target, std::string_view contentType = "",
                          std::optional<size_t> length = std::nullopt, bool withCookie = true) {
    std::string req = std::string(method) + " /api" + std::string(target) +
                      " HTTP/1.1\r\nHost: " + launcher_->appHost() + "\r\nOrigin: http://" + launcher_->appHost() +
                      "\r\n";
    // The cookie is still empty while the PIN is being set up, so that first request carries none.
    if (withCookie && !cookie_.empty()) req += "Cookie: " + cookie_ + "\r\n";
    if (!contentType.empty()) req += "Content-Type: " + std::string(contentType) + "\r\n";
    if (length) req += "Content-Length: " + std::to_string(*length) + "\r\n";
    return req + "\r\n";
  }

  // Each call opens its own connection, so no state carries over between requests. An empty body
  // still announces a length of 0.
  static testing::Reply call(std::string_view method, std::string_view target, std::string_view body = "",
                             std::string_view contentType = "", bool withCookie = true) {
    testing::RawClient client(launcher_->port());
    return client.roundTrip(head(method, target, contentType, body.size(), withCookie) + std::string(body));
  }

  static std::string files(const std::string& entry, std::string_view op) {
    return "/ssh/entries/" + entry + "/files/" + std::string(op);
  }
  // A JSON operation on the live entry.
  testing::Reply op(std::string_view name, const base::Json& body) {
    return call("POST", files(live_, name), base::dumpJson(body), "application/json");
  }
  testing::Reply get(std::string_view name, const std::string& path) {
    // Escaping keeps spaces, quotes, line breaks and Chinese characters in a path from breaking
    // the request line.
    return call("GET", files(live_, name) + "?path=" + base::queryEscape(path));
  }
  // The target name travels in the query; the filename inside the multipart part is separate. A
  // test that passes its own content type must use kBoundary if the body is meant to parse.
  testing::Reply upload(const std::string& dir, const std::string& name, const std::string& body,
                        const std::string& contentType = std::string("multipart/form-data; boundary=") + kBoundary) {
    return call("POST", files(live_, "upload") + "?path=" + base::queryEscape(dir) + "&name=" + base::queryEscape(name),
                body, contentType);
  }

  // Gives each test a new folder owned by the account that sshd serves. The test process creates
  // it, so it needs the right to change ownership; otherwise the chown assertion stops the test
  // here.
  void SetUp() override {
    ASSERT_TRUE(sshd_->ready()) << sshd_->error();
    ASSERT_TRUE(noSftp_->ready()) << noSftp_->error();
    ASSERT_FALSE(cookie_.empty());
    const passwd* pw = ::getpwnam(SshdServer::kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    std::string tmpl = (fs::temp_directory_path() / "tavix-sshfiles-XXXXXX").string();
    // mkdtemp writes the chosen suffix over the X characters in place, which is why it gets the
    // string's own buffer and the path is taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    ASSERT_EQ(::chown(work_.c_str(), uid_, gid_), 0);
    // mkdtemp creates the folder with mode 0700; this sets a known mode whatever the umask.
    ASSERT_EQ(::chmod(work_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup cannot break the run. If
    // SetUp() stopped before setting work_, the path is empty and nothing is removed.
    fs::remove_all(work_, ec);
  }

  void makeOwned(const fs::path& p, const std::string& content, mode_t mode) {
    // The stream is a temporary, so the content is flushed and the file closed at the end of this
    // statement, before owner and mode change.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
    // Must come after chown, which on Linux can clear set-user-id and set-group-id on an
    // executable file; a mode such as 04755 would otherwise lose its first digit.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  void makeOwnedDir(const fs::path& p, mode_t mode) {
    // The umask narrows the mode that the folder is created with, so the chmod below sets the
    // exact one, special bits included.
    fs::create_directory(p);
    ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // Every name under a folder, hidden ones included.
  std::set<std::string> namesIn(const fs::path& dir) const {
    std::set<std::string> names;
    // Lists direct children only, without descending. Comparing the whole set is what reveals a
    // temporary file left behind by an upload.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  static SshdServer* sshd_;
  static SshdServer* noSftp_;
  static testing::LauncherFixture* launcher_;
  static std::string live_;
  static std::string noSftpId_;
  static std::string idle_;
  static std::string cookie_;
  // Belongs to the single test, unlike the static members above, and is removed in TearDown().
  fs::path work_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

SshdServer* SSHFileApiTest::sshd_ = nullptr;
SshdServer* SSHFileApiTest::noSftp_ = nullptr;
testing::LauncherFixture* SSHFileApiTest::launcher_ = nullptr;
std::string SSHFileApiTest::live_;
std::string SSHFileApiTest::noSftpId_;
std::string SSHFileApiTest::idle_;
std::string SSHFileApiTest::cookie_;

TEST_F(SSHFileApiTest, CommonStepsComeBeforeTheOperation) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string code;
    std::string error;
  };
  // The rows pin the order of the checks: the entry must exist (404), then be connected (409),
  // then SFTP must open (502), and only then is the operation looked up (404). So the unknown
  // "lists" answers 409 on the idle entry but 404 on the live one. An empty error text matches any
  // message.
  const Case cases[] = {
      {"unknown entry", "GET", files("nope", "list"), 404, "ssh_entry_not_found", "SSH 条目不存在"},
      {"entry not connected", "GET", files(idle_, "list"), 409, "ssh_not_connected", "SSH 主机尚未连接"},
      {"unknown operation, not connected", "GET", files(idle_, "lists"), 409, "ssh_not_connected", ""},
      {"no SFTP subsystem", "GET", files(noSftpId_, "list"), 502, "sftp_open_failed", "打开 SFTP 会话失败："},
      {"unknown operation, no SFTP", "POST", files(noSftpId_, "nothing"), 502, "sftp_open_failed", ""},
      {"unknown operation", "GET", files(live_, "lists"), 404, "not_found", "SFTP endpoint not found"},
      {"deeper operation", "GET", files(live_, "list/more"), 404, "not_found", "SFTP endpoint not found"},
      {"list with POST", "POST", files(live_, "list"), 404, "not_found", "SFTP endpoint not found"},
      {"upload with GET", "GET", files(live_, "upload"), 404, "not_found", "SFTP endpoint not found"},
      {"download with POST", "POST", files(live_, "download"), 404, "not_found", "SFTP endpoint not found"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.msg.body();
    EXPECT_EQ(codeOf(r), c.code) << c.name;
    EXPECT_TRUE(errorOf(r).starts_with(c.error)) << c.name << ": " << errorOf(r);
  }
  // Behind the lock.
  auto locked = call("GET", files(live_, "list"), "", "", false);
  // The same request as a valid one except for the missing cookie, so the 401 can only come from
  // the lock.
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(codeOf(locked), "locked");
}

// The steps build on each other: logs is made, a.txt inside it becomes b.txt, moves up as c.txt,
// changes mode and owner, and is deleted. An early failure therefore makes later steps
// meaningless, hence the assertions on status.
TEST_F(SSHFileApiTest, OperationsChangeTheRemoteFileSystem) {
  const std::string dir = work_.string();
  auto made = op("mkdir", {{"path", dir}, {"name", "logs"}});
  ASSERT_EQ(made.status, 200) << made.msg.body();
  EXPECT_EQ(dataOf(made)["path"], dir + "/logs");
  EXPECT_TRUE(fs::is_directory(work_ / "logs"));

  // A doubled and a trailing slash are cleaned up: "<dir>//logs/" comes back as "<dir>/logs".
  auto empty = get("list", dir + "//logs/");
  ASSERT_EQ(empty.status, 200) << empty.msg.body();
  EXPECT_EQ(dataOf(empty)["path"], dir + "/logs");
  // Checked apart from empty(), so an empty folder has to answer with an array and not with a null
  // or missing value.
  EXPECT_TRUE(dataOf(empty)["files"].is_array());
  EXPECT_TRUE(dataOf(empty)["files"].empty());

  makeOwned(work_ / "logs" / "a.txt", "hello", 0640);
  auto listed = get("list", dir + "/logs");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(dataOf(listed)["files"].size(), 1u);
  const base::Json a = dataOf(listed)["files"][0];
  EXPECT_EQ(a["name"], "a.txt");
  EXPECT_EQ(a["path"], dir + "/logs/a.txt");
  EXPECT_EQ(a["size"], 5);
  EXPECT_EQ(a["mode"], "-rw-r-----");
  // Both fields are numbers, so octal 0640 travels as 416. They agree here because no special bit
  // is set; the test on special bits shows them differ.
  EXPECT_EQ(a["permissions"], 0640);
  EXPECT_EQ(a["mode_bits"], 0640);
  EXPECT_EQ(a["uid"], uid_);
  EXPECT_EQ(a["is_dir"], false);

  auto stat = get("stat", dir + "/logs/a.txt");
  ASSERT_EQ(stat.status, 200);
  EXPECT_EQ(dataOf(stat)["path"], dir + "/logs/a.txt");

  // The starting folder: paths are the names alone.
  auto home = call("GET", files(live_, "list"));
  ASSERT_EQ(home.status, 200) << home.msg.body();
  EXPECT_EQ(dataOf(home)["path"], ".");
  // Kept in a local because dataOf() returns a temporary; looping directly over an element of it
  // could leave the loop with a dangling reference.
  const base::Json homeFiles = dataOf(home)["files"];
  for (const auto& f : homeFiles) EXPECT_EQ(f["path"], f["name"]);
  // ... and by its absolute name, which the page works with from then on.
  auto start = call("GET", files(live_, "realpath"));
  ASSERT_EQ(start.status, 200) << start.msg.body();
  // The expected value is canonical as well, since a link along the way to the home folder would
  // be resolved by the server.
  EXPECT_EQ(dataOf(start), (base::Json{{"path", fs::canonical(SshdServer::userHome()).string()}}));
  auto resolved = get("realpath", dir + "/logs/../logs/./");
  ASSERT_EQ(resolved.status, 200) << resolved.msg.body();
  EXPECT_EQ(dataOf(resolved)["path"], fs::canonical(work_ / "logs").string());

  auto inPlace = op("rename", {{"path", dir + "/logs/a.txt"}, {"name", "b.txt"}});
  ASSERT_EQ(inPlace.status, 200) << inPlace.msg.body();
  EXPECT_EQ(dataOf(inPlace)["path"], dir + "/logs/b.txt");
  // When both are given, new_path decides and name has no effect.
  auto moved = op("rename", {{"path", dir + "/logs/b.txt"}, {"new_path", dir + "/c.txt"}, {"name", "ignored"}});
  ASSERT_EQ(moved.status, 200) << moved.msg.body();
  EXPECT_EQ(dataOf(moved)["path"], dir + "/c.txt");
  EXPECT_EQ(readLocal(work_ / "c.txt"), "hello");

  // The 0o prefix is accepted in lower case; the refusals test shows that "0O755" is not. The
  // reply to chmod includes the special bits, here 04755.
  auto chmod = op("chmod", {{"path", dir + "/c.txt"}, {"mode", "0o4755"}});
  ASSERT_EQ(chmod.status, 200) << chmod.msg.body();
  EXPECT_EQ(dataOf(chmod)["permissions"], 04755);
  EXPECT_EQ(modeOf(work_ / "c.txt"), 04755u);

  // Sets the owner the file already has, because an ordinary account may not give its files away.
  // The refusals test covers the attempt to chown to root.
  auto chown = op("chown", {{"path", dir + "/c.txt"}, {"uid", uid_}, {"gid", gid_}});
  ASSERT_EQ(chown.status, 200) << chown.msg.body();
  EXPECT_EQ(dataOf(chown), (base::Json{{"gid", gid_}, {"path", dir + "/c.txt"}, {"uid", uid_}}));

  // With four digits the first one is applied too, so the file ends as 04700, while the reply's
  // permissions field carries only the lower nine bits, 0700.
  auto perms = op("permissions", {{"path", dir + "/c.txt"}, {"mode", "4700"}, {"uid", uid_}, {"gid", gid_}});
  ASSERT_EQ(perms.status, 200) << perms.msg.body();
  EXPECT_EQ(dataOf(perms), (base::Json{{"affected", 1},
                                       {"gid", gid_},
                                       {"path", dir + "/c.txt"},
                                       {"permissions", 0700},
                                       {"recursive", false},
                                       {"uid", uid_}}));
  EXPECT_EQ(modeOf(work_ / "c.txt"), 04700u);

  auto delFile = op("delete", {{"path", dir + "/c.txt"}});
  ASSERT_EQ(delFile.status, 200) << delFile.msg.body();
  EXPECT_EQ(dataOf(delFile)["deleted"], true);
  auto delDir = op("delete", {{"path", dir + "/logs"}, {"directory", true}});
  ASSERT_EQ(delDir.status, 200) << delDir.msg.body();
  // Holds only if every step above cleaned up after itself, the rename included.
  EXPECT_TRUE(namesIn(work_).empty());
}

TEST_F(SSHFileApiTest, RefusalsAnswerTheirCodes) {
  const std::string dir = work_.string();
  makeOwned(work_ / "f.txt", "x", 0644);
  makeOwnedDir(work_ / "d", 0755);
  struct Case {
    const char* name;
    std::string op;
    base::Json body;
    int status;
    std::string code;
    std::string error;  // the start of the message
  };
  // The 400 rows are refused for what the request body says, the 502 rows for what the SFTP side
  // finds. The gid 4294967296 is 2^32, one more than 32 bits can hold, so it checks that the value
  // is refused and not wrapped to 0, which is root.
  const Case cases[] = {
      {"unknown key", "mkdir", {{"path", dir}, {"colour", "red"}}, 400, "bad_json", "invalid request body"},
      {"wrong type", "delete", {{"path", dir}, {"directory", "yes"}}, 400, "bad_json", "invalid request body"},
      {"chmod mode",
       "chmod",
       {{"path", dir + "/f.txt"}, {"mode", "0O755"}},
       400,
       "invalid_mode",
       "远程权限必须是八进制，例如 755"},
      {"permissions digits",
       "permissions",
       {{"path", dir + "/f.txt"}, {"mode", "75"}},
       400,
       "invalid_mode",
       "远程权限必须是 3 或 4 位八进制，例如 755"},
      {"permissions octal",
       "permissions",
       {{"path", dir + "/f.txt"}, {"mode", "7a5"}},
       400,
       "invalid_mode",
       "远程权限只能包含 0 至 7 的八进制数字"},
      {"chown negative",
       "chown",
       {{"path", dir + "/f.txt"}, {"uid", -1}},
       400,
       "invalid_owner",
       "UID 和 GID 不能为负数"},
      {"permissions range",
       "permissions",
       {{"path", dir + "/f.txt"}, {"mode", "755"}, {"gid", 4294967296}},
       400,
       "invalid_owner",
       "UID 和 GID 超出有效范围"},
      {"mkdir existing", "mkdir", {{"path", dir}, {"name", "d"}}, 502, "sftp_mkdir_failed", "创建远程目录失败："},
      {"rename missing",
       "rename",
       {{"path", dir + "/none"}, {"name", "x"}},
       502,
       "sftp_rename_failed",
       "重命名远程文件失败："},
      {"delete missing", "delete", {{"path", dir + "/none"}}, 502, "sftp_delete_failed", "删除远程项目失败："},
      {"chmod missing",
       "chmod",
       {{"path", dir + "/none"}, {"mode", "644"}},
       502,
       "sftp_chmod_failed",
       "修改远程权限失败："},
      {"chown to root",
       "chown",
       {{"path", dir + "/f.txt"}, {"uid", 0}, {"gid", 0}},
       502,
       "sftp_chown_failed",
       "修改远程所有者失败："},
      {"recursive on a file",
       "permissions",
       {{"path", dir + "/f.txt"}, {"mode", "755"}, {"uid", uid_}, {"gid", gid_}, {"recursive", true}},
       502,
       "sftp_permissions_failed",
       "只有文件夹可以递归应用权限与归属"},
  };
  for (const auto& c : cases) {
    auto r = op(c.op, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.msg.body();
    EXPECT_EQ(codeOf(r), c.code) << c.name;
    EXPECT_TRUE(errorOf(r).starts_with(c.error)) << c.name << ": " << errorOf(r);
  }
  // The same missing path for each reading operation, to show that each one answers with its own
  // code. A download must therefore fail before any file headers are sent.
  const std::pair<std::string, std::string> gets[] = {
      {"list", "sftp_list_failed"}, {"stat", "sftp_stat_failed"}, {"download", "sftp_download_failed"}};
  for (const auto& [name, code] : gets) {
    auto r = get(name, dir + "/none");
    EXPECT_EQ(r.status, 502) << name;
    EXPECT_EQ(codeOf(r), code) << name;
  }
  // Two levels are missing on purpose, as a server's realpath may accept a path where only the
  // last name does not exist.
  auto unresolved = get("realpath", dir + "/none/deeper");
  EXPECT_EQ(unresolved.status, 502);
  EXPECT_EQ(codeOf(unresolved), "sftp_realpath_failed");
  EXPECT_TRUE(errorOf(unresolved).starts_with("解析远程路径失败：")) << errorOf(unresolved);
  auto folder = get("download", dir + "/d");
  EXPECT_EQ(folder.status, 502);
  EXPECT_EQ(errorOf(folder), "不能直接下载远程目录");
  // Nothing changed on the way.
  EXPECT_EQ(namesIn(work_), (std::set<std::string>{"d", "f.txt"}));
  // Several refused requests asked for 755 or 644 on paths here, so a mode still at 0644 shows
  // that f.txt was not changed before the refusal.
  EXPECT_EQ(modeOf(work_ / "f.txt"), 0644u);
}

// A link in the tree may point anywhere: plain chmod and chown change the
// link's own path or nothing, as the permissions operation does.
TEST_F(SSHFileApiTest, ModeAndOwnerChangesRefuseALinkAndLeaveItsTargetAlone) {
  const std::string dir = work_.string();
  makeOwned(work_ / "secret", "s", 0600);
  // The target is inside the work folder and owned by the account, so permission alone would not
  // stop the change; the refusal has to come from the link check.
  fs::create_symlink(work_ / "secret", work_ / "link");
  const std::string link = dir + "/link";
  struct Case {
    const char* op;
    base::Json body;
    const char* code;
  };
  const Case cases[] = {
      {"chmod", {{"path", link}, {"mode", "777"}}, "sftp_chmod_failed"},
      {"chown", {{"path", link}, {"uid", uid_}, {"gid", gid_}}, "sftp_chown_failed"},
      {"permissions", {{"path", link}, {"mode", "777"}, {"uid", uid_}, {"gid", gid_}}, "sftp_permissions_failed"},
  };
  for (const auto& c : cases) {
    auto r = op(c.op, c.body);
    EXPECT_EQ(r.status, 502) << c.op << ": " << r.msg.body();
    EXPECT_EQ(codeOf(r), c.code) << c.op;
    EXPECT_EQ(errorOf(r), "不能修改指向其他位置的符号链接") << c.op;
  }
  // Following the link would have left 0777 here.
  EXPECT_EQ(modeOf(work_ / "secret"), 0600u);
  // The file itself still changes.
  auto direct = op("chmod", {{"path", dir + "/secret"}, {"mode", "640"}});
  EXPECT_EQ(direct.status, 200) << direct.msg.body();
  // Shows that the refusals above were due to the link and not to the file.
  EXPECT_EQ(modeOf(work_ / "secret"), 0640u);
}

// A permissions dialog starts from mode_bits, so sending them back, or
// sending three digits, leaves set-user-id, set-group-id and sticky alone;
// only a change the user made to them is applied.
TEST_F(SSHFileApiTest, PermissionsKeepSpecialBitsTheUserDidNotChange) {
  const std::string dir = work_.string();
  // The tree has four items: shared, and in it inner, tool and notes. They carry different special
  // bits, so a recursive change that copied one mode to all would show.
  makeOwnedDir(work_ / "shared", 02775);
  makeOwnedDir(work_ / "shared" / "inner", 02775);
  makeOwned(work_ / "shared" / "tool", "#!/bin/sh\n", 04755);
  makeOwned(work_ / "shared" / "notes", "n", 0664);

  auto listed = get("list", dir);
  ASSERT_EQ(listed.status, 200);
  // Index 0 is safe to use because shared is the only item in the work folder. mode_bits has the
  // set-group-id bit, permissions does not.
  EXPECT_EQ(dataOf(listed)["files"][0]["mode_bits"], 02775);
  EXPECT_EQ(dataOf(listed)["files"][0]["permissions"], 0775);

  struct Case {
    const char* name;
    std::string mode;
    bool recursive;
    mode_t shared, inner, tool, notes;
  };
  // The rows run in order on one tree, each starting from the modes the row before left. Special
  // bits are judged by what changed on the chosen folder: going from 02770 to "0770" clears only
  // set-group-id, so inner loses it while tool keeps its set-user-id and stays 04770. The last row
  // is not recursive, so only shared gets the bit back.
  const Case cases[] = {
      {"three digits", "755", false, 02755, 02775, 04755, 0664},
      {"three digits over the tree", "750", true, 02750, 02750, 04750, 0750},
      {"the shown bits sent back", "2770", true, 02770, 02770, 04770, 0770},
      {"set-group-id cleared by the user", "0770", true, 0770, 0770, 04770, 0770},
      {"set-group-id set again", "2775", false, 02775, 0770, 04770, 0770},
  };
  for (const auto& c : cases) {
    auto r =
        op("permissions",
           {{"path", dir + "/shared"}, {"mode", c.mode}, {"uid", uid_}, {"gid", gid_}, {"recursive", c.recursive}});
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.msg.body();
    // Recursive changes count the folder itself plus its three descendants; otherwise only the
    // folder counts.
    EXPECT_EQ(dataOf(r)["affected"], c.recursive ? 4 : 1) << c.name;
    EXPECT_EQ(modeOf(work_ / "shared"), c.shared) << c.name;
    EXPECT_EQ(modeOf(work_ / "shared" / "inner"), c.inner) << c.name;
    EXPECT_EQ(modeOf(work_ / "shared" / "tool"), c.tool) << c.name;
    EXPECT_EQ(modeOf(work_ / "shared" / "notes"), c.notes) << c.name;
  }
}

TEST_F(SSHFileApiTest, UploadStreamsTheFilePartThroughAHiddenName) {
  const std::string dir = work_.string();
  makeOwned(work_ / "c.txt", "old content", 0640);
  // The second line starts with CRLF and two dashes like a delimiter but is not one, so the parser
  // must pass it through as content. The long run of z makes the file too large to pass as one
  // small read.
  const std::string content = std::string("line one\r\n--not-a-boundary\r\n") + std::string(200000, 'z');
  // Only the first part named "file" is stored. The fields around it and the second file part must
  // be read past without ending the upload or adding to the content.
  const std::string body = part("note", "before") + part("file", content, "ignored.txt") +
                           part("file", "a second file part is read past", "x.txt") + part("after", "x") + closing();
  // The name is trimmed and cut to its last component: " a/b/c.txt " becomes "c.txt", so a name
  // cannot lead out of the chosen folder.
  auto r = upload(dir, " a/b/c.txt ", body);
  ASSERT_EQ(r.status, 200) << r.msg.body();
  const base::Json f = dataOf(r);
  EXPECT_EQ(f["name"], "c.txt");
  EXPECT_EQ(f["path"], dir + "/c.txt");
  EXPECT_EQ(f["size"], content.size());
  EXPECT_EQ(readLocal(work_ / "c.txt"), content);
  // The replaced file's mode stays; no temporary file is left.
  EXPECT_EQ(modeOf(work_ / "c.txt"), 0640u);
  EXPECT_EQ(namesIn(work_), (std::set<std::string>{"c.txt"}));

  // A multipart/mixed body works as well; a name given in Chinese is kept.
  auto mixed =
      upload(dir, "报告.txt", part("file", "mixed") + closing(), std::string("multipart/mixed; boundary=") + kBoundary);
  ASSERT_EQ(mixed.status, 200) << mixed.msg.body();
  EXPECT_EQ(readLocal(work_ / "报告.txt"), "mixed");
}

TEST_F(SSHFileApiTest, RefusedOrMalformedUploadsWriteNothing) {
  const std::string dir = work_.string();
  // Most rows upload to this existing name, so a refused upload that had already replaced the file
  // would show as changed content.
  makeOwned(work_ / "keep.txt", "old content", 0644);
  const std::string content(100000, 'n');
  const std::string formData = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    const char* name;
    std::string fileName;
    std::string body;
    std::string contentType;
    std::string code;
    std::string error;
  };
  // A boundary may have at most 70 characters, hence the row with 71. The blank name includes an
  // ideographic space (U+3000), which has to be trimmed like an ordinary one. A part named "files"
  // does not count as "file".
  const Case cases[] = {
      {"not multipart", "keep.txt", content, "application/octet-stream", "invalid_upload",
       "上传请求必须使用 multipart/form-data"},
      {"boundary too long", "keep.txt", part("file", content) + closing(),
       "multipart/form-data; boundary=" + std::string(71, 'b'), "invalid_upload",
       "上传请求必须使用 multipart/form-data"},
      {"blank name", " \u3000", part("file", content) + closing(), formData, "invalid_file_name", "上传文件名无效"},
      {"name of slashes", "//", part("file", content) + closing(), formData, "invalid_file_name", "上传文件名无效"},
      {"no file part", "keep.txt", part("files", content) + closing(), formData, "missing_file", "上传请求中没有文件"},
      {"body ends inside the file", "keep.txt", part("file", content).substr(0, 200000), formData, "invalid_upload",
       "multipart: malformed body"},
      {"no closing boundary after the file", "keep.txt", part("file", content), formData, "invalid_upload",
       "multipart: malformed body"},
      // These two end where the reader gives up, so the whole body is read.
      {"broken part after the file", "keep.txt", part("file", content) + "--" + kBoundary + "\r\nno colon\r\n\r\n",
       formData, "invalid_upload", "multipart: malformed body"},
      {"part header too large", "keep.txt",
       part("file", content) + "--" + kBoundary + "\r\nX-Big: " + std::string(17000, 'h'), formData, "invalid_upload",
       "multipart: malformed body"},
  };
  for (const auto& c : cases) {
    auto r = upload(dir, c.fileName, c.body, c.contentType);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.msg.body();
    EXPECT_EQ(codeOf(r), c.code) << c.name;
    EXPECT_TRUE(errorOf(r).starts_with(c.error)) << c.name << ": " << errorOf(r);
    // Some bodies break only after the whole file part has gone by, so what was received by then
    // must be discarded and must not take the final name.
    EXPECT_EQ(namesIn(work_), (std::set<std::string>{"keep.txt"})) << c.name;
    EXPECT_EQ(readLocal(work_ / "keep.txt"), "old content") << c.name;
  }
  // A folder the account may not write to fails on the SFTP side.
  makeOwnedDir(work_ / "locked", 0555);
  auto refused = upload(dir + "/locked", "x.txt", part("file", "small") + closing());
  EXPECT_EQ(refused.status, 502) << refused.msg.body();
  EXPECT_EQ(codeOf(refused), "sftp_upload_failed");
  EXPECT_TRUE(errorOf(refused).starts_with("创建远程临时文件失败：")) << errorOf(refused);
  EXPECT_TRUE(namesIn(work_ / "locked").empty());
}

TEST_F(SSHFileApiTest, DownloadNamesTheFileSafely) {
  struct Case {
    std::string name;
    std::string disposition;
  };
  // Three forms are expected: a bare word when the name allows it, a quoted string with escaped
  // quotes, and percent-encoded UTF-8 for names with non-ASCII or control characters. In the last
  // form CR LF becomes %0D%0A and cannot end the header line.
  const Case cases[] = {
      {"plain.txt", "attachment; filename=plain.txt"},
      {"报告 2024.txt", "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%202024.txt"},
      {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\""},
      {"evil\r\nSet-Cookie: a=b", "attachment; filename*=utf-8''evil%0D%0ASet-Cookie%3A%20a%3Db"},
      {"line\nbreak", "attachment; filename*=utf-8''line%0Abreak"},
  };
  for (const auto& c : cases) {
    const std::string content = "content of " + c.name;
    makeOwned(work_ / c.name, content, 0644);
    testing::RawClient client(launcher_->port());
    client.send(head("GET", files(live_, "download") + "?path=" + base::queryEscape((work_ / c.name).string())));
    // The raw head, so a header smuggled in by a name would show.
    const std::string raw = client.readUntil("\r\n\r\n");
    // The read may bring part of the body along, so it is cut off here. Adding 4 keeps the blank
    // line, so the last header still ends in CRLF for the searches below.
    const std::string headText = raw.substr(0, raw.find("\r\n\r\n") + 4);
    EXPECT_TRUE(headText.starts_with("HTTP/1.1 200")) << headText;
    EXPECT_NE(headText.find("\r\nContent-Disposition: " + c.disposition + "\r\n"), std::string::npos) << headText;
    EXPECT_NE(headText.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << headText;
    EXPECT_NE(headText.find("\r\nContent-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
    // Looks for a bare line feed before the name, which catches both CRLF and a lone LF as a line
    // break.
    EXPECT_EQ(headText.find("\nSet-Cookie"), std::string::npos) << headText;
    // Every header line is "Name: value".
    std::istringstream lines(headText.substr(headText.find("\r\n") + 2));
    // getline splits at LF and leaves the CR, so the blank line that ends the head reads as a
    // single CR and stops the loop.
    for (std::string line; std::getline(lines, line) && line != "\r";) {
      EXPECT_NE(line.find(": "), std::string::npos) << line;
    }
    // The body may have arrived together with the head; only if it has not is more read from the
    // connection.
    EXPECT_TRUE(raw.ends_with(content) || client.readUntil(content).ends_with(content));
  }
}

// A large file through the HTTP endpoints, both ways, with the launcher's
// heap growing by far less than the file.
TEST_F(SSHFileApiTest, LargeUploadIsByteIdenticalWithBoundedMemory) {
  // 160 MiB is sent as 640 pieces of 256 KiB, far above the growth allowed below.
  constexpr size_t kSize = 160u << 20;
  constexpr size_t kPiece = 256u << 10;
  const std::string dir = work_.string();
  // Written out by hand because part() needs the whole content in memory. The CRLF that part()
  // would put after the content is at the start of the closing text instead.
  const std::string before =
      "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string after = "\r\n" + closing();
  Generated source;
  testing::Reply reply;

  // Taken before the sampler and the client exist, so their own allocations count towards the
  // growth too.
  const size_t start = liveHeapBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{start};
  // Samples the heap while the upload runs (a measurement, not a wait).
  std::thread sampler([&] {
    while (!done) {
      const size_t now = liveHeapBytes();
      // Only this thread writes peak, so testing and then storing needs no atomic exchange. A rise
      // that comes and goes between two samples can be missed.
      if (now > peak) peak = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    testing::RawClient client(launcher_->port());
    // The announced length must equal exactly what the three sends below add up to: opening,
    // content and closing.
    client.send(head("POST", files(live_, "upload") + "?path=" + base::queryEscape(dir) + "&name=big.bin",
                     std::string("multipart/form-data; boundary=") + kBoundary, before.size() + kSize + after.size()));
    client.send(before);
    // Each piece is hashed as it is generated, so the file is never held whole on the sending side
    // and the digest covers exactly what was sent.
    for (size_t sent = 0; sent < kSize; sent += kPiece) client.send(source.next(std::min(kPiece, kSize - sent)));
    client.send(after);
    reply = client.read();
  }
  // Must be set before the join, or the sampler would loop for ever. Both come before the first
  // assertion, since one that returned early would destroy a running thread object and end the
  // process.
  done = true;
  sampler.join();
  ASSERT_EQ(reply.status, 200) << reply.msg.body();
  EXPECT_EQ(dataOf(reply)["size"], kSize);
  // The digest can be taken only once, so the string is kept for the upload check here and the
  // download check at the end.
  const std::string sent = source.digest();
  EXPECT_EQ(sha256File(work_ / "big.bin"), sent);
  // The values are unsigned, so the comparison keeps the difference from wrapping round.
  const size_t growth = peak > start ? peak - start : 0;
  // The limit of 48 MiB leaves room for buffers and other allocations but not for a copy of the
  // 160 MiB file.
  EXPECT_LT(growth, 48u << 20) << "the heap grew by " << growth << " bytes";

  // And back: the download streams the same bytes with their length.
  testing::RawClient client(launcher_->port());
  std::string request = head("GET", files(live_, "download") + "?path=" + base::queryEscape(dir + "/big.bin"));
  // The head ends with an empty line, so inserting two characters before its end adds one more
  // header and keeps that line last. Asking the server to close gives readAll() an end to wait
  // for.
  request.insert(request.size() - 2, "Connection: close\r\n");
  client.send(request);
  // Holds the whole response in memory, which is why the download comes after the heap measurement
  // and takes no part in it.
  const std::string raw = client.readAll();
  const size_t bodyAt = raw.find("\r\n\r\n") + 4;
  // Only the head is searched, as the body is arbitrary bytes.
  EXPECT_NE(raw.substr(0, bodyAt).find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const size_t received = raw.size() - bodyAt;
  EVP_DigestUpdate(ctx, raw.data() + bodyAt, received);
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // Compared apart from the digest, so a truncated download shows how many bytes came through.
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(base::hexEncode(std::string(reinterpret_cast<char*>(md), len)), sent);
}

}  // namespace
}  // namespace tavix::gateway
