#include "platform/Signals.h"

#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kobu::platform {

namespace {

// What the system's shells report for a program ended by a console event.
constexpr int consoleEventExitCode = static_cast<int>(0xC000013AU);

bool toProcessSignal(DWORD event, ProcessSignal& signal) {
    switch (event) {
    case CTRL_C_EVENT: signal = ProcessSignal::Interrupt; return true;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signal = ProcessSignal::Terminate; return true;
    default: return false;
    }
}

// The system ends the process as soon as the routine returns from these events, so the
// routine holds on while the clean end runs (the system allows it a few seconds).
bool endsProcessOnReturn(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// What the console routine sees of the active watcher.
class EventQueue {
public:
    virtual void post(ProcessSignal signal) = 0;

protected:
    ~EventQueue() = default;
};

}  // namespace

// The system calls the console routine on a thread it creates for each event; the routine
// only queues the event, and the watcher's own thread calls the handler, one at a time.
struct SignalWatcher::State final : EventQueue {
    Handler handler;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ProcessSignal> pending;  // guarded by mutex
    bool stopping = false;              // guarded by mutex
    bool endRequested = false;          // watcher thread only
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !pending.empty(); });
            if (stopping) {
                return;
            }
            const ProcessSignal signal = pending.front();
            pending.pop_front();
            lock.unlock();
            deliver(signal);
            lock.lock();
        }
    }

    void deliver(ProcessSignal signal) {
        if (signal != ProcessSignal::Hangup) {
            if (endRequested) {
                std::_Exit(consoleEventExitCode);
            }
            endRequested = true;
        }
        handler(signal);
    }

    void post(ProcessSignal signal) override {
        {
            std::lock_guard lock(mutex);
            pending.push_back(signal);
        }
        changed.notify_one();
    }
};

namespace {

// The console routine takes no argument, so the one active watcher is found here.
std::mutex activeMutex;
EventQueue* activeState = nullptr;  // guarded by activeMutex

BOOL WINAPI consoleEventRoutine(DWORD event) {
    ProcessSignal signal{};
    if (!toProcessSignal(event, signal)) {
        return FALSE;
    }
    {
        std::lock_guard lock(activeMutex);
        if (activeState == nullptr) {
            return FALSE;
        }
        activeState->post(signal);
    }
    if (endsProcessOnReturn(event)) {
        // Returning would end the process before the clean end; the process ends this
        // thread itself when main returns, or the system does after its time limit.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

SignalWatcher::SignalWatcher(Handler handler) : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    try {
        state_->thread = std::thread([state = state_.get()] { state->run(); });
    } catch (const std::system_error&) {
        return;
    }
    std::lock_guard lock(activeMutex);
    activeState = state_.get();
    if (!::SetConsoleCtrlHandler(consoleEventRoutine, TRUE)) {
        activeState = nullptr;
    }
}

SignalWatcher::~SignalWatcher() {
    {
        std::lock_guard lock(activeMutex);
        if (activeState == state_.get()) {
            ::SetConsoleCtrlHandler(consoleEventRoutine, FALSE);
            activeState = nullptr;
        }
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

bool SignalWatcher::watching() const {
    std::lock_guard lock(activeMutex);
    return state_->thread.joinable() && activeState == state_.get();
}

}  // namespace kobu::platform
