/*
 * Builds each log line whole in memory, as stamp, prefix and message, then passes it to the sink
 * in one call. logf only formats its arguments and hands the result to log.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace tavix::base {

void StderrSink::writeLine(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  // One write call keeps concurrent lines whole.
  [[maybe_unused]] auto n = ::write(2, buf.data(), buf.size());
}

Logger::Logger(std::shared_ptr<LogSink> sink, std::string prefix) : sink_(std::move(sink)), prefix_(std::move(prefix)) {}

void Logger::logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // This pass only measures. It uses up the va_list it is given, hence the copy, which leaves args
  // fresh for the second pass.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating null, which lands on the string's own.
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, format, args);
  va_end(args);
  log(msg);
}

void Logger::log(std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec));
  std::string line = stamp;
  line += prefix_;
  line += message;
  if (sink_) sink_->writeLine(line);
}

}  // namespace tavix::base
