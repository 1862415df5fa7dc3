// The launcher's one window: the page's web view in a 1280 x 820 window (no
// smaller than 1040 x 680), the tray icon, close to tray, showing the window
// again for the tray or another start, and the orderly shutdown.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "desktop/page_host.h"
#include "desktop/tray_icon.h"

namespace tavix::desktop {

inline constexpr const char* kWindowTitle = "Tavix 管理器";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 1040;
inline constexpr int kWindowMinHeight = 680;

struct ShellOptions {
  PageHostOptions page;
  // The window icon (PNG bytes); also written as the tray's icon file.
  std::string iconPng;
  std::string iconDir;
  // Tells instances apart on the tray host's bus.
  std::string trayId;
  // The stored close-to-tray preference.
  std::function<bool()> closeToTrayPreference;
  // Stops the launcher server within its deadline; an error when the
  // deadline passed.
  std::function<base::Status()> stopServer;
};

class ShellWindow {
 public:
  explicit ShellWindow(ShellOptions options);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  // Creates the window, the tray icon and the web view, opens the page and
  // shows the window.
  void start();
  // Runs the main loop until the window is gone or the launcher server
  // stopped; an error when the server stopped with one.
  base::Status runLoop();

  // Main thread only.
  void showFromTray();
  void shutdown();
  bool deadlinePassed() const { return deadlinePassed_; }

  // Any thread: the request is carried out on the main thread.
  void requestActivation();
  void requestShutdown();
  void serveEnded(base::Status result);

 private:
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer self);
  static void onActiveChanged(GObject* object, GParamSpec* spec, gpointer self);
  static gboolean dispatchRequests(gpointer self);

  bool closeToTray() const;
  bool windowUsable() const;
  void focusRestoredWindow();
  void wake();

  ShellOptions options_;
  base::Logger logger_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<PageHost> page_;
  std::unique_ptr<TrayIcon> tray_;
  bool deadlinePassed_ = false;
  bool loopRunning_ = false;
  std::optional<base::Status> serveResult_;

  std::mutex requestsMu_;
  guint requestSource_ = 0;
  bool activationRequested_ = false;
  bool shutdownRequested_ = false;
  std::optional<base::Status> servePosted_;
};

// Opens the display; false without one.
bool openDisplay();
// Runs the web view's one-time set-up on the calling (main) thread, before
// any other thread of the toolkit's runs; after openDisplay, before the
// window.
void prepareWebView();
// A modal error box with no owner window, shown until OK is clicked or, with
// a `closeFd`, until `closeNow` answers true; it is asked on the main thread
// each time that descriptor turns readable.
void showErrorBox(const std::string& title, const std::string& text, int closeFd = -1,
                  const std::function<bool()>& closeNow = {});
// Opens a link in the user's default browser.
base::Status openInDefaultBrowser(const std::string& url);

}  // namespace tavix::desktop
