/*
 * Opens SSH connections, directly or through a bastion, and runs shells, commands and "sftp"
 * channels on them. Connecting dials the first hop, gives each hop's descriptor to a SessionWorker
 * for handshake and authentication, and returns a Client that owns the target's worker and any
 * tunnel. Later calls post a lambda to that worker, which opens a libssh channel and adopts it;
 * what comes back is a ChannelPipe, the state shared between the worker and callers on other
 * threads. Closing a shell or command only marks its pipe, while closing the Client stops the
 * worker.
 */
#include "sshclient/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <mutex>

#include "base/outgoing_stop.h"
#include "base/text.h"
#include "sshclient/address.h"
#include "sshclient/auth.h"
#include "sshclient/bastion_tunnel.h"
#include "sshclient/errors.h"
#include "sshclient/on_worker.h"
#include "sshclient/sftp_channel.h"

namespace tavix::sshclient {

namespace asio = boost::asio;

namespace {

const char* kConnectionClosed = "SSH connection is closed";

// Takes a copy of the session's current error text. Callers fetch it before they close or free the
// channel, because later libssh calls on the same session may replace the text.
std::string channelError(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? text : "channel request refused";
}

// The remaining time until the deadline, capped at the hop's own limit.
std::chrono::milliseconds hopTimeout(const route::Deadline& deadline) {
  // Counted from the moment of the call, so time used by earlier steps is already gone from it.
  // With 60 s left a hop gets 18000 ms, with 5 s left 5000 ms, and with the deadline already past
  // 1 ms rather than zero or a negative number. Without a deadline the 18 s limit stands alone.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    limit = std::min(limit, std::max(left, std::chrono::milliseconds(1)));
  }
  return limit;
}

// Takes the descriptor out of the Asio socket, in blocking mode for libssh.
int releaseFd(route::Conn& conn) {
  boost::system::error_code ec;
  // After release the Asio socket no longer closes the descriptor; whoever receives the return
  // value owns it. A result of -1 means there is nothing to own.
  const int fd = conn.release(ec);
  if (ec) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Starts the worker's thread on the hop and completes when its handshake
// and authentication are done. The worker stays owned by the caller.
asio::awaitable<base::Result<std::string>> establishHop(SessionWorker& worker, HopConfig config) {
  // A by-value capture would be const inside this lambda, so std::move would quietly copy the
  // config with its authentication data. Through the pointer it is really moved out, which also
  // means the lambda can start a worker only once. The worker itself is captured by reference and
  // must outlive the await.
  auto shared = std::make_shared<HopConfig>(std::move(config));
  return awaitCallback<base::Result<std::string>>(
      [&worker, shared](std::function<void(base::Result<std::string>)> complete) {
        worker.begin(std::move(*shared), std::move(complete));
      },
      base::failMsg("SSH worker ended"));
}

std::function<void()> abortOnStop(const std::shared_ptr<SessionWorker>& worker) {
  // A weak pointer keeps the hook from prolonging the worker's life; a stop that comes after the
  // worker is gone does nothing.
  return [weak = std::weak_ptr<SessionWorker>(worker)] {
    if (auto w = weak.lock()) w->abort();
  };
}

base::Error hopFailure(std::string_view prefix, const base::Error& err) {
  // A host-key refusal reaches the caller as itself, not as a handshake
  // failure.
  if (asHostKeyError(err) != nullptr) return err;
  return base::Error::wrap(prefix, err);
}

}  // namespace

// Applied when a shell is opened, not when it is resized: 19 columns become 100 and 20 stay 20,
// while a later resize to 10 columns is sent as 10.
int shellColumns(int columns) { return columns < 20 ? 100 : columns; }
int shellRows(int rows) { return rows < 5 ? 30 : rows; }

// ---- Shell ----

Shell::Shell(std::weak_ptr<SessionWorker> worker, std::shared_ptr<ChannelPipe> pipe)
    : worker_(std::move(worker)), pipe_(std::move(pipe)) {}

// Marks the pipe closed if close() has not done so yet. No libssh call is made here, so the shell
// can be dropped on a thread other than the worker's.
Shell::~Shell() { close(); }

asio::awaitable<base::Result<std::string>> Shell::read(int stream, size_t max) {
  // The lambda holds its own reference to the pipe, so a read still waiting does not depend on the
  // Shell object staying alive. The pipe takes one read per stream at a time, so a second read of
  // the same stream must wait for the first to complete.
  auto pipe = pipe_;
  return awaitCallback<base::Result<std::string>>(
      [pipe, stream, max](std::function<void(base::Result<std::string>)> complete) {
        pipe->readAsync(stream, max, std::move(complete));
      },
      base::failMsg(kConnectionClosed));
}

asio::awaitable<base::Status> Shell::write(std::string data) {
  auto pipe = pipe_;
  // The lambda is mutable so that the data can be moved on into the pipe instead of copied.
  return awaitCallback<base::Status>(
      [pipe, data = std::move(data)](std::function<void(base::Status)> complete) mutable {
        pipe->writeAsync(std::move(data), std::move(complete));
      },
      base::failMsg(kConnectionClosed));
}

asio::awaitable<base::Status> Shell::resize(int columns, int rows) {
  // The shell holds its worker weakly and so does not keep the connection alive; the lock yields
  // null once the worker is gone.
  auto worker = worker_.lock();
  auto pipe = pipe_;
  if (columns <= 0 || rows <= 0) {
    return awaitCallback<base::Status>([](std::function<void(base::Status)> complete) { complete(base::Status{}); },
                                       base::failMsg(kConnectionClosed));
  }
  // Without a worker the fallback answers: the connection is gone.
  return onWorker<base::Status>(
      worker,
      [w = worker.get(), pipe, columns, rows](ssh_session session) -> base::Status {
        // The pipe serves as the key to its libssh channel. The lookup happens on the worker's
        // thread when the job runs, because the channel may have gone between the request and that
        // moment.
        ssh_channel ch = w->channelOf(pipe.get());
        if (ch == nullptr) return base::failMsg("SSH shell is closed");
        if (ssh_channel_change_pty_size(ch, columns, rows) != SSH_OK) {
          return base::failMsg("SSH window change: " + channelError(session));
        }
        return {};
      },
      base::failMsg(kConnectionClosed));
}

base::Status Shell::close() {
  std::call_once(closeOnce_, [&] { pipe_->markClosed(); });
  return {};
}

// ---- Client ----

Client::Client(std::shared_ptr<SessionWorker> target, std::unique_ptr<BastionTunnel> bastion, std::string entryId,
               std::string host, uint16_t port, std::string fingerprint, base::Time connectedAt)
    : target_(std::move(target)),
      bastion_(std::move(bastion)),
      entryId_(std::move(entryId)),
      host_(std::move(host)),
      port_(port),
      fingerprint_(std::move(fingerprint)),
      connectedAt_(connectedAt) {}

Client::~Client() { close(); }

bool Client::alive() const { return target_->alive(); }

void Client::whenEnded(std::function<void()> fn) { target_->whenEnded(std::move(fn)); }

base::Status Client::close() {
  // Concurrent callers wait here until the first one has finished, so on return the shutdown calls
  // have been made whichever thread made them. The target goes first because its traffic runs
  // through the bastion's tunnel.
  std::call_once(closeOnce_, [&] {
    target_->stop();
    if (bastion_) bastion_->close();
  });
  return closeResult_;
}

asio::awaitable<base::Result<std::shared_ptr<Shell>>> Client::openShell(int columns, int rows) {
  using R = base::Result<std::shared_ptr<Shell>>;
  const int cols = shellColumns(columns);
  const int lines = shellRows(rows);
  // The shell receives this weak reference, so shells that are still held do not keep a closed
  // client's worker alive.
  std::weak_ptr<SessionWorker> weak = target_;
  return onWorker<R>(
      target_,
      [w = target_.get(), weak, cols, lines](ssh_session session) -> R {
        ssh_channel ch = ssh_channel_new(session);
        // Handles a failed allocation and a refused open together, hence the null check before the
        // free. A channel that never opened is freed without a close; the failures further down
        // close it first.
        if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
          const std::string why = channelError(session);
          if (ch != nullptr) ssh_channel_free(ch);
          return base::failMsg("create SSH shell: " + why);
        }
        // The terminal has to be requested before the shell starts, since the server sets up the
        // shell's terminal from it.
        if (ssh_channel_request_pty_size(ch, "xterm-256color", cols, lines) != SSH_OK) {
          const std::string why = channelError(session);
          ssh_channel_close(ch);
          ssh_channel_free(ch);
          return base::failMsg("request SSH PTY: " + why);
        }
        if (ssh_channel_request_shell(ch) != SSH_OK) {
          const std::string why = channelError(session);
          ssh_channel_close(ch);
          ssh_channel_free(ch);
          return base::failMsg("start SSH shell: " + why);
        }
        // From adopt on the worker owns the channel, and this code must not free it. Until then
        // each failure path above frees it itself.
        return std::make_shared<Shell>(weak, w->adopt(ch));
      },
      base::failMsg(kConnectionClosed));
}

