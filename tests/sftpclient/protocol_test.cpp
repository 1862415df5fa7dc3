// The session against a scripted in-memory server: broken handshakes,
// malformed and unexpected replies, short reads, replies out of order and
// servers that lie about sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "sftpclient/fake_sftp_server.h"
#include "sftpclient/session.h"

namespace tavix::sftpclient {
namespace {

using testsupport::attrsOf;
using testsupport::attrsPacket;
using testsupport::dataPacket;
using testsupport::FakeNode;
using testsupport::FakeRequest;
using testsupport::FakeSftpServer;
using testsupport::FakeState;
using testsupport::framed;
using testsupport::namePacket;
using testsupport::statusPacket;

// Makes the random part of temporary file names predictable, so that the tests can name the file
// an upload creates.
class FixedRandom final : public base::RandomSource {
 public:
  base::Result<std::string> bytes(size_t n) override { return std::string(n, '\x5a'); }
};

// The sixteen hex digits are eight bytes of 0x5a as FixedRandom hands them out.
constexpr std::string_view kTempSuffix = ".tavix-upload-5a5a5a5a5a5a5a5a";

// Serves a string in pieces of at most step bytes, to feed uploads in sizes unlike the chunk size.
// Once the data is used up, the middle term of the minimum is 0, which is how a Reader signals its
// end.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t step = SIZE_MAX) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> read(std::span<char> buffer) override {
    size_t n = std::min({buffer.size(), data_.size() - pos_, step_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// What a reader gives until its end; a failed read ends it there, which the
// comparison of the content then shows.
std::string readAll(Reader& reader) {
  std::string got;
  std::vector<char> buf(65536);
  while (auto n = reader.read(buf)) {
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  return got;
}

// i * 131 alone would repeat every 256 bytes, and chunks of 4096 or 32768 bytes would then all
// look alike. The i / 977 term shifts the values, by 33 or 34 between neighbouring chunks of
// 32768, so swapped or repeated chunks show up in the comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Holds the state that the test and the fake server share. The server object moves into the
// session, so a test steers it and inspects it through state, also after the session has closed.
// Files, requests and hook outlive a session, which is why the table-driven tests reset them
// between cases.
class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() : state(std::make_shared<FakeState>()) {
    state->files["/srv"] = FakeNode{.mode = 040755};
    state->files["/srv/a.txt"] = FakeNode{.mode = 0100640, .content = "alpha"};
  }

  // The defaults are small, 32 KiB chunks with four in flight, so a few hundred kilobytes already
  // fill the window. The channel factory holds its own shared_ptr to the state instead of the
  // fixture's this pointer.
  base::Result<Session> open(uint32_t chunk = 32 * 1024, size_t inFlight = 4) {
    SessionOptions o;
    o.transfer.chunkSize = chunk;
    o.transfer.maxInFlight = inFlight;
    o.random = std::make_shared<FixedRandom>();
    auto st = state;
    return Session::open(
        [st]() -> base::Result<std::unique_ptr<ByteChannel>> {
          // Cleared for each new channel, so that closed tells about the latest one.
          st->closed = false;
          return std::make_unique<FakeSftpServer>(st);
        },
        o);
  }

  // A fatal gtest assertion needs a function returning void, so a failed open is thrown instead.
  Session mustOpen(uint32_t chunk = 32 * 1024, size_t inFlight = 4) {
    auto s = open(chunk, inFlight);
    // gtest reports the exception as this test's failure.
    if (!s) throw std::runtime_error("open failed: " + s.error().message());
    return std::move(*s);
  }

  // The requests of one type, in order.
  std::vector<FakeRequest> requestsOf(uint8_t type) const {
    // Returns copies, which stay valid when a test clears state->requests.
    std::vector<FakeRequest> out;
    for (const auto& r : state->requests) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<FakeState> state;
};

// The type and version without the length prefix; framed adds that. Leaving it off lets a test
// append extension bytes first. A version reply carries no request id.
std::string versionBody(uint32_t version) {
  PacketWriter w;
  w.u8(kFxpVersion).u32(version);
  return w.take();
}

TEST_F(ProtocolTest, HandshakeFailuresEndTheOpen) {
  struct Case {
    std::string name;
    std::string reply;
    std::string message;
  };
  // Announces a string of ten bytes and supplies three. The explicit length 7 keeps the leading
  // zero bytes, and the literal is split because a, b and c are hex digits that \x0a would
  // otherwise swallow.
  std::string truncatedExtension = versionBody(3);
  truncatedExtension += std::string(
      "\0\0\0\x0a"
      "abc",
      7);
  // The prefix 00 04 93 e1 is 300001 in big-endian order. The "silence" case sets versionReply to
  // an empty string, which differs from leaving it unset: no bytes are sent, and the fake, running
  // in the client's own thread, reports an error where a real server would leave the client
  // blocked.
  for (const auto& c : std::vector<Case>{
           {"old version", framed(versionBody(2)), "sftp: protocol error: server speaks SFTP version 2"},
           {"newer version", framed(versionBody(6)), "sftp: protocol error: server speaks SFTP version 6"},
           {"status instead", statusPacket(0, kFxFailure, "no"), "sftp: protocol error: expected a version reply"},
           {"zero length", std::string(4, '\0'), "sftp: protocol error: packet length 0 out of range"},
           {"huge length", std::string("\x00\x04\x93\xe1", 4),
            "sftp: protocol error: packet length 300001 out of range"},
           {"bad extension", framed(truncatedExtension), "sftp: protocol error: truncated string"},
           {"silence", "", "sftp: read: fake: the client waits for a reply that will never come"},
       }) {
    state->versionReply = c.reply;
    state->closed = false;
    auto s = open();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), "打开 SFTP 会话失败：" + c.message) << c.name;
    // A handshake that fails must close the channel it was given, since the caller gets no session
    // to close.
    EXPECT_TRUE(state->closed) << c.name;
  }
  // When the factory itself fails there is no channel; its message gets the same prefix as the
  // handshake errors.
  auto refused = Session::open(
      []() -> base::Result<std::unique_ptr<ByteChannel>> { return base::failMsg("subsystem request failed"); });
  EXPECT_EQ(refused.error().message(), "打开 SFTP 会话失败：subsystem request failed");
}

TEST_F(ProtocolTest, PacketsSurviveAStreamCutIntoSingleBytes) {
  // One byte per read splits the length prefixes as well as every number and string, so the
  // session must collect a whole packet before it parses.
  state->maxChannelRead = 1;
  // Attributes with every field and two extended pairs, which are skipped.
  state->hook = [](const FakeRequest& r) -> std::optional<std::string> {
    if (r.type != kFxpStat) return std::nullopt;
    PacketWriter w;
    w.u8(kFxpAttrs).u32(r.id).u32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended);
    // The fields follow the order of the flags: size, uid and gid, permissions, then access and
    // modification time. The size of 2^40 does not fit 32 bits, and the access time of 1 would
    // show if the two times were mixed up.
    w.u64(1ull << 40).u32(501).u32(20).u32(0100755).u32(1).u32(1714552200);
    w.u32(2).string("a@x").string("1").string("b@x").string(std::string(300, 'z'));
    return framed(w.bytes());
  };
  Session s = mustOpen();
  auto f = s.stat("/srv/tool");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->size, 1ll << 40);
  EXPECT_EQ(f->uid, 501u);
  EXPECT_EQ(f->gid, 20u);
  EXPECT_EQ(f->mode, "-rwxr-xr-x");
  EXPECT_EQ(f->modifiedAt, "2024-05-01T08:30:00Z");
  EXPECT_EQ(f->path, "/srv/tool");
  // The hook answers this call too, hence the same size rather than the five bytes of a.txt. It
  // succeeds only if the first reply, with its extended pairs, was consumed to its exact end.
  auto again = s.stat("/srv/a.txt");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->size, 1ll << 40);
}

