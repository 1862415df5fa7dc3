// The last-resort end of a task (a connection, a spawned coroutine, a job on
// a worker pool): whatever escapes it is logged and ends that task only,
// never the process. Bytes from a peer must not reach further than the work
// they belong to.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tavix::base {

// The text of a caught failure: what() of a standard exception, otherwise a
// fixed description.
std::string describeFailure(const std::exception_ptr& failure);

// Logs `failure`, if any, as the end of the named task.
void logTaskFailure(const Logger& logger, std::string_view task, const std::exception_ptr& failure);

// A completion handler for co_spawn that logs a failure instead of letting
// it go unnoticed or out of the thread.
class LogTaskFailure {
 public:
  LogTaskFailure(Logger logger, std::string task) : logger_(std::move(logger)), task_(std::move(task)) {}
  void operator()(const std::exception_ptr& failure) const { logTaskFailure(logger_, task_, failure); }

 private:
  Logger logger_;
  std::string task_;
};

}  // namespace tavix::base
