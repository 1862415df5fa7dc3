// The SSH client against real OpenSSH sshd instances started on loopback
// with host keys made for this run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "route/proxy_dial.h"
#include "sshclient/client.h"
#include "sshclient/errors.h"
#include "support/asio_run.h"
#include "support/process_watch.h"
#include "support/proxy_peers.h"
#include "support/sshd_server.h"

namespace tavix::sshclient {
namespace {

namespace asio = boost::asio;
using testsupport::IoRunner;
using testsupport::SshdOptions;
using testsupport::SshdServer;
using namespace std::chrono_literals;

// An empty fingerprint stands for a host whose key has not been confirmed yet, and connecting with
// it must fail with a HostKeyError. The id comes back in that error as entryId.
model::SSHEntry entryFor(const SshdServer& server, std::string fingerprint, std::string id = "target-entry") {
  model::SSHEntry e;
  e.id = std::move(id);
  e.host = "127.0.0.1";
  e.port = server.port();
  e.username = SshdServer::kUser;
  e.authType = "password";
  e.hostKeyFingerprint = std::move(fingerprint);
  return e;
}

Secrets passwordSecrets(const std::string& password) { return Secrets{SecretText(password), {}, {}}; }

Secrets keySecrets(const std::string& key, const std::string& passphrase = "") {
  return Secrets{{}, SecretText(key), SecretText(passphrase)};
}

// Runs the connecting coroutine to its end and blocks the test meanwhile. The 25 second limit is
// counted from this call and replaces any deadline in the options, so a hung handshake fails the
// test instead of stalling it. Within this namespace the name hides the socket call, which the
// relay further down therefore writes as ::connect.
base::Result<Connected> connect(IoRunner& io, ConnectOptions options, Secrets secrets) {
  options.deadline = route::deadlineIn(25s);
  return io.run(connectWithOptions(std::move(secrets), std::move(options)));
}

ConnectOptions optionsFor(model::SSHEntry entry) {
  ConnectOptions o;
  o.entry = std::move(entry);
  return o;
}

// Reads the shell's output until the pattern matches; the first group.
std::string readUntilMatch(IoRunner& io, Shell& shell, const std::regex& pattern) {
  // The lambda captures nothing and takes what it needs as parameters, because a coroutine keeps
  // its parameters in its own frame but not the captures of a temporary closure. The shell can be
  // a reference since io.run returns after the coroutine has finished.
  return io.run([](Shell& shell, std::regex pattern) -> asio::awaitable<std::string> {
    std::string seen;
    while (true) {
      auto got = co_await shell.read(ChannelPipe::kStdout, 32768);
      // An error and an empty read both mean the output has ended. The marker holds what was read
      // so far, so a failed comparison shows it, and tests that expect the end look for the
      // "<ended:" prefix.
      if (!got || got->empty()) co_return "<ended: " + seen + ">";
      seen += *got;
      std::smatch m;
      // The search covers the whole text collected so far, since a match may be split between two
      // reads. The group is copied out before seen goes away.
      if (std::regex_search(seen, m, pattern)) co_return m[1].str();
    }
  }(shell, pattern));
}

// Asks the remote terminal for its size and returns stty's "rows columns", the reverse of the
// order openShell and resize take. The terminal may echo the typed command, but that holds
// "T1<%s>" and the pattern wants digits after the bracket, so the echo can't match. A fresh n for
// each call keeps late output of an earlier question from being taken for the answer.
std::string sttySize(IoRunner& io, Shell& shell, int n) {
  const std::string tag = "T" + std::to_string(n);
  auto wrote = io.run(shell.write("printf '" + tag + "<%s>\\n' \"$(stty size)\"\n"));
  if (!wrote) return "write failed: " + wrote.error().message();
  return readUntilMatch(io, shell, std::regex(tag + "<([0-9]+ [0-9]+)>"));
}

TEST(SshRealServer, FingerprintsAreThoseSshKeygenPrintsAndOnlyAPinnedKeyConnects) {
  IoRunner io;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    // With a single host key type per server, the key offered must be the one whose fingerprint is
    // compared.
    SshdServer server({.hostKeyTypes = {type}});
    ASSERT_TRUE(server.ready()) << server.error();
    const std::string want = server.fingerprint(type);
    ASSERT_EQ(want.rfind("SHA256:", 0), 0u);

    auto unknown = connect(io, optionsFor(entryFor(server, "")), passwordSecrets(SshdServer::password()));
    ASSERT_FALSE(unknown.has_value()) << type;
    // The pointer leads into the error held by unknown, which has to stay alive while hk is used.
    const HostKeyError* hk = asHostKeyError(unknown.error());
    ASSERT_NE(hk, nullptr) << unknown.error().message();
    EXPECT_TRUE(unknown.error().is(kErrHostKeyNotTrusted));
    EXPECT_EQ(hk->fingerprint, want) << type;
    EXPECT_EQ(hk->role, "target");
    EXPECT_EQ(hk->entryId, "target-entry");
    EXPECT_EQ(unknown.error().message(), "首次连接需要确认 SSH 主机指纹：" + want);

    // Pinned with other letter case and blanks around it.
    std::string pinned = want;
    // Swaps the case of each letter, so "SHA256:" becomes "sha256:". The client must still accept
    // it, yet report the fingerprint in its usual spelling, as checked below.
    for (auto& c : pinned) c = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    auto ok = connect(io, optionsFor(entryFor(server, "  " + pinned + "\n")), passwordSecrets(SshdServer::password()));
    ASSERT_TRUE(ok.has_value()) << type << ": " << ok.error().message();
    EXPECT_EQ(ok->fingerprint, want);
    EXPECT_EQ(ok->client->fingerprint(), want);
    EXPECT_EQ(ok->client->port(), server.port());
    EXPECT_GT(ok->latency.count(), 0);
    EXPECT_TRUE(ok->client->close().has_value());
    // A second close must succeed too, so callers need not track whether the client is already
    // closed.
    EXPECT_TRUE(ok->client->close().has_value());
    EXPECT_FALSE(ok->client->alive());
  }
}

TEST(SshRealServer, AChangedKeyIsRefusedWithBothFingerprints) {
  IoRunner io;
  SshdServer server({.hostKeyTypes = {"ed25519"}});
  // This server is never dialled. It supplies a well-formed fingerprint of a different key, so the
  // refusal comes from the mismatch and not from malformed text.
  SshdServer other({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(server.ready() && other.ready()) << server.error() << other.error();
  const std::string stale = other.fingerprint("ed25519");
  auto got = connect(io, optionsFor(entryFor(server, stale)), passwordSecrets(SshdServer::password()));
  ASSERT_FALSE(got.has_value());
  const HostKeyError* hk = asHostKeyError(got.error());
  ASSERT_NE(hk, nullptr) << got.error().message();
  EXPECT_TRUE(got.error().is(kErrHostKeyFingerprintChanged));
  EXPECT_EQ(hk->expected, stale);
  EXPECT_EQ(hk->fingerprint, server.fingerprint("ed25519"));
  EXPECT_EQ(got.error().message(), "SSH 主机指纹已变化：期望 " + stale + "，实际 " + server.fingerprint("ed25519"));
  // The key is refused before any authentication is tried.
  EXPECT_EQ(server.log().find("Failed password"), std::string::npos);
  EXPECT_EQ(server.log().find("Accepted"), std::string::npos);
}

TEST(SshRealServer, AuthenticationTable) {
  IoRunner io;
  SshdServer full;  // password, keyboard-interactive and publickey
  SshdServer kbdOnly({.keyboardInteractiveOnly = true});
  ASSERT_TRUE(full.ready()) << full.error();
  ASSERT_TRUE(kbdOnly.ready()) << kbdOnly.error();
  const auto ed = full.makeUserKey("ed", "ed25519");
  const auto rsaPem = full.makeUserKey("rsa", "rsa", "secret words", true);
  const auto ecdsaLocked = full.makeUserKey("ec", "ecdsa", "other words");
  // This key is deliberately left out of the authorize calls below; it parses well, and the server
  // alone has a reason to turn it down.
  const auto stranger = full.makeUserKey("stranger", "ed25519");
  full.authorize(ed.publicKey);
  full.authorize(rsaPem.publicKey);
  full.authorize(ecdsaLocked.publicKey);

  struct Case {
    const char* name;
    // Points at one of the two servers above, which outlive the table.
    const SshdServer* server;
    std::string authType;
    Secrets secrets;
    std::string wantError;  // substring; empty for success
  };
  std::vector<Case> cases;
  cases.push_back({"password", &full, "password", passwordSecrets(SshdServer::password()), ""});
  cases.push_back({"wrong password", &full, "password", passwordSecrets("wrong"), "unable to authenticate"});
  cases.push_back({"openssh ed25519 key", &full, "private_key", keySecrets(ed.privateKey), ""});
  cases.push_back(
      {"pem rsa key with passphrase", &full, "private_key", keySecrets(rsaPem.privateKey, "secret words"), ""});
  cases.push_back({"openssh ecdsa key with passphrase", &full, "private_key",
                   keySecrets(ecdsaLocked.privateKey, "other words"), ""});
  cases.push_back({"key not authorized", &full, "private_key", keySecrets(stranger.privateKey), "permission denied"});
  cases.push_back({"keyboard-interactive only", &kbdOnly, "password", passwordSecrets(SshdServer::password()), ""});
  cases.push_back({"keyboard-interactive wrong password", &kbdOnly, "password", passwordSecrets("wrong"),
                   "unable to authenticate"});
  // The server offers no publickey method, so the attempt ends for want of a usable method, not
  // because the key was rejected.
  cases.push_back({"key where only keyboard-interactive is offered", &kbdOnly, "private_key", keySecrets(ed.privateKey),
                   "no supported methods remain"});

  // The reference is not const because each case's secrets are moved into its connection attempt;
  // a case can be run once.
  for (auto& c : cases) {
    // The correct fingerprint is pinned in each case, so a failure below is about authentication.
    // The check that no HostKeyError comes back confirms it.
    model::SSHEntry e = entryFor(*c.server, c.server->fingerprint("ed25519"));
    e.authType = c.authType;
    auto got = connect(io, optionsFor(e), std::move(c.secrets));
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      // Running a command shows that the session is usable and belongs to the expected user, which
      // a successful handshake alone would not prove.
      auto out = got->client->runCommand("id -un", 4096);
      ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
      EXPECT_EQ(out->output, std::string(SshdServer::kUser) + "\n") << c.name;
      got->client->close();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(asHostKeyError(got.error()), nullptr) << c.name;
      EXPECT_EQ(got.error().message().rfind("SSH target handshake or authentication failed: ", 0), 0u)
          << c.name << ": " << got.error().message();
      EXPECT_NE(got.error().message().find(c.wantError), std::string::npos) << c.name << ": " << got.error().message();
    }
  }
}

TEST(SshRealServer, ABastionCarriesTheTargetAndItsOwnKeyIsCheckedFirst) {
  IoRunner io;
  // The two hops use different key types, ecdsa here and ed25519 on the bastion, so a fingerprint
  // reported for the wrong hop can't match by chance. The target starts first because the
  // bastion's permitOpen list needs its port.
  SshdServer target({.hostKeyTypes = {"ecdsa"}});
  ASSERT_TRUE(target.ready()) << target.error();
  SshdServer bastion({.hostKeyTypes = {"ed25519"},
                      .allowTcpForwarding = true,
                      .permitOpen = {"127.0.0.1:" + std::to_string(target.port())}});
  ASSERT_TRUE(bastion.ready()) << bastion.error();

  // Makes one attempt through the bastion. Each hop has its own fingerprint and secret, and the
  // target port is a parameter so that one case can ask for a destination the bastion forbids.
  auto through = [&](std::string targetFp, std::string bastionFp, int64_t targetPort) {
    ConnectOptions o = optionsFor(entryFor(target, std::move(targetFp)));
    o.entry.port = targetPort;
    o.bastion = entryFor(bastion, std::move(bastionFp), "bastion-entry");
    o.bastionSecret = passwordSecrets(SshdServer::password());
    return connect(io, std::move(o), passwordSecrets(SshdServer::password()));
  };

  // The bastion's key is unknown: nothing reaches the target.
  auto unknownBastion = through(target.fingerprint("ecdsa"), "", target.port());
  ASSERT_FALSE(unknownBastion.has_value());
  const HostKeyError* hk = asHostKeyError(unknownBastion.error());
  ASSERT_NE(hk, nullptr) << unknownBastion.error().message();
  EXPECT_EQ(hk->role, "bastion");
  EXPECT_EQ(hk->entryId, "bastion-entry");
  EXPECT_EQ(hk->fingerprint, bastion.fingerprint("ed25519"));
  // Has to be checked before the later attempts, which do reach the target and would raise the
  // count.
  EXPECT_EQ(target.connectionsSeen(), 0);

  // The target's key is unknown behind a trusted bastion.
  auto unknownTarget = through("", bastion.fingerprint("ed25519"), target.port());
  ASSERT_FALSE(unknownTarget.has_value());
  hk = asHostKeyError(unknownTarget.error());
  ASSERT_NE(hk, nullptr) << unknownTarget.error().message();
  EXPECT_EQ(hk->role, "target");
  EXPECT_EQ(hk->fingerprint, target.fingerprint("ecdsa"));

  // A destination the bastion does not permit.
  auto refused = through(target.fingerprint("ecdsa"), bastion.fingerprint("ed25519"), bastion.port());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("SSH bastion direct-tcpip tunnel failed: ", 0), 0u)
      << refused.error().message();

  auto ok = through(target.fingerprint("ecdsa"), bastion.fingerprint("ed25519"), target.port());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->fingerprint, target.fingerprint("ecdsa"));
  auto out = ok->client->runCommand("echo through the bastion", 4096);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->output, "through the bastion\n");
  EXPECT_TRUE(ok->client->close().has_value());
}

