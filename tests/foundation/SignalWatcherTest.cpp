// The process signal watcher, in this process: signals are sent to the process itself.

#include "platform/Signals.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kobu {
namespace {

using platform::ProcessSignal;
using platform::SignalWatcher;

// What the handler saw, read from the test's thread.
struct Received {
    std::mutex lock;
    std::vector<ProcessSignal> signals;
    std::vector<std::thread::id> threads;

    SignalWatcher::Handler handler() {
        return [this](ProcessSignal signal) {
            std::lock_guard guard(lock);
            signals.push_back(signal);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return signals.size();
    }
};

// A process-directed signal, as another process sends it: raise() would direct it at
// this thread alone, where the signals are blocked.
void sendToSelf(int signal) { ::kill(::getpid(), signal); }

TEST(SignalWatcher, HandsEachSignalToTheHandlerOnItsOwnThread) {
    struct Case {
        int number;
        ProcessSignal signal;
        const char* name;
    };
    const Case cases[] = {{SIGHUP, ProcessSignal::Hangup, "SIGHUP"},
                          {SIGTERM, ProcessSignal::Terminate, "SIGTERM"},
                          {SIGINT, ProcessSignal::Interrupt, "SIGINT"}};
    for (const Case& c : cases) {
        Received received;
        {
            SignalWatcher watcher(received.handler());
            ASSERT_TRUE(watcher.watching());
            // Hang-ups never end the process, however many; a pending signal is not
            // counted twice, so the next is sent only once the first has arrived.
            const std::size_t sends = c.signal == ProcessSignal::Hangup ? 2 : 1;
            for (std::size_t sent = 1; sent <= sends; ++sent) {
                sendToSelf(c.number);
                ASSERT_TRUE(test::waitFor([&] { return received.count() == sent; }, std::chrono::seconds(5)))
                    << c.name;
            }
        }
        std::lock_guard guard(received.lock);
        EXPECT_EQ(received.signals.front(), c.signal) << c.name;
        EXPECT_NE(received.threads.front(), std::this_thread::get_id()) << c.name;
        EXPECT_STREQ(platform::signalName(c.signal), c.name);
    }
}

TEST(SignalWatcher, GivesTheThreadItsSignalMaskBack) {
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    ASSERT_FALSE(sigismember(&before, SIGTERM));
    {
        Received received;
        SignalWatcher watcher(received.handler());
        sigset_t during;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &during);
        EXPECT_TRUE(sigismember(&during, SIGTERM));
    }
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_FALSE(sigismember(&after, SIGTERM));
    EXPECT_FALSE(sigismember(&after, SIGHUP));
}

TEST(SignalWatcherDeathTest, SecondRequestToEndEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Received received;
            SignalWatcher watcher(received.handler());
            sendToSelf(SIGTERM);
            test::waitFor([&] { return received.count() == 1; }, std::chrono::seconds(5));
            // The handler has started the clean end, which here never finishes.
            sendToSelf(SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
}  // namespace kobu
