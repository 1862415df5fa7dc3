/*
 * Carries bytes between the users of one SSH channel and the worker that serves it, with one mutex
 * over the shared state. Users queue input, which the worker copies with pendingInput and confirms
 * with inputSent; in return it delivers output through received and reports the end through ended
 * or failed. Blocking calls sleep on one condition variable, while asynchronous ones leave a
 * callback for a later event to complete. Callbacks and wakeWorker_ run after the mutex is
 * released, so they can call into the pipe again.
 */
#include "sshclient/channel_pipe.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tavix::sshclient {

namespace {
const char* kClosedText = "SSH channel is closed";
const char* kRemoteClosedText = "SSH channel closed by the server";
}  // namespace

// A local close outranks a failure, and a failure outranks a close by the server. ended_ is not
// tested, because a server may finish its output and still accept input.
std::optional<base::Error> ChannelPipe::writeErrorLocked() const {
  if (closed_) return base::Error::msg(kClosedText);
  if (failure_) return *failure_;
  if (inputDead_) return base::Error::msg(kRemoteClosedText);
  return std::nullopt;
}

bool ChannelPipe::readyLocked(int stream) const {
  return !in_[stream].empty() || ended_ || closed_ || failure_.has_value();
}

// Buffered bytes come first, even after a close or failure; only an empty buffer yields the
// reason. An empty string means end of output, so call this only when readyLocked holds or bytes
// have just arrived.
base::Result<std::string> ChannelPipe::takeLocked(int stream, size_t max) {
  ByteQueue& buf = in_[stream];
  if (!buf.empty()) {
    std::string out(buf.front(max));
    buf.drop(out.size());
    return out;
  }
  if (closed_) return base::failMsg(kClosedText);
  if (failure_) return std::unexpected(*failure_);
  return std::string();
}

// Bounds readInto and queue only; read, write and waitRemoteClose wait as long as it takes.
void ChannelPipe::setIdleLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  idleLimit_ = limit;
}

// Fails when a whole period passes without progress; a limit of zero or less waits forever.
// Progress is looked at only when the deadline expires, so silence can last almost two periods:
// with 10 s, a last byte at 1 s moves the deadline to 20 s, and the wait fails there.
template <class Done, class Progress>
base::Status ChannelPipe::waitIdleBounded(std::unique_lock<std::mutex>& lock, Done done, Progress progress) {
  if (idleLimit_.count() <= 0) {
    cv_.wait(lock, done);
    return {};
  }
  auto deadline = std::chrono::steady_clock::now() + idleLimit_;
  auto seen = progress();
  while (!done()) {
    if (cv_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
    if (done()) break;
    // Bytes that came in (or went out) without completing the wait still
    // count: a long transfer that moves is not silent.
    if (auto now = progress(); now != seen) {
      seen = now;
      deadline = std::chrono::steady_clock::now() + idleLimit_;
      continue;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(idleLimit_).count();
    char detail[64];
    std::snprintf(detail, sizeof detail, "nothing for %g s", seconds);
    return base::fail(base::Error::of(kErrChannelSilent, detail));
  }
  return {};
}

base::Result<std::string> ChannelPipe::read(int stream, size_t max) {
  base::Result<std::string> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return readyLocked(stream); });
    out = takeLocked(stream, max);
  }
  // Taking bytes may have made room for a worker that had stopped reading.
  wakeWorker_();
  return out;
}

base::Result<size_t> ChannelPipe::readInto(int stream, std::span<char> out, size_t atLeast) {
  size_t n = 0;
  bool wasHalfFull = false;
  {
    std::unique_lock lock(mu_);
    // Never more than the worker buffers before it stops reading.
    const size_t want = std::clamp<size_t>(std::min(atLeast, out.size()), 1, readAhead_);
    // Tells received how many bytes this reader needs, so smaller arrivals do not wake it; the
    // idle check still sees them through the buffer's size. There is one value per stream, so only
    // one such reader may wait on it at a time.
    waitFor_[stream] = want;
    auto waited = waitIdleBounded(
        lock, [&] { return in_[stream].size() >= want || ended_ || closed_ || failure_.has_value(); },
        [&] { return in_[stream].size(); });
    waitFor_[stream] = 0;
    if (!waited) return std::unexpected(waited.error());
    ByteQueue& buf = in_[stream];
    // After an end fewer than want bytes may be left. They are returned first, and the error or
    // the 0 for end of output comes with the next call.
    if (buf.empty()) {
      if (closed_) return base::failMsg(kClosedText);
      if (failure_) return std::unexpected(*failure_);
      return size_t{0};
    }
    wasHalfFull = buf.size() >= readAhead_ / 2;
    n = buf.take(out);
  }
  // The worker reads on whenever the remote sends and there is room; only a
  // fuller buffer may have stopped it, so only then is it worth waking.
  if (wasHalfFull) wakeWorker_();
  return n;
}

