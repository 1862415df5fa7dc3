/*
 * Runs the launcher's window from creation to orderly shutdown on the GTK main thread, with a few
 * toolkit helpers at the end. start builds the window, tray icon and page, then runLoop blocks
 * until the window is destroyed or the server's result arrives. Other threads only leave requests
 * under requestsMu_, which one idle callback picks up on the main thread. A null window_ means
 * there is no window to act on, either before start or once shutdown has begun, and the methods
 * test it first.
 */
#include "desktop/shell_window.h"

#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "desktop/page_scripts.h"
#include "platform/file_system.h"
#include "platform/paths.h"

namespace tavix::desktop {
namespace {

// Names the icon twice: start writes this name plus ".png" into iconDir, and TrayIcon::add builds
// the same path from it, so the two must agree.
constexpr const char* kTrayIconName = "tavix-remote-login";

// The steady clock keeps the elapsed time right when the system time is changed meanwhile.
long long millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Decodes PNG bytes into a pixbuf that the caller must unref; null for empty or undecodable bytes,
// and start then sets no window icon.
GdkPixbuf* pixbufOf(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so a reference of our own is needed to outlive the
    // loader's unref below.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

// logger_ reads options_, not the moved-from parameter; this relies on options_ being declared
// before logger_.
ShellWindow::ShellWindow(ShellOptions options) : options_(std::move(options)), logger_(options_.page.logger) {}

ShellWindow::~ShellWindow() {
  {
    std::lock_guard lock(requestsMu_);
    // A queued idle callback holds a raw pointer to this object, so it must not run after the
    // destructor.
    if (requestSource_) g_source_remove(requestSource_);
    requestSource_ = 0;
  }
  tray_.reset();
  page_.reset();
  // Destroying the window runs onDestroy, which still uses logger_ and page_; it therefore happens
  // here, while the members are alive.
  if (window_) gtk_widget_destroy(window_);
}

void ShellWindow::start() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = pixbufOf(options_.iconPng)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
  logger_.logf("window created");

  // The tray host reads the icon from a file; a failure leaves the host's
  // placeholder icon.
  if (!options_.iconPng.empty() && platform::makeDirectories(options_.iconDir, 0700)) {
    platform::PosixFileSystem files;
    (void)platform::writeFileAtomically(
        files, platform::joinPath(options_.iconDir, std::string(kTrayIconName) + ".png"), options_.iconPng, 0600);
  }
  // Comes after the icon file is written, because add passes on its path. The menu callbacks run
  // on the main thread, as showFromTray and shutdown require.
  tray_ = std::make_unique<TrayIcon>(
      logger_, [this] { showFromTray(); }, [this] { shutdown(); });
  tray_->add(options_.trayId, options_.iconDir, kTrayIconName, kWindowTitle);

  // PageHost takes its options by value, so options_.page stays filled for the log line below.
  page_ = std::make_unique<PageHost>(GTK_WINDOW(window_), options_.page);
  page_->navigate();
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  page_->focus();
  logger_.logf("window visible url=%s", options_.page.pageAddress.c_str());
}

base::Status ShellWindow::runLoop() {
  // With the window gone or the server already ended, no later event would quit the loop, so
  // gtk_main must not be entered.
  if (!window_ || serveResult_) return serveResult_.value_or(base::Status{});
  // onDestroy and dispatchRequests call gtk_main_quit only while this is set, since GTK allows
  // that call only inside a running loop.
  loopRunning_ = true;
  gtk_main();
  loopRunning_ = false;
  // A loop ended by closing the window normally has no server result and counts as success; so
  // does a server that stopped without an error.
  if (serveResult_ && !*serveResult_)
    return base::fail(base::Error::wrap("管理器 HTTP 服务已停止：", serveResult_->error()));
  return {};
}

// Hiding the window makes sense only while a tray icon can bring it back, so a missing tray host
// overrides the user's preference. The preference is asked anew at each close.
bool ShellWindow::closeToTray() const {
  return tray_ && tray_->visible() && options_.closeToTrayPreference && options_.closeToTrayPreference();
}

// True when the page can sensibly take the focus: the window is shown, not minimised, and has a
// size.
bool ShellWindow::windowUsable() const {
  if (!window_ || !page_ || !gtk_widget_get_visible(window_)) return false;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return false;
  return gtk_widget_get_allocated_width(window_) > 0 && gtk_widget_get_allocated_height(window_) > 0;
}

void ShellWindow::showFromTray() {
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  focusRestoredWindow();
}

// Reached from the tray, from an activation request and whenever the window becomes active, so it
// may run twice for one restore.
void ShellWindow::focusRestoredWindow() {
  if (!windowUsable()) return;
  page_->focus();
  page_->runScript(pinFocusScript());
}

void ShellWindow::shutdown() {
  if (!window_) return;
  const auto started = std::chrono::steady_clock::now();
  GtkWidget* window = window_;
  // Cleared before anything else, so a nested or second shutdown returns at once and showFromTray
  // can't bring the window back.
  window_ = nullptr;
  logger_.logf("shutdown begin window=%p", static_cast<void*>(window));
  // Only the icon is removed. The TrayIcon object must stay, because this call may be running
  // inside its own exit callback.
  if (tray_) tray_->remove();
  gtk_widget_hide(window);
  // stopServer below may block the main loop, so the hide request is sent to the display now;
  // otherwise the window could stay on screen meanwhile.
  gdk_display_flush(gdk_display_get_default());
  if (page_) page_->markShuttingDown();
  if (options_.stopServer) {
    if (auto st = options_.stopServer(); !st) {
      // A missed deadline doesn't stop the shutdown; it is kept for deadlinePassed() and the
      // window is destroyed all the same.
      deadlinePassed_ = true;
      logger_.logf("shutdown deadline passed: %s", st.error().message().c_str());
    }
  }
  // Runs onDestroy synchronously, which drops page_ and quits the main loop.
  gtk_widget_destroy(window);
  logger_.logf("shutdown complete elapsed_ms=%lld", millisSince(started));
}

gboolean ShellWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<ShellWindow*>(self);
  if (shell->closeToTray()) {
    shell->logger_.logf("window close close-to-tray pid=%d", static_cast<int>(getpid()));
    if (shell->window_) gtk_widget_hide(shell->window_);
  } else {
    shell->logger_.logf("window close shutdown pid=%d", static_cast<int>(getpid()));
    shell->shutdown();
  }
  // TRUE keeps GTK from destroying the window itself; it has been hidden or already destroyed by
  // shutdown.
  return TRUE;
}

void ShellWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<ShellWindow*>(self);
  shell->logger_.logf("window destroyed pid=%d", static_cast<int>(getpid()));
  shell->window_ = nullptr;
  // Also covers a window destroyed without shutdown(): page_ must not outlive the window that
  // contains its view.
  shell->page_.reset();
  if (shell->loopRunning_) gtk_main_quit();
}

