// The launcher on a desktop: one instance per user and suffix, the web view's
// folders, the launcher server, the window with its tray icon, and the main
// loop until the window closes, the tray's "退出", SIGTERM or the server's end.
#pragma once

#include <signal.h>

#include <memory>

#include "app/instance_isolation.h"
#include "app/process_log.h"
#include "base/error.h"
#include "platform/environment.h"

namespace tavix::app {

// True when a display is named (DISPLAY or WAYLAND_DISPLAY); without one the
// launcher runs headless.
bool hasDisplay(const platform::Environment& env);

// stopSignals are blocked in every thread; one thread of the run waits for
// them. An error ends the run as fatal. When the shutdown deadline passes
// with work still running, the process ends inside (ProcessLog::exitNow).
base::Status runDesktop(std::shared_ptr<const platform::Environment> env, const InstanceSettings& instance,
                        ProcessLog& log, const sigset_t& stopSignals, bool& displayOpened);

}  // namespace tavix::app
