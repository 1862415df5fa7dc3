// The system summary: the parser and its helpers over a table of outputs,
// and the script itself on real hosts (this Debian machine through sshd,
// a user whose login shell is fish, a host that never answers and one whose
// shell cannot run the script).
#include "gateway/ssh/ssh_system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/asio_run.h"
#include "support/sshd_server.h"

namespace tavix::gateway {
namespace {

using namespace std::chrono_literals;
using testsupport::SshdServer;

const base::Time kAt = base::Time::fromUnix(1'800'000'000);

// One remote output with the summary expected from it. The output gives memory and disk in KB,
// while the expected fields are in bytes; zero or an empty string stands for a value that was
// missing or did not parse.
struct ParseCase {
  const char* name;
  std::string output;
  std::string osName;
  std::string arch;
  int64_t cores;
  double cpuPercent;
  uint64_t memoryTotal, memoryUsed, diskTotal, diskUsed;
  std::string cpuModel;
};

// The two CPU samples hold total and idle counters, and the percentage comes from their growth. In
// the Debian case the total grows by 1400 - 1000 = 400 and idle by 900 - 600 = 300, so 100 of 400
// were busy: 25%. Equal samples, as in the Alpine case, give 0 instead of a division by zero, and
// so does idle growing by 20 while the total grows by 10.
TEST(SSHSystemInfoParser, TurnsTaggedLinesIntoTheSummary) {
  // The version is appended to the name unless the name already holds it, as with "Ubuntu 22.04
  // LTS". Among the values that do not parse, the sample "1 x" is dropped, which leaves 5 1 and 9
  // 2: total +4, idle +1, so 3 of 4 were busy, 75%. A memory line with one number sets neither
  // total nor used.
  const std::vector<ParseCase> cases = {
      {"debian",
       "__TX_OS__\tDebian GNU/Linux 12 (bookworm)\n__TX_OS_NAME__\tDebian GNU/Linux\n__TX_OS_VERSION__\t12\n"
       "__TX_ARCH__\tx86_64\n__TX_CPU_MODEL__\tIntel(R) Xeon(R) CPU\n__TX_CPU_CORES__\t8\n"
       "__TX_CPU_SAMPLE__\t1000 600\n__TX_CPU_SAMPLE__\t1400 900\n__TX_MEMORY_KB__\t2048 1024\n"
       "__TX_DISK_KB__\t4096 1024\n",
       "Debian 12", "AMD64", 8, 25.0, 2048 * 1024, 1024 * 1024, 4096 * 1024, 1024 * 1024, "Intel(R) Xeon(R) CPU"},
      {"alpine with carriage returns",
       "__TX_OS__\tAlpine Linux v3.19\r\n__TX_OS_NAME__\tAlpine Linux\r\n__TX_OS_VERSION__\t3.19.1\r\n"
       "__TX_ARCH__\taarch64\r\n__TX_CPU_SAMPLE__\t500 100\r\n__TX_CPU_SAMPLE__\t500 100\r\n",
       "Alpine 3.19.1", "ARM64", 0, 0, 0, 0, 0, 0, ""},
      {"name that holds its version",
       "__TX_OS_NAME__\tUbuntu 22.04 LTS\n__TX_OS_VERSION__\t22.04\n__TX_ARCH__\tarmv7l\n", "Ubuntu 22.04 LTS", "ARM",
       0, 0, 0, 0, 0, 0, ""},
      {"no os-release", "__TX_OS__\tLinux\n__TX_OS_NAME__\tLinux\n__TX_OS_VERSION__\t\n__TX_ARCH__\tmips\n", "Linux",
       "MIPS", 0, 0, 0, 0, 0, 0, ""},
      {"legacy pretty name only", "__TX_OS__\tCentOS Linux 7.9.2009 (Core)\n__TX_ARCH__\ti686\n", "CentOS 7.9.2009",
       "X86", 0, 0, 0, 0, 0, 0, ""},
      {"values that do not parse",
       "__TX_CPU_CORES__\teight\n__TX_MEMORY_KB__\t2048\n__TX_DISK_KB__\tx 1\n__TX_CPU_SAMPLE__\t1 x\n"
       "__TX_CPU_SAMPLE__\t5 1\n__TX_CPU_SAMPLE__\t9 2\n",
       "", "", 0, 75, 0, 0, 0, 0, ""},
      {"idle grew more than the total", "__TX_CPU_SAMPLE__\t100 50\n__TX_CPU_SAMPLE__\t110 70\n", "", "", 0, 0, 0, 0, 0,
       0, ""},
      {"later lines win, lines without a tab are skipped",
       "garbage\n__TX_CPU_CORES__\t2\n__TX_CPU_CORES__\t4\nsh: 1: df: not found\n", "", "", 4, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::SSHSystemInfo info = parseSSHSystemInfo(c.output, kAt);
    EXPECT_EQ(info.osName, c.osName);
    EXPECT_EQ(info.architecture, c.arch);
    EXPECT_EQ(info.cpuCores, c.cores);
    EXPECT_DOUBLE_EQ(info.cpuPercent, c.cpuPercent);
    EXPECT_EQ(info.memoryTotal, c.memoryTotal);
    EXPECT_EQ(info.memoryUsed, c.memoryUsed);
    EXPECT_EQ(info.diskTotal, c.diskTotal);
    EXPECT_EQ(info.diskUsed, c.diskUsed);
    EXPECT_EQ(info.cpuModel, c.cpuModel);
    EXPECT_EQ(info.collectedAt, kAt);
    // No case sets an error, not even garbage or unreadable numbers: the parser leaves the
    // affected fields at zero or empty and keeps the rest.
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.kernel, "");
  }
}

TEST(SSHSystemInfoParser, HelpersFollowTheirTables) {
  // Input is trimmed and compared without regard to case. Known aliases share a name, such as i386
  // and i586 under X86, but arm64 must not fall under ARM with armhf and armv6l. Names without an
  // alias come back in upper case.
  const std::vector<std::pair<std::string, std::string>> arch = {{"", ""},
                                                                 {" X86_64 ", "AMD64"},
                                                                 {"amd64", "AMD64"},
                                                                 {"i386", "X86"},
                                                                 {"i586", "X86"},
                                                                 {"arm64", "ARM64"},
                                                                 {"armhf", "ARM"},
                                                                 {"armv6l", "ARM"},
                                                                 {"ppc64", "PPC64"},
                                                                 {"ppc64le", "PPC64LE"},
                                                                 {"s390x", "S390X"},
                                                                 {"riscv64", "RISCV64"},
                                                                 {"loongarch64", "LOONGARCH64"}};
  for (const auto& [in, out] : arch) EXPECT_EQ(normalizeSSHArchitecture(in), out) << in;

  // Skips to the first digit and takes digits and dots from there: the leading " ." is dropped and
  // the comma ends the version. Without a digit the result is empty.
  EXPECT_EQ(compactSSHOSVersion(" .12.1, later"), "12.1");
  EXPECT_EQ(compactSSHOSVersion("bookworm"), "");
  EXPECT_EQ(normalizeSSHLinuxName("  Debian   GNU/Linux "), "Debian");
  EXPECT_EQ(normalizeSSHLinuxName("CentOS  Linux"), "CentOS");
  EXPECT_EQ(splitLegacySSHOSName("Debian GNU/Linux 11 (bullseye)"),
            (std::pair<std::string, std::string>{"Debian", "11"}));
  EXPECT_EQ(splitLegacySSHOSName("Arch Linux"), (std::pair<std::string, std::string>{"Arch Linux", ""}));
  EXPECT_EQ(summarizeSSHOSName("", "", ""), "");
  EXPECT_EQ(summarizeSSHOSName("", "", "Fedora Linux 39 (Workstation Edition)"), "Fedora Linux 39");
  // The first number is 2^64 - 1, the largest that fits. One more is refused rather than wrapped
  // to 0, and a minus sign is refused rather than turned into a huge value.
  EXPECT_EQ(parseTwoUint64("18446744073709551615 1"),
            (std::optional<std::pair<uint64_t, uint64_t>>{{18446744073709551615ull, 1}}));
  EXPECT_EQ(parseTwoUint64("18446744073709551616 1"), std::nullopt);
  EXPECT_EQ(parseTwoUint64("-1 1"), std::nullopt);
  EXPECT_EQ(parseTwoUint64("7"), std::nullopt);
  EXPECT_DOUBLE_EQ(clampPercent(-3), 0);
  EXPECT_DOUBLE_EQ(clampPercent(130), 100);
}

// The remote host chooses these texts, so their length has to be bounded: 5000 characters shrink
// to kSSHSystemInfoMaxValue for both the name and the CPU model.
TEST(SSHSystemInfoParser, CapsEveryRemoteText) {
  const std::string longName(5000, 'n');
  const model::SSHSystemInfo info =
      parseSSHSystemInfo("__TX_OS_NAME__\t" + longName + "\n__TX_CPU_MODEL__\t" + longName + "\n", kAt);
  EXPECT_EQ(info.osName.size(), kSSHSystemInfoMaxValue);
  EXPECT_EQ(info.cpuModel.size(), kSSHSystemInfoMaxValue);
}

// A live connection for collections.
std::shared_ptr<sshclient::Client> connectAs(testsupport::IoRunner& io, const SshdServer& sshd, const char* user) {
  model::SSHEntry e;
  e.id = "e";
  e.host = "127.0.0.1";
  e.port = sshd.port();
  e.username = user;
  e.authType = "password";
  e.hostKeyFingerprint = sshd.fingerprint("ed25519");
  sshclient::ConnectOptions o;
  o.entry = e;
  o.deadline = route::deadlineIn(25s);
  sshclient::Secrets s{sshclient::SecretText(SshdServer::password()), {}, {}};
  auto got = io.run(sshclient::connectWithOptions(std::move(s), std::move(o)));
  // Non-fatal, since this function returns a value; callers follow with ASSERT_TRUE on the
  // pointer.
  if (!got) ADD_FAILURE() << got.error().message();
  return got ? got->client : nullptr;
}

// Each pass takes a key and a number, and ignore() skips the rest of the line with its unit. The
// figure counts units of 1024 bytes. Returns 0 if the file can't be read or the key isn't found.
uint64_t memTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * 1024;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// The remote host is the machine that runs the test, so the expected name and architecture hold
// only on Debian 12 with an x86-64 CPU.
TEST(SSHSystemInfoCollection, DescribesThisDebianHostForBashAndFishLoginShells) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  testsupport::IoRunner io;
  for (const char* user : {SshdServer::kUser, SshdServer::kFishUser}) {
    SCOPED_TRACE(user);
    auto client = connectAs(io, sshd, user);
    ASSERT_TRUE(client);
    const model::SSHSystemInfo info = collectSSHSystemInfo(client.get(), std::chrono::steady_clock::now() + 30s, kAt);
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.osName, "Debian 12");
    EXPECT_EQ(info.architecture, "AMD64");
    EXPECT_EQ(info.cpuCores, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_FALSE(info.cpuModel.empty());
    // The total is steady enough to compare exactly, while used memory, disk and CPU change
    // between two readings and are checked against bounds.
    EXPECT_EQ(info.memoryTotal, memTotalBytes());
    EXPECT_GT(info.memoryUsed, 0u);
    EXPECT_LE(info.memoryUsed, info.memoryTotal);
    EXPECT_GT(info.diskTotal, 0u);
    EXPECT_LE(info.diskUsed, info.diskTotal);
    EXPECT_GE(info.cpuPercent, 0);
    EXPECT_LE(info.cpuPercent, 100);
    EXPECT_EQ(info.collectedAt, kAt);
    // The connection serves on after the script's channel closed.
    auto again = client->runCommand("echo still-here", 100);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->output, "still-here\n");
    client->close();
  }
}

// sshd runs the ForceCommand in place of whatever the client asks for, so the script never starts
// and no output comes back.
TEST(SSHSystemInfoCollection, AHostThatNeverAnswersEndsAtTheDeadline) {
  SshdServer sshd({.hostKeyTypes = {"ed25519"}, .extraConfig = {"ForceCommand sleep 600"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  testsupport::IoRunner io;
  auto client = connectAs(io, sshd, SshdServer::kUser);
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  const model::SSHSystemInfo info = collectSSHSystemInfo(client.get(), started + 1500ms, kAt);
  EXPECT_EQ(info.error, "context deadline exceeded");
  EXPECT_EQ(info.osName, "");
  // Far below the command's own 600 seconds: the deadline ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  client->close();
}

TEST(SSHSystemInfoCollection, AShellThatCannotRunTheScriptLeavesItUnavailable) {
  // Stands for a host whose shell answers every command with an error.
  SshdServer sshd(
      {.hostKeyTypes = {"ed25519"}, .extraConfig = {"ForceCommand echo \"'/bin/sh' is not recognized\"; exit 1"}});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  testsupport::IoRunner io;
  auto client = connectAs(io, sshd, SshdServer::kUser);
  ASSERT_TRUE(client);
  // Here the host does answer, with text that has no tagged lines and exit status 1, so the error
  // differs from that of a passed deadline.
  const model::SSHSystemInfo info = collectSSHSystemInfo(client.get(), std::chrono::steady_clock::now() + 30s, kAt);
  EXPECT_EQ(info.error, "remote system information is unavailable");
  client->close();
  // close() ends the connection but not the object, so the pointer is still valid and the
  // collector can report the inactive connection.
  const model::SSHSystemInfo closed = collectSSHSystemInfo(client.get(), std::chrono::steady_clock::now() + 30s, kAt);
  EXPECT_EQ(closed.error, "SSH connection is not active");
}

}  // namespace
}  // namespace tavix::gateway