base::Result<std::unique_ptr<sftpclient::ByteChannel>> Client::openSftpChannel(std::chrono::milliseconds idleLimit) {
  using R = base::Result<std::shared_ptr<ChannelPipe>>;
  // Blocks the calling thread until the worker has run the lambda, or until the fallback error
  // answers for a connection that is closed.
  auto pipe = target_->call<R>(
      [w = target_.get()](ssh_session session) -> R {
        ssh_channel ch = ssh_channel_new(session);
        if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
          const std::string why = channelError(session);
          if (ch != nullptr) ssh_channel_free(ch);
          return base::failMsg("open SSH channel: " + why);
        }
        if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
          const std::string why = channelError(session);
          ssh_channel_close(ch);
          ssh_channel_free(ch);
          return base::failMsg("request sftp subsystem: " + why);
        }
        // Asks for 8 MiB of read-ahead instead of the pipe's default 1 MiB, so that file transfers
        // over long paths are not held up by a small window.
        return w->adopt(ch, ChannelPipe::kBulkReadAhead);
      },
      base::failMsg(kConnectionClosed));
  if (!pipe) return std::unexpected(pipe.error());
  return std::make_unique<SubsystemChannel>(target_, std::move(*pipe), idleLimit);
}

// Starts the command and returns its pipe without waiting for output. The caller must call
// markClosed on the pipe when done with it, on failure too, as both callers below do. The command
// reaches libssh as a C string, so it ends at the first NUL byte.
base::Result<std::shared_ptr<ChannelPipe>> Client::openExec(const std::string& command) {
  using R = base::Result<std::shared_ptr<ChannelPipe>>;
  return target_->call<R>(
      [w = target_.get(), command](ssh_session session) -> R {
        ssh_channel ch = ssh_channel_new(session);
        if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
          const std::string why = channelError(session);
          if (ch != nullptr) ssh_channel_free(ch);
          return base::failMsg("open SSH channel: " + why);
        }
        if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
          const std::string why = channelError(session);
          ssh_channel_close(ch);
          ssh_channel_free(ch);
          return base::failMsg("run SSH command: " + why);
        }
        return w->adopt(ch);
      },
      base::failMsg(kConnectionClosed));
}

