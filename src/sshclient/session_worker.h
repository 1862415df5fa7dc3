// The thread that owns one libssh session. libssh sessions and their
// channels may be used from one thread only, so every operation on the
// connection runs here: the handshake, host-key check and authentication
// first, then jobs posted by other threads, and between them a loop that
// moves bytes between the session's channels and their ChannelPipes.
// Nothing thrown or failed in here leaves the thread: a failure ends the
// session, its channels report it, and the process goes on.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sshclient/auth.h"
#include "sshclient/channel_pipe.h"

namespace tavix::sshclient {

// One hop of a connection: the dialled stream and what it is checked and
// authenticated with.
struct HopConfig {
  int fd = -1;  // the session owns it from the start
  AuthPlan auth;
  std::string expectedFingerprint;  // as stored on the entry
  std::string role;                 // "target" or "bastion"
  std::string entryId;
  std::chrono::milliseconds timeout{18000};
  // How often an idle connection sends a message of its own, so that a
  // network that died without a word shows as unacknowledged data.
  std::chrono::milliseconds keepalive{30000};
};

// How the kernel gives up on a silent peer: keep-alive probes after this
// much quiet, this often, this many times; data left unacknowledged this
// long ends the connection too.
inline constexpr int kTcpKeepIdleSeconds = 30;
inline constexpr int kTcpKeepIntervalSeconds = 10;
inline constexpr int kTcpKeepCount = 3;
inline constexpr unsigned kTcpUserTimeoutMs = 60000;

// An eventfd that wakes the worker; shared with the pipes so a late wake
// from a user never touches a closed descriptor. libssh polls the eventfd
// (and drains it) inside any call that reads packets, so a wake can be
// swallowed in the middle of a pass over the channels; the flag keeps it
// until the loop has seen it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake() const;
  void drain() const;
  // Whether a wake came since the last call.
  bool takeWake() const { return pending_.exchange(false); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  mutable std::atomic<bool> pending_{false};
};

class SessionWorker {
 public:
  // Called once from the worker thread: the observed host-key fingerprint
  // when the session is ready, else the error (a HostKeyError when the key
  // was refused).
  using Established = std::function<void(base::Result<std::string>)>;
  using Job = std::function<void(ssh_session)>;

  SessionWorker();
  ~SessionWorker();

  // Starts the thread on the hop's stream; done is called from it once.
  // Called once.
  void begin(HopConfig config, Established done);
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // Runs job on the worker with the live session. False when the session
  // has ended (the job is dropped).
  bool post(Job job);

  // Runs fn on the worker and waits for its result; whenGone when the
  // session has ended.
  template <class T>
  T call(std::function<T(ssh_session)> fn, T whenGone) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The job holds the only reference, so a job dropped at the end of the
    // session breaks the promise rather than leaving this caller waiting.
    if (!post([promise = std::move(promise), fn = std::move(fn)](ssh_session s) { promise->set_value(fn(s)); }))
      return whenGone;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return whenGone;
    }
  }

  // Worker thread only: hands an open channel to the loop and returns the
  // pipe its users talk to, which holds up to readAhead bytes of each
  // output stream.
  std::shared_ptr<ChannelPipe> adopt(ssh_channel channel, size_t readAhead = ChannelPipe::kMaxBuffered);
  // Worker thread only: the channel behind a pipe, or null when it is gone.
  ssh_channel channelOf(const ChannelPipe* pipe) const;

  // Ends the session (closing its channels) and waits for the thread. A
  // worker stuck in a blocking call is freed by shutting its socket down.
  void stop();
  // Without waiting, from any thread, also before begin(): shuts the
  // socket down, so a blocking call in the worker (a handshake the server
  // never answers) fails at once and the session ends.
  void abort();
  bool alive() const;
  // Called once, from the worker thread, when the session has ended for
  // whatever reason (the server closed it, the network died, stop()); at
  // once on the caller's thread when it has ended already. The callback
  // must not wait for this worker.
  void whenEnded(std::function<void()> fn);

 private:
  void run(HopConfig config, Established done);
  base::Result<std::string> establish(HopConfig& config);
  void loop(std::chrono::milliseconds keepalive);
  // Whether fd still names the socket the session was given.
  bool sameSocket(int fd) const;
  // Moves what it can between the channels and their pipes; true when any
  // bytes moved or a channel was closed.
  bool serviceChannels();
  void finish();

  struct Open {
    ssh_channel channel = nullptr;
    std::shared_ptr<ChannelPipe> pipe;
    // A bulk channel's window: what the last widening read asked for and
    // what has been read since.
    size_t granted = 0;
    size_t sinceGrant = 0;
  };

  std::shared_ptr<Waker> waker_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_callbacks_struct callbacks_{};
  std::vector<Open> channels_;
  // The worker's buffers between libssh and the pipes.
  std::vector<char> inBuf_;
  std::string outBuf_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool finished_ = false;
  int fd_ = -1;  // while the session holds it, for stop() to shut it down
  // Which socket the descriptor was, so that it is closed (or shut down)
  // only while the number still names that socket: libssh closes it on
  // some paths and leaves it to us on others (after ssh_disconnect).
  dev_t fdDevice_ = 0;
  ino_t fdInode_ = 0;
  std::function<void()> ended_;
  std::thread thread_;
};

}  // namespace tavix::sshclient
