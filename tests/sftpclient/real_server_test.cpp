// The SFTP session against real OpenSSH servers: sshd on loopback with the
// test account (internal-sftp, and one that refuses posix-rename), and
// sftp-server run as root where a test needs owner changes to be allowed.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "sftpclient/libssh_channel.h"
#include "sftpclient/process_channel.h"
#include "sftpclient/session.h"
#include "support/sshd_server.h"

namespace tavix::sftpclient {
namespace {

namespace fs = std::filesystem;
using testsupport::SshdOptions;
using testsupport::SshdServer;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists.
std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new file belongs to the user running the tests, not to the test account; makeOwned hands it
// over afterwards.
void writeLocal(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Uses lstat, so a symbolic link reports itself and not its target. A failed call is recorded and
// an all-zero record returned.
struct stat lstatLocal(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Upload content from memory, optionally failing after a number of bytes.
class ContentReader final : public Reader {
 public:
  explicit ContentReader(std::string data, std::optional<size_t> failAt = std::nullopt)
      : data_(std::move(data)), failAt_(failAt) {}
  base::Result<size_t> read(std::span<char> buffer) override {
    // Bytes before the failure point are handed out first; the error comes on the read after it is
    // reached. With failAt 0 the very first read fails.
    if (failAt_ && pos_ >= *failAt_) return base::failMsg("the browser went away");
    size_t end = failAt_ ? std::min(data_.size(), *failAt_) : data_.size();
    // Zero bytes signals the end of the content.
    size_t n = std::min(buffer.size(), end - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::optional<size_t> failAt_;
  size_t pos_ = 0;
};

// Upload content that runs a check when it is first asked for bytes, that
// is, once the temporary file exists.
class WatchingReader final : public Reader {
 public:
  WatchingReader(std::string data, std::function<void()> onFirstRead)
      : data_(std::move(data)), onFirstRead_(std::move(onFirstRead)) {}
  base::Result<size_t> read(std::span<char> buffer) override {
    // The callback is swapped for null before it runs, so it fires once however many reads follow.
    if (onFirstRead_) std::exchange(onFirstRead_, nullptr)();
    size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::function<void()> onFirstRead_;
  size_t pos_ = 0;
};

// A stream of pseudo-random bytes of a given length, hashed as it is read,
// so a large upload never sits in memory.
class GeneratedReader final : public Reader {
 public:
  // The digest context is a raw pointer freed in the destructor, so an object of this class must
  // not be copied.
  explicit GeneratedReader(uint64_t length) : left_(length), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~GeneratedReader() override { EVP_MD_CTX_free(ctx_); }
  base::Result<size_t> read(std::span<char> buffer) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left_));
    // Each step advances the xorshift state and emits up to eight bytes; a 10-byte read takes
    // eight from one state and two from the next, dropping the rest. The stream therefore depends
    // on the sizes of the reads, and the digest has to come from the bytes actually served. The
    // state must start non-zero, or it would stay zero.
    for (size_t i = 0; i < n; i += sizeof state_) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(buffer.data() + i, &state_, std::min(sizeof state_, n - i));
    }
    EVP_DigestUpdate(ctx_, buffer.data(), n);
    left_ -= n;
    return n;
  }
  // Finalizes the context, so call it once, after the last read.
  std::string digest() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  uint64_t left_;
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
  EVP_MD_CTX* ctx_;
};

// Reads a download to its end, returning its SHA-256 and length.
std::pair<std::string, uint64_t> hashAll(ClosableReader& reader) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    // A read of zero bytes is the end. An error is recorded as a non-fatal failure and also leaves
    // the loop, so the result then covers just the part received.
    auto n = reader.read(buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    if (!n || *n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), *n);
    total += *n;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return {std::string(reinterpret_cast<char*>(md), len), total};
}

// Keeps the whole download in memory, so it suits small files; hashAll handles large ones.
std::string readAll(ClosableReader& reader) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = reader.read(buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// The two servers are started once and shared by the tests, while each test gets a fresh work
// folder. The tests change owners locally, so they need to run as root.
class RealServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SshdOptions plain;
    plain.hostKeyTypes = {"ed25519"};
    plain_ = new SshdServer(plain);
    SshdOptions noPosixRename = plain;
    // Turns off the posix-rename request on this server, so uploads there have to commit through
    // the plain rename.
    noPosixRename.sftpSubsystem = "internal-sftp -P posix-rename";
    noPosixRename_ = new SshdServer(noPosixRename);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete noPosixRename_;
    plain_ = noPosixRename_ = nullptr;
  }

