// One running launcher per instance name: a lock file held with flock marks
// the running instance, and a Unix socket beside it lets a second start ask
// that instance to show its window. Both live in the per-user runtime folder,
// named after the instance ("TavixRemoteLogin.lock", ".sock").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"

namespace tavix::platform {

class InstanceLock {
 public:
  InstanceLock(int lockFd, int listenFd, std::string socketPath, base::Logger logger);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts the activation monitor: a thread that answers each activation
  // request of another start of this instance by calling onActivate (on the
  // monitor thread). Requests from processes of another user are refused.
  void startMonitor(std::function<void()> onActivate);
  // Stops the monitor and waits for it.
  void stopMonitor();
  // Stops the monitor and removes the socket while the lock stays held: an
  // instance on its way out, so that a new start waits for the lock instead
  // of asking it for a window it no longer has.
  void stopAnswering();

 private:
  void monitor();
  void answer(int conn);

  int lockFd_;
  int listenFd_;
  int wakeFds_[2] = {-1, -1};
  std::string socketPath_;
  base::Logger logger_;
  std::function<void()> onActivate_;
  std::thread thread_;
};

// Takes the instance lock in runtimeDir. When another process holds it, that
// instance is asked to show its window and the answer holds no lock (the
// caller ends: the start has been handled). An instance that does not answer
// is waited for, up to `patience`: one on its way out lets go of the lock,
// which is then taken.
base::Result<std::unique_ptr<InstanceLock>> claimInstance(const std::string& runtimeDir, std::string_view instanceName,
                                                          base::Logger logger, std::chrono::milliseconds patience);

}  // namespace tavix::platform
