#pragma once
// What the event loop's implementation files share: the keys of the interest set and
// the names of a poll's failure events.

#include "platform/Poller.h"

#include <cstdint>

namespace kobu::loopkeys {

// Keys of the interest set, in the order a pass serves them; a connection's key is its
// serial number after these, so the order of keys is the order of acceptance.
inline constexpr std::uint64_t WakeKey = 0;
inline constexpr std::uint64_t ListenerKey = 1;
inline constexpr std::uint64_t FirstClientKey = 2;

inline constexpr std::int16_t PollFailureEvents = platform::PollErr | platform::PollHup | platform::PollNval;

struct PollEventDescription {
    const char* name;
    bool isError;
};

// Hang-up first: a peer that vanished reports it together with an error.
inline PollEventDescription describePollEvent(std::int16_t events) {
    if (events & platform::PollHup) {
        return {"POLLHUP", false};
    }
    if (events & platform::PollErr) {
        return {"POLLERR", true};
    }
    return {"POLLNVAL", false};
}

}  // namespace kobu::loopkeys