// done runs on the caller's thread when a result is ready now, otherwise on the thread that later
// reports data, an end, a failure or a close.
void ChannelPipe::readAsync(int stream, size_t max, ReadDone done) {
  std::optional<base::Result<std::string>> now;
  {
    std::lock_guard lock(mu_);
    if (readyLocked(stream)) {
      now = takeLocked(stream, max);
    } else {
      // Each stream has one slot. Wait for the callback before asking again, since a second
      // pending read would replace the first, whose callback would then not run.
      pendingRead_[stream] = PendingRead{max, std::move(done)};
    }
  }
  if (now) {
    wakeWorker_();
    done(std::move(*now));
  }
}

base::Status ChannelPipe::write(std::string_view data) {
  uint64_t target = 0;
  {
    std::unique_lock lock(mu_);
    // The limit applies to what is already queued, not to data, so one large write may go past it.
    cv_.wait(lock, [&] { return input_.size() < kMaxQueuedInput || writeErrorLocked(); });
    if (auto err = writeErrorLocked()) return std::unexpected(*err);
    input_.append(data);
    queued_ += data.size();
    // queued_ and sent_ are running totals, which makes target the position of this write's last
    // byte. With 100 queued so far, a 50-byte write waits for sent_ to reach 150.
    target = queued_;
  }
  wakeWorker_();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sent_ >= target || writeErrorLocked(); });
  // Checked before the error, so data that went out completely counts as written even if the
  // channel closed meanwhile.
  if (sent_ >= target) return {};
  return std::unexpected(*writeErrorLocked());
}

// Returns once the data is accepted, not once it is sent, so a later failure shows up only in a
// following call. Empty data still waits for room and reports an error.
base::Status ChannelPipe::queue(std::string_view data) {
  bool wasIdle = false;
  {
    std::unique_lock lock(mu_);
    auto waited = waitIdleBounded(
        lock, [&] { return input_.size() < kMaxQueuedInput || writeErrorLocked().has_value(); }, [&] { return sent_; });
    if (!waited) return waited;
    if (auto err = writeErrorLocked()) return std::unexpected(*err);
    if (data.empty()) return {};
    // Input already waiting means the worker comes back for more once the
    // window lets it, this included.
    wasIdle = input_.empty();
    input_.append(data);
    queued_ += data.size();
  }
  if (wasIdle) wakeWorker_();
  return {};
}

// Does not wait for room, so the caller has to limit how much it has outstanding.
void ChannelPipe::writeAsync(std::string data, WriteDone done) {
  std::optional<base::Status> now;
  {
    std::lock_guard lock(mu_);
    if (auto err = writeErrorLocked()) {
      now = std::unexpected(*err);
    } else if (data.empty()) {
      now = base::Status{};
    } else {
      input_.append(data);
      queued_ += data.size();
      writeWaiters_.emplace_back(queued_, std::move(done));
    }
  }
  if (now) {
    done(*now);
    return;
  }
  wakeWorker_();
}

void ChannelPipe::waitRemoteClose() {
  std::unique_lock lock(mu_);
  // The end of the output alone does not finish this wait, since the channel may still be open
  // then.
  cv_.wait(lock, [&] { return inputDead_ || closed_ || failure_.has_value(); });
}

void ChannelPipe::markClosed() {
  std::vector<std::pair<WriteDone, base::Status>> writes;
  std::optional<PendingRead> reads[2];
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Has to follow the setting of closed_, which is what makes the unsent writes complete with an
    // error.
    completeWritesLocked(writes);
    for (int s = 0; s < 2; ++s) reads[s] = std::exchange(pendingRead_[s], std::nullopt);
  }
  cv_.notify_all();
  for (auto& [done, st] : writes) done(st);
  for (auto& r : reads) {
    // A read is pending only while its buffer is empty, so failing it discards no output.
    if (r) r->done(base::failMsg(kClosedText));
  }
  wakeWorker_();
}

bool ChannelPipe::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ChannelPipe::wantsClose() const { return closed(); }

