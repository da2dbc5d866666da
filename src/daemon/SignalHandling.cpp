#include "daemon/SignalHandling.h"

#include "logging/Logger.h"

namespace kobu {

platform::SignalWatcher::Handler daemonSignalHandler(std::function<void()> stop) {
    return [stop = std::move(stop)](platform::ProcessSignal signal) {
        if (signal == platform::ProcessSignal::Hangup) {
            // Reopened first, so that the line below is the new file's first.
            reopenLogFile();
            logMessage(LogLevel::Info, "daemonSignalHandler", -1, "Received signal", platform::signalName(signal));
            return;
        }
        logMessage(LogLevel::Info, "daemonSignalHandler", -1, "Received signal", platform::signalName(signal));
        stop();
    };
}

}  // namespace kobu