// Separates two kinds of bad reply. One that cannot be matched to a request leaves the stream out
// of step and ends the session for good; one with the right id but the wrong content fails just
// its own call.
TEST_F(ProtocolTest, BadRepliesFailTheCallAndBreakTheSessionOnlyWhenOutOfStep) {
  struct Case {
    std::string name;
    std::function<std::string(uint32_t id)> reply;
    std::string message;
    bool breaks;
  };
  // The third request gets id 3, so an offset of 100 yields the 103 in the first message; the 103
  // under "data for attributes" is the packet type of a data reply. In "control characters" the
  // escape, carriage return and newline each become a space and the trailing blank is dropped,
  // leaving " [31mgone  now".
  for (const auto& c : std::vector<Case>{
           {"unknown id", [](uint32_t id) { return attrsPacket(id + 100, Attrs{}); },
            "读取远程文件信息失败：sftp: protocol error: reply to unknown request 103", true},
           {"no id", [](uint32_t) { return framed(std::string(1, char(kFxpAttrs))); },
            "读取远程文件信息失败：sftp: protocol error: reply without an id", true},
           {"truncated attributes",
            [](uint32_t id) {
              // The flag promises an eight-byte size, but only four bytes follow. The packet
              // itself is complete, so the stream stays in step and the session survives.
              PacketWriter w;
              w.u8(kFxpAttrs).u32(id).u32(kAttrSize).u32(7);
              return framed(w.bytes());
            },
            "读取远程文件信息失败：sftp: malformed attributes reply: sftp: protocol error: truncated uint64", false},
           {"data for attributes", [](uint32_t id) { return dataPacket(id, "x"); },
            "读取远程文件信息失败：sftp: protocol error: unexpected reply type 103", false},
           {"success for attributes", [](uint32_t id) { return statusPacket(id, kFxOk); },
            "读取远程文件信息失败：sftp: protocol error: status success where attributes were due", false},
           {"control characters", [](uint32_t id) { return statusPacket(id, kFxNoSuchFile, "\x1b[31mgone\r\nnow "); },
            "读取远程文件信息失败：sftp:  [31mgone  now (SSH_FX_NO_SUCH_FILE)", false},
           {"unknown code", [](uint32_t id) { return statusPacket(id, 77, ""); },
            "读取远程文件信息失败：sftp: unknown status 77", false},
           {"status without text",
            [](uint32_t id) {
              // The packet ends after the code, with neither message nor language tag; it is read
              // as a status with no text.
              PacketWriter w;
              w.u8(kFxpStatus).u32(id).u32(kFxPermissionDenied);
              return framed(w.bytes());
            },
            "读取远程文件信息失败：sftp: SSH_FX_PERMISSION_DENIED", false},
       }) {
    state->requests.clear();
    bool first = true;
    // Bends the first stat alone. The second one reaches the fake's files and shows whether the
    // session still works.
    state->hook = [&](const FakeRequest& r) -> std::optional<std::string> {
      if (r.type != kFxpStat || !first) return std::nullopt;
      first = false;
      return c.reply(r.id);
    };
    Session s = mustOpen();
    // Two requests first so the ids are past the start.
    ASSERT_TRUE(s.mkdir("/srv/d1"));
    ASSERT_TRUE(s.deleteItem("/srv/d1", true));
    auto f = s.stat("/srv/a.txt");
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
    auto next = s.stat("/srv/a.txt");
    EXPECT_EQ(next.has_value(), !c.breaks) << c.name;
    // A broken session repeats its first error without sending anything: the server has still seen
    // a single stat.
    if (c.breaks) {
      EXPECT_EQ(next.error().message(), c.message) << c.name;
      EXPECT_EQ(state->count(kFxpStat), 1u) << c.name;
    }
  }
}

