#pragma once
// The daemon's answer to one client message, without the transport: envelope checks in
// their fixed order, dispatch on the action, and the reply text. Main thread only (it
// reads the process-wide `userMode` and updates the caller's attached user).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/CloudRequest.h"
#include "util/JsonTreeScan.h"

namespace kobu {

// What a message asks for, read once from its "action" member; every decision about the
// message is taken from this, never from the action's text.
enum class Action {
    None,          // not read: an envelope check refused the message first
    CheckCookie,
    Status,
    Stop,
    CloudRequest,
    Cancel,
    MarkerName,    // spelt like an envelope check's marker: an error with an empty message
    Unknown,       // any other text (KOBU2218)
};

// Why a message gets an error reply: the code its message starts with ("[KOBU2218]: ..."
// is 2218; 0 for the texts that carry none) and the message the reply carries.
struct Failure {
    int code = 0;
    std::string message;
    // The envelope check that refused the message: "libProtoVerUnsupported",
    // "userNotProvided" or "invalidActionField" (and "parseMemoryExceeded"); the log line
    // names it. Null for a refused action.
    const char* marker = nullptr;
};

struct HandledMessage {
    std::int64_t clientId = -1;  // the identifier for the message's log lines
    Action action = Action::None;
    std::optional<Failure> failure;  // set exactly when `reply` is an error reply, which carries it
    // What the log line names: the marker of the failed check, else the action as written.
    std::string outcomeName;
    std::string reply;           // printed JSON, without white space, fitted to one frame
    CloudCall cloud;             // for "cloudRequest": what it asks, without the message text
    // For a "cancel" with a string cookie: the cookie of the requests to end. Its reply is
    // left to the caller, which knows the connection (cancelReply).
    std::optional<std::string> cancelCookie;
};

// The reply to a "cancel" once the caller has looked for the requests: whether it ended any.
// It carries no "cookie": that member named the request, whose own reply carries it.
std::string cancelReply(bool found);

// What the daemon has done since it started (the "counters" of "status").
struct DaemonCounters {
    std::uint64_t messages = 0;       // messages taken from tools
    std::uint64_t errorReplies = 0;   // replies with "status" "error", cloud ones included
    std::uint64_t cloudRequests = 0;
    std::uint64_t cloudOk = 0;
    std::uint64_t cloudErrors = 0;
    std::uint64_t cloudCancelled = 0;
    std::uint64_t cloudBusy = 0;      // KOBU2325
    std::uint64_t bytesToService = 0;
    std::uint64_t bytesFromService = 0;
    std::uint64_t connectionsDropped = 0;  // closed by the daemon by any of its rules
    std::uint64_t evictions = 0;           // closed to make room at the connection cap
};

// What the action "status" reports, gathered by the daemon when asked.
struct DaemonStatus {
    std::int64_t pid = 0;
    std::int64_t port = 0;
    std::string mode;                         // "normal", "server" or "user"
    std::optional<std::string> attachedUser;  // user mode, once attached
    std::int64_t uptimeMs = 0;
    std::int64_t connections = 0;
    std::int64_t queuedMessages = 0;
    std::int64_t cloudRequestsInFlight = 0;
    std::int64_t messagesHandled = 0;
    std::optional<std::string> logFile;
    std::string logLevel;
    bool socketActivated = false;  // the service manager handed over the listener and keeps it
    std::optional<std::string> cloudUrl;  // without any user part; none when refused
    std::string cloudRefused;             // why cloud requests are refused, else empty
    std::optional<std::string> cloudCaFile;  // ZEF_KOB_DAEMON_CLOUD_CA_FILE, when given
    bool cloudCaFileReadable = false;
    std::string credentialSource;
    bool peerCheck = true;
    DaemonCounters counters;
};
using DaemonStatusSource = std::function<DaemonStatus()>;

// Parsing one message may allocate at most this much; a message past it gets an error.
inline constexpr std::size_t ParseMemoryLimit = 32u * 1024u * 1024u;
// Messages from this size on are parsed without a tree of their "body" member.
inline constexpr std::size_t EnvelopeScanFromBytes = 4096;

// Whether messages from EnvelopeScanFromBytes on are parsed with the envelope scan. The scan
// follows one version of cJSON (mirroredTreeParserVersion), while the daemon loads whatever
// version the system has; under any other version every message is parsed whole, as short
// ones are, and the answers stay the parser's own.
class EnvelopeScanChoice {
public:
    // For a cJSON that reports `loadedVersion`. When the scan does not follow that version,
    // logs the warning KOBU2305 naming both versions: once, here.
    explicit EnvelopeScanChoice(std::string_view loadedVersion);
    bool scanFollowsParser() const { return scanFollowsParser_; }

private:
    bool scanFollowsParser_;
};

// The choice for the cJSON this process loaded (its cJSON_Version(), not the header's),
// made by the first call from any thread; every later call gives the same choice and logs
// nothing. The daemon makes it at start, where its warning falls under no client's limit
// on log lines.
const EnvelopeScanChoice& loadedEnvelopeScanChoice();

// How the handler parses a message under ParseMemoryLimit: whole when it is shorter than
// EnvelopeScanFromBytes or the scan does not follow the loaded parser, else with its "body"
// member checked and left out of the tree (parseEnvelope).
ParsedMessage parseClientMessage(const std::string& message, const EnvelopeScanChoice& scanChoice);

// Empty when the text is not JSON (logged; such a message gets no reply). In user mode
// the first user name seen is stored in `attachedUser` for good.
// `status` answers the action "status"; without it that action is unknown.
std::optional<HandledMessage> handleClientMessage(const std::string& message, std::string& attachedUser,
                                                  const DaemonStatusSource& status = {},
                                                  const EnvelopeScanChoice& scanChoice = loadedEnvelopeScanChoice());

// The error reply that stands in for a reply too large for one frame (logged).
std::string replyTooLarge(std::int64_t clientId);

// `reply`, or the error that stands in for it when it would not fit in one frame.
std::string fittedReply(std::string reply, std::int64_t clientId);

}  // namespace kobu
