/*
 * Carries upload bytes from a coroutine that reads the request body to a blocking reader on
 * another thread. Adding a piece does not wait; the body side then awaits room, which holds it
 * while more than the capacity is queued. The reader sleeps until there are bytes, an end, a
 * failure or a stop. The first of finish and fail wins, and one mutex guards the state both sides
 * share.
 */
#include "gateway/ssh/ssh_file_upload_pipe.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace tavix::gateway {

namespace asio = boost::asio;

UploadPipe::UploadPipe(const asio::any_io_executor& bodyExecutor, std::size_t capacity)
    : capacity_(capacity), room_(bodyExecutor, 1) {}

base::Status UploadPipe::add(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (readerStopped_) return base::fail(kErrUploadStopped);
  if (ended_ || failure_) return base::failMsg("upload content already ended");
  if (bytes.empty()) return {};
  pieces_.emplace_back(bytes);
  held_ += bytes.size();
  changed_.notify_all();
  return {};
}

asio::awaitable<base::Status> UploadPipe::waitForRoom() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (readerStopped_) co_return base::fail(kErrUploadStopped);
      if (held_ <= capacity_) co_return base::Status{};
      // Set under the same lock that saw the queue too full, so a read that makes room before the
      // receive below begins still sends its signal, and the channel's one slot keeps it.
      bodyWaiting_ = true;
    }
    auto [ec] = co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::failMsg("upload wait ended: " + ec.message());
  }
}

void UploadPipe::finish() {
  std::lock_guard lock(mu_);
  if (ended_ || failure_) return;
  ended_ = true;
  changed_.notify_all();
}

void UploadPipe::fail(base::Error why) {
  std::lock_guard lock(mu_);
  if (ended_ || failure_) return;
  failure_ = std::move(why);
  changed_.notify_all();
}

base::Result<std::size_t> UploadPipe::read(std::span<char> buffer) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !pieces_.empty() || ended_ || failure_ || readerStopped_; });
  // A broken body fails the upload even when bytes before the break are
  // still here: nothing of it may be committed.
  if (failure_) return base::fail(*failure_);
  if (readerStopped_) return base::fail(kErrUploadStopped);
  // No failure, no stop and nothing queued means the content was finished; zero tells the reader
  // so.
  if (pieces_.empty()) return std::size_t{0};
  std::size_t copied = 0;
  while (copied < buffer.size() && !pieces_.empty()) {
    const std::string& front = pieces_.front();
    const std::size_t n = std::min(buffer.size() - copied, front.size() - frontTaken_);
    std::memcpy(buffer.data() + copied, front.data() + frontTaken_, n);
    copied += n;
    frontTaken_ += n;
    if (frontTaken_ == front.size()) {
      pieces_.pop_front();
      frontTaken_ = 0;
    }
  }
  held_ -= copied;
  if (held_ <= capacity_) wakeBodyLocked();
  return copied;
}

void UploadPipe::stopReading() {
  std::lock_guard lock(mu_);
  readerStopped_ = true;
  pieces_.clear();
  frontTaken_ = 0;
  held_ = 0;
  changed_.notify_all();
  wakeBodyLocked();
}

void UploadPipe::wakeBodyLocked() {
  if (!bodyWaiting_) return;
  // Cleared before sending, so one wait gets at most one signal.
  bodyWaiting_ = false;
  room_.try_send(boost::system::error_code{});
}

}  // namespace tavix::gateway