  void SetUp() override {
    // Server start-up is checked here because a fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(plain_->ready()) << plain_->error();
    ASSERT_TRUE(noPosixRename_->ready()) << noPosixRename_->error();
    const passwd* pw = ::getpwnam(SshdServer::kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // A folder of the test account's own, where the session works.
    std::string tmpl = (fs::temp_directory_path() / "tavix-sftp-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl's own buffer, so work_ can be set only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    // mkdtemp creates the folder for the calling user with mode 0700, so without the new owner the
    // test account could not write in it.
    ASSERT_EQ(::chown(work_.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(work_.c_str(), 0755), 0);
  }

  void TearDown() override {
    // The error-code overload does not throw, and links inside the tree are removed without
    // following them. This also runs when SetUp failed.
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // A session as the test account through sshd.
  static Session sshSession(const SshdServer& server, SessionOptions options = {}) {
    uint16_t port = server.port();
    // The port is captured by value, so the opener holds no reference to the server object.
    auto s = Session::open(
        [port] { return testsupport::openSftpChannel(port, SshdServer::kUser, SshdServer::password()); }, options);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }

  // A session whose server runs as root.
  static Session rootSession() {
    auto s = Session::open([] { return testsupport::startSftpServerProcess(); });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }

  // Makes a local file owned by the test account.
  void makeOwned(const fs::path& p, const std::string& content, mode_t mode) {
    writeLocal(p, content);
    ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
    // The mode is set after the owner, because chown can clear the set-user-ID and set-group-ID
    // bits. Setting it explicitly also makes it independent of the umask.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  void makeOwnedDir(const fs::path& p, mode_t mode) {
    fs::create_directory(p);
    ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  // Comparing the complete set of names also exposes leftover temporary files.
  std::set<std::string> workNames() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(work_)) names.insert(e.path().filename().string());
    return names;
  }

  static SshdServer* plain_;
  static SshdServer* noPosixRename_;
  fs::path work_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

SshdServer* RealServerTest::plain_ = nullptr;
SshdServer* RealServerTest::noPosixRename_ = nullptr;

TEST_F(RealServerTest, DirectoryOperationsMatchTheFileSystem) {
  Session s = sshSession(*plain_);
  const std::string dir = work_.string();
  ASSERT_TRUE(s.mkdir(dir + "//sub/")) << "mkdir";
  EXPECT_TRUE(fs::is_directory(work_ / "sub"));
  makeOwned(work_ / "a.txt", "hello", 0640);

  auto files = s.list(dir + "//");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  std::map<std::string, File> byName;
  // Keyed by name, so the checks do not depend on the order in which the server lists entries.
  for (const auto& f : *files) byName[f.name] = f;
  // Exactly two entries means that "." and ".." are not reported.
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["a.txt"].path, dir + "/a.txt");
  EXPECT_EQ(byName["a.txt"].size, 5);
  EXPECT_EQ(byName["a.txt"].mode, "-rw-r-----");
  EXPECT_EQ(byName["a.txt"].permissions, 0640u);
  EXPECT_EQ(byName["a.txt"].uid, uid_);
  EXPECT_EQ(byName["a.txt"].gid, gid_);
  EXPECT_FALSE(byName["a.txt"].isDir);
  EXPECT_TRUE(byName["sub"].isDir);
  EXPECT_EQ(byName["sub"].mode.front(), 'd');

  auto st = s.stat(dir + "/./sub/../a.txt");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->name, "a.txt");
  EXPECT_EQ(st->path, dir + "/a.txt");
  const struct stat local = lstatLocal(work_ / "a.txt");
  // The time is compared in whole seconds; the local nanoseconds are left out.
  EXPECT_EQ(st->modifiedAt, base::Time::fromUnix(local.st_mtim.tv_sec).rfc3339());

  // The plain rename never replaces an existing file on OpenSSH.
  makeOwned(work_ / "b.txt", "other", 0644);
  auto clash = s.rename(dir + "/a.txt", dir + "/b.txt");
  ASSERT_FALSE(clash.has_value());
  // Only the start is compared, since the rest is the server's own reason.
  EXPECT_TRUE(clash.error().message().starts_with("重命名远程文件失败：sftp: ")) << clash.error().message();
  EXPECT_EQ(readLocal(work_ / "b.txt"), "other");
  ASSERT_TRUE(s.rename(dir + "/a.txt", dir + "/c.txt"));
  EXPECT_EQ(readLocal(work_ / "c.txt"), "hello");

  ASSERT_TRUE(s.chmod(dir + "/c.txt", 04710));
  EXPECT_EQ(lstatLocal(work_ / "c.txt").st_mode & 07777, 04710u);
  // An ordinary account may not give its file to root, so the server has to refuse this.
  auto refused = s.chown(dir + "/c.txt", 0, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("修改远程所有者失败：")) << refused.error().message();

  // The folder is empty at this point, so the refusal shows that deleting any folder takes the
  // recursive flag.
  auto notEmpty = s.deleteItem(dir + "/sub", false);
  EXPECT_TRUE(notEmpty.error().message().starts_with("删除远程项目失败：")) << notEmpty.error().message();
  ASSERT_TRUE(s.deleteItem(dir + "/sub", true));
  ASSERT_TRUE(s.deleteItem(dir + "/c.txt", false));
  EXPECT_EQ(workNames(), (std::set<std::string>{"b.txt"}));

  auto missing = s.stat(dir + "/nothing");
  ASSERT_FALSE(missing.has_value());
  // The error can still be matched by kind although its message has been wrapped with a
  // description of the operation.
  EXPECT_TRUE(missing.error().is(kErrNoSuchFile));
  EXPECT_EQ(missing.error().message(), "读取远程文件信息失败：sftp: No such file (SSH_FX_NO_SUCH_FILE)");
  EXPECT_TRUE(s.close());
  // Closing twice is allowed, but requests after closing fail.
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.stat(dir).has_value());
}

TEST_F(RealServerTest, ListOfTheEmptyPathListsTheStartingFolder) {
  const fs::path home = SshdServer::userHome();
  ASSERT_FALSE(home.empty());
  // The work folder's unique name is part of the marker, so parallel runs do not collide in the
  // shared home folder.
  const std::string marker = "tavix-sftp-marker-" + work_.filename().string();
  makeOwned(home / marker, "x", 0600);
  Session s = sshSession(*plain_);
  auto files = s.list("  ");
  std::error_code ec;
  // Removed before the assertions below, so a failed one cannot leave the marker in the home
  // folder.
  fs::remove(home / marker, ec);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  bool found = false;
  for (const auto& f : *files) {
    // For the starting folder the paths carry no folder part, not even "./".
    EXPECT_EQ(f.path, f.name);
    EXPECT_NE(f.name, ".");
    EXPECT_NE(f.name, "..");
    found = found || f.name == marker;
  }
  EXPECT_TRUE(found);

  // The starting folder by name, and a path through it cleaned by the server.
  auto start = s.realpath("");
  ASSERT_TRUE(start.has_value()) << start.error().message();
  // The server resolves symbolic links, so the expected value is the canonical path.
  EXPECT_EQ(*start, fs::canonical(home).string());
  auto through = s.realpath(work_.string() + "/../" + work_.filename().string() + "/.");
  ASSERT_TRUE(through.has_value()) << through.error().message();
  EXPECT_EQ(*through, fs::canonical(work_).string());
  auto missing = s.realpath(work_.string() + "/none/deeper");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("解析远程路径失败：sftp: ")) << missing.error().message();
}

TEST_F(RealServerTest, UploadReplacesAFileKeepingItsModeWhenTheOwnerChangeIsRefused) {
  // The folder belongs to the test account, the file to root: the account
  // may replace the file but not give the new one to root.
  writeLocal(work_ / "report.txt", "old content");
  // 0604 is an unusual mode, so finding it after the upload means it was copied and not a default.
  ASSERT_EQ(::chmod((work_ / "report.txt").c_str(), 0604), 0);
  makeOwned(work_ / "mine.sh", "#!/bin/sh\n", 0750);

  Session s = sshSession(*plain_);
  ContentReader content("new content");
  // The name is trimmed and cut to its last component, so the file lands directly in the work
  // folder and no "nested" folder is needed.
  auto f = s.upload(work_.string(), "  nested/report.txt ", content);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->name, "report.txt");
  EXPECT_EQ(f->path, (work_ / "report.txt").string());
  EXPECT_EQ(f->size, 11);
  EXPECT_EQ(readLocal(work_ / "report.txt"), "new content");
  struct stat st = lstatLocal(work_ / "report.txt");
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // The new file stays with the uploading account, and the refused owner change does not keep the
  // mode from being restored.
  EXPECT_EQ(st.st_uid, uid_);

