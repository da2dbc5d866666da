#pragma once
// The process signals the daemon answers, in the same words on every system:
//   Terminate  SIGTERM; on Windows the console's break, close, log-off and shut-down events
//   Interrupt  SIGINT; on Windows the console's Ctrl+C event
//   Hangup     SIGHUP; none on Windows

#include <functional>
#include <memory>

namespace kobu::platform {

enum class ProcessSignal { Terminate, Interrupt, Hangup };

// "SIGTERM", "SIGINT" or "SIGHUP".
inline const char* signalName(ProcessSignal signal) {
    switch (signal) {
    case ProcessSignal::Terminate: return "SIGTERM";
    case ProcessSignal::Interrupt: return "SIGINT";
    case ProcessSignal::Hangup: return "SIGHUP";
    }
    return "unknown signal";
}

// Receives the signals on a thread of its own and calls the handler there, one signal at
// a time. The first Terminate or Interrupt goes to the handler, which starts the clean
// end and returns without waiting for it; any later one ends the process at once, with
// the exit code the system's shells give a process ended by that signal (128 + its
// number on POSIX). Every Hangup goes to the handler.
//
// Construct it on the main thread before any other thread starts: on POSIX the signals
// are blocked in the constructing thread, every thread started afterwards inherits that,
// and only the watcher takes them. The destructor stops and joins the watcher and, when
// it runs on the constructing thread, gives that thread its earlier signal mask back.
class SignalWatcher {
public:
    using Handler = std::function<void(ProcessSignal)>;

    explicit SignalWatcher(Handler handler);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // False when the watcher could not start; the signals then keep their usual effect.
    bool watching() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kobu::platform
