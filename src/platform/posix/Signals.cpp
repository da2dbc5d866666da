/*
 * Turns SIGTERM, SIGINT and SIGHUP into handler calls on a thread of its own. The constructor
 * blocks the three signals in the calling thread and opens a signalfd for them plus a stop pipe.
 * It then starts a thread that polls both descriptors. The destructor writes to the pipe, joins
 * the thread, closes the descriptors and restores the earlier mask. A second terminate or
 * interrupt ends the process at once.
 */
#include "platform/Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kobu::platform {
namespace {

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Any other number gives false, and receiveOne drops the signal.
bool toProcessSignal(std::uint32_t number, ProcessSignal& signal) {
    switch (number) {
    case SIGTERM: signal = ProcessSignal::Terminate; return true;
    case SIGINT: signal = ProcessSignal::Interrupt; return true;
    case SIGHUP: signal = ProcessSignal::Hangup; return true;
    default: return false;
    }
}

void closeDescriptor(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// The signals arrive through a signalfd, so the watcher can wait for them and for its own
// stop request in one poll; no signal handler runs, so no other thread's system call is
// ever interrupted by them.
struct SignalWatcher::State {
    Handler handler;
    // pthread_sigmask changes only the calling thread's mask, so the destructor restores it only
    // when it runs on this same thread.
    pthread_t owner = ::pthread_self();
    sigset_t previousMask{};
    int signalDescriptor = -1;
    int stopPipe[2] = {-1, -1};
    bool endRequested = false;  // watcher thread only
    std::thread thread;

    void run() {
        pollfd entries[2] = {{signalDescriptor, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        for (;;) {
            // With no timeout, the loop ends only on a stop request or on a poll error other than
            // EINTR.
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // The stop pipe is checked first, so a stop request wins over a signal that is ready
            // at the same moment.
            if (entries[1].revents != 0) {
                return;
            }
            if (entries[0].revents != 0) {
                receiveOne();
            }
        }
    }

    void receiveOne() {
        signalfd_siginfo info{};
        // A short or failed read drops this wakeup, and the loop polls again.
        if (::read(signalDescriptor, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
            return;
        }
        ProcessSignal signal{};
        if (!toProcessSignal(info.ssi_signo, signal)) {
            return;
        }
        // Hangup never counts toward ending. For example, SIGINT sets endRequested and calls the
        // handler; a later SIGTERM then exits with 128 + 15 = 143 without calling it.
        if (signal != ProcessSignal::Hangup) {
            if (endRequested) {
                std::_Exit(128 + static_cast<int>(info.ssi_signo));
            }
            endRequested = true;
        }
        handler(signal);
    }

    void releaseDescriptors() {
        closeDescriptor(signalDescriptor);
        closeDescriptor(stopPipe[0]);
        closeDescriptor(stopPipe[1]);
    }
};

SignalWatcher::SignalWatcher(Handler handler) : state_(std::make_unique<State>()) {
    state_->handler = std::move(handler);
    const sigset_t set = watchedSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &state_->previousMask);
    state_->signalDescriptor = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (state_->signalDescriptor >= 0 && ::pipe2(state_->stopPipe, O_CLOEXEC) == 0) {
        try {
            // The thread holds a raw State pointer; the destructor joins it before state_ is
            // destroyed.
            state_->thread = std::thread([state = state_.get()] { state->run(); });
            return;
        } catch (const std::system_error&) {
        }
    }
    // No thread runs here, so watching() reports false, and the signals are unblocked again.
    state_->releaseDescriptors();
    ::pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
}

SignalWatcher::~SignalWatcher() {
    if (state_->thread.joinable()) {
        const char stop = 0;
        (void)!::write(state_->stopPipe[1], &stop, 1);
        state_->thread.join();
    }
    state_->releaseDescriptors();
    if (::pthread_equal(state_->owner, ::pthread_self())) {
        ::pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
    }
}

bool SignalWatcher::watching() const { return state_->thread.joinable(); }

}  // namespace kobu::platform
