// The web view that shows the launcher's page inside a GTK window: its
// profile folders, the scripts put into every document, the host messages
// the page sends, the scripts the host runs in the page, and Ctrl+Shift+A
// inside a focused terminal.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "desktop/host_message.h"
#include "desktop/select_all_shortcut.h"
#include "desktop/webview_folders.h"

typedef struct _WebKitWebView WebKitWebView;

namespace tavix::desktop {

struct PageHostOptions {
  std::string pageAddress;
  // The shared parent of the launcher's host names ("tavix.localhost").
  std::string parentHost;
  WebViewFolders folders;
  // Only with a valid debug port: the page may be inspected remotely.
  bool developerExtras = false;
  base::Logger logger;
  // Opens a link that passed validateExternalURL in the default browser.
  std::function<base::Status(const std::string& url)> openExternal;
  // A failure of the web view itself (its web process ended); the caller
  // ends the process.
  std::function<void(const std::string& what)> onFailure;
};

class PageHost {
 public:
  // Builds the web view and puts it into the window; key presses of the
  // window pass the select-all rule first.
  PageHost(GtkWindow* window, PageHostOptions options);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  GtkWidget* widget() const;
  void navigate();
  void focus();
  // Runs a script in the top document and forgets its result; nothing runs
  // once the host is shutting down.
  void runScript(const std::string& script);
  void markShuttingDown() { shuttingDown_ = true; }
  // The page's own message handling, also for messages that reached the
  // host world (exposed for the probe of the tests).
  void handleMessage(std::string_view text);

 private:
  static gboolean onKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static void onScriptMessage(void* manager, void* value, gpointer self);
  static gboolean onPermission(WebKitWebView* view, GObject* request, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, int reason, gpointer self);
  static void onLoadChanged(WebKitWebView* view, int event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, int event, char* uri, GError* error, gpointer self);

  PageHostOptions options_;
  GtkWindow* window_;
  WebKitWebView* view_ = nullptr;
  gulong keyPressHandler_ = 0;
  gulong keyReleaseHandler_ = 0;
  std::atomic<bool> terminalFocused_{false};
  SelectAllShortcut shortcut_;
  bool shuttingDown_ = false;
};

// The pieces of a GDK key event that the select-all rule reads.
KeyEvent keyEventOf(const GdkEventKey& event);

}  // namespace tavix::desktop
