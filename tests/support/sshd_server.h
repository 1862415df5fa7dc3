// A real OpenSSH sshd for tests, on a free loopback port, with host keys
// made per run by ssh-keygen and a configuration written to a temporary
// folder. It is started as `/usr/sbin/sshd -D -e -f <config>` in its own
// process group and stopped (group-wide, by its id) when the object goes
// away.
//
// Who logs in: tests run as root, and sshd checks passwords against the
// system's accounts, so the fixture needs one unprivileged account that
// exists on the machine. scripts/test-account.sh creates it idempotently:
// `SshdServer::kUser` ("tavixssh", shell /bin/bash, home /home/tavixssh)
// with a random password that only root can read, `SshdServer::password()`.
// It is a throwaway account for the test machine, whose only credential is
// that password. The constructor fails (ready() false, reason in error()) when
// the account or its password is missing.
//
// Public keys are read from a file of the run's folder (AuthorizedKeysFile
// with StrictModes off); add them with authorize(). sshd reads that file as
// the user, so the folder is world-readable; host private keys stay 0600.
//
// Password logins go through PAM (UsePAM yes) because the
// keyboard-interactive method of Linux sshd exists only through PAM; its
// single prompt is "Password: " without echo.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/proxy_peers.h"

namespace tavix::testsupport {

struct SshdOptions {
  // Authentication methods offered. With keyboardInteractiveOnly the other
  // two are off and AuthenticationMethods is "keyboard-interactive".
  bool password = true;
  bool publicKey = true;
  bool keyboardInteractive = true;
  bool keyboardInteractiveOnly = false;
  // Host key types the server holds ("ed25519", "ecdsa", "rsa"); with one
  // type only, a client can only ever see that key.
  std::vector<std::string> hostKeyTypes{"ed25519", "ecdsa", "rsa"};
  // Reuse the host keys of another instance's folder (same fingerprints
  // across a restart); empty: make new ones.
  std::filesystem::path hostKeysFrom;
  // TCP forwarding ("direct-tcpip") for a bastion: off unless allowed;
  // permitOpen limits it to these "host:port" destinations.
  bool allowTcpForwarding = false;
  std::vector<std::string> permitOpen;
  // The command of the "sftp" subsystem line, e.g. "internal-sftp -P
  // posix-rename"; empty for no sftp subsystem.
  std::string sftpSubsystem = "internal-sftp";
  // More lines appended verbatim to the configuration.
  std::vector<std::string> extraConfig;
};

// A client key pair made by ssh-keygen.
struct SshUserKey {
  std::string privateKey;  // the private key file's text
  std::string publicKey;   // one authorized_keys line
  std::filesystem::path privatePath;
};

class SshdServer {
 public:
  static constexpr const char* kUser = "tavixssh";
  // A second throwaway account with the same password whose login shell is
  // fish, for hosts whose shell is not a POSIX one.
  static constexpr const char* kFishUser = "tavixfish";
  // The test account's password (empty when scripts/test-account.sh has not
  // run).
  static const std::string& password();

  explicit SshdServer(SshdOptions options = {});
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready (setup problem or sshd's own log).
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string log() const;

  // The fingerprint of the host key of that type exactly as
  // `ssh-keygen -lf <pub> -E sha256` prints it ("SHA256:..."); empty when
  // the server has no such key.
  std::string fingerprint(const std::string& type) const;
  // Appends one authorized_keys line for kUser.
  void authorize(const std::string& publicKeyLine);
  // How many TCP connections sshd has logged so far ("Connection from").
  int connectionsSeen() const;
  // The processes this sshd started for its connections (per-connection
  // sshd processes and what they run), found through their parents.
  std::vector<pid_t> sessionProcesses() const;
  // Kills those processes by id, as a crash of the server's side of every
  // connection would; the listener stays and takes new connections.
  void killSessions() const;

  // Makes a key pair in this server's folder: type "ed25519", "ecdsa" or
  // "rsa"; a non-empty passphrase encrypts it; pem writes the PEM form
  // (ssh-keygen -m PEM) instead of the OpenSSH one (ssh-keygen keeps
  // ed25519 keys in the OpenSSH form whatever is asked).
  SshUserKey makeUserKey(const std::string& name, const std::string& type, const std::string& passphrase = "",
                         bool pem = false) const;

  // Home folder of kUser.
  static std::filesystem::path userHome();

 private:
  bool start(const SshdOptions& options);
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
  std::string error_;
};

// Makes a key pair in folder with ssh-keygen (see SshdServer::makeUserKey).
SshUserKey makeSshUserKey(const std::filesystem::path& folder, const std::string& name, const std::string& type,
                          const std::string& passphrase = "", bool pem = false);

// Runs a program to its end and returns its exit status (-1 when it could
// not run) with its standard output in *out. Used for ssh-keygen.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace tavix::testsupport
