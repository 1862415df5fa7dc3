// Outgoing work of one io_context, ended when the launcher shuts down. A
// remote that accepts a connection and never answers would otherwise hold a
// page's request (and the shutdown waiting for it) until the call's own
// time limit, well past the shutdown's deadline.
//
// Work that waits on a peer registers a hook for as long as it waits; the
// bounded socket operations (bounded_io.h) do so on their own. The shutdown
// first ends what is in flight and lets its own calls (the logouts) start
// afterwards, then ends everything and refuses what comes later.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace tavix::base {

class OutgoingStop final : public boost::asio::execution_context::service {
 public:
  using key_type = OutgoingStop;
  static inline boost::asio::execution_context::id id;

  explicit OutgoingStop(boost::asio::execution_context& context) : service(context) {}

  // The hook runs once, on the thread that stops, when a stop comes while
  // it is registered. None when new work is refused: the caller fails now.
  std::optional<uint64_t> add(std::function<void()> onStop);
  void remove(uint64_t hookId);
  // Runs every registered hook; with `refuseNew`, every later add fails.
  void stop(bool refuseNew);

 private:
  void shutdown() override {}

  std::mutex mu_;
  bool refusing_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::function<void()>> hooks_;
};

// Ends the outgoing work of `context` (see OutgoingStop::stop).
void stopOutgoing(boost::asio::execution_context& context, bool refuseNew);

// A hook registered with the stop of an executor's context for the life of
// this object.
class StopHook {
 public:
  template <class Executor>
  StopHook(const Executor& executor, std::function<void()> onStop)
      : stop_(boost::asio::use_service<OutgoingStop>(boost::asio::query(executor, boost::asio::execution::context))) {
    id_ = stop_.add(std::move(onStop));
  }
  ~StopHook() {
    if (id_) stop_.remove(*id_);
  }
  StopHook(const StopHook&) = delete;
  StopHook& operator=(const StopHook&) = delete;

  // The stop refuses new work: the hook was not registered.
  bool refused() const { return !id_; }

 private:
  OutgoingStop& stop_;
  std::optional<uint64_t> id_;
};

}  // namespace tavix::base
