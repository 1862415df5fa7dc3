// The launcher on a desktop: one instance per user and suffix, the web view's
// folders, the launcher server, the window with its tray icon, and the main
// loop until the window closes, the tray's "退出", SIGTERM or the server's end.
#pragma once

#include <memory>

#include "app/instance_isolation.h"
#include "app/process_log.h"
#include "app/stop_signals.h"
#include "base/error.h"
#include "platform/environment.h"

namespace tavix::app {

// True when a display is named (DISPLAY or WAYLAND_DISPLAY); without one the
// launcher runs headless.
bool hasDisplay(const platform::Environment& env);

// One thread of the run waits for the stop signals. An error ends the run as
// fatal. When the shutdown deadline passes
// with work still running, the process ends inside (ProcessLog::exitNow).
base::Status runDesktop(std::shared_ptr<const platform::Environment> env, const InstanceSettings& instance,
                        ProcessLog& log, const StopSignals& stopSignals, bool& displayOpened);

}  // namespace tavix::app