  ContentReader script("#!/bin/sh\necho hi\n");
  ASSERT_TRUE(s.upload(work_.string(), "mine.sh", script));
  st = lstatLocal(work_ / "mine.sh");
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(readLocal(work_ / "mine.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(workNames(), (std::set<std::string>{"report.txt", "mine.sh"}));

  // While a private file's replacement is being written, the temporary file
  // is no more open to others than the file it replaces.
  makeOwned(work_ / "secret.txt", "old secret", 0600);
  std::optional<mode_t> tempMode;
  // Runs on the first read, when the temporary file exists but the rename has not happened yet.
  WatchingReader watched("new secret", [&] {
    for (const auto& e : fs::directory_iterator(work_)) {
      if (e.path().filename().string().starts_with(".secret.txt.tavix-upload-")) {
        tempMode = lstatLocal(e.path()).st_mode & 07777;
      }
    }
  });
  ASSERT_TRUE(s.upload(work_.string(), "secret.txt", watched));
  // Without this check a callback that found no temporary file would go unnoticed, and the next
  // line would read an empty optional.
  ASSERT_TRUE(tempMode.has_value());
  // No bit outside 0600 may be set: 0600 or 0400 passes, while 0640 would leave 0040.
  EXPECT_EQ(*tempMode & ~mode_t{0600}, 0u) << std::oct << *tempMode;
  EXPECT_EQ(lstatLocal(work_ / "secret.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(readLocal(work_ / "secret.txt"), "new secret");
}

TEST_F(RealServerTest, UploadKeepsOwnerAndModeWhereTheServerAllowsIt) {
  writeLocal(work_ / "service.conf", "old");
  ASSERT_EQ(::chown((work_ / "service.conf").c_str(), 12345, 23456), 0);
  // The set-group-ID bit makes the order matter: on Linux a change of owner clears it on a
  // group-executable file, so the upload must apply the mode after the owner.
  ASSERT_EQ(::chmod((work_ / "service.conf").c_str(), 02751), 0);
  Session s = rootSession();
  ContentReader content("replacement");
  ASSERT_TRUE(s.upload(work_.string(), "service.conf", content));
  const struct stat st = lstatLocal(work_ / "service.conf");
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
  EXPECT_EQ(st.st_mode & 07777, 02751u);
  EXPECT_EQ(readLocal(work_ / "service.conf"), "replacement");
  EXPECT_EQ(workNames(), (std::set<std::string>{"service.conf"}));
}

TEST_F(RealServerTest, AnAbortedUploadLeavesNoTemporaryFileAndTheTargetAlone) {
  makeOwned(work_ / "data.bin", "original", 0644);
  Session s = sshSession(*plain_);
  // Cut after several requests are already in flight, and before any.
  for (size_t failAt : {size_t{3 * 1024 * 1024 + 17}, size_t{0}}) {
    ContentReader content(std::string(4 * 1024 * 1024, 'z'), failAt);
    auto r = s.upload(work_.string(), "data.bin", content);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "上传远程文件失败：the browser went away");
    EXPECT_EQ(workNames(), (std::set<std::string>{"data.bin"}));
    EXPECT_EQ(readLocal(work_ / "data.bin"), "original");
  }
  // The session is still in step after the abandoned writes.
  auto f = s.stat(work_.string() + "/data.bin");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Eight bytes is the length of "original", and getting an answer to this request shows that late
  // write replies were not mistaken for it.
  EXPECT_EQ(f->size, 8);
}

TEST_F(RealServerTest, CommitFallsBackToThePlainRenameAndReportsTheFirstError) {
  makeOwned(work_ / "exists.txt", "before", 0644);
  Session s = sshSession(*noPosixRename_);
  ContentReader fresh("fresh file");
  // Nothing has this name yet, so the plain rename can succeed.
  auto created = s.upload(work_.string(), "new.txt", fresh);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(readLocal(work_ / "new.txt"), "fresh file");

  // Without posix-rename nothing can replace a file: the plain rename is
  // refused too, and the text carries the refusal of the first attempt.
  ContentReader replacement("after");
  auto replaced = s.upload(work_.string(), "exists.txt", replacement);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().message(), "提交远程文件失败：sftp: Permission denied (SSH_FX_PERMISSION_DENIED)");
  EXPECT_EQ(readLocal(work_ / "exists.txt"), "before");
  // A failed commit also removes its temporary file, although the upload itself was complete.
  EXPECT_EQ(workNames(), (std::set<std::string>{"exists.txt", "new.txt"}));
}

TEST_F(RealServerTest, UploadNamesAreCheckedAndTemporaryNamesStayValid) {
  Session s = sshSession(*plain_);
  // Each of these has to be refused with the same error kind as in uploadFileName, whatever the
  // content.
  for (const std::string& bad :
       std::vector<std::string>{"", " / ", "..", "a/..", std::string("bad\x01name"), std::string(256, 'n')}) {
    ContentReader content("x");
    auto r = s.upload(work_.string(), bad, content);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(kErrInvalidUploadName)) << bad;
  }
  // A name of the longest length still gets a temporary name the file system
  // takes.
  const std::string longest = std::string(250, 'l') + "六.t";
  ASSERT_EQ(longest.size(), 255u);
  ContentReader content("long");
  auto f = s.upload(work_.string(), longest, content);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(workNames(), (std::set<std::string>{longest}));
}

TEST_F(RealServerTest, RecursivePermissionChangeSkipsLinksAndWhatTheyPointTo) {
  const fs::path tree = work_ / "tree";
  const fs::path outside = work_ / "outside";
  makeOwnedDir(tree, 0700);
  makeOwnedDir(tree / "sub", 0700);
  makeOwned(tree / "a.txt", "a", 0600);
  makeOwned(tree / "sub" / "b.txt", "b", 0600);
  makeOwnedDir(outside, 0700);
  makeOwned(outside / "secret.txt", "s", 0600);
  fs::create_symlink(outside / "secret.txt", tree / "sub" / "file-link");
  fs::create_directory_symlink(outside, tree / "dir-link");
  // lchown changes the link itself, so the targets keep their owner.
  ASSERT_EQ(::lchown((tree / "sub" / "file-link").c_str(), uid_, gid_), 0);
  ASSERT_EQ(::lchown((tree / "dir-link").c_str(), uid_, gid_), 0);

  Session s = sshSession(*plain_);
  // The owner passed is the one the items already have, which the server permits to an ordinary
  // account.
  auto outcome = s.setPermissions(tree.string() + "/", 0750, uid_, gid_, true);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.changed, 4u);  // tree, a.txt, sub, b.txt
  for (const auto& p : {tree, tree / "sub"}) EXPECT_EQ(lstatLocal(p).st_mode & 07777, 0750u) << p;
  for (const auto& p : {tree / "a.txt", tree / "sub" / "b.txt"}) EXPECT_EQ(lstatLocal(p).st_mode & 07777, 0750u) << p;
  // These modes would be 0750 if the walk had followed either link.
  EXPECT_EQ(lstatLocal(outside).st_mode & 07777, 0700u);
  EXPECT_EQ(lstatLocal(outside / "secret.txt").st_mode & 07777, 0600u);

