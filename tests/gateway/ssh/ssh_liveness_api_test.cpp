// How SSH connections end, over HTTP against real sshd instances: every
// attempt gives its socket back, a disconnect ends the login on the server,
// a connection the server drops is known dropped, and an SFTP server that
// never answers costs a request its reply limit, not a thread for good.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "gateway/ssh/ssh_api_fixture.h"
#include "support/asio_run.h"
#include "support/process_watch.h"

namespace tavix::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ApiReply;
using testing::sshdEntry;
using testing::SSHLauncher;
using testsupport::openDescriptors;
using testsupport::SshdOptions;
using testsupport::SshdServer;
using testsupport::waitFor;

base::Json listedEntry(SSHLauncher& f, const std::string& id) {
  ApiReply listed = f.call("GET", "/ssh/entries");
  for (const auto& e : listed.data()["entries"]) {
    if (e.value("id", "") == id) return e;
  }
  return base::Json();
}

TEST(SSHLivenessApi, AttemptsOfEveryOutcomeGiveTheirSocketsBack) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  SSHLauncher f;
  const std::string good = f.create(sshdEntry(sshd, "good"));
  const std::string unknown = f.create(sshdEntry(sshd, "unknown", false));
  base::Json wrong = sshdEntry(sshd, "wrong");
  wrong["password"] = "wrong password";
  const std::string refused = f.create(wrong);
  // What the process keeps for good (pools, library state) is taken first.
  ASSERT_EQ(f.call("POST", "/ssh/entries/" + good + "/connect").status, 200);
  ASSERT_EQ(f.call("POST", "/ssh/entries/" + good + "/disconnect").status, 200);
  ASSERT_EQ(f.call("POST", "/ssh/entries/test", {{"entry_id", good}}).status, 200);
  const size_t before = openDescriptors();

  for (int i = 0; i < 50; ++i) {
    switch (i % 4) {
      case 0:
        ASSERT_EQ(f.call("POST", "/ssh/entries/test", {{"entry_id", good}}).status, 200);
        break;
      case 1:
        ASSERT_EQ(f.call("POST", "/ssh/entries/" + unknown + "/connect").code(), "host_key_unknown");
        break;
      case 2:
        ASSERT_EQ(f.call("POST", "/ssh/entries/" + refused + "/connect").code(), "ssh_auth_failed");
        break;
      default:
        ASSERT_EQ(f.call("POST", "/ssh/entries/" + good + "/connect").status, 200);
        ASSERT_EQ(f.call("POST", "/ssh/entries/" + good + "/disconnect").status, 200);
    }
  }
  // Closes run on a pool of their own and the HTTP side closes after its
  // answer: both are waited for.
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }))
      << openDescriptors() << " open, " << before << " before";
  std::cout << "[ descriptors ] before " << before << ", after 50 attempts " << openDescriptors() << "\n";
}

TEST(SSHLivenessApi, DisconnectEndsTheLoginAndADroppedConnectionIsKnownDropped) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  SSHLauncher f;
  const std::string id = f.create(sshdEntry(sshd, "host"));
  testsupport::IoRunner io;

  ASSERT_EQ(f.call("POST", "/ssh/entries/" + id + "/connect").status, 200);
  auto live = f.server->ssh().sessions().active(id);
  ASSERT_TRUE(live);
  auto shell = io.run(live->client->openShell(80, 24));
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  live.reset();
  ASSERT_FALSE(sshd.sessionProcesses().empty());
  ASSERT_EQ(f.call("POST", "/ssh/entries/" + id + "/disconnect").status, 200);
  // The server heard the disconnect message and ended the login.
  EXPECT_TRUE(waitFor([&] { return sshd.log().find("Received disconnect") != std::string::npos; })) << sshd.log();
  EXPECT_TRUE(waitFor([&] { return sshd.sessionProcesses().empty(); }));
  (*shell)->close();

  // The server's side of a connected host dies: the list says so, tickets
  // and files are refused as for a host never connected, and connect dials
  // again.
  ASSERT_EQ(f.call("POST", "/ssh/entries/" + id + "/connect").status, 200);
  ASSERT_EQ(listedEntry(f, id)["status"]["state"], "connected");
  const int dials = sshd.connectionsSeen();
  sshd.killSessions();
  EXPECT_TRUE(waitFor([&] { return listedEntry(f, id)["status"]["state"] == "disconnected"; }));
  base::Json entry = listedEntry(f, id);
  EXPECT_FALSE(entry.value("active", true));
  EXPECT_EQ(f.server->ssh().sessions().count(), 0u);
  ApiReply ticket = f.call("POST", "/ssh/entries/" + id + "/ticket");
  EXPECT_EQ(ticket.status, 409);
  EXPECT_EQ(ticket.code(), "ssh_not_connected");
  EXPECT_EQ(f.call("GET", "/ssh/entries/" + id + "/files/list").code(), "ssh_not_connected");

  ApiReply again = f.call("POST", "/ssh/entries/" + id + "/connect");
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(sshd.connectionsSeen(), dials + 1);
  EXPECT_EQ(listedEntry(f, id)["status"]["state"], "connected");
  EXPECT_EQ(f.call("GET", "/ssh/entries/" + id + "/files/list").status, 200);
}