base::Result<CommandOutput> Client::runCommand(const std::string& command, size_t maxOutput) {
  auto pipe = openExec(command);
  if (!pipe) return std::unexpected(pipe.error());
  CommandOutput out;
  // Both streams are drained in turn; the pipe buffers each on its own, so
  // neither can stall the other.
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    for (int s = 0; s < 2; ++s) {
      if (!open[s]) continue;
      auto got = (*pipe)->read(s, 32768);
      if (!got) {
        (*pipe)->markClosed();
        return std::unexpected(got.error());
      }
      // An empty text marks the end of this stream only; the loop goes on until both have ended.
      if (got->empty()) {
        open[s] = false;
        continue;
      }
      // Output beyond the limit is still read but dropped, so the command is not held back by a
      // full buffer. With maxOutput 40000 and two chunks of 32768 bytes, the first is kept whole
      // and the second adds 7232. Both streams share the one limit.
      if (out.output.size() < maxOutput) out.output.append(got->substr(0, maxOutput - out.output.size()));
    }
  }
  // The exit status comes before the channel's close, possibly after its
  // end of output.
  (*pipe)->waitRemoteClose();
  out.exitStatus = (*pipe)->exitStatus().value_or(-1);
  (*pipe)->markClosed();
  return out;
}

namespace {

// What the reads of one command have gathered; shared with their
// completions, which may still arrive after the caller has given up.
struct CommandReads {
  // Guards the gathered output, the flags and the failure, which completions may change from the
  // worker's thread.
  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  size_t maxOutput = 0;
  bool open[2] = {true, true};
  // True while a read of that stream is outstanding. A stream that is open but not pending needs
  // its next read started.
  bool pending[2] = {false, false};
  std::optional<base::Error> failure;
};

// Must be called without holding reads->mu, and only when no read of this stream is outstanding.
void readNext(const std::shared_ptr<ChannelPipe>& pipe, const std::shared_ptr<CommandReads>& reads, int stream) {
  // Set before readAsync, because the completion may run inside that call and clear the flag.
  // Setting it afterwards would mark a finished read as outstanding, and the caller's loop would
  // never start another one.
  reads->pending[stream] = true;
  pipe->readAsync(stream, 32768, [reads, stream](base::Result<std::string> got) {
    std::lock_guard lock(reads->mu);
    reads->pending[stream] = false;
    if (!got) {
      // The first failure is kept; one from the other stream does not replace it.
      if (!reads->failure) reads->failure = got.error();
      reads->open[stream] = false;
    } else if (got->empty()) {
      reads->open[stream] = false;
    } else if (reads->output.size() < reads->maxOutput) {
      reads->output.append(got->substr(0, reads->maxOutput - reads->output.size()));
    }
    reads->cv.notify_all();
  });
}

}  // namespace