TEST_F(ProtocolTest, StatusErrorsCarryTheirKinds) {
  // One refusal comes with text and one without, since the message is built differently: the text
  // followed by the code's name in brackets, or the name alone.
  state->hook = [](const FakeRequest& r) -> std::optional<std::string> {
    if (r.type == kFxpMkdir) return statusPacket(r.id, kFxPermissionDenied, "Permission denied");
    if (r.type == kFxpRemove) return statusPacket(r.id, kFxOpUnsupported, "");
    return std::nullopt;
  };
  Session s = mustOpen();
  auto mk = s.mkdir("/srv/x");
  // The error answers to its specific kind and to the general kErrStatus, so callers can test for
  // either.
  EXPECT_TRUE(mk.error().is(kErrPermissionDenied));
  EXPECT_TRUE(mk.error().is(kErrStatus));
  EXPECT_EQ(mk.error().message(), "创建远程目录失败：sftp: Permission denied (SSH_FX_PERMISSION_DENIED)");
  auto rm = s.deleteItem("/srv/a.txt", false);
  EXPECT_TRUE(rm.error().is(kErrOpUnsupported));
  EXPECT_EQ(rm.error().message(), "删除远程项目失败：sftp: SSH_FX_OP_UNSUPPORTED");
}

TEST_F(ProtocolTest, ListTakesOnlyTheLastElementOfEachNameAndSkipsDotEntries) {
  Attrs fileAttrs = attrsOf(FakeNode{});
  int calls = 0;
  // Names arrive over two replies and the third call ends the listing. "../../etc" is reduced to
  // etc and "x/" to x, both placed under /srv, so no name from the server leads out of the listed
  // directory. The names ".", "..", "" and "///" leave no entry.
  state->hook = [&](const FakeRequest& r) -> std::optional<std::string> {
    if (r.type != kFxpReaddir) return std::nullopt;
    ++calls;
    if (calls == 1) return namePacket(r.id, {{".", fileAttrs}, {"..", fileAttrs}, {"../../etc", fileAttrs}});
    if (calls == 2) return namePacket(r.id, {{"x/", fileAttrs}, {"", fileAttrs}, {"///", fileAttrs}});
    return statusPacket(r.id, kFxEof);
  };
  Session s = mustOpen();
  auto files = s.list("/srv//");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "/srv/etc");
  EXPECT_EQ((*files)[1].path, "/srv/x");
  // The directory handle is given back once the listing has ended.
  EXPECT_EQ(state->count(kFxpClose), 1u);
}

