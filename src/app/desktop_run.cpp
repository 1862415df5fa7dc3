/*
 * Runs the desktop form of the program from claiming the single instance to an orderly exit.
 * runDesktop prepares the environment, display and folders, starts the launcher and then builds
 * the shell window that shows its page. The launcher's server and the wait for signals each get a
 * thread, while the window loop stays on the calling thread. When the loop ends, both threads are
 * brought to an end and joined, or the process exits at once if the server takes too long.
 */
#include "app/desktop_run.h"

#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/startup.h"
#include "desktop/debug_port.h"
#include "desktop/shell_window.h"
#include "desktop/webview_folders.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "webui/embed.h"

namespace tavix::app {
namespace {

long long millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Tests only for set and not empty: a value made of spaces still counts.
bool notBlank(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

bool hasDisplay(const platform::Environment& env) {
  return notBlank(env.get("DISPLAY")) || notBlank(env.get("WAYLAND_DISPLAY"));
}

// displayOpened turns true only once the display is open, so the caller can tell failures before
// that point from later ones. An ok status also covers the case where another instance took over
// the start.
base::Status runDesktop(std::shared_ptr<const platform::Environment> env, const InstanceSettings& instance,
                        ProcessLog& log, const StopSignals& stopSignals, bool& displayOpened) {
  base::Logger& logger = log.logger();
  const int pid = static_cast<int>(::getpid());

  // The inspector reads its address from the environment; it is set before
  // the toolkit or the launcher start any thread.
  // An inspector address inherited from elsewhere could name any interface:
  // only ours, on loopback, is kept.
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  const auto debugPort = desktop::parseDebugPort(env->get(desktop::kDebugPortVariable));
  if (debugPort.state == desktop::DebugPortState::Invalid)
    logger.logf("web view debug port ignored: %s must be an integer from 1 to 65535", desktop::kDebugPortVariable);
  // With an invalid or absent port the variables stay unset, so no inspector address is passed on.
  if (debugPort.state == desktop::DebugPortState::Valid) {
    const std::string address = "127.0.0.1:" + std::to_string(debugPort.port);
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", address.c_str(), 1);
    logger.logf("web view debug inspector address=%s", address.c_str());
  }

  auto runtime = platform::runtimeDirectory(*env);
  if (!runtime) return base::fail(base::Error::wrap("无法确定运行时目录：", runtime.error()));
  // A start right after a quit waits for the old instance to go.
  auto claimed = platform::claimInstance(*runtime, instance.folderName, logger,
                                         kShutdownDeadline + kServeEndGrace + std::chrono::seconds(2));
  if (!claimed) return base::fail(claimed.error());
  // No error but an empty claim: a running instance has dealt with this start, so it ends here
  // before a display is opened.
  if (!*claimed) {
    logger.logf("existing instance handled pid=%d", pid);
    return {};
  }
  // Declared ahead of launcher and shell, and so released after both on a normal return; a new
  // start cannot claim the instance while they are being torn down.
  std::unique_ptr<platform::InstanceLock> instanceLock = std::move(*claimed);

  const auto started = std::chrono::steady_clock::now();
  logger.logf("checking web view runtime");
  if (!desktop::openDisplay()) return base::failMsg("无法打开桌面显示");
  displayOpened = true;
  desktop::prepareWebView();
  logger.logf("web view runtime ready version=%u.%u.%u elapsed_ms=%lld", webkit_get_major_version(),
              webkit_get_minor_version(), webkit_get_micro_version(), millisSince(started));

  auto config = platform::dataDirectory(*env, instance.folderName);
  if (!config) return base::fail(base::Error::wrap("无法确定应用数据目录：", config.error()));
  auto local = platform::localDataDirectory(*env, instance.folderName);
  if (!local) return base::fail(base::Error::wrap("无法确定应用数据目录：", local.error()));
  // Used twice: the caches in it are cleared first, and only then is the window created on the
  // same folders.
  const desktop::WebViewFolders folders{platform::joinPath(*local, "webview")};
  if (auto st = platform::makeDirectories(folders.root, 0700); !st)
    return base::fail(base::Error::wrap("无法创建 Web 视图数据目录：", st.error()));
  logger.logf("data directories ready config=%s webview=%s", app::quoted(*config).c_str(),
              app::quoted(folders.root).c_str());
  if (auto st = desktop::clearWebViewServiceWorkerCache(folders, logger); !st)
    return base::fail(base::Error::wrap("clear web view service worker cache: ", st.error()));
  if (auto st = desktop::clearWebViewTransientCaches(folders, desktop::kTransientCacheRevision, logger); !st)
    return base::fail(base::Error::wrap("clear web view transient caches: ", st.error()));

  // Must outlive the shell, whose callbacks hold references to it; the order of declaration sees
  // to that.
  Launcher launcher(env, logger, instance.folderName);
  // Started before the page options are filled, since they take the address from the launcher.
  if (auto st = launcher.start(instance.listenAddress); !st) return st;

  desktop::ShellOptions options;
  options.page.pageAddress = launcher.appURL();
  options.page.parentHost = launcher.parentHost();
  options.page.folders = folders;
  options.page.developerExtras = debugPort.state == desktop::DebugPortState::Valid;
  options.page.logger = logger;
  options.page.openExternal = [](const std::string& url) { return desktop::openInDefaultBrowser(url); };
  // A web view failure ends the process with code 1 through exitNow and does not go through the
  // shutdown steps at the end of this function.
  options.page.onFailure = [&log](const std::string& what) {
    log.logger().logf("web view: %s", what.c_str());
    log.exitNow(1);
  };
  if (auto icon = webui::pageFiles().find("icon.png")) options.iconPng = std::string(*icon);
  options.iconDir = platform::joinPath(*local, "icons");
  options.trayId = "tavix-remote-login-" + instance.folderName;
  options.closeToTrayPreference = [&launcher] { return launcher.closeToTray(); };
  // Another start from now on waits for this one to end.
  options.stopServer = [&launcher, &instanceLock] {
    instanceLock->stopAnswering();
    return launcher.requestStop();
  };
  desktop::ShellWindow shell(std::move(options));

  // Tells the shell when the server has ended. Exceptions are caught here because one leaving a
  // thread's function would terminate the process.
  std::thread serve([&] {
    try {
      shell.serveEnded(launcher.run());
    } catch (const std::exception& e) {
      logger.logf("HTTP server panic: %s", e.what());
    } catch (...) {
      logger.logf("HTTP server panic: unknown");
    }
  });

  shell.start();
  logger.logf("window ready elapsed_ms=%lld", millisSince(started));
  // Comes after shell.start, so that a second start's request to activate finds a started window.
  instanceLock->startMonitor([&shell] { shell.requestActivation(); });

  std::thread signals([&] {
    // Blocks until a signal arrives, or until stopSignals.wake() below makes it return 0.
    const int sig = stopSignals.wait();
    if (sig == 0) return;  // the run is over
    logger.logf("signal %d received, shutting down", sig);
    // Only asks the shell to shut down; the teardown itself happens on the thread that runs the
    // loop.
    shell.requestShutdown();
  });

  auto looped = shell.runLoop();
  shell.shutdown();
  // Repeated here for a loop that ended without stopServer having run.
  instanceLock->stopAnswering();
  if (!looped)
    logger.logf("message loop failed: %s", looped.error().message().c_str());
  else
    logger.logf("message loop ended elapsed_ms=%lld", millisSince(started));
  // Leaves through exitNow because the joins below could wait on a server that is still busy; the
  // same holds for the next check.
  if (shell.deadlinePassed()) log.exitNow(0);
  if (!launcher.waitServeEnded()) {
    logger.logf("launcher server still busy past the shutdown deadline");
    log.exitNow(0);
  }

  // Without the wake the signals thread would stay in wait and its join would never return. Both
  // joins are needed, as destroying a joinable std::thread terminates the process.
  stopSignals.wake();
  signals.join();
  serve.join();
  // The result of the window loop, so a loop failure reaches the caller even though the shutdown
  // after it went through.
  return looped;
}

}  // namespace tavix::app
