/*
 * Shows the launcher page in a WebKitGTK view inside a GTK window and connects it with the
 * desktop. The constructor sets up storage, injected scripts and signal handlers; navigate then
 * loads the page. A script message passes the origin check in onScriptMessage and reaches
 * handleMessage, which records the terminal focus or opens a link. onKey reads that focus to
 * decide what happens to a key. The callbacks hold a raw pointer to this object, so the destructor
 * disconnects them.
 */
#include "desktop/page_host.h"

#include <webkit2/webkit2.h>

#include "desktop/external_url.h"
#include "desktop/page_scripts.h"

namespace tavix::desktop {
namespace {

// A null world means the page's own script world. Injection at document start runs the source
// before the page's scripts. The manager keeps its own reference, so the local one is dropped.
void addScript(WebKitUserContentManager* manager, const std::string& source, WebKitUserContentInjectedFrames frames,
               const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               world, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

// Lowering the key value makes A count the same with Shift or Caps Lock. GDK_MOD1_MASK is normally
// the Alt key.
KeyEvent keyEventOf(const GdkEventKey& event) {
  KeyEvent key;
  key.press = event.type == GDK_KEY_PRESS;
  key.isA = gdk_keyval_to_lower(event.keyval) == GDK_KEY_a;
  key.ctrl = (event.state & GDK_CONTROL_MASK) != 0;
  key.shift = (event.state & GDK_SHIFT_MASK) != 0;
  key.alt = (event.state & GDK_MOD1_MASK) != 0;
  return key;
}

PageHost::PageHost(GtkWindow* window, PageHostOptions options) : options_(std::move(options)), window_(window) {
  const std::string data = options_.folders.data();
  const std::string cache = options_.folders.cache();
  WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(dataManager);
  g_object_unref(dataManager);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The guard goes into every frame, nested ones included, while both bridges run only in the top
  // frame.
  addScript(content, serviceWorkerGuardScript(options_.parentHost), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  addScript(content, pageBridgeScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
  addScript(content, hostBridgeScript(originOf(options_.pageAddress)), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            kHostWorld);
  // The handler exists only in the host world: no page script, and no
  // script of a proxied frame, can post to it directly.
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHostHandler, kHostWorld);
  // The part after "::" is the signal's detail, so only messages for this handler name arrive.
  const std::string signal = std::string("script-message-received::") + kHostHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(onScriptMessage), this);

  // Context and content manager can be set only at construction, hence g_object_new with
  // properties. The view holds its own references, so the local ones are released next.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  // Turns the floating reference into one owned here, so the view stays valid even if the window
  // drops it first. The destructor gives it back.
  g_object_ref_sink(view_);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.developerExtras ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view_, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Handlers on the window run before GTK passes the key to the focused widget, so a key can be
  // withheld from the page. The ids are kept to disconnect exactly these two later.
  keyPressHandler_ = g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  keyReleaseHandler_ = g_signal_connect(window_, "key-release-event", G_CALLBACK(onKey), this);
}

PageHost::~PageHost() {
  if (window_) {
    // The handler may already be gone, and disconnecting an unknown id makes GLib complain.
    if (keyPressHandler_ && g_signal_handler_is_connected(window_, keyPressHandler_))
      g_signal_handler_disconnect(window_, keyPressHandler_);
    if (keyReleaseHandler_ && g_signal_handler_is_connected(window_, keyReleaseHandler_))
      g_signal_handler_disconnect(window_, keyReleaseHandler_);
  }
  if (view_) {
    // Removes every handler that carries this object as its data. It must happen before the unref,
    // since the window may keep the view alive and its signals would then reach a destroyed
    // object.
    g_signal_handlers_disconnect_by_data(view_, this);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    g_object_unref(view_);
  }
}

GtkWidget* PageHost::widget() const { return GTK_WIDGET(view_); }

void PageHost::navigate() { webkit_web_view_load_uri(view_, options_.pageAddress.c_str()); }

void PageHost::focus() { gtk_widget_grab_focus(GTK_WIDGET(view_)); }

// A length of -1 means the script is NUL-terminated. No callback is passed, so its result and
// errors are dropped.
void PageHost::runScript(const std::string& script) {
  if (shuttingDown_ || !view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageHost::handleMessage(std::string_view text) {
  const HostMessage message = parseHostMessage(text);
  switch (message.kind) {
    case HostMessageKind::TerminalFocusOn:
      terminalFocused_ = true;
      break;
    case HostMessageKind::TerminalFocusOff:
      terminalFocused_ = false;
      // The shortcut state is dropped along with the focus, so keys seen in the terminal do not
      // affect later ones.
      shortcut_.reset();
      break;
    case HostMessageKind::OpenExternal: {
      auto url = validateExternalURL(message.url);
      // A refused link becomes a failed status and shares the log line below. Without an
      // openExternal handler a valid link counts as opened and nothing is logged.
      base::Status opened = url ? (options_.openExternal ? options_.openExternal(*url) : base::Status{})
                                : base::Status(base::fail(url.error()));
      if (!opened) options_.logger.logf("open external URL failed: %s", opened.error().message().c_str());
      break;
    }
    case HostMessageKind::Ignored:
      break;
  }
}

// TRUE ends the event here; FALSE lets GTK carry it on to the view.
gboolean PageHost::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  switch (host->shortcut_.onKey(keyEventOf(*event), host->terminalFocused_)) {
    case KeyDecision::PassOn:
      return FALSE;
    case KeyDecision::Swallow:
      return TRUE;
    case KeyDecision::SelectAll:
      host->runScript(selectAllScript());
      return TRUE;
  }
  return FALSE;
}

void PageHost::onScriptMessage(void*, void* value, gpointer self) {
  // WebKitGTK 4.1 hands the message as a WebKitJavascriptResult.
  auto* result = static_cast<WebKitJavascriptResult*>(value);
  JSCValue* jsValue = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  if (!jsValue || !jsc_value_is_string(jsValue)) return;
  auto* host = static_cast<PageHost*>(self);
  // The host world posts only from the launcher page; the check here also
  // holds should the top document ever be another one.
  const gchar* uri = webkit_web_view_get_uri(host->view_);
  // Both addresses are reduced by originOf before comparing, so the page may move to another path
  // of its origin and still be heard.
  if (!uri || originOf(uri) != originOf(host->options_.pageAddress)) return;
  gchar* text = jsc_value_to_string(jsValue);
  if (!text) return;
  host->handleMessage(text);
  g_free(text);
}

gboolean PageHost::onPermission(WebKitWebView*, GObject* request, gpointer) {
  // The terminals paste from the clipboard; every other kind keeps the
  // web view's default answer.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    // TRUE tells WebKit that the request has been answered here.
    webkit_permission_request_allow(WEBKIT_PERMISSION_REQUEST(request));
    return TRUE;
  }
  return FALSE;
}

// WebKit reports a load as finished after a failure too, so a failed load can leave both this line
// and the one from onLoadFailed.
void PageHost::onLoadChanged(WebKitWebView* view, int event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  static_cast<PageHost*>(self)->options_.logger.logf("page loaded url=%s", uri ? uri : "");
}

gboolean PageHost::onLoadFailed(WebKitWebView*, int, char*, GError* error, gpointer self) {
  static_cast<PageHost*>(self)->options_.logger.logf("page load failed: %s", error ? error->message : "unknown");
  // FALSE leaves the failure to WebKit, which shows its own error page.
  return FALSE;
}

void PageHost::onWebProcessTerminated(WebKitWebView*, int reason, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  const std::string what = reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed"
                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                               ? "web process exceeded its memory limit"
                               : "web process ended";
  // An end during shutdown or one requested through the API is not a failure, so onFailure hears
  // only of the others.
  if (host->shuttingDown_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (host->options_.onFailure) host->options_.onFailure(what);
}

}  // namespace tavix::desktop
