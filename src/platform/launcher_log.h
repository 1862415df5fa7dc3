// The launcher log file: "launcher.log" in the "logs" folder of the local data
// directory, rotated at start once it has grown to 2 MiB into three older
// generations (".1" newest, ".3" oldest). Every line is written whole under
// one lock, so lines of different threads never mix.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/environment.h"

namespace tavix::platform {

inline constexpr std::uint64_t kLauncherLogRotateBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kLauncherLogFileName = "launcher.log";

// The log folder: <local application data>/<folderName>/logs, or the same
// below the per-user temporary folder when the local application data folder
// cannot be determined.
std::string launcherLogDirectory(const Environment& env, std::string_view folderName);

// Moves the log to ".1" (and ".1" to ".2", ".2" to ".3") once it has reached
// the limit. Failed steps are skipped: the log then just keeps growing.
void rotateLauncherLog(const std::string& path);

class LauncherLogFile final : public base::LogSink {
 public:
  // Opens (creating, 0600) for appending; nullptr when that fails.
  static std::shared_ptr<LauncherLogFile> open(const std::string& path);
  ~LauncherLogFile() override;

  void writeLine(std::string_view line) override;
  // Flushes to disk; later lines still go to the file.
  void flush();
  // Flushes and closes; later lines are dropped.
  void close();
  const std::string& path() const { return path_; }

 private:
  LauncherLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  std::mutex mu_;
  int fd_;
  std::string path_;
};

// Creates the folder (0700), rotates and opens the log; nullptr when the log
// cannot be had (start-up goes on without it).
std::shared_ptr<LauncherLogFile> startLauncherLog(const Environment& env, std::string_view folderName);

// Writes every line to each of its sinks (the log file and standard error of
// a launcher run from a terminal).
class TeeSink final : public base::LogSink {
 public:
  TeeSink(std::shared_ptr<base::LogSink> first, std::shared_ptr<base::LogSink> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void writeLine(std::string_view line) override {
    if (first_) first_->writeLine(line);
    if (second_) second_->writeLine(line);
  }

 private:
  std::shared_ptr<base::LogSink> first_;
  std::shared_ptr<base::LogSink> second_;
};

}  // namespace tavix::platform
