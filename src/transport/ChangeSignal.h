#pragma once
// ChangeSignal: lets a thread wait for a change another thread makes to the daemon side
// (the listener closed, a connection's writes finished, the event loop ended) without
// polling. Whoever makes such a change announces it; waiters look again at what they
// wait for. An announcement with nobody waiting costs one atomic load.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kobu {

class ChangeSignal {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    void announce() {
        if (waiters_.load() == 0) {
            return;
        }
        {
            // Taken so that a waiter between its look and its wait cannot miss the change.
            std::lock_guard<std::mutex> guard(mutex_);
        }
        changed_.notify_all();
    }

    // Waits until `done()` holds or `deadline` passes; true when it holds.
    template <typename Done>
    bool waitUntil(SteadyTime deadline, Done done) {
        waiters_.fetch_add(1);
        bool held = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            held = changed_.wait_until(lock, deadline, done);
        }
        waiters_.fetch_sub(1);
        return held;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> waiters_{0};
};

}  // namespace kobu
