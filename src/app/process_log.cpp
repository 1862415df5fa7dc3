/*
 * Picks the sink behind the logger and orders the last lines of the log. A normal end and
 * exitNow() both go through close(), whose flag keeps the exit line from being written twice.
 */
#include "app/process_log.h"

#include <unistd.h>

#include <cstdio>

namespace tavix::app {
namespace {

// Without a log file the lines go to standard error even when no mirror was asked for.
std::shared_ptr<base::LogSink> sinkFor(const std::shared_ptr<platform::LauncherLogFile>& file, bool mirror) {
  if (!file) return std::make_shared<base::StderrSink>();
  if (!mirror) return file;
  return std::make_shared<platform::TeeSink>(file, std::make_shared<base::StderrSink>());
}

}  // namespace

ProcessLog::ProcessLog(const platform::Environment& env, const std::string& folderName, bool mirrorToStderr)
    : file_(platform::startLauncherLog(env, folderName)), logger_(sinkFor(file_, mirrorToStderr)) {}

void ProcessLog::close() {
  if (closed_) return;
  closed_ = true;
  logger_.logf("process exit pid=%d", static_cast<int>(::getpid()));
  if (file_) file_->close();
}

void ProcessLog::exitNow(int code) {
  logger_.logf("main return pid=%d", static_cast<int>(::getpid()));
  close();
  // _exit() does not flush stdio buffers, so printed output still waiting there would be lost.
  std::fflush(stdout);
  ::_exit(code);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up don't compare as below 0x20: they pass
  // unchanged, while a newline becomes \x0a.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace tavix::app
