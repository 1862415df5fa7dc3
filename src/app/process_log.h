// The process's log from its first line to its last: the start and exit
// lines, and the way out that skips destructors when the shutdown deadline
// passed with threads still running.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "platform/environment.h"
#include "platform/launcher_log.h"

namespace tavix::app {

class ProcessLog {
 public:
  // Opens the launcher log of the instance's folder; mirrorToStderr also
  // writes every line to standard error (a launcher run from a terminal).
  ProcessLog(const platform::Environment& env, const std::string& folderName, bool mirrorToStderr);

  base::Logger& logger() { return logger_; }
  // Writes the exit line, flushes and closes the file; idempotent.
  void close();
  // Writes the last lines, closes the log and ends the process at once,
  // without running destructors over threads that may still run.
  [[noreturn]] void exitNow(int code);

 private:
  std::shared_ptr<platform::LauncherLogFile> file_;
  base::Logger logger_;
  bool closed_ = false;
};

// Double-quoted, with backslashes before quotes and backslashes and escapes
// for control characters.
std::string quoted(const std::string& text);

}  // namespace tavix::app
