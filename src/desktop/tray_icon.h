// The launcher's icon in the desktop's notification area (an Ayatana
// AppIndicator), with the menu "打开 Tavix 管理器" / "退出". A desktop without
// a tray host is no failure: the icon is then just not visible, and closing
// the window quits.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "base/log.h"

typedef struct _AppIndicator AppIndicator;

namespace tavix::desktop {

inline constexpr const char* kTrayOpenLabel = "打开 Tavix 管理器";
inline constexpr const char* kTrayExitLabel = "退出";

class TrayIcon {
 public:
  TrayIcon(base::Logger logger, std::function<void()> onOpen, std::function<void()> onExit);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // iconDir holds "<iconName>.png"; id tells instances apart on the bus.
  void add(const std::string& id, const std::string& iconDir, const std::string& iconName, const std::string& tip);
  void remove();
  // True while a tray host shows the icon.
  bool visible() const { return visible_; }

 private:
  static void onConnectionChanged(AppIndicator* indicator, gboolean connected, gpointer self);
  static void onOpenItem(GtkMenuItem* item, gpointer self);
  static void onExitItem(GtkMenuItem* item, gpointer self);

  base::Logger logger_;
  std::function<void()> onOpen_;
  std::function<void()> onExit_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool visible_ = false;
};

}  // namespace tavix::desktop