void ShellWindow::onActiveChanged(GObject*, GParamSpec*, gpointer self) {
  auto* shell = static_cast<ShellWindow*>(self);
  if (shell->window_ && gtk_window_is_active(GTK_WINDOW(shell->window_))) shell->focusRestoredWindow();
}

void ShellWindow::requestActivation() {
  std::lock_guard lock(requestsMu_);
  activationRequested_ = true;
  wake();
}

void ShellWindow::requestShutdown() {
  std::lock_guard lock(requestsMu_);
  shutdownRequested_ = true;
  wake();
}

void ShellWindow::serveEnded(base::Status result) {
  std::lock_guard lock(requestsMu_);
  servePosted_ = std::move(result);
  wake();
}

// The caller holds requestsMu_. A nonzero requestSource_ means a callback is already queued, so
// several requests share one. The lock also makes dispatchRequests wait until the new id is
// stored, even if it starts at once.
void ShellWindow::wake() {
  if (!requestSource_) requestSource_ = g_idle_add(dispatchRequests, this);
}

gboolean ShellWindow::dispatchRequests(gpointer self) {
  auto* shell = static_cast<ShellWindow*>(self);
  bool activate, stop;
  std::optional<base::Status> served;
  {
    std::lock_guard lock(shell->requestsMu_);
    // Cleared together with taking the requests, so one posted from now on queues a new callback.
    // The lock ends before the work, because shutdown may take long and posting threads would
    // block on it.
    shell->requestSource_ = 0;
    activate = std::exchange(shell->activationRequested_, false);
    stop = std::exchange(shell->shutdownRequested_, false);
    served = std::exchange(shell->servePosted_, std::nullopt);
  }
  // When both requests are waiting, shutdown wins and the activation is dropped.
  if (stop) {
    shell->shutdown();
  } else if (activate) {
    shell->logger_.logf("activation requested by another instance pid=%d", static_cast<int>(getpid()));
    shell->showFromTray();
  }
  if (served) {
    shell->serveResult_ = std::move(served);
    if (shell->loopRunning_) gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

// Unlike gtk_init, gtk_init_check reports a missing display instead of ending the process.
bool openDisplay() { return gtk_init_check(nullptr, nullptr) != FALSE; }

void prepareWebView() {
  // WebKit's one-time set-up runs in the class set-up of its first type and,
  // with the inspector on, registers GIO's socket types while it holds
  // GObject's class lock. A GIO pool thread registering the same types then
  // (the tray's bus connection) deadlocks with it; done here, before any
  // such thread exists, it runs alone.
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEBSITE_DATA_MANAGER));
}

// gtk_dialog_run spins a main loop of its own, which also serves the descriptor watch. The watch
// points to locals and to closeNow, valid because this call blocks until the box is answered.
void showErrorBox(const std::string& title, const std::string& text, int closeFd,
                  const std::function<bool()>& closeNow) {
  GtkWidget* box =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  struct Watch {
    GtkDialog* box;
    const std::function<bool()>* closeNow;
    guint source = 0;
  } watch{GTK_DIALOG(box), &closeNow};
  // The watch lives on the main context and is removed before the box goes,
  // so it never outlives either.
  if (closeFd >= 0 && closeNow) {
    watch.source = g_unix_fd_add(
        closeFd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* w = static_cast<Watch*>(data);
          // The watch fires for as long as the descriptor is readable, so closeNow has to read
          // what is waiting; answering false without reading gets it asked again immediately.
          if (!(*w->closeNow)()) return G_SOURCE_CONTINUE;
          // Returning G_SOURCE_REMOVE already drops the source; zeroing the id prevents a second
          // removal after gtk_dialog_run.
          w->source = 0;
          gtk_dialog_response(w->box, GTK_RESPONSE_CLOSE);
          return G_SOURCE_REMOVE;
        },
        &watch);
  }
  gtk_dialog_run(GTK_DIALOG(box));
  if (watch.source) g_source_remove(watch.source);
  gtk_widget_destroy(box);
}

base::Status openInDefaultBrowser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  // The text is copied before the GError that owns it is freed.
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return base::failMsg("open default browser: " + message);
}

}  // namespace tavix::desktop