  // A link named directly is refused too, even without recursion.
  auto onLink = s.setPermissions((tree / "dir-link").string(), 0755, uid_, gid_, false);
  ASSERT_FALSE(onLink.status);
  EXPECT_EQ(onLink.status.error().message(), "不能修改指向其他位置的符号链接");
  // Recursion on a plain file is refused before anything is changed, hence the count of zero.
  auto onFile = s.setPermissions((tree / "a.txt").string(), 0755, uid_, gid_, true);
  ASSERT_FALSE(onFile.status);
  EXPECT_EQ(onFile.status.error().message(), "只有文件夹可以递归应用权限与归属");
  EXPECT_EQ(onFile.changed, 0u);

  // An owner change the server refuses stops the walk at the first item and
  // leaves that item's mode alone.
  auto refused = s.setPermissions(tree.string(), 0700, 0, 0, true);
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(refused.status.error().message().starts_with("修改远程所有者失败：sftp: "))
      << refused.status.error().message();
  EXPECT_EQ(refused.changed, 0u);
  // Still 0750 from the first call, so neither the 0755 asked for on the file nor the 0700 of this
  // walk was applied. The owner change has to come before the mode change for that.
  EXPECT_EQ(lstatLocal(tree / "a.txt").st_mode & 07777, 0750u);
}

