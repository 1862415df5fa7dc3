/*
 * Puts an indicator with an open and an exit item into the notification area and passes clicks on
 * to two callbacks. add creates the indicator and its menu, remove takes both down, and the
 * destructor calls remove. Visibility isn't set by add: it follows the indicator's connection
 * signal, so it turns true only when a tray host answers.
 */
#include "desktop/tray_icon.h"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

namespace tavix::desktop {

TrayIcon::TrayIcon(base::Logger logger, std::function<void()> onOpen, std::function<void()> onExit)
    : logger_(std::move(logger)), onOpen_(std::move(onOpen)), onExit_(std::move(onExit)) {}

TrayIcon::~TrayIcon() { remove(); }

void TrayIcon::add(const std::string& id, const std::string& iconDir, const std::string& iconName,
                   const std::string& tip) {
  // A second add does nothing until remove has run.
  if (indicator_) return;
  // The icon is named by its file's full path, which tray hosts and the
  // indicator's own fallback both accept; a theme path of our own would
  // make the fallback walk the icon theme's search path.
  const std::string iconPath = iconDir + "/" + iconName + ".png";
  indicator_ = app_indicator_new(id.c_str(), iconPath.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, tip.c_str());
  menu_ = gtk_menu_new();
  // A new widget has a floating reference; sinking it gives us one of our own, which remove
  // releases.
  g_object_ref_sink(menu_);
  GtkWidget* open = gtk_menu_item_new_with_label(kTrayOpenLabel);
  GtkWidget* exit = gtk_menu_item_new_with_label(kTrayExitLabel);
  g_signal_connect(open, "activate", G_CALLBACK(onOpenItem), this);
  g_signal_connect(exit, "activate", G_CALLBACK(onExitItem), this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), exit);
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A middle click (the tray host's secondary activation) opens the window.
  app_indicator_set_secondary_activate_target(indicator_, open);
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnectionChanged), this);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void TrayIcon::remove() {
  if (!indicator_) return;
  // Disconnected first, so that the status change and release below can't call back into this
  // object.
  g_signal_handlers_disconnect_by_data(indicator_, this);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  if (menu_) {
    // Destroying the menu also destroys its items, whose handlers point to this object; the unref
    // then drops the reference from add.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  // Set by hand, as the signal that normally updates it is disconnected.
  visible_ = false;
}

void TrayIcon::onConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  // This can change back to false when the tray host goes away; closing the window then shuts the
  // launcher down instead of hiding it.
  tray->visible_ = connected != FALSE;
  if (tray->visible_)
    tray->logger_.logf("tray icon ready");
  else
    tray->logger_.logf("tray icon add failed: no tray host");
}

void TrayIcon::onOpenItem(GtkMenuItem*, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  tray->logger_.logf("tray open requested pid=%d", static_cast<int>(getpid()));
  if (tray->onOpen_) tray->onOpen_();
}

void TrayIcon::onExitItem(GtkMenuItem*, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  tray->logger_.logf("tray exit requested pid=%d", static_cast<int>(getpid()));
  if (tray->onExit_) tray->onExit_();
}

}  // namespace tavix::desktop