bool ChannelPipe::pendingInput(size_t max, std::string& into) {
  std::lock_guard lock(mu_);
  if (input_.empty() || max == 0 || writeErrorLocked()) return false;
  // Copies without dropping, because the worker may get only part of it out. If 600 of 1000 bytes
  // are sent, inputSent drops those and the next call offers the other 400.
  into.assign(input_.front(max));
  return true;
}

bool ChannelPipe::hasInput() const {
  std::lock_guard lock(mu_);
  return !input_.empty() && !writeErrorLocked();
}

// Moves finished callbacks into out for the caller to run after unlocking. A write that was sent
// in full succeeds even when the channel has failed since.
void ChannelPipe::completeWritesLocked(std::vector<std::pair<WriteDone, base::Status>>& out) {
  std::erase_if(writeWaiters_, [&](auto& w) {
    if (sent_ >= w.first) {
      out.emplace_back(std::move(w.second), base::Status{});
      return true;
    }
    if (auto err = writeErrorLocked()) {
      out.emplace_back(std::move(w.second), base::Status(std::unexpected(*err)));
      return true;
    }
    return false;
  });
}

void ChannelPipe::inputSent(size_t n) {
  std::vector<std::pair<WriteDone, base::Status>> writes;
  {
    std::lock_guard lock(mu_);
    n = std::min(n, input_.size());
    input_.drop(n);
    sent_ += n;
    completeWritesLocked(writes);
  }
  cv_.notify_all();
  for (auto& [done, st] : writes) done(st);
}

size_t ChannelPipe::room(int stream) const {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  // received appends without checking the limit, so the buffer may exceed it; the comparison keeps
  // the unsigned subtraction from wrapping.
  return in_[stream].size() >= readAhead_ ? 0 : readAhead_ - in_[stream].size();
}

void ChannelPipe::received(int stream, std::string_view bytes) {
  bool wake = false;
  std::optional<PendingRead> r;
  base::Result<std::string> out;
  {
    std::lock_guard lock(mu_);
    in_[stream].append(bytes);
    if (pendingRead_[stream]) {
      r = std::exchange(pendingRead_[stream], std::nullopt);
      out = takeLocked(stream, r->max);
    }
    // A reader waiting for more than has come would only go back to sleep.
    wake = in_[stream].size() >= waitFor_[stream];
  }
  if (wake) cv_.notify_all();
  if (r) r->done(std::move(out));
}

void ChannelPipe::ended(bool channelClosed) {
  std::vector<std::pair<WriteDone, base::Status>> writes;
  std::optional<PendingRead> reads[2];
  base::Result<std::string> outs[2];
  {
    std::lock_guard lock(mu_);
    // The end can come in two steps, first of the output and then of the channel. A close after an
    // end of output still passes, as it has to fail the waiting writes; repeats return.
    if (ended_ && (inputDead_ || !channelClosed)) return;
    ended_ = true;
    if (channelClosed) {
      inputDead_ = true;
      completeWritesLocked(writes);
    }
    for (int s = 0; s < 2; ++s) {
      if (pendingRead_[s]) {
        reads[s] = std::exchange(pendingRead_[s], std::nullopt);
        outs[s] = takeLocked(s, reads[s]->max);
      }
    }
  }
  cv_.notify_all();
  for (auto& [done, st] : writes) done(st);
  for (int s = 0; s < 2; ++s) {
    if (reads[s]) reads[s]->done(std::move(outs[s]));
  }
}

void ChannelPipe::failed(const base::Error& err) {
  std::vector<std::pair<WriteDone, base::Status>> writes;
  std::optional<PendingRead> reads[2];
  base::Result<std::string> outs[2];
  {
    std::lock_guard lock(mu_);
    // The first failure is kept, so later ones do not hide the cause.
    if (!failure_) failure_ = err;
    ended_ = true;
    completeWritesLocked(writes);
    for (int s = 0; s < 2; ++s) {
      if (pendingRead_[s]) {
        reads[s] = std::exchange(pendingRead_[s], std::nullopt);
        outs[s] = takeLocked(s, reads[s]->max);
      }
    }
  }
  cv_.notify_all();
  for (auto& [done, st] : writes) done(st);
  for (int s = 0; s < 2; ++s) {
    if (reads[s]) reads[s]->done(std::move(outs[s]));
  }
}

// Wakes nobody, so set the status before reporting the channel closed if a caller of
// waitRemoteClose is to find it.
void ChannelPipe::setExitStatus(int status) {
  std::lock_guard lock(mu_);
  exitStatus_ = status;
}

std::optional<int> ChannelPipe::exitStatus() const {
  std::lock_guard lock(mu_);
  return exitStatus_;
}

}  // namespace tavix::sshclient