base::Result<CommandOutput> Client::runCommandWithInput(const std::string& command, std::string input, size_t maxOutput,
                                                        std::chrono::steady_clock::time_point deadline) {
  auto opened = openExec(command);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<ChannelPipe> pipe = std::move(*opened);
  // The input is queued at once; a command that exits without reading all
  // of it simply ends the channel.
  pipe->writeAsync(std::move(input), [](base::Status) {});
  // Shared with the completions instead of living on the stack, since one may still run after this
  // function has returned.
  auto reads = std::make_shared<CommandReads>();
  reads->maxOutput = maxOutput;
  std::unique_lock lock(reads->mu);
  while (reads->open[0] || reads->open[1]) {
    // Starts a read on each stream that has none, so both are outstanding at once and a silent
    // stream does not delay the other. If stdout delivers at once and stderr stays silent, stdout
    // is no longer pending, the wait below ends immediately and the next round reads stdout again.
    for (int s = 0; s < 2; ++s) {
      if (reads->open[s] && !reads->pending[s]) {
        // A completion that has its data at hand runs inside readAsync and
        // takes the lock itself.
        lock.unlock();
        readNext(pipe, reads, s);
        lock.lock();
      }
    }
    // A completion that ran inside readAsync may already have recorded a failure, or ended both
    // streams, so this is checked before waiting.
    if (reads->failure) break;
    if (!reads->open[0] && !reads->open[1]) break;
    // The condition is tested before sleeping, so a completion that arrived while the lock was
    // released is not missed. The result is false only when the deadline passed with no failure,
    // no finished read to follow up and a stream still open.
    const bool progressed = reads->cv.wait_until(lock, deadline, [&] {
      return reads->failure.has_value() || (reads->open[0] && !reads->pending[0]) ||
             (reads->open[1] && !reads->pending[1]) || (!reads->open[0] && !reads->open[1]);
    });
    if (!progressed) {
      // The completion of an outstanding read takes this same lock, so it must be free in case
      // closing the pipe runs that completion on this thread.
      lock.unlock();
      pipe->markClosed();
      return base::fail(kErrCommandDeadline);
    }
  }
  if (reads->failure) {
    // Copied while the lock is held, because a read of the other stream may still be outstanding
    // and its completion uses the same state.
    std::optional<base::Error> failure = reads->failure;
    lock.unlock();
    pipe->markClosed();
    return base::fail(*failure);
  }
  CommandOutput out;
  out.output = std::move(reads->output);
  lock.unlock();
  pipe->markClosed();
  return out;
}

