// The bytes of one upload on their way from the request body, read by a
// coroutine on a network thread, to the SFTP upload, which blocks a thread
// of the file pool. The body side never blocks: it adds what the multipart
// parser hands over, then waits suspended until the upload has taken enough
// that no more than the capacity is held. The upload side blocks until
// bytes, the end of the content or a failure arrive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sftpclient/client.h"

namespace tavix::gateway {

// The upload side stopped reading before the content ended (it failed).
inline constexpr base::ErrorKind kErrUploadStopped{"upload stopped before the content ended"};

class UploadPipe final : public sftpclient::Reader {
 public:
  // The body side's coroutines run on `bodyExecutor`.
  UploadPipe(const boost::asio::any_io_executor& bodyExecutor, std::size_t capacity);
  UploadPipe(const UploadPipe&) = delete;
  UploadPipe& operator=(const UploadPipe&) = delete;

  // --- the body side ---
  // Takes the bytes without waiting; kErrUploadStopped once the upload side
  // has stopped.
  base::Status add(std::string_view bytes);
  // Waits until no more than the capacity is held; kErrUploadStopped when
  // the upload side stops first.
  boost::asio::awaitable<base::Status> waitForRoom();
  // The content is complete: the upload side reads to its end. The first of
  // finish and fail counts.
  void finish();
  // The content is broken: the upload side's next read fails with `why`.
  void fail(base::Error why);

  // --- the upload side ---
  base::Result<std::size_t> read(std::span<char> buffer) override;
  // The upload has ended and reads no more.
  void stopReading();

 private:
  // With mu_ held: wakes the body side when it waits and may go on.
  void wakeBodyLocked();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  std::size_t frontTaken_ = 0;
  std::size_t held_ = 0;
  bool ended_ = false;
  std::optional<base::Error> failure_;
  bool readerStopped_ = false;
  bool bodyWaiting_ = false;
  // One wake-up at most is ever outstanding; a wake-up sent before the body
  // side starts waiting stays buffered.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> room_;
};

}  // namespace tavix::gateway