TEST_F(ProtocolTest, ListOfTheStartingFolderUsesBareNames) {
  // An empty path is sent as ".", so the fake needs a node of that name. The results must then be
  // bare names, without "./" in front.
  state->files["."] = FakeNode{.mode = 040700};
  state->files["notes"] = FakeNode{};
  state->files["bin"] = FakeNode{.mode = 040755};
  Session s = mustOpen();
  auto files = s.list("");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin", "notes"}));
  EXPECT_TRUE((*files)[0].isDir);
}

// The page builds every later path on this answer, so only one absolute
// name is taken.
TEST_F(ProtocolTest, RealpathAnswersOneAbsoluteCleanPath) {
  const Attrs none{};
  struct Case {
    std::string name;
    std::function<std::string(uint32_t id)> reply;
    std::string path;     // the answer, when it succeeds
    std::string message;  // the failure otherwise
  };
  // One name is required, so zero and two names both fail, and so does a success status, which
  // carries no name at all. An absolute name is cleaned before it is returned: "//home/./ops/"
  // becomes "/home/ops", while "/" stays as it is.
  for (const auto& c : std::vector<Case>{
           {"canonical",
            [&](uint32_t id) {
              return namePacket(id, {{"/home/ops", none}});
            },
            "/home/ops", ""},
           {"cleaned",
            [&](uint32_t id) {
              return namePacket(id, {{"//home/./ops/", none}});
            },
            "/home/ops", ""},
           {"root",
            [&](uint32_t id) {
              return namePacket(id, {{"/", none}});
            },
            "/", ""},
           {"relative",
            [&](uint32_t id) {
              return namePacket(id, {{"ops", none}});
            },
            "", "解析远程路径失败：sftp: protocol error: realpath answered a relative path"},
           {"no name", [&](uint32_t id) { return namePacket(id, {}); }, "",
            "解析远程路径失败：sftp: protocol error: realpath answered 0 names"},
           {"two names",
            [&](uint32_t id) {
              return namePacket(id, {{"/a", none}, {"/b", none}});
            },
            "", "解析远程路径失败：sftp: protocol error: realpath answered 2 names"},
           {"missing", [](uint32_t id) { return statusPacket(id, kFxNoSuchFile, "No such file"); }, "",
            "解析远程路径失败：sftp: No such file (SSH_FX_NO_SUCH_FILE)"},
           {"success status", [](uint32_t id) { return statusPacket(id, kFxOk); }, "",
            "解析远程路径失败：sftp: protocol error: status success where a name was due"},
       }) {
    // The check below expects one realpath request per case, so those of the previous case have to
    // go.
    state->requests.clear();
    state->hook = [&](const FakeRequest& r) -> std::optional<std::string> {
      return r.type == kFxpRealpath ? std::optional<std::string>(c.reply(r.id)) : std::nullopt;
    };
    Session s = mustOpen();
    // A path of blanks counts as empty and asks for the starting folder.
    auto got = s.realpath("  ");
    ASSERT_EQ(requestsOf(kFxpRealpath).size(), 1u) << c.name;
    EXPECT_EQ(requestsOf(kFxpRealpath)[0].first, ".") << c.name;
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.path) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(ProtocolTest, DownloadsKeepOrderAcrossShortAndReorderedReplies) {
  const std::string content = pattern(300000);
  struct Case {
    std::string name;
    bool reorder;
    uint32_t maxReadReply;
    size_t maxChannelRead;
  };
  // With replies of at most 1000 bytes a chunk of 32768 cannot come in one piece, so a short reply
  // must not be taken for the end of the file and the rest has to be fetched. In the last case
  // 4097 does not divide the chunk, and packets arrive seven bytes at a time.
  for (const auto& c : std::vector<Case>{{"plain", false, UINT32_MAX, SIZE_MAX},
                                         {"reordered", true, UINT32_MAX, SIZE_MAX},
                                         {"short replies", false, 1000, SIZE_MAX},
                                         {"short and reordered", true, 4097, 7}}) {
    state->files["/srv/big.bin"] = FakeNode{.content = content};
    state->reorder = c.reorder;
    state->maxReadReply = c.maxReadReply;
    state->maxChannelRead = c.maxChannelRead;
    // This is a high-water mark; without the reset, a case that sent its reads one by one would
    // pass on the figure of an earlier case.
    state->maxOutstanding = 0;
    Session s = mustOpen(32 * 1024, 4);
    auto d = s.download("/srv/big.bin");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->info.size, 300000);
    std::string got;
    // The buffer is smaller than a chunk and does not divide it, so reads start and end inside
    // chunks.
    std::vector<char> buf(10000);
    for (;;) {
      auto n = d->reader->read(buf);
      ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == content) << c.name;
    // Four is the maxInFlight given to mustOpen: the window must be filled and not exceeded.
    EXPECT_EQ(state->maxOutstanding, 4u) << c.name;
    ASSERT_TRUE(d->reader->close());
    // Everything in flight was answered or dropped: the session is in step.
    EXPECT_TRUE(s.stat("/srv/a.txt").has_value()) << c.name;
  }
}

