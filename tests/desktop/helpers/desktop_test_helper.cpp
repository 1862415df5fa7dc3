// Peers for the desktop shell's tests under Xvfb:
//   tray-host                 a notification-area host on the session bus
//                             (org.kde.StatusNotifierWatcher); prints
//                             "tray-host ready", then "item <name>" per icon
//   close-window <title>      asks the window with that title to close, as a
//                             window manager's close button does
//   probe <page> <parent> <folder>
//                             the launcher's web view host alone on a page
//                             of the test: prints "title <text>" on each
//                             title change and "open-external <url>" for
//                             each link the host would open
#include "desktop/page_host.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

// Xlib names a macro "Status"; ours is a type.
#include <X11/Xlib.h>
#undef Status

namespace {

// Plays one of three outside parties for a test, chosen by main from the first argument. The tray
// host and the probe stay in a main loop and report events as they come, while close-window does
// one thing and exits. All three report through say, one line per event, so a test can follow them
// by reading standard output. Exit code 1 means a failure that was also printed, 2 means wrong
// arguments or no usable display. The XML below declares the interface that onWatcherCall and
// onWatcherProperty answer for, and the three must be changed together.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Standard output to a pipe is buffered in blocks, so without the flush a test waiting for a line
// would not see it until the buffer filled or the process ended.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Answers both registration methods. An item is announced on the bus and printed; registering a
// host has no effect beyond the empty reply.
void onWatcherCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // The ampersand in the format borrows the string from params instead of copying it, so it must
    // not be freed here.
    g_variant_get(params, "(&s)", &service);
    // A caller may register with an object path instead of a bus name. The path does not say who
    // owns it, so the sender's unique name is used: "/StatusNotifierItem" from ":1.42" becomes
    // ":1.42", while "org.example.Item" stays as it is.
    const std::string name = service && service[0] == '/' ? std::string(sender) : std::string(service ? service : "");
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
    say("item " + name);
  }
  // Each call needs exactly one reply, or the caller waits until its timeout. Both methods return
  // nothing, hence the null value.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* onWatcherProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
  // Claims a host from the start, so an application that asks before showing an icon finds one
  // without any RegisterStatusNotifierHost call.
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The item list is always empty; registered names appear only in the signal and on standard
  // output.
  return g_variant_new_strv(nullptr, 0);
}

int trayHost() {
  static const GDBusInterfaceVTable vtable{onWatcherCall, onWatcherProperty, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    say(std::string("tray-host failed: ") + error->message);
    return 1;
  }
  // The object goes up before the name is requested, so a client that sees the name appear can
  // call it at once.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    say(std::string("tray-host failed: ") + error->message);
    return 1;
  }
  g_variant_unref(owned);
  // Calls that arrive between this line and the start of the loop wait in the queue and are
  // dispatched once it runs.
  say("tray-host ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Nothing quits this loop; the test ends the process from outside.
  g_main_loop_run(loop);
  return 0;
}

// Searches the window tree depth first and returns the first window whose whole title matches, or
// 0. It has to go below the top level because a window manager may put application windows inside
// frames of its own.
Window findByTitle(Display* dpy, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  // The call also writes the screen's root window into root, which is only this call's copy. A
  // window that cannot be queried counts as having no match.
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False), type;
    int format;
    unsigned long n, after;
    unsigned char* name = nullptr;
    if (XGetWindowProperty(dpy, children[i], XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False, utf8, &type,
                           &format, &n, &after, &name) == Success &&
        name) {
      // Xlib puts a zero byte after the property data, so it can be compared as a C string.
      if (title == reinterpret_cast<char*>(name)) found = children[i];
      XFree(name);
    }
    if (!found) found = findByTitle(dpy, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

// Looks once and does not wait for the window to appear: a missing window gives 1, a missing
// display 2.
int closeWindow(const std::string& title) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  const Window w = findByTitle(dpy, DefaultRootWindow(dpy), title);
  if (!w) {
    say("no window");
    return 1;
  }
  XEvent ev{};
  // This is the WM_DELETE_WINDOW message of the window manager conventions. It only asks: the
  // application may close, hide or ignore it, so "close sent" does not mean that the window is
  // gone.
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  // XSendEvent only queues the request; this waits until the server has processed it.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  say("close sent");
  return 0;
}

void onTitle(GObject* view, GParamSpec*, gpointer) {
  const gchar* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  // A page without a title gives null, printed as "title " with nothing after it.
  say(std::string("title ") + (title ? title : ""));
}

int probe(const std::string& page, const std::string& parent, const std::string& folder) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The close-window mode can find the probe by this title.
  gtk_window_set_title(GTK_WINDOW(window), "probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  tavix::desktop::PageHostOptions options;
  options.pageAddress = page;
  options.parentHost = parent;
  options.folders = {folder};
  options.openExternal = [](const std::string& url) {
    say("open-external " + url);
    return tavix::base::Status{};
  };
  // Leaves the process straight from the callback, so a failure ends the probe with 1 even while
  // gtk_main is running.
  options.onFailure = [](const std::string& what) {
    say("failure " + what);
    std::exit(1);
  };
  tavix::desktop::PageHost host(GTK_WINDOW(window), options);
  // Connected before navigate, so the first title change is not missed.
  g_signal_connect(host.widget(), "notify::title", G_CALLBACK(onTitle), nullptr);
  // Closing the window ends gtk_main, and the probe then returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  host.navigate();
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  host.focus();
  gtk_main();
  return 0;
}

}  // namespace

// The argument counts include the program name and the mode, so a missing or extra argument ends
// at the usage text with 2.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tray-host") return trayHost();
  if (mode == "close-window" && argc == 3) return closeWindow(argv[2]);
  if (mode == "probe" && argc == 5) return probe(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: desktop_test_helper tray-host | close-window TITLE | probe PAGE PARENT FOLDER\n");
  return 2;
}
