// One connected SSH host: the connection to the target (and to its bastion
// when the route goes through one), the shells opened on it, and the "sftp"
// subsystem channels lent to file sessions.
//
// Every libssh call runs on the worker thread that owns its session; the
// methods here hand work over to it. Coroutine methods never block an Asio
// thread; the blocking ones are for worker pools (file sessions, commands).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "model/records.h"
#include "route/dialer.h"
#include "sftpclient/byte_channel.h"
#include "sshclient/channel_pipe.h"
#include "sshclient/secret_text.h"
#include "sshclient/session_worker.h"

namespace tavix::sshclient {

inline constexpr std::chrono::seconds kConnectTimeout{18};

inline constexpr base::ErrorKind kErrCommandDeadline{"context deadline exceeded"};

class BastionTunnel;

// An interactive shell on a pseudo-terminal.
class Shell {
 public:
  Shell(std::weak_ptr<SessionWorker> worker, std::shared_ptr<ChannelPipe> pipe);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // At most max bytes of output (ChannelPipe::kStdout) or error output
  // (kStderr); an empty text when that stream ended, an error when the
  // shell or its connection is gone.
  boost::asio::awaitable<base::Result<std::string>> read(int stream, size_t max);
  // Sends the bytes to the shell's input.
  boost::asio::awaitable<base::Status> write(std::string data);
  // A window-change request; nothing is sent (and it succeeds) unless both
  // sizes are above 0.
  boost::asio::awaitable<base::Status> resize(int columns, int rows);
  // Once; later calls return success.
  base::Status close();

 private:
  std::weak_ptr<SessionWorker> worker_;
  std::shared_ptr<ChannelPipe> pipe_;
  std::once_flag closeOnce_;
};

// The terminal size a shell gets: fewer than 20 columns become 100, fewer
// than 5 rows become 30.
int shellColumns(int columns);
int shellRows(int rows);

// The output of one command: standard output and error output as they came,
// and its exit status (-1 when the server sent none).
struct CommandOutput {
  std::string output;
  int exitStatus = -1;
};

class Client {
 public:
  Client(std::shared_ptr<SessionWorker> target, std::unique_ptr<BastionTunnel> bastion, std::string entryId,
         std::string host, uint16_t port, std::string fingerprint, base::Time connectedAt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& entryId() const { return entryId_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  base::Time connectedAt() const { return connectedAt_; }
  // False once closed or once the server dropped the connection.
  bool alive() const;
  // Called once when the connection has ended, closed here or lost (the
  // server went away, the network died); at once when it has already. It
  // runs on the connection's own thread and must not wait for it (close()
  // included: hand that to another thread).
  void whenEnded(std::function<void()> fn);

  boost::asio::awaitable<base::Result<std::shared_ptr<Shell>>> openShell(int columns, int rows);
  // Blocking: the "sftp" subsystem as a byte stream for a file session.
  // A read or write on it that sees no progress for idleLimit fails (zero:
  // no limit).
  base::Result<std::unique_ptr<sftpclient::ByteChannel>> openSftpChannel(
      std::chrono::milliseconds idleLimit = std::chrono::milliseconds::zero());
  // Blocking: runs one command and collects its output and error output
  // together, up to maxOutput bytes (the rest is dropped while it runs).
  base::Result<CommandOutput> runCommand(const std::string& command, size_t maxOutput);
  // Blocking: runs one command with `input` as its standard input and
  // collects its output and error output together, up to maxOutput bytes.
  // At the deadline the channel is closed, which ends the command, and the
  // call fails with kErrCommandDeadline.
  base::Result<CommandOutput> runCommandWithInput(const std::string& command, std::string input, size_t maxOutput,
                                                  std::chrono::steady_clock::time_point deadline);

  // Once: closes the target connection, then the bastion's. Every call
  // returns the stored result.
  base::Status close();

 private:
  base::Result<std::shared_ptr<ChannelPipe>> openExec(const std::string& command);

  std::shared_ptr<SessionWorker> target_;
  std::unique_ptr<BastionTunnel> bastion_;
  std::string entryId_;
  std::string host_;
  uint16_t port_;
  std::string fingerprint_;
  base::Time connectedAt_;
  std::once_flag closeOnce_;
  base::Status closeResult_;
};

struct ConnectOptions {
  model::SSHEntry entry;
  route::Dialer dialer;  // empty: a direct dial (18 s connect time-out)
  std::optional<model::SSHEntry> bastion;
  Secrets bastionSecret;
  // The caller's overall limit: it bounds the dials, both handshakes and
  // the tunnel request.
  route::Deadline deadline;
};

struct Connected {
  std::shared_ptr<Client> client;
  std::string fingerprint;
  std::chrono::nanoseconds latency{};
};

// Reaches the entry's host (through the bastion when one is given), checks
// the host key of every hop against its pinned fingerprint and
// authenticates. A refused host key fails with a HostKeyError payload
// (errors.h) carrying the hop's role and observed fingerprint.
boost::asio::awaitable<base::Result<Connected>> connectWithOptions(Secrets secrets, ConnectOptions options);

struct TestResult {
  std::string fingerprint;
  std::chrono::nanoseconds latency{};
};
// connectWithOptions, then close: the connection is never kept.
boost::asio::awaitable<base::Result<TestResult>> testWithOptions(Secrets secrets, ConnectOptions options);

}  // namespace tavix::sshclient