TEST_F(ProtocolTest, DownloadsNeverSendMoreThanTheStatedSize) {
  // The file grows after its size was read: only the stated bytes go out,
  // and nothing past them is even asked for.
  state->files["/srv/log"] = FakeNode{.content = pattern(100000)};
  // stat reports 70000 bytes while the file holds 100000. Requests of other types go on to the
  // fake's files, so reads past 70000 would find data.
  state->hook = [](const FakeRequest& r) -> std::optional<std::string> {
    if (r.type != kFxpStat) return std::nullopt;
    Attrs a = attrsOf(FakeNode{.content = std::string(70000, 'x')});
    return attrsPacket(r.id, a);
  };
  Session s = mustOpen(32 * 1024, 8);
  auto d = s.download("/srv/log");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const std::string got = readAll(*d->reader);
  EXPECT_TRUE(got == pattern(100000).substr(0, 70000));
  for (const auto& r : requestsOf(kFxpRead)) {
    // A read request holds the handle, the offset and the length, in that order.
    PacketReader pr(r.body);
    (void)pr.string();
    uint64_t offset = *pr.u64();
    uint32_t length = *pr.u32();
    // Two chunks of 32768 reach 65536. A full third one would end at 98304, so it has to be cut to
    // 4464 bytes.
    EXPECT_LE(offset + length, 70000u);
  }
}

TEST_F(ProtocolTest, DownloadFailsOnServersThatLieAboutData) {
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const FakeRequest&)> hook;
    std::string message;
  };
  // Makes stat report a chosen size whatever the file holds. The content built here serves to give
  // attrsOf its length and is never sent.
  auto statedSize = [](uint64_t size) {
    return [size](const FakeRequest& r) -> std::optional<std::string> {
      if (r.type != kFxpStat) return std::nullopt;
      return attrsPacket(r.id, attrsOf(FakeNode{.content = std::string(size, 'x')}));
    };
  };
  // The first hook answers with one byte more than was asked for. In the second case the file ends
  // at 80000 while 90000 were stated, and the reader must report that rather than end as if the
  // download were complete.
  for (const auto& c : std::vector<Case>{
           {"more than asked",
            [](const FakeRequest& r) -> std::optional<std::string> {
              if (r.type != kFxpRead) return std::nullopt;
              PacketReader pr(r.body);
              (void)pr.string();
              (void)pr.u64();
              return dataPacket(r.id, std::string(*pr.u32() + 1, 'y'));
            },
            "sftp: protocol error: server sent more data than was asked for"},
           {"shorter than stated", statedSize(90000), "sftp: file ended at 80000 bytes, before its 90000 bytes"},
           {"read refused",
            [](const FakeRequest& r) -> std::optional<std::string> {
              if (r.type != kFxpRead) return std::nullopt;
              return statusPacket(r.id, kFxFailure, "I/O error");
            },
            "sftp: I/O error (SSH_FX_FAILURE)"},
       }) {
    state->files["/srv/f"] = FakeNode{.content = pattern(80000)};
    state->hook = c.hook;
    state->reorder = true;
    Session s = mustOpen(16 * 1024, 4);
    auto d = s.download("/srv/f");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    std::vector<char> buf(8192);
    // Starts at 1 so that the loop is entered; it then runs until the end or the first error.
    base::Result<size_t> n = size_t{1};
    while (n && *n > 0) n = d->reader->read(buf);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error().message(), c.message) << c.name;
    // The failure sticks: reading on must not resume behind the gap.
    EXPECT_FALSE(d->reader->read(buf).has_value()) << c.name;
    // Closing succeeds even after a failed read and must release the remote handle, once. Replies
    // still due for other reads in flight may not disturb the stat that follows.
    ASSERT_TRUE(d->reader->close()) << c.name;
    EXPECT_EQ(state->count(kFxpClose), 1u) << c.name;
    state->hook = nullptr;
    EXPECT_TRUE(s.stat("/srv/a.txt").has_value()) << c.name;
    // Cleared at the end of the case because the next one counts its close requests from zero.
    state->requests.clear();
  }
}