TEST_F(RealServerTest, DownloadSendsRegularFilesOnly) {
  makeOwned(work_ / "file.txt", "content of the file", 0644);
  // Opening a pipe for reading can block until a writer appears, so it has to be refused by its
  // type and not by trying to read it.
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0666), 0);
  Session s = sshSession(*plain_);
  auto dir = s.download(work_.string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "不能直接下载远程目录");
  auto pipe = s.download((work_ / "pipe").string());
  ASSERT_FALSE(pipe.has_value());
  EXPECT_TRUE(pipe.error().is(kErrDownloadNotRegular));

  auto d = s.download((work_ / "file.txt").string());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->info.name, "file.txt");
  EXPECT_EQ(d->info.size, 19);
  EXPECT_EQ(readAll(*d->reader), "content of the file");
  EXPECT_TRUE(d->reader->close());
}

TEST_F(RealServerTest, RoundTripOf256MiBKeepsEveryByte) {
  constexpr uint64_t kSize = 256ull * 1024 * 1024;
  makeOwnedDir(work_ / "big", 0755);
  Session s = sshSession(*plain_);
  GeneratedReader source(kSize);
  auto up = s.upload((work_ / "big").string(), "blob.bin", source);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(up->size, static_cast<int64_t>(kSize));
  // Taken after the upload has read the source to its end, since this finalizes the hash.
  const std::string sent = source.digest();

  auto down = s.download((work_ / "big" / "blob.bin").string());
  ASSERT_TRUE(down.has_value()) << down.error().message();
  // Hashed piece by piece, so the 256 MiB are never held in memory at once.
  auto [received, length] = hashAll(*down->reader);
  EXPECT_TRUE(down->reader->close());
  EXPECT_EQ(length, kSize);
  // Compared inside EXPECT_TRUE, so a mismatch does not print the raw digest bytes.
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace tavix::sftpclient
