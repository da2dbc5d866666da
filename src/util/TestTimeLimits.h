#pragma once
// Test-only: shorter forms of the daemon's own time limits, so that the test suite does
// not sit them out. Written by the entry point (and by tests) before any other thread
// exists; read afterwards without locks. Zero (always, outside tests) keeps the daemon's
// figure. Read from the environment only beside "ZEF_KOB_DAEMON_TEST_MODE=1"
// (chooseTestTimeLimits).

#include <chrono>

namespace kobu {

struct TestTimeLimits {
    std::chrono::milliseconds idle{0};           // "ZEF_KOB_DAEMON_TEST_IDLE_MS": the idle end (12 s)
    std::chrono::milliseconds transferLimit{0};  // "ZEF_KOB_DAEMON_TEST_TRANSFER_LIMIT_MS": a cloud request (8 s)
    std::chrono::milliseconds stall{0};          // "ZEF_KOB_DAEMON_TEST_STALL_MS": the stalled reader (2 s)
    // "ZEF_KOB_DAEMON_TEST_ROOM_IDLE_MS": how long a connection goes without a message before
    // it may be closed to make room at the connection cap (60 s)
    std::chrono::milliseconds roomIdle{0};
};
extern TestTimeLimits testTimeLimits;

// `own` unless a test shortened it to `shortened`.
inline std::chrono::milliseconds limitUnlessTest(std::chrono::milliseconds shortened, std::chrono::milliseconds own) {
    return shortened.count() > 0 ? shortened : own;
}

}  // namespace kobu