TEST_F(ProtocolTest, DownloadRefusesWhatIsNotARegularFile) {
  // 010000 marks a pipe and 020000 a character device in the mode's type bits. Both are regular in
  // every other respect, so the type alone has to cause the refusal.
  state->files["/srv/fifo"] = FakeNode{.mode = 010644};
  state->files["/srv/dev"] = FakeNode{.mode = 020666};
  state->files["/srv/swapped"] = FakeNode{.content = "abc"};
  // The path turns into a pipe between the check and the open.
  state->hook = [](const FakeRequest& r) -> std::optional<std::string> {
    if (r.type != kFxpFstat) return std::nullopt;
    return attrsPacket(r.id, attrsOf(FakeNode{.mode = 010644}));
  };
  Session s = mustOpen();
  EXPECT_EQ(s.download("/srv").error().message(), "不能直接下载远程目录");
  for (std::string p : {"/srv/fifo", "/srv/dev", "/srv/swapped"}) {
    auto d = s.download(p);
    ASSERT_FALSE(d.has_value()) << p;
    EXPECT_EQ(d.error().message(), "只能下载普通文件") << p;
  }
  // The directory, the pipe and the device are refused on their stat, before any open.
  // /srv/swapped passes that check, is opened and then refused on its fstat, so one handle was
  // opened and it must be closed again.
  EXPECT_EQ(state->count(kFxpOpen), 1u);
  EXPECT_EQ(state->count(kFxpClose), 1u);
  EXPECT_EQ(s.download("/srv/none").error().message(),
            "读取远程文件信息失败：sftp: No such file (SSH_FX_NO_SUCH_FILE)");
}

TEST_F(ProtocolTest, UploadStreamsThroughAnExclusiveHiddenFileWithWritesInFlight) {
  const std::string content = pattern(1024 * 1024 + 5);
  state->reorder = true;
  Session s = mustOpen(32 * 1024, 8);
  // The reader hands out small pieces; requests are still whole chunks.
  StringReader reader(content, 1000);
  // The name contributes its last element: "up/load.bin" becomes load.bin, directly under /srv.
  auto f = s.upload("/srv/", "up/load.bin", reader);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->path, "/srv/load.bin");
  EXPECT_EQ(f->size, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(state->files["/srv/load.bin"].content == content);
  // Eight writes were unanswered at once, the limit given to mustOpen. Since the fake holds its
  // replies back, this shows that the upload does not wait for each write.
  EXPECT_EQ(state->maxOutstanding, 8u);

  const auto opens = requestsOf(kFxpOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].first, "/srv/.load.bin" + std::string(kTempSuffix));
  PacketReader pr(opens[0].body);
  (void)pr.string();
  // The exclusive flag makes the server refuse a name that exists already, so the upload never
  // writes into a file it did not create.
  EXPECT_EQ(*pr.u32(), kFxfWrite | kFxfCreat | kFxfExcl);
  // There is no file to replace, so no permissions are sent and the server's own default applies.
  EXPECT_FALSE(pr.attrs()->permissions.has_value());
  // 1048576 bytes make 32 full chunks and the remaining 5 bytes one more write, although the
  // reader gave at most 1000 bytes at a time.
  EXPECT_EQ(requestsOf(kFxpWrite).size(), 33u);
  // The one extended request is the rename that replaces its target. With it granted, the plain
  // rename is not tried and the temporary name is gone.
  EXPECT_EQ(requestsOf(kFxpExtended).size(), 1u);
  EXPECT_EQ(requestsOf(kFxpRename).size(), 0u);
  EXPECT_FALSE(state->files.contains(opens[0].first));
}

