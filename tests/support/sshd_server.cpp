/*
 * Starts a private sshd for a test, then inspects or kills the processes it spawns. The
 * constructor checks the account, fills a temporary folder with host keys and an empty
 * authorized_keys, and calls start(), which writes the configuration, launches sshd and watches
 * its log until it listens. The log file is the shared state: readiness and connection counts are
 * both read out of it. Key generation and fingerprints go through runProgram(), which spawns a
 * tool and collects its output.
 */
#include "support/sshd_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavix::testsupport {

namespace fs = std::filesystem;

int runProgram(const std::vector<std::string>& argv, std::string* out) {
  // posix_spawnp takes non-const char pointers, so args points into this copy, which has to stay
  // alive and unchanged until the spawn returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int pipeFd[2];
  // Close-on-exec keeps both pipe ends out of the child. The dup2 below gives it descriptor 1
  // without that flag, so its stdout is the only write end it holds.
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFd[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    // Read to end of file before waiting: a child that fills the pipe blocks in write and would
    // never exit if waitpid came first. End of file arrives because the parent has already closed
    // its own write end.
    while (true) {
      const ssize_t n = ::read(pipeFd[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(pipeFd[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = std::move(text);
  // A child ended by a signal has no exit status and gives -1, the same value as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A file that cannot be opened reads as an empty string, so start() can poll the log before it
// exists. Reading to the end of the stream also suits /proc files, whose reported size is 0.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path must be free: ssh-keygen asks before overwriting, and runProgram() gives it /dev/null
// as stdin. Passing -N even with an empty passphrase avoids a prompt and leaves the key
// unencrypted.
bool makeKey(const fs::path& path, const std::string& type, const std::string& passphrase, bool pem) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "", "-f", path.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  return runProgram(argv) == 0;
}

std::string yesNo(bool on) { return on ? "yes" : "no"; }

}  // namespace

const std::string& SshdServer::password() {
  // Read once per process, on the first call; a password file written after that is not noticed.
  static const std::string value = [] {
    std::ifstream in("/var/lib/tavix-tests/ssh-password");
    std::string line;
    std::getline(in, line);
    return line;
  }();
  return value;
}

fs::path SshdServer::userHome() {
  const passwd* pw = ::getpwnam(kUser);
  return pw != nullptr ? fs::path(pw->pw_dir) : fs::path();
}

SshdServer::SshdServer(SshdOptions options) {
  if (::getpwnam(kUser) == nullptr) {
    error_ = std::string("test account ") + kUser + " is missing: run scripts/test-account.sh";
    return;
  }
  if (password().empty()) {
    error_ = std::string("the password of test account ") + kUser + " is unknown: run scripts/test-account.sh";
    return;
  }
  // sshd refuses to start without its privilege separation folder, which
  // the packaged service would normally create at boot.
  ::mkdir("/run/sshd", 0755);
  // The user reads authorized_keys from here.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  for (const auto& type : options.hostKeyTypes) {
    // start() rebuilds this name for its HostKey lines and fingerprint() for the .pub file, so the
    // pattern must change in all three places. Type "rsa" gives ssh_host_rsa_key.
    const fs::path key = dir_.path() / ("ssh_host_" + type + "_key");
    if (!options.hostKeysFrom.empty()) {
      const fs::path from = options.hostKeysFrom / key.filename();
      std::error_code ec;
      fs::copy_file(from, key, ec);
      fs::copy_file(fs::path(from.string() + ".pub"), fs::path(key.string() + ".pub"), ec);
      if (ec) {
        error_ = "cannot copy host key " + from.string() + ": " + ec.message();
        return;
      }
      // sshd refuses to load a private host key that group or others can access.
      fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    } else if (!makeKey(key, type, "", false)) {
      error_ = "ssh-keygen failed for host key type " + type;
      return;
    }
  }
  { std::ofstream keys(dir_.path() / "authorized_keys"); }
  fs::permissions(dir_.path() / "authorized_keys",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A port taken between our probe and sshd's bind shows as an early exit:
  // try another one.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    // Each attempt takes a new port, rewrites the configuration and replaces process_. Any failure
    // is retried, not just a taken port. error_ keeps the text of the last failed attempt even
    // when a later one succeeds, so ready() is the test for success.
    ready_ = start(options);
  }
}

SshdServer::~SshdServer() {
  // process_ is null when the constructor returned before reaching start().
  if (process_) process_->stop();
}

bool SshdServer::start(const SshdOptions& o) {
  port_ = freeLoopbackPort();
  const std::string dir = dir_.path().string();
  std::string conf;
  conf += "Port " + std::to_string(port_) + "\n";
  conf += "ListenAddress 127.0.0.1\n";
  for (const auto& type : o.hostKeyTypes) conf += "HostKey " + dir + "/ssh_host_" + type + "_key\n";
  conf += "PidFile none\n";
  conf += "UsePAM yes\n";
  conf += "StrictModes no\n";
  conf += "PermitRootLogin no\n";
  conf += "AllowUsers " + std::string(kUser) + " " + std::string(kFishUser) + "\n";
  conf += "AuthorizedKeysFile " + dir + "/authorized_keys\n";
  conf += "PrintMotd no\n";
  // sshd logs its "Connection from" lines at VERBOSE; at the default level connectionsSeen() would
  // stay at 0.
  conf += "LogLevel VERBOSE\n";
  // A single number is a plain limit, without the random early drops of the start:rate:full form.
  conf += "MaxStartups 64\n";
  conf += "MaxSessions 64\n";
  conf += "LoginGraceTime 60\n";
  if (o.keyboardInteractiveOnly) {
    conf += "PasswordAuthentication no\nPubkeyAuthentication no\nKbdInteractiveAuthentication yes\n";
    conf += "AuthenticationMethods keyboard-interactive\n";
  } else {
    conf += "PasswordAuthentication " + yesNo(o.password) + "\n";
    conf += "PubkeyAuthentication " + yesNo(o.publicKey) + "\n";
    conf += "KbdInteractiveAuthentication " + yesNo(o.keyboardInteractive) + "\n";
  }
  conf += "AllowTcpForwarding " + yesNo(o.allowTcpForwarding) + "\n";
  // Without a PermitOpen line sshd forwards to any destination, so an empty list means no limit.
  // Entries share one line: "a:1" and "b:2" give "PermitOpen a:1 b:2".
  if (o.allowTcpForwarding && !o.permitOpen.empty()) {
    conf += "PermitOpen";
    for (const auto& p : o.permitOpen) conf += " " + p;
    conf += "\n";
  }
  conf += "X11Forwarding no\n";
  if (!o.sftpSubsystem.empty()) conf += "Subsystem sftp " + o.sftpSubsystem + "\n";
  // For most keywords sshd keeps the first value it reads, so a line added here does not override
  // one written above. Coming last lets these lines open a Match block, which runs to the next
  // Match or the end of the file.
  for (const auto& line : o.extraConfig) conf += line + "\n";
  const fs::path confPath = dir_.write("sshd_config", conf);
  const fs::path logPath = dir_.path() / "sshd.log";

  // -D keeps sshd in the foreground, so process_->pid() stays the listener's id, which
  // sessionProcesses() starts from. -e sends the log to stderr instead of syslog.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", confPath.string()}, logPath);
  if (process_->pid() <= 0) {
    error_ = "cannot start /usr/sbin/sshd";
    return false;
  }
  // Ready when sshd says it listens on our port; an exit before that is a
  // failure (bad configuration or a port someone else took).
  const std::string readyLine = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The period that ends readyLine also ends the port number, so port 4022 does not match a line
    // about port 40221.
    if (readFile(logPath).find(readyLine) != std::string::npos) return true;
    siginfo_t info{};
    // WNOWAIT leaves an exited child unreaped, so its id cannot be reused before process_->stop()
    // runs. With WNOHANG the call also returns 0 while sshd is still running, and then si_pid
    // stays 0, hence the second test.
    if (::waitid(P_PID, static_cast<id_t>(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == process_->pid()) {
      error_ = "sshd exited: " + readFile(logPath);
      process_->stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "sshd did not report listening: " + readFile(logPath);
  process_->stop();
  return false;
}

std::string SshdServer::log() const { return readFile(dir_.path() / "sshd.log"); }

std::string SshdServer::fingerprint(const std::string& type) const {
  const fs::path pub = dir_.path() / ("ssh_host_" + type + "_key.pub");
  if (!fs::exists(pub)) return "";
  std::string out;
  if (runProgram({"ssh-keygen", "-lf", pub.string(), "-E", "sha256"}, &out) != 0) return "";
  // "<bits> SHA256:<base64> <comment> (<TYPE>)"
  std::istringstream in(out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

void SshdServer::authorize(const std::string& publicKeyLine) {
  std::ofstream keys(dir_.path() / "authorized_keys", std::ios::app);
  keys << publicKeyLine;
  // Ending the line here keeps the next appended key from joining this one.
  if (publicKeyLine.empty() || publicKeyLine.back() != '\n') keys << "\n";
}

int SshdServer::connectionsSeen() const {
  const std::string text = log();
  int n = 0;
  // Stepping one past each hit keeps find from returning the same match again.
  for (size_t pos = 0; (pos = text.find("Connection from ", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

// Takes a snapshot of all parent links, then walks down from the listener, which is not itself in
// the result. With listener 700, process 812 under it and 830 under 812, the result is 812 and
// 830.
std::vector<pid_t> SshdServer::sessionProcesses() const {
  std::vector<pid_t> found;
  if (!process_ || process_->pid() <= 0) return found;
  // Parent of every process, from /proc/<pid>/stat (the field after the
  // command, which sits in parentheses and may hold blanks).
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(dir.path() / "stat");
    // The command may itself contain ')', so the last one marks its end: "812 (a) b) S 700" leaves
    // " S 700", state S and parent 700. A process that vanished since the listing reads as empty
    // and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> frontier{process_->pid()};
  while (!frontier.empty()) {
    const pid_t at = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, parent] : parents) {
      if (parent == at) {
        found.push_back(pid);
        frontier.push_back(pid);
      }
    }
  }
  return found;
}

void SshdServer::killSessions() const {
  // Freeze the whole tree first: a session's monitor may be forking the
  // logged-in child right now, and a child that outlives its killed parent
  // is reparented away from sshd, out of sight, and keeps the socket open.
  std::set<pid_t> frozen;
  // Passes repeat until one finds no new process. A stopped process cannot fork, so by then the
  // tree below the listener has ceased to grow.
  for (bool more = true; more;) {
    more = false;
    for (pid_t pid : sessionProcesses()) {
      if (frozen.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        more = true;
      }
    }
  }
  // SIGKILL also ends stopped processes, so no SIGCONT is needed.
  for (pid_t pid : frozen) ::kill(pid, SIGKILL);
}

SshUserKey SshdServer::makeUserKey(const std::string& name, const std::string& type, const std::string& passphrase,
                                   bool pem) const {
  return makeSshUserKey(dir_.path(), name, type, passphrase, pem);
}

SshUserKey makeSshUserKey(const fs::path& folder, const std::string& name, const std::string& type,
                          const std::string& passphrase, bool pem) {
  SshUserKey key;
  key.privatePath = folder / ("user_" + name);
  std::error_code ec;
  // Clears an earlier pair of the same name, which ssh-keygen would otherwise ask about. The error
  // code is ignored because the files are usually absent.
  fs::remove(key.privatePath, ec);
  fs::remove(fs::path(key.privatePath.string() + ".pub"), ec);
  // On failure privatePath is set but both key texts are empty, which is how a caller can tell.
  if (!makeKey(key.privatePath, type, passphrase, pem)) return key;
  key.privateKey = readFile(key.privatePath);
  key.publicKey = readFile(fs::path(key.privatePath.string() + ".pub"));
  return key;
}

}  // namespace tavix::testsupport