TEST(SshRealServer, ShellSizeFollowsResizeAndLogoutEndsTheOutput) {
  IoRunner io;
  SshdServer server({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(server.ready()) << server.error();
  auto c =
      connect(io, optionsFor(entryFor(server, server.fingerprint("ed25519"))), passwordSecrets(SshdServer::password()));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Zero by zero falls back to 100 columns by 30 rows, which stty reports as "30 100".
  auto shell = io.run(c->client->openShell(0, 0));
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  Shell& sh = **shell;
  EXPECT_EQ(sttySize(io, sh, 1), "30 100");
  // Columns come first here and rows first in stty's answer, so 120 by 40 is read back as "40
  // 120".
  ASSERT_TRUE(io.run(sh.resize(120, 40)).has_value());
  EXPECT_EQ(sttySize(io, sh, 2), "40 120");
  // Not positive: nothing is sent.
  ASSERT_TRUE(io.run(sh.resize(0, 50)).has_value());
  // One bad dimension is enough to drop the request: the 90 columns must not be applied on their
  // own. The call still reports success, and the next size check finds "40 120" unchanged.
  ASSERT_TRUE(io.run(sh.resize(90, -1)).has_value());
  EXPECT_EQ(sttySize(io, sh, 3), "40 120");

  ASSERT_TRUE(io.run(sh.write("exit\n")).has_value());
  // The marker is never sent, so this read can finish just by reaching the end of the output. The
  // text before the end, such as the echoed "exit", does not matter because the prefix alone is
  // compared.
  EXPECT_EQ(readUntilMatch(io, sh, std::regex("(impossible-marker)")).rfind("<ended:", 0), 0u);
  EXPECT_TRUE(sh.close().has_value());
  EXPECT_TRUE(sh.close().has_value());

  // The connection outlives the shell; a second shell starts at the size
  // asked for.
  auto again = io.run(c->client->openShell(20, 5));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(sttySize(io, **again, 4), "5 20");
  // Closing the client ends the shell's output.
  c->client->close();
  // The shell object is still held here; its reader must be released by the client's close instead
  // of waiting for more output.
  EXPECT_EQ(readUntilMatch(io, **again, std::regex("(impossible-marker)")).rfind("<ended:", 0), 0u);
  EXPECT_FALSE(io.run(c->client->openShell(80, 24)).has_value());
}

TEST(SshRealServer, CommandsCombineBothOutputsAndSftpSubsystemAnswers) {
  IoRunner io;
  SshdServer server({.hostKeyTypes = {"ed25519"}, .sftpSubsystem = "internal-sftp -P posix-rename"});
  ASSERT_TRUE(server.ready()) << server.error();
  auto c =
      connect(io, optionsFor(entryFor(server, server.fingerprint("ed25519"))), passwordSecrets(SshdServer::password()));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // A nonzero exit status is a result and not an error. The two outputs are searched for
  // separately because their order in the combined text is not fixed.
  auto out = c->client->runCommand("echo out; echo err >&2; exit 3", 4096);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_NE(out->output.find("out\n"), std::string::npos);
  EXPECT_NE(out->output.find("err\n"), std::string::npos);
  EXPECT_EQ(out->exitStatus, 3);

  // The command writes 300000 bytes against a limit of 1000. The call must still succeed and
  // return exactly the first 1000; the rest may neither block the command nor turn into an error.
  auto big = c->client->runCommand("head -c 300000 /dev/zero", 1000);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->output, std::string(1000, '\0'));

  auto sftp = c->client->openSftpChannel();
  ASSERT_TRUE(sftp.has_value()) << sftp.error().message();
  // SSH_FXP_INIT version 3; the answer is SSH_FXP_VERSION.
  const std::string init("\0\0\0\5\1\0\0\0\3", 9);
  ASSERT_TRUE((*sftp)->writeAll(init).has_value());
  std::string answer;
  char buf[512];
  // A read may deliver less than a full packet, so it repeats until length, type and version are
  // there: 4 + 1 + 4 = 9 bytes. Extensions that follow the version are ignored.
  while (answer.size() < 9) {
    auto n = (*sftp)->readSome(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Zero bytes means the channel has ended; without this check the loop would spin forever.
    ASSERT_GT(*n, 0u);
    answer.append(buf, *n);
  }
  EXPECT_EQ(answer[4], '\2');
  EXPECT_EQ(answer.substr(5, 4), std::string("\0\0\0\3", 4));
  EXPECT_TRUE((*sftp)->close().has_value());
  // Reading after the channel was closed locally must give an error, unlike the zero bytes that
  // mark the end of a stream.
  EXPECT_FALSE((*sftp)->readSome(buf).has_value());
  c->client->close();
}

TEST(SshRealServer, ReachesTheHostThroughHttpAndSocksProxies) {
  IoRunner io;
  SshdServer server({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(server.ready()) << server.error();
  testsupport::TinyProxy http("", "");
  testsupport::MicroSocks socks("carol", "socks-pw");
  ASSERT_TRUE(http.ready() && socks.ready());
  struct Case {
    const char* name;
    model::ProxyConfig proxy;
    std::string password;
  };
  model::ProxyConfig hp;
  hp.scheme = "http";
  hp.host = "127.0.0.1";
  hp.port = http.port();
  model::ProxyConfig sp;
  sp.scheme = "socks5";
  sp.host = "127.0.0.1";
  sp.port = socks.port();
  sp.username = "carol";
  for (const Case& c : {Case{"tinyproxy", hp, ""}, Case{"microsocks", sp, "socks-pw"}}) {
    ConnectOptions o = optionsFor(entryFor(server, server.fingerprint("ed25519")));
    // The proxy settings and the password are captured by value, so the dialer does not depend on
    // the loop variable. The address it receives is the SSH server's, which the proxy is asked to
    // reach, and the deadline is passed on so the proxy handshake counts against the same limit.
    o.dialer = [proxy = c.proxy, password = c.password](std::string, std::string address, route::Deadline d) {
      return route::DialProxy(d, nullptr, proxy, password, std::move(address));
    };
    auto got = connect(io, std::move(o), passwordSecrets(SshdServer::password()));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    auto out = got->client->runCommand("echo proxied", 4096);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->output, "proxied\n") << c.name;
    got->client->close();
  }
}

// A loopback relay in front of sshd whose destruction cuts every
// connection it carries, the way a server that goes away does.
std::unique_ptr<testsupport::ScriptedServer> startRelay(uint16_t targetPort) {
  // The handler runs for a connection the relay accepted. It opens its own connection to sshd and
  // copies bytes both ways until either side ends, then closes the one it opened.
  return std::make_unique<testsupport::ScriptedServer>([targetPort](int fd) {
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(targetPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      return;
    }
    char buf[16384];
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      // There is no timeout, so an idle session stays up. Cutting fd wakes the poll, and the
      // handler then ends and drops the connection to sshd as well.
      if (::poll(p, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Tests for any event and not just POLLIN, because a hang-up or error may come without
        // readable data; the recv below then reports it as zero or less.
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        // The index 1 - i is the opposite side: data read from fd (i = 0) goes to up, and data
        // read from up (i = 1) goes to fd.
        testsupport::writeAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
      }
      if (done) break;
    }
    ::close(up);
  });
}

TEST(SshRealServer, AServerThatGoesAwayEndsTheSessionNotTheProcess) {
  IoRunner io;
  SshdServer server({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(server.ready()) << server.error();
  auto relay = startRelay(server.port());
  // The relay passes bytes through untouched, so the client still sees sshd's own host key and its
  // fingerprint stays valid; just the port changes.
  model::SSHEntry e = entryFor(server, server.fingerprint("ed25519"));
  e.port = relay->port();
  auto c = connect(io, optionsFor(e), passwordSecrets(SshdServer::password()));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto shell = io.run(c->client->openShell(80, 24));
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  EXPECT_EQ(sttySize(io, **shell, 1), "24 80");

  relay.reset();  // every connection through it is cut
  EXPECT_EQ(readUntilMatch(io, **shell, std::regex("(impossible-marker)")).rfind("<ended:", 0), 0u);
  // Writing to a socket whose peer is gone raises SIGPIPE by default, which would end the process.
  // Reaching the checks below is therefore part of the test, along with the failed results.
  EXPECT_FALSE(io.run((*shell)->write("echo hi\n")).has_value());
  auto out = c->client->runCommand("true", 16);
  EXPECT_FALSE(out.has_value());
  EXPECT_FALSE(c->client->alive());
  // Closing after the connection was lost still succeeds, so cleanup code needs no special case.
  EXPECT_TRUE(c->client->close().has_value());
}

TEST(SshRealServer, DialFailuresAndBlankHostsSayWhichHop) {
  IoRunner io;
  const testsupport::ClosedPort closed;
  const uint16_t closedPort = closed.port();
  model::SSHEntry e;
  e.id = "x";
  e.host = "127.0.0.1";
  e.port = closedPort;
  e.username = "u";
  e.authType = "password";
  auto refused = connect(io, optionsFor(e), passwordSecrets("pw"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("connect SSH target failed: ", 0), 0u) << refused.error().message();

  // Target and bastion both point at the closed port, so the message shows which hop was dialled
  // first.
  ConnectOptions viaBastion = optionsFor(e);
  viaBastion.bastion = e;
  viaBastion.bastionSecret = passwordSecrets("pw");
  auto bastionRefused = connect(io, viaBastion, passwordSecrets("pw"));
  ASSERT_FALSE(bastionRefused.has_value());
  EXPECT_EQ(bastionRefused.error().message().rfind("connect SSH bastion failed: ", 0), 0u)
      << bastionRefused.error().message();

  // The earlier connect call received a copy of the options, so they can be reused here. A host of
  // nothing but blanks is reported as empty instead of being dialled.
  viaBastion.bastion->host = " \t";
  auto blankBastion = connect(io, viaBastion, passwordSecrets("pw"));
  ASSERT_FALSE(blankBastion.has_value());
  EXPECT_EQ(blankBastion.error().message(), "SSH bastion address is empty");

  e.host = "  ";
  auto blank = connect(io, optionsFor(e), passwordSecrets("pw"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "SSH 主机地址不能为空");
}

using testsupport::openDescriptors;
using testsupport::waitFor;

// Every way an attempt can end after reaching the server: each gives its
// socket back (libssh leaves a descriptor it was handed open after
// ssh_disconnect).
TEST(SshRealServer, AttemptsOfEveryOutcomeLeaveNoDescriptorBehind) {
  IoRunner io;
  SshdServer server({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(server.ready()) << server.error();
  const std::string pinned = server.fingerprint("ed25519");
  {
    // What the process keeps for good (library state) is taken first.
    auto warm = connect(io, optionsFor(entryFor(server, pinned)), passwordSecrets(SshdServer::password()));
    ASSERT_TRUE(warm.has_value()) << warm.error().message();
    warm->client->close();
  }
  // Taken after the warm-up connection and with sshd already running, so what is counted later can
  // differ by leftovers of the attempts alone.
  const size_t before = openDescriptors();
  // Fifty attempts over four outcomes: success and unknown key run 13 times each, wrong password
  // and opened shell 12 times each. A descriptor lost in any one of them would add at least 12 to
  // the count.
  for (int i = 0; i < 50; ++i) {
    switch (i % 4) {
      case 0: {
        auto ok = connect(io, optionsFor(entryFor(server, pinned)), passwordSecrets(SshdServer::password()));
        ASSERT_TRUE(ok.has_value()) << ok.error().message();
        ok->client->close();
        break;
      }
      // Ends after the key exchange and before authentication, so the connection is dropped at an
      // earlier stage than with a wrong password.
      case 1: {
        auto unknown = connect(io, optionsFor(entryFor(server, "")), passwordSecrets(SshdServer::password()));
        ASSERT_NE(asHostKeyError(unknown.error()), nullptr);
        break;
      }
      case 2: {
        auto refused = connect(io, optionsFor(entryFor(server, pinned)), passwordSecrets("wrong password"));
        ASSERT_TRUE(!refused.has_value() && refused.error().is(kErrAuthenticationFailed));
        break;
      }
      default: {
        auto c = connect(io, optionsFor(entryFor(server, pinned)), passwordSecrets(SshdServer::password()));
        ASSERT_TRUE(c.has_value()) << c.error().message();
        auto shell = io.run(c->client->openShell(80, 24));
        ASSERT_TRUE(shell.has_value()) << shell.error().message();
        (*shell)->close();
        c->client->close();
      }
    }
  }
  // The count must be equal at once, without waiting: each socket has to be closed by the time its
  // attempt or close call is over.
  EXPECT_EQ(openDescriptors(), before);
}

TEST(SshRealServer, CloseEndsTheLoginOnTheServerAndALostConnectionIsReported) {
  IoRunner io;
  SshdServer server({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(server.ready()) << server.error();
  const model::SSHEntry e = entryFor(server, server.fingerprint("ed25519"));

  auto c = connect(io, optionsFor(e), passwordSecrets(SshdServer::password()));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto shell = io.run(c->client->openShell(80, 24));
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  EXPECT_EQ(sttySize(io, **shell, 1), "24 80");
  // Shows that the login has processes on the server while it is open; otherwise finding none
  // after the close would prove nothing.
  ASSERT_FALSE(server.sessionProcesses().empty());
  c->client->close();
  // The disconnect message reached sshd, which ended the login.
  EXPECT_TRUE(waitFor([&] { return server.log().find("Received disconnect") != std::string::npos; })) << server.log();
  // Polled, because sshd winds up its processes on its own time after the client's close has
  // returned.
  EXPECT_TRUE(waitFor([&] { return server.sessionProcesses().empty(); }));

  // The server's side dies without a word from the client: the client
  // learns it by itself, without being used.
  auto lost = connect(io, optionsFor(e), passwordSecrets(SshdServer::password()));
  ASSERT_TRUE(lost.has_value()) << lost.error().message();
  // Shared with the callback so that the promise outlives this test body if an assertion returns
  // early and the callback comes later.
  auto ended = std::make_shared<std::promise<void>>();
  lost->client->whenEnded([ended] { ended->set_value(); });
  EXPECT_TRUE(lost->client->alive());
  server.killSessions();
  // Nothing touches the client between the kill and this wait, so a client that noticed the loss
  // only on its next use would run into the 30 second limit.
  ASSERT_EQ(ended->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(lost->client->alive());
  EXPECT_TRUE(lost->client->close().has_value());
  // Asked for after the end, the callback comes at once.
  bool late = false;
  // The local flag is read right after the call without any wait, so the callback has to run
  // before whenEnded returns.
  lost->client->whenEnded([&late] { late = true; });
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace tavix::sshclient