TEST_F(ProtocolTest, TransfersTakeTheSizesTheServerStatesAndKeepTheBytesInFlight) {
  // 4 x 32 KiB in flight by the options; the server reads 100000 bytes at
  // most and takes writes of 40000 bytes in packets of 40500.
  state->limits = ServerLimits{.maxPacket = 40500, .maxRead = 100000, .maxWrite = 40000};
  const std::string content = pattern(700001);
  state->files["/srv/big.bin"] = FakeNode{.content = content};
  Session s = mustOpen(32 * 1024, 4);

  auto d = s.download("/srv/big.bin");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const std::string got = readAll(*d->reader);
  EXPECT_TRUE(got == content);
  ASSERT_TRUE(d->reader->close());
  const auto reads = requestsOf(kFxpRead);
  ASSERT_EQ(reads.size(), 8u);  // 7 x 100000 and the last byte
  for (const auto& r : reads) {
    PacketReader pr(r.body);
    (void)pr.string();
    (void)pr.u64();
    EXPECT_LE(*pr.u32(), 100000u);
  }
  // The limits were asked for once, before the first read.
  EXPECT_EQ(requestsOf(kFxpExtended).size(), 1u);

  // From here the counts are the upload's own; the limits learned for the download still hold in
  // this session.
  state->requests.clear();
  state->maxOutstanding = 0;
  StringReader reader(content);
  auto f = s.upload("/srv/", "up.bin", reader);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_TRUE(state->files["/srv/up.bin"].content == content);
  // 39476 bytes fit a packet of 40500 with the request's head: 18 writes,
  // three at a time (the 128 KiB the options keep in flight).
  EXPECT_EQ(requestsOf(kFxpWrite).size(), 18u);
  // A fourth write would bring the bytes in flight to 157904, above the 131072 allowed.
  EXPECT_EQ(state->maxOutstanding, 3u);
}

TEST_F(ProtocolTest, FailedUploadsRemoveTheirTemporaryFile) {
  const std::string temp = "/srv/.a.txt" + std::string(kTempSuffix);
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const FakeRequest&)> hook;
    std::string message;
    bool tempCreated;
  };
  // Builds a hook that lets the first after requests of a type pass and refuses the later ones.
  // The counter sits behind a shared_ptr because std::function copies the lambda, and the copies
  // must count together. Other types are not counted, as the type is compared first.
  auto failing = [](uint8_t type, uint32_t code, std::string text, int after = 0) {
    auto seen = std::make_shared<int>(0);
    return [=](const FakeRequest& r) -> std::optional<std::string> {
      if (r.type != type || (*seen)++ < after) return std::nullopt;
      return statusPacket(r.id, code, text);
    };
  };
  // When both renames are refused, the error shown is that of the extended one, "Operation
  // unsupported", not the "Failure" of the plain rename.
  for (const auto& c : std::vector<Case>{
           {"create refused", failing(kFxpOpen, kFxPermissionDenied, "Permission denied"),
            "创建远程临时文件失败：sftp: Permission denied (SSH_FX_PERMISSION_DENIED)", false},
           {"third write refused", failing(kFxpWrite, kFxFailure, "No space left on device", 2),
            "上传远程文件失败：sftp: No space left on device (SSH_FX_FAILURE)", true},
           {"close refused", failing(kFxpClose, kFxFailure, "Input/output error"),
            "完成远程文件写入失败：sftp: Input/output error (SSH_FX_FAILURE)", true},
           {"both renames refused",
            [](const FakeRequest& r) -> std::optional<std::string> {
              if (r.type == kFxpExtended) return statusPacket(r.id, kFxOpUnsupported, "Operation unsupported");
              if (r.type == kFxpRename) return statusPacket(r.id, kFxFailure, "Failure");
              return std::nullopt;
            },
            "提交远程文件失败：sftp: Operation unsupported (SSH_FX_OP_UNSUPPORTED)", true},
       }) {
    state->requests.clear();
    state->reorder = true;
    state->files["/srv/a.txt"] = FakeNode{.content = "alpha"};
    state->hook = c.hook;
    // 50000 bytes in chunks of 4096 need 13 writes, so more are in flight when the third is
    // refused, and their replies must be taken in before the session can go on.
    Session s = mustOpen(4096, 4);
    StringReader reader(pattern(50000));
    auto f = s.upload("/srv", "a.txt", reader);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
    // Until the rename succeeds the upload touches the temporary file alone, so the old content
    // has to be there after each failure.
    EXPECT_EQ(state->files["/srv/a.txt"].content, "alpha") << c.name;
    EXPECT_FALSE(state->files.contains(temp)) << c.name;
    // If the create was refused, there is nothing to remove, and a remove request could hit a file
    // that is not the upload's own.
    EXPECT_EQ(state->count(kFxpRemove), c.tempCreated ? 1u : 0u) << c.name;
    state->hook = nullptr;
    EXPECT_TRUE(s.stat("/srv/a.txt").has_value()) << c.name;
  }
}

