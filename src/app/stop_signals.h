// The stop signals (SIGINT, SIGTERM) of the launcher process.
//
// Blocking them in every thread and waiting with sigwait is not enough:
// libraries loaded with the launcher start threads of their own before main
// runs (WebKit's JavaScript heap starts its scavenger from a constructor)
// with nothing blocked, and the kernel may hand a process signal to such a
// thread, where the default action ends the process without its orderly
// shutdown. So the signals get a handler, which on whatever thread it runs
// only writes the signal's number into a pipe, and one thread reads it.
#pragma once

#include <signal.h>

#include "base/error.h"

namespace tavix::app {

class StopSignals {
 public:
  // Installs the handler and blocks the signals in the calling thread, so
  // that the threads it starts inherit the block. Once per process.
  static base::Result<StopSignals> install();

  // Waits for a stop signal and returns its number, or 0 after wake().
  // Among the launcher's own threads, only a waiting one takes the signals.
  int wait() const;
  // Ends a wait() under way or yet to come with 0.
  void wake() const;
  // Readable while a signal (or a wake) is pending, for an event loop that
  // must not block in wait(); wait() then returns at once. Such a loop lets
  // the signals in on its thread meanwhile (with every thread blocking them,
  // they would stay pending).
  int pendingFd() const { return readFd_; }
  void unblockHere() const;
  void blockHere() const;

 private:
  StopSignals(int readFd, int writeFd, sigset_t set) : readFd_(readFd), writeFd_(writeFd), set_(set) {}
  int readFd_;
  int writeFd_;
  sigset_t set_;
};

}  // namespace tavix::app
