#pragma once
// Many raw clients on one thread: each sends checkCookie messages with cookies of its
// own, one at a time (closed loop), and checks every reply byte for byte. Also the probe
// that every stress test sends to see that the daemon still answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kobu::test {

inline constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"still"})";
inline constexpr const char* stillReply = R"({"status":"ok","cookie":"still"})";

struct LoadResult {
    std::size_t connected = 0;
    std::size_t correctReplies = 0;
    std::size_t wrongReplies = 0;  // a reply that is not the answer to that client's last message
    std::size_t lostClients = 0;   // connections that ended or stalled before all their replies came
};

// `tag` keeps the cookies of concurrent drivers apart.
LoadResult runClosedLoop(std::uint16_t port, std::size_t clients, std::size_t messagesPerClient,
                         const std::string& tag, std::chrono::seconds timeout = std::chrono::seconds(120));

// A number of the daemon's status reply ("connections", "queuedMessages", ...), asked on a
// fresh connection; nullopt when there is no reply or no such number.
std::optional<double> statusNumber(std::uint16_t port, const char* field);

// Raises the soft limit of open files to the hard limit; child processes inherit it.
void raiseOpenFileLimit();

// Open descriptors of a process (its sockets included).
std::size_t openDescriptorCount(int pid);

}  // namespace kobu::test