// An "sftp" subsystem that starts, reads what it is sent and never
// answers; with the file "answer-version" in its folder it first answers
// the version request. It notes each start and each end (its input
// closed, which is the channel closing) in files of its folder.
class SilentSftp {
 public:
  SilentSftp() {
    const passwd* pw = ::getpwnam(SshdServer::kUser);
    if (pw == nullptr) return;
    const std::string dir = dir_.path().string();
    script_ = dir_.write("silent-sftp",
                         "#!/bin/sh\n"
                         "echo start >> " +
                             dir +
                             "/starts\n"
                             "if [ -e " +
                             dir +
                             "/answer-version ]; then printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'; fi\n"
                             "cat > /dev/null\n"
                             "echo end >> " +
                             dir + "/ends\n");
    ::chmod(script_.c_str(), 0755);
    ::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
    ::chmod(dir_.path().c_str(), 0755);
  }
  const fs::path& script() const { return script_; }
  void answerVersion() const { dir_.write("answer-version", ""); }
  int starts() const { return lines("starts"); }
  int ends() const { return lines("ends"); }

 private:
  int lines(const std::string& name) const {
    std::ifstream in(dir_.path() / name);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  testsupport::TempDir dir_;
  fs::path script_;
};

TEST(SSHLivenessApi, AnSftpServerThatNeverAnswersCostsARequestItsReplyLimit) {
  SilentSftp silent;
  ASSERT_FALSE(silent.script().empty());
  SshdServer hung({.hostKeyTypes = {"ed25519"}, .sftpSubsystem = silent.script().string()});
  SshdServer fine({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(hung.ready()) << hung.error();
  ASSERT_TRUE(fine.ready()) << fine.error();
  SSHLauncher f;
  const std::string hungId = f.create(sshdEntry(hung, "hung"));
  const std::string fineId = f.create(sshdEntry(fine, "fine"));
  ASSERT_EQ(f.call("POST", "/ssh/entries/" + hungId + "/connect").status, 200);
  ASSERT_EQ(f.call("POST", "/ssh/entries/" + fineId + "/connect").status, 200);
  constexpr auto kLimit = 1500ms;
  f.server->ssh().files().setReplyLimit(kLimit);

  struct Case {
    const char* name;
    bool answerVersion;
    const char* code;
  };
  const Case cases[] = {{"silent from the start", false, "sftp_open_failed"},
                        {"silent after its version", true, "sftp_list_failed"}};
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answerVersion) silent.answerVersion();
    const auto start = std::chrono::steady_clock::now();
    auto hungList = std::async(std::launch::async, [&] {
      ApiReply r = f.call("GET", "/ssh/entries/" + hungId + "/files/list");
      return std::make_pair(r, std::chrono::steady_clock::now() - start);
    });
    ASSERT_TRUE(waitFor([&] { return silent.starts() == started + 1; }));
    ++started;
    // Meanwhile the same connection runs commands and other hosts list.
    auto session = f.server->ssh().sessions().active(hungId);
    ASSERT_TRUE(session);
    auto alive = session->client->runCommand("echo alive", 64);
    ASSERT_TRUE(alive.has_value()) << alive.error().message();
    EXPECT_EQ(alive->output, "alive\n");
    EXPECT_EQ(f.call("GET", "/ssh/entries/" + fineId + "/files/list").status, 200);

    auto [reply, took] = hungList.get();
    EXPECT_EQ(reply.status, 502) << reply.text;
    EXPECT_EQ(reply.code(), c.code);
    EXPECT_NE(reply.error().find("nothing for 1.5 s"), std::string::npos) << reply.error();
    EXPECT_GE(took, kLimit);
    std::cout << "[ hung SFTP ] " << c.name << ": answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the request\n";
    // The silent channel was closed, and the entry stays connected.
    EXPECT_TRUE(waitFor([&] { return silent.ends() == started; }));
    EXPECT_EQ(listedEntry(f, hungId)["status"]["state"], "connected");
  }

  // A page that leaves ends its request long before the limit: the channel
  // closes, and the next request opens a new one.
  f.server->ssh().files().setReplyLimit(600s);
  {
    testing::RawClient page(f.port);
    page.send("GET /api/ssh/entries/" + hungId + "/files/list HTTP/1.1\r\nHost: app.tavix.localhost:" +
              std::to_string(f.port) + "\r\nCookie: " + f.cookie + "\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return silent.starts() == started + 1; }));
    ++started;
  }
  EXPECT_TRUE(waitFor([&] { return silent.ends() == started; }, 60s));
  f.server->ssh().files().setReplyLimit(kLimit);
  EXPECT_EQ(f.call("GET", "/ssh/entries/" + hungId + "/files/list").code(), "sftp_list_failed");
  EXPECT_EQ(silent.starts(), started + 1);
}

}  // namespace
}  // namespace tavix::gateway
