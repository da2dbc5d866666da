#pragma once
// The daemon's answer to one client message, without the transport: envelope checks in
// their fixed order, dispatch on the action, and the reply text. Main thread only (it
// reads the process-wide `userMode` and updates the caller's attached user).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kobu {

struct HandledMessage {
    std::int64_t clientId = -1;  // the identifier for the message's log lines
    std::string outcome;         // the action, or the marker of the failed check
    std::string reply;           // printed JSON, without white space
};

// Parsing one message may allocate at most this much; a message past it gets an error.
inline constexpr std::size_t ParseMemoryLimit = 32u * 1024u * 1024u;

// Empty when the text is not JSON (logged; such a message gets no reply). In user mode
// the first user name seen is stored in `attachedUser` for good.
std::optional<HandledMessage> handleClientMessage(const std::string& message, std::string& attachedUser);

// The error reply that stands in for a reply too large for one frame (logged).
std::string replyTooLarge(std::int64_t clientId);

}  // namespace kobu