TEST_F(ProtocolTest, UploadFallsBackToThePlainRenameForANewFile) {
  state->hook = [](const FakeRequest& r) -> std::optional<std::string> {
    // Refuses the extended rename. new.txt does not exist yet, so the plain rename of version 3,
    // which is not meant to replace a target, is enough.
    if (r.type == kFxpExtended) return statusPacket(r.id, kFxOpUnsupported, "Operation unsupported");
    return std::nullopt;
  };
  Session s = mustOpen();
  StringReader reader("fresh");
  auto f = s.upload("/srv", "new.txt", reader);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(state->files["/srv/new.txt"].content, "fresh");
  EXPECT_EQ(state->count(kFxpRename), 1u);
  // The rename has moved the temporary file, so no cleanup may follow.
  EXPECT_EQ(state->count(kFxpRemove), 0u);
}

TEST_F(ProtocolTest, UploadKeepsTheReplacedFilesModeAndWhatOwnershipItMay) {
  // The mode is a regular file with set-user-id, set-group-id and 0710; uid and gid differ from
  // the 1000 that new nodes get.
  state->files["/srv/a.txt"] = FakeNode{.mode = 0106710, .content = "alpha", .uid = 5, .gid = 6};
  std::vector<std::string> setstats;
  state->hook = [&](const FakeRequest& r) -> std::optional<std::string> {
    if (r.type != kFxpFsetstat) return std::nullopt;
    PacketReader pr(r.body);
    (void)pr.string();
    Attrs a = *pr.attrs();
    if (a.uid) {
      setstats.push_back("owner " + std::to_string(*a.uid) + ":" + std::to_string(*a.gid));
      // Only the group may change, as for a member of the old file's group.
      if (*a.uid != 1000) return statusPacket(r.id, kFxPermissionDenied, "Operation not permitted");
    }
    if (a.permissions) setstats.push_back("mode " + std::to_string(*a.permissions));
    // Passing the request on lets the fake apply it, so the node checked below shows the outcome.
    return std::nullopt;
  };
  Session s = mustOpen();
  StringReader reader("beta");
  auto f = s.upload("/srv", "a.txt", reader);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The old owner and group are tried first. When that is refused, the file keeps its own uid 1000
  // and takes the group alone. The mode comes last, since a change of owner can clear the set-id
  // bits.
  EXPECT_EQ(setstats, (std::vector<std::string>{"owner 5:6", "owner 1000:6", "mode " + std::to_string(06710)}));
  const FakeNode& n = state->files["/srv/a.txt"];
  EXPECT_EQ(n.content, "beta");
  EXPECT_EQ(n.mode, 0106710u);
  EXPECT_EQ(n.uid, 1000u);
  EXPECT_EQ(n.gid, 6u);
  EXPECT_EQ(f->mode, "ugrwx--x---");
  // The temporary file was created with the old permission bits.
  const auto opens = requestsOf(kFxpOpen);
  ASSERT_EQ(opens.size(), 1u);
  PacketReader pr(opens[0].body);
  (void)pr.string();
  (void)pr.u32();
  // The open carries just the nine permission bits. The set-id bits follow with the mode change,
  // once the ownership is settled.
  EXPECT_EQ(pr.attrs()->permissions, std::optional<uint32_t>(0710));
}

TEST_F(ProtocolTest, AClosedSessionRefusesWork) {
  Session s = mustOpen();
  ASSERT_TRUE(s.close());
  EXPECT_TRUE(state->closed);
  // A second close succeeds, so callers need not track whether they closed already.
  EXPECT_TRUE(s.close());
  auto f = s.stat("/srv/a.txt");
  ASSERT_FALSE(f.has_value());
  // Work after close fails with the connection kind instead of a status, as no server answered it.
  EXPECT_TRUE(f.error().is(kErrConnection));
}

}  // namespace
}  // namespace tavix::sftpclient
