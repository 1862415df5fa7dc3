/*
 * Turns a caught exception into text and logs it as the end of a task, letting nothing thrown on
 * the way escape.
 */
#include "base/task_failure.h"

namespace tavix::base {

std::string describeFailure(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void logTaskFailure(const Logger& logger, std::string_view task, const std::exception_ptr& failure) {
  if (!failure) return;
  // Logging must not throw out of the last handler either.
  try {
    std::string line(task);
    line += " ended by a failure: ";
    line += describeFailure(failure);
    // log() is not const, so a copy of the logger writes the line.
    Logger(logger).log(line);
  } catch (...) {
  }
}

}  // namespace tavix::base
