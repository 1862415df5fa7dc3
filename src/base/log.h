// The launcher log. Lines get a date and time with microseconds in front, the
// way the desktop shell's log file expects; the sink is chosen by the process
// entry (standard error until the log file exists).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavix::base {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void writeLine(std::string_view line) = 0;
};

class StderrSink final : public LogSink {
 public:
  void writeLine(std::string_view line) override;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogSink> sink = std::make_shared<StderrSink>(), std::string prefix = "[launcher] ");

  // printf-style; the prefix goes in front of the format.
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void log(std::string_view message);

  Logger withPrefix(std::string prefix) const { return Logger(sink_, std::move(prefix)); }

 private:
  std::shared_ptr<LogSink> sink_;
  std::string prefix_;
};

}  // namespace tavix::base
