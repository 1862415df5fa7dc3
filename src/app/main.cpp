// Process entry of the launcher. Until the desktop shell exists it runs the
// start-up steps that do: build the launcher server, listen, print the
// application URL, serve until SIGINT or SIGTERM, then shut down in order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/startup.h"

int main() {
  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  tavix::app::Launcher launcher;
  const char* addr = std::getenv("TAVIX_MANAGER_ADDR");
  if (auto st = launcher.start(addr ? addr : ""); !st) {
    launcher.logger().logf("fatal: %s", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", launcher.appURL().c_str());
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    launcher.logger().logf("signal %d received, shutting down", sig);
    launcher.requestStop();
  });
  auto served = launcher.run();
  waiter.join();
  if (!served) {
    launcher.logger().logf("fatal: %s", served.error().message().c_str());
    return 1;
  }
  return 0;
}
