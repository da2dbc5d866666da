#pragma once
// What the daemon does with the process signals. The handler runs on the signal
// watcher's thread (see platform/Signals.h).

#include "platform/Signals.h"

#include <functional>

namespace kobu {

// SIGHUP reopens the log file (how outside tools rotate it). SIGTERM and SIGINT are
// logged at info with their name and call `stop`, which starts the daemon's clean end and
// returns; a second one ends the process at once (the watcher's rule).
platform::SignalWatcher::Handler daemonSignalHandler(std::function<void()> stop);

}  // namespace kobu
