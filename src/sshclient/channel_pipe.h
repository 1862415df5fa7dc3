// The buffers between one SSH channel, which only its session's worker
// thread touches, and the users of that channel on other threads: reads
// (blocking or with a completion callback) of its output and error output,
// and writes to its input. The worker fills and drains them; a user who
// takes data or queues input wakes the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshclient/byte_queue.h"

namespace tavix::sshclient {

class SessionWorker;

// A blocking read or queued write of a pipe with an idle limit saw no
// progress for that long.
inline constexpr base::ErrorKind kErrChannelSilent{"the server sent nothing in time"};

class ChannelPipe {
 public:
  static constexpr int kStdout = 0;
  static constexpr int kStderr = 1;
  // Bytes kept per stream before the worker stops reading the channel, so a
  // slow reader holds the remote back through the SSH window.
  static constexpr size_t kMaxBuffered = 1 << 20;
  // The same for a channel that moves files: the worker reads as much as
  // there is room for at once, and libssh widens the channel's receive
  // window to what is asked, so this is also how many bytes the remote may
  // have on their way. A long path needs several MiB to keep busy.
  static constexpr size_t kBulkReadAhead = 8 << 20;
  // Input queued but not yet sent beyond which writers wait.
  static constexpr size_t kMaxQueuedInput = 1 << 20;

  using ReadDone = std::function<void(base::Result<std::string>)>;
  using WriteDone = std::function<void(base::Status)>;

  explicit ChannelPipe(std::function<void()> wakeWorker, size_t readAhead = kMaxBuffered)
      : wakeWorker_(std::move(wakeWorker)), readAhead_(readAhead) {}

  // Waits for at most max bytes of the stream; an empty text means the
  // stream ended. Fails when the channel failed or was closed.
  base::Result<std::string> read(int stream, size_t max);
  // Waits for at least `atLeast` bytes of the stream (fewer once it ended)
  // and copies at most out.size() of them into out; 0 means the stream
  // ended. Fails when the channel failed or was closed. The worker wakes the
  // reader only once that much has come.
  base::Result<size_t> readInto(int stream, std::span<char> out, size_t atLeast = 1);
  // The same, completed through done (called on whichever thread has the
  // data: the caller's, or the worker's). One read per stream at a time.
  void readAsync(int stream, size_t max, ReadDone done);
  // Queues data for the channel's input and waits until the worker handed it
  // all to the SSH connection.
  base::Status write(std::string_view data);
  void writeAsync(std::string data, WriteDone done);
  // Queues data for the channel's input once no more than the queue's
  // limit is waiting, without waiting for it to be sent: for a protocol
  // whose replies tell whether its requests arrived. A failure of the
  // channel shows in the next call or read.
  base::Status queue(std::string_view data);

  // Bounds the blocking waits of readInto and queue: one that sees no
  // progress (no byte come in, none sent) for this long fails with
  // kErrChannelSilent. Zero: no bound.
  void setIdleLimit(std::chrono::milliseconds limit);

  // Waits until the remote closed the channel (or it failed, or was closed
  // here); its exit status, when it sent one, is known from then on.
  void waitRemoteClose();

  // Marks the pipe closed by its user: reads and writes fail from now on.
  void markClosed();
  bool closed() const;

  // Worker side.
  // Input waiting to be sent (up to max bytes) copied into `into`; false
  // when there is none.
  bool pendingInput(size_t max, std::string& into);
  // Whether input waits that can still be sent.
  bool hasInput() const;
  void inputSent(size_t n);
  size_t room(int stream) const;
  size_t readAhead() const { return readAhead_; }
  void received(int stream, std::string_view bytes);
  // The remote ended its output; channelClosed: the channel is gone too, so
  // input can no longer be sent.
  void ended(bool channelClosed);
  void failed(const base::Error& err);
  bool wantsClose() const;
  // The remote's exit status when it sent one.
  void setExitStatus(int status);
  std::optional<int> exitStatus() const;

 private:
  base::Result<std::string> takeLocked(int stream, size_t max);
  std::optional<base::Error> writeErrorLocked() const;
  bool readyLocked(int stream) const;
  // Waits on cv_ until done(); with an idle limit, fails once progress()
  // stayed the same for that long.
  template <class Done, class Progress>
  base::Status waitIdleBounded(std::unique_lock<std::mutex>& lock, Done done, Progress progress);
  void completeWritesLocked(std::vector<std::pair<WriteDone, base::Status>>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> wakeWorker_;
  const size_t readAhead_;
  std::chrono::milliseconds idleLimit_{0};
  ByteQueue in_[2];
  // What a reader waiting on each stream waits for (0: none waits).
  size_t waitFor_[2] = {0, 0};
  bool ended_ = false;
  bool closed_ = false;
  bool inputDead_ = false;
  std::optional<base::Error> failure_;
  std::optional<int> exitStatus_;
  struct PendingRead {
    size_t max = 0;
    ReadDone done;
  };
  std::optional<PendingRead> pendingRead_[2];
  ByteQueue input_;
  uint64_t queued_ = 0;
  uint64_t sent_ = 0;
  std::vector<std::pair<uint64_t, WriteDone>> writeWaiters_;
};

}  // namespace tavix::sshclient