// ---- connect ----

// Coroutines here keep every value that crosses a co_await in a named
// variable: g++ 12 mishandles temporaries in expressions that suspend.
asio::awaitable<base::Result<Connected>> connectWithOptions(Secrets secrets, ConnectOptions options) {
  // Taken before anything is dialed, so the reported latency covers the dial, the bastion hop if
  // there is one, and the target's handshake and authentication.
  const auto start = std::chrono::steady_clock::now();
  // The options were passed by value and live in the coroutine's frame, so this reference stays
  // valid across every suspension.
  const model::SSHEntry& entry = options.entry;
  const std::string targetAddress = address(entry.host, entry.port);
  if (targetAddress.empty()) co_return base::failMsg("SSH 主机地址不能为空");
  auto targetAuth = authMethods(secrets, entry);
  // Drops the credentials once the authentication methods are built, and before the error check,
  // so that this copy does not stay in the frame while the connection is made.
  secrets = Secrets{};
  if (!targetAuth) co_return std::unexpected(targetAuth.error());
  route::Dialer dialer = options.dialer ? options.dialer : route::NewDirectDialer(kConnectTimeout);
  // The launcher's shutdown ends a handshake or tunnel request that waits
  // on a silent server (the dials end by themselves).
  const auto executor = co_await asio::this_coro::executor;
  const route::Deadline deadline = options.deadline;
  // Caps the dial at 18 s even when the caller allows more: a 60 s deadline still gives the dial
  // 18 s, a 5 s one gives it 5 s. One call makes one dial, to the bastion or to the target, as a
  // target behind a bastion is reached through the tunnel.
  const route::Deadline dialDeadline = route::earlier(deadline, route::deadlineIn(kConnectTimeout));
  const std::string network = "tcp";

  std::shared_ptr<SessionWorker> bastionWorker;
  std::unique_ptr<BastionTunnel> tunnel;
  // Either the dialed socket or one end of a local socket pair; the target's handshake below is
  // the same for both.
  int targetFd = -1;
  if (options.bastion) {
    const model::SSHEntry& bastion = *options.bastion;
    const std::string bastionAddress = address(bastion.host, bastion.port);
    if (bastionAddress.empty()) co_return base::failMsg("SSH bastion address is empty");
    auto bastionAuth = authMethods(options.bastionSecret, bastion);
    options.bastionSecret = Secrets{};
    if (!bastionAuth) co_return std::unexpected(bastionAuth.error());
    auto dial = dialer(network, bastionAddress, dialDeadline);
    auto conn = co_await std::move(dial);
    if (!conn) co_return std::unexpected(base::Error::wrap("connect SSH bastion failed: ", conn.error()));
    HopConfig hop;
    hop.fd = releaseFd(*conn);
    if (hop.fd < 0) co_return base::failMsg("connect SSH bastion failed: cannot take the connection");
    hop.auth = std::move(*bastionAuth);
    hop.expectedFingerprint = bastion.hostKeyFingerprint;
    hop.role = std::string(kRoleBastion);
    hop.entryId = bastion.id;
    // Worked out anew for each hop. With an overall deadline of 25 s, a bastion hop that took 15 s
    // leaves the target 10 s.
    hop.timeout = hopTimeout(deadline);
    bastionWorker = std::make_shared<SessionWorker>();
    // Lives until the end of this block, so it covers the tunnel request as well as the bastion's
    // handshake.
    base::StopHook bastionStop(executor, abortOnStop(bastionWorker));
    // A refused hook will not call abort later, so the abort is made here, before the handshake
    // begins.
    if (bastionStop.refused()) bastionWorker->abort();
    auto handshake = establishHop(*bastionWorker, std::move(hop));
    auto established = co_await std::move(handshake);
    if (!established) {
      bastionWorker->stop();
      base::Error failed = hopFailure("SSH bastion handshake or authentication failed: ", established.error());
      // Adds the bastion's own kind next to the general one, so a caller can tell which hop
      // rejected the credentials while checks for the general kind still match.
      if (failed.is(kErrAuthenticationFailed)) failed.also(kErrBastionAuthenticationFailed);
      co_return std::unexpected(std::move(failed));
    }
    // The bastion resolves the target's name itself.
    const std::string targetHost = base::trimmed(entry.host);
    const int targetPort = normalizedPort(entry.port);
    using R = base::Result<std::shared_ptr<ChannelPipe>>;
    std::function<R(ssh_session)> openForward = [w = bastionWorker.get(), targetHost,
                                                 targetPort](ssh_session session) -> R {
      ssh_channel ch = ssh_channel_new(session);
      if (ch == nullptr) return base::failMsg(channelError(session));
      // The last two arguments only tell the bastion where the connection claims to originate;
      // nothing listens on that address.
      if (ssh_channel_open_forward(ch, targetHost.c_str(), targetPort, "127.0.0.1", 0) != SSH_OK) {
        const std::string why = channelError(session);
        ssh_channel_free(ch);
        return base::failMsg(why);
      }
      return w->adopt(ch);
    };
    R gone = base::failMsg(kConnectionClosed);
    auto request = onWorker<R>(bastionWorker, std::move(openForward), std::move(gone));
    auto forward = co_await std::move(request);
    if (!forward) {
      bastionWorker->stop();
      co_return std::unexpected(base::Error::wrap("SSH bastion direct-tcpip tunnel failed: ", forward.error()));
    }
    int pair[2];
    // The target's worker needs a descriptor to speak SSH over, but the forward is a channel pipe.
    // The socket pair bridges the two: pair[0] goes to the tunnel together with the pipe, and
    // pair[1] becomes the target's descriptor. Close-on-exec keeps child processes from inheriting
    // an end, which could hide the other side's close.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      (*forward)->markClosed();
      bastionWorker->stop();
      co_return base::failMsg("SSH bastion direct-tcpip tunnel failed: socketpair");
    }
    tunnel = std::make_unique<BastionTunnel>(bastionWorker, std::move(*forward), pair[0]);
    targetFd = pair[1];
  } else {
    auto dial = dialer(network, targetAddress, dialDeadline);
    auto conn = co_await std::move(dial);
    if (!conn) co_return std::unexpected(base::Error::wrap("connect SSH target failed: ", conn.error()));
    targetFd = releaseFd(*conn);
    if (targetFd < 0) co_return base::failMsg("connect SSH target failed: cannot take the connection");
  }

  HopConfig hop;
  hop.fd = targetFd;
  hop.auth = std::move(*targetAuth);
  hop.expectedFingerprint = entry.hostKeyFingerprint;
  hop.role = std::string(kRoleTarget);
  hop.entryId = entry.id;
  hop.timeout = hopTimeout(deadline);
  auto targetWorker = std::make_shared<SessionWorker>();
  // Stays registered until the coroutine ends. On the bastion route the earlier hook is gone by
  // now; a stop aborts the target's handshake, and the failure path below then closes the tunnel.
  base::StopHook targetStop(executor, abortOnStop(targetWorker));
  if (targetStop.refused()) targetWorker->abort();
  auto handshake = establishHop(*targetWorker, std::move(hop));
  auto established = co_await std::move(handshake);
  if (!established) {
    targetWorker->stop();
    if (tunnel) tunnel->close();
    co_return std::unexpected(hopFailure("SSH target handshake or authentication failed: ", established.error()));
  }
  Connected out;
  out.fingerprint = *established;
  // The client takes over the worker and the tunnel here, so its close() ends both from now on.
  // The port is normalized so that the client reports the one actually used.
  out.client = std::make_shared<Client>(targetWorker, std::move(tunnel), entry.id, entry.host,
                                        normalizedPort(entry.port), *established, base::Time::now());
  out.latency = std::chrono::steady_clock::now() - start;
  co_return out;
}

asio::awaitable<base::Result<TestResult>> testWithOptions(Secrets secrets, ConnectOptions options) {
  auto connecting = connectWithOptions(std::move(secrets), std::move(options));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(connected.error());
  // Closes the connection before the result is returned. The latency was fixed when the connection
  // was ready, so the time spent closing is not part of it.
  connected->client->close();
  co_return TestResult{connected->fingerprint, connected->latency};
}

}  // namespace tavix::sshclient
