// Process entry of the launcher. On a desktop (DISPLAY or WAYLAND_DISPLAY
// set) it opens the window; without one, or built without the desktop
// shell, it runs headless: it prints the application URL and serves until
// SIGINT or SIGTERM. Both shut down in order within the deadline.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "app/instance_isolation.h"
#include "app/process_log.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "gateway/server.h"
#include "platform/paths.h"
#ifdef TAVIX_DESKTOP
#include "app/desktop_run.h"
#include "desktop/shell_window.h"
#endif

namespace {

using namespace tavix;

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int runHeadless(std::shared_ptr<const platform::Environment> env, const app::InstanceSettings& instance,
                app::ProcessLog& log, const app::StopSignals& stopSignals) {
  app::Launcher launcher(env, log.logger(), instance.folderName);
  if (auto st = launcher.start(instance.listenAddress); !st) {
    log.logger().logf("fatal: %s", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", launcher.appURL().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    const int sig = stopSignals.wait();
    if (sig == 0) return;  // served to the end without a signal
    log.logger().logf("signal %d received, shutting down", sig);
    // Work that outlived the deadline keeps its threads: the process ends
    // without running destructors over them.
    if (!launcher.requestStop()) log.exitNow(0);
    if (!launcher.waitServeEnded()) {
      log.logger().logf("launcher server still busy past the shutdown deadline");
      log.exitNow(0);
    }
  });
  auto served = launcher.run();
  stopSignals.wake();
  waiter.join();
  if (!served) {
    log.logger().logf("fatal: %s", served.error().message().c_str());
    return 1;
  }
  return 0;
}

#ifdef TAVIX_DESKTOP
void runWindow(std::shared_ptr<const platform::Environment> env, const base::Result<app::InstanceSettings>& instance,
               app::ProcessLog& log, const app::StopSignals& stopSignals) {
  bool displayOpened = false;
  base::Status st = instance ? app::runDesktop(env, *instance, log, stopSignals, displayOpened)
                             : base::Status(base::fail(instance.error()));
  if (st) return;
  // A failed run is shown and still ends normally.
  log.logger().logf("fatal: %s", st.error().message().c_str());
  // A stop signal closes the box as OK would; no other thread waits for one
  // any more.
  if (displayOpened || desktop::openDisplay()) {
    stopSignals.unblockHere();
    desktop::showErrorBox(desktop::kWindowTitle, st.error().message(), stopSignals.pendingFd(), [&] {
      const int sig = stopSignals.wait();
      stopSignals.unblockHere();  // wait() blocks them again
      if (sig != 0) log.logger().logf("signal %d received, closing the error box", sig);
      return sig != 0;
    });
    stopSignals.blockHere();
  } else {
    log.logger().logf("error box not shown: no display");
  }
}
#endif

}  // namespace

int main() {
  // Before any thread of ours starts: they inherit the block.
  auto stopSignals = app::StopSignals::install();
  std::signal(SIGPIPE, SIG_IGN);

  auto env = std::make_shared<platform::ProcessEnvironment>();
  auto instance = app::configureInstanceIsolation(*env);
#ifdef TAVIX_DESKTOP
  const bool desktop = app::hasDisplay(*env);
#else
  const bool desktop = false;
#endif
  const std::string folder = instance ? instance->folderName : std::string(platform::kAppFolderName);
  app::ProcessLog log(*env, folder, !desktop);
  const int pid = static_cast<int>(::getpid());
  log.logger().logf("process start pid=%d version=%s executable=%s", pid, std::string(gateway::kVersion).c_str(),
                    app::quoted(executablePath()).c_str());
  log.logger().logf("main start pid=%d", pid);

  if (!stopSignals) {
    log.logger().logf("fatal: %s", stopSignals.error().message().c_str());
    log.close();
    return 1;
  }

  int code = 0;
  if (desktop) {
#ifdef TAVIX_DESKTOP
    runWindow(env, instance, log, *stopSignals);
#endif
  } else if (!instance) {
    log.logger().logf("fatal: %s", instance.error().message().c_str());
    code = 1;
  } else {
    code = runHeadless(env, *instance, log, *stopSignals);
  }
  log.logger().logf("main return pid=%d", pid);
  log.close();
  return code;
}
