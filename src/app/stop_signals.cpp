/*
 * Carries stop signals from a handler to an ordinary thread through a pipe. install() must run
 * before the program starts its threads, since they inherit the blocked mask; wait() lifts the
 * block on its own thread only while it reads.
 */
#include "app/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavix::app {

namespace {

// The handler's one way out, set before the handler is installed.
int gStopWriteFd = -1;

// Keeps to write(), which is allowed in a signal handler, and restores errno because the
// interrupted code may be about to read it.
void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe already holds a stop request, so a lost byte is harmless.
  [[maybe_unused]] const ssize_t n = ::write(gStopWriteFd, &byte, 1);
  errno = saved;
}

std::string lastError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

base::Result<StopSignals> StopSignals::install() {
  if (gStopWriteFd >= 0) return base::failMsg("stop signals are already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::failMsg(lastError("stop signal pipe"));
  // The handler must never block.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  gStopWriteFd = fds[1];

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // The handler may interrupt a library's thread; SA_RESTART lets restartable system calls there
  // resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) return base::failMsg(lastError("stop signal handler"));
  }
  return StopSignals(fds[0], fds[1], set);
}

int StopSignals::wait() const {
  // A signal left pending by the block is delivered here, so its byte is in the pipe before the
  // read.
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(readFd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  // SIGTERM arrives as 15; a wake's zero byte and a failed read both give 0.
  return n == 1 ? byte : 0;
}

void StopSignals::unblockHere() const { pthread_sigmask(SIG_UNBLOCK, &set_, nullptr); }

void StopSignals::blockHere() const { pthread_sigmask(SIG_BLOCK, &set_, nullptr); }

void StopSignals::wake() const {
  const unsigned char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(writeFd_, &byte, 1);
}

}  // namespace tavix::app
