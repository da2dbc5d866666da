#pragma once
// Reaching the daemon: connect, and when asked, start it on demand or replace a daemon of
// another version first. The one implementation behind the client library and kobu-client.
// Called on the thread that owns the ToolConnection; it may sleep between attempts.

#include "transport/ToolConnection.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kobu::client {

// A failure of the client as code ("KOBU1400") and text after it.
struct Failure {
    std::string code;
    std::string message;
};

// "[KOBU1300]: text" as {"KOBU1300", "text"}; a text without a code gets `fallbackCode`.
Failure failureOf(const std::string& codedText, const char* fallbackCode = "");

// Whom to reach and how.
struct DaemonTarget {
    std::uint16_t port = 0;
    bool portGiven = false;  // the started daemon is told the port through its variable
    bool userMode = false;
    bool checkOwner = true;
    std::int32_t timeoutMs = 10000;
    std::int32_t startTimeoutMs = 10000;
    std::string daemonPath;  // empty: beside the program, then PATH
    std::string username;    // for the operating actions in user mode
    bool restartOnMismatch = false;  // replace a normal-mode daemon whose settings differ
    std::function<void(const std::string&)> notice;
};

// {"action":...} for the operating actions; in user mode with the user the daemon wants.
std::string operatingMessage(const char* action, const DaemonTarget& target);

// Opens `connection` to the daemon. With `start`, a daemon is started when none answers
// (KOBU1401 when that fails), and a normal-mode daemon of another version is stopped and
// replaced first. Without, no daemon gives KOBU1400.
std::optional<Failure> openConnection(ToolConnection& connection, const DaemonTarget& target, bool start);

// True once nothing accepts on the port; false when something still does after `limitMs`.
bool waitUntilPortIsFree(const DaemonTarget& target, std::int32_t limitMs);

// The daemon closes every connection as it ends: anything but a time-out on its
// connection means it has gone. False when the connection stayed open for `limitMs`.
bool waitUntilConnectionCloses(ToolConnection& connection, std::int32_t limitMs);

}  // namespace kobu::client
