// The daemon's handling of one client message: envelope checks, dispatch, reply.

#include "logging/Logger.h"
#include "server/CloudRequest.h"
#include "server/MessageHandler.h"
#include "server/ProxyManager.h"
#include "server/ProxyServer.h"
#include "server/Replies.h"
#include "server/ServerSettings.h"
#include "transport/Framing.h"
#include "util/Endpoint.h"
#include "util/Json.h"
#include "platform/JsonText.h"
#include "util/JsonTreeScan.h"

#include <cjson/cJSON.h>

#include <memory>
#include <stdexcept>

namespace kobu {
namespace {

constexpr const char* functionName = "daemonMessageHandler";

constexpr const char* markerVersion = "libProtoVerUnsupported";
constexpr const char* markerUser = "userNotProvided";
constexpr const char* markerAction = "invalidActionField";

constexpr const char* textVersion =
    "[KOBU2036]: The installed ZEF KOBU tools are outdated. Please update to the latest version.";
constexpr const char* textNoUser = "Username not provided by client. KOBU Daemon runs in user mode";
constexpr const char* textOtherUser = "[KOBU2148] KOBU Daemon is already attached to a user: ";
constexpr const char* textAction =
    "[KOBU2207]: Missing action field or action field is not a string in JSON message received from client";
constexpr const char* textCookie =
    "[KOBU2217]: Missing or invalid cookie in checkCookie JSON message received from client";
constexpr const char* textCancelCookie =
    "[KOBU2327]: Missing or invalid cookie in cancel JSON message received from client";
constexpr const char* textUnknownAction = "[KOBU2218]: Unknown action in JSON message received from client";
constexpr const char* textReplyTooLarge = "[KOBU2300]: Reply to client exceeds the maximum message size";
constexpr const char* textParseTooCostly =
    "[KOBU2301]: JSON message received from client needs more memory to parse than KOBU Daemon allows";
constexpr const char* markerParseTooCostly = "parseMemoryExceeded";

// Member lookup without regard to letter case; the first match wins. Non-objects have none.
const cJSON* member(const cJSON* request, const char* name) {
    return cJSON_IsObject(request) ? cJSON_GetObjectItem(request, name) : nullptr;
}

// The text of a string member; a member of another type counts as absent.
const char* stringMember(const cJSON* request, const char* name) {
    const cJSON* item = member(request, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Leading white space and a sign are accepted, text after the digits is ignored.
bool parseClientId(const char* text, std::int64_t& clientId) {
    try {
        clientId = std::stoll(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::int64_t readClientId(const cJSON* request) {
    const char* text = stringMember(request, "clientId");
    std::int64_t clientId = -1;
    if (text == nullptr) {
        return clientId;  // most tools send none
    }
    if (!parseClientId(text, clientId)) {
        logMessage(LogLevel::Debug, functionName, -1, "ProxyServer::daemonMessageHandler",
                   "No client ID received from client, setting default");
        clientId = -1;
    }
    return clientId;
}

struct Verdict {
    std::string outcome;
    std::string errorMessage;
};

void checkProtocolVersion(const cJSON* request, std::int64_t clientId, Verdict& verdict) {
    const cJSON* version = member(request, "libProtoVer");
    if (version == nullptr) {
        return;
    }
    // cJSON keeps the integer view cut toward zero and clamped to 32 bits.
    const int value = cJSON_IsNumber(version) ? version->valueint : 0;
    if (value >= 0 && value != 1 && value != 2) {
        verdict = {markerVersion, textVersion};
        logMessage(LogLevel::Error, functionName, clientId, verdict.errorMessage, "libProtoVer:", value);
    }
}

void checkUser(const cJSON* request, std::string& attachedUser, Verdict& verdict) {
    const char* text = stringMember(request, "username");
    const std::string user = text != nullptr ? text : "";
    if (user.empty()) {
        verdict = {markerUser, textNoUser};
    } else if (attachedUser.empty()) {
        attachedUser = user;
    } else if (attachedUser != user) {
        verdict = {markerUser, textOtherUser + attachedUser};
    }
}

void readAction(const cJSON* request, Verdict& verdict) {
    if (!verdict.outcome.empty()) {
        return;
    }
    if (const char* action = stringMember(request, "action")) {
        verdict.outcome = action;
    } else {
        verdict = {markerAction, textAction};
    }
}

// What the operating actions' replies carry back: the request's cookie, when it has one.
std::optional<std::string> cookieOf(const cJSON* request) {
    const char* cookie = stringMember(request, "cookie");
    return cookie != nullptr ? std::optional<std::string>(cookie) : std::nullopt;
}

std::string countersObject(const DaemonCounters& counters) {
    const std::pair<const char*, std::uint64_t> figures[] = {
        {"messages", counters.messages},
        {"errorReplies", counters.errorReplies},
        {"cloudRequests", counters.cloudRequests},
        {"cloudOk", counters.cloudOk},
        {"cloudErrors", counters.cloudErrors},
        {"cloudCancelled", counters.cloudCancelled},
        {"cloudBusy", counters.cloudBusy},
        {"bytesToService", counters.bytesToService},
        {"bytesFromService", counters.bytesFromService},
        {"connectionsDropped", counters.connectionsDropped},
        {"evictions", counters.evictions},
    };
    JsonObjectText object;
    for (const auto& [name, value] : figures) {
        object.addNumber(name, static_cast<std::int64_t>(value));
    }
    return std::move(object).finish();
}

std::string statusReply(const cJSON* request, const DaemonStatus& status) {
    JsonObjectText reply = replyHead("ok", std::nullopt);
    reply.addString("version", daemonVersion);
    reply.addNumber("pid", status.pid);
    reply.addNumber("port", status.port);
    reply.addString("mode", status.mode);
    reply.addOptionalString("attachedUser", status.attachedUser);
    reply.addNumber("uptimeMs", status.uptimeMs);
    reply.addNumber("connections", status.connections);
    reply.addNumber("queuedMessages", status.queuedMessages);
    reply.addNumber("cloudRequestsInFlight", status.cloudRequestsInFlight);
    reply.addNumber("messagesHandled", status.messagesHandled);
    reply.addOptionalString("logFile", status.logFile);
    reply.addString("logLevel", status.logLevel);
    reply.addBool("socketActivated", status.socketActivated);
    reply.addOptionalString("cloudUrl", status.cloudUrl);
    if (!status.cloudRefused.empty()) {
        reply.addString("cloudRefused", status.cloudRefused);
    }
    reply.addOptionalString("cloudCaFile", status.cloudCaFile);
    if (status.cloudCaFile) {
        reply.addBool("cloudCaFileReadable", status.cloudCaFileReadable);
    }
    reply.addString("credentialSource", status.credentialSource);
    reply.addString("peerCheck", status.peerCheck ? "on" : "off");
    reply.addRaw("counters", countersObject(status.counters));
    if (const auto cookie = cookieOf(request)) {
        reply.addString("cookie", *cookie);
    }
    return std::move(reply).finish();
}

// A daemon whose port the service manager keeps says so: waiting for the port to be free
// would wait for ever, and the next connection starts a new daemon.
std::string stopReply(const cJSON* request, bool socketActivated) {
    JsonObjectText reply = replyHead("ok", cookieOf(request));
    if (socketActivated) {
        reply.addBool("socketActivated", true);
    }
    return std::move(reply).finish();
}

// The reply text, or the KOBU2300 error when it would not fit in one frame.
std::string buildReply(const cJSON* request, Verdict& verdict, std::int64_t clientId,
                       const DaemonStatusSource& status) {
    if (verdict.outcome == "status" && status) {
        return statusReply(request, status());
    }
    if (verdict.outcome == "stop") {
        return stopReply(request, status && status().socketActivated);
    }
    if (verdict.outcome == "checkCookie") {
        if (const char* cookie = stringMember(request, "cookie")) {
            auto reply = printStringObject({{"status", "ok"}, {"cookie", cookie}}, framing::MaxMessageLength);
            if (reply) {
                return std::move(*reply);
            }
            return replyTooLarge(clientId);
        }
        verdict.errorMessage = textCookie;
    } else if (verdict.outcome == cancelAction) {
        verdict.errorMessage = textCancelCookie;  // one with a string cookie is answered by the caller
    } else if (verdict.outcome != markerVersion && verdict.outcome != markerUser && verdict.outcome != markerAction) {
        verdict.errorMessage = textUnknownAction;
    }
    return errorReply(verdict.errorMessage);
}

}  // namespace

EnvelopeScanChoice::EnvelopeScanChoice(std::string_view loadedVersion)
    : scanFollowsParser_(loadedVersion == mirroredTreeParserVersion) {
    if (!scanFollowsParser_) {
        std::string text = "[KOBU2305]: The JSON library loaded is cJSON ";
        text.append(loadedVersion)
            .append(", but the message scan follows cJSON ")
            .append(mirroredTreeParserVersion)
            .append(": every message is parsed whole");
        logMessage(LogLevel::Warn, functionName, -1, text);
    }
}

const EnvelopeScanChoice& loadedEnvelopeScanChoice() {
    static const EnvelopeScanChoice choice(cJSON_Version());
    return choice;
}

// An over-budget parse is told apart from a text that is not JSON. A cloud request's body is
// forwarded as the text the tool wrote and never read from the tree, so it is only checked,
// not built; its cost still counts against the budget. A short message's body costs less to
// build than looking for it does; either way gives the same answer.
ParsedMessage parseClientMessage(const std::string& message, const EnvelopeScanChoice& scanChoice) {
    if (message.size() < EnvelopeScanFromBytes || !scanChoice.scanFollowsParser()) {
        return parseWhole(message, ParseMemoryLimit);
    }
    return parseEnvelope(message, "body", ParseMemoryLimit);
}

std::string cancelReply(bool found) {
    JsonObjectText reply = replyHead("ok", std::nullopt);
    reply.addBool("cancelled", found);
    return std::move(reply).finish();
}

std::string replyTooLarge(std::int64_t clientId) {
    logMessage(LogLevel::Error, functionName, clientId, textReplyTooLarge);
    return errorReply(textReplyTooLarge);
}

std::string fittedReply(std::string reply, std::int64_t clientId) {
    return framing::fitsFrame(reply.size()) ? std::move(reply) : replyTooLarge(clientId);
}

std::optional<HandledMessage> handleClientMessage(const std::string& message, std::string& attachedUser,
                                                  const DaemonStatusSource& status,
                                                  const EnvelopeScanChoice& scanChoice) {
    ParsedMessage parsed = parseClientMessage(message, scanChoice);
    const JsonPtr request = std::move(parsed.tree);
    if (parsed.overBudget) {
        logMessage(LogLevel::Error, functionName, -1, textParseTooCostly, "message bytes:", message.size());
        return HandledMessage{-1, markerParseTooCostly, errorReply(textParseTooCostly), false, {}, {}};
    }
    if (!request) {
        logMessage(LogLevel::Error, functionName, -1, "[KOBU2206]: Invalid JSON message received from client");
        return std::nullopt;
    }
    HandledMessage handled;
    handled.clientId = readClientId(request.get());

    Verdict verdict;
    checkProtocolVersion(request.get(), handled.clientId, verdict);
    if (userMode) {
        checkUser(request.get(), attachedUser, verdict);
    }
    readAction(request.get(), verdict);
    // A cloud request is answered later, by the manager: it gets no reply here.
    if (verdict.outcome == cloudRequestAction) {
        readCloudCall(handled.cloud, message, cJSON_IsString(member(request.get(), "path")),
                      stringMember(request.get(), "cookie"));
    } else if (verdict.outcome == cancelAction && stringMember(request.get(), "cookie") != nullptr) {
        handled.cancelCookie = stringMember(request.get(), "cookie");
    } else {
        handled.reply = buildReply(request.get(), verdict, handled.clientId, status);
    }
    handled.stopRequested = verdict.outcome == "stop";
    handled.outcome = std::move(verdict.outcome);
    return handled;
}

void ProxyServer::daemonMessageHandler(std::string message, ReplyTicket ticket) {
    logEntry(functionName);
    ++messagesHandled;
    // The lines this message causes count against its client's limit, so that a client
    // sending nothing but bad messages cannot fill the log.
    const TcpConnection::ClientLogScope clientLines(connection, ticket);
    auto handled = handleClientMessage(message, attachedUser, [this] { return currentStatus(); });
    if (!handled) {
        return;  // no reply: the ticket is given back unused
    }
    if (handled->outcome == cloudRequestAction) {
        handled->cloud.message = std::move(message);
        manager->cloudRequest(std::move(handled->cloud), handled->clientId, std::move(ticket));
        return;
    }
    if (handled->cancelCookie) {
        const std::size_t cancelled = manager->cancelCloudRequest(ticket.connectionSerial(),
                                                                  *handled->cancelCookie, handled->clientId);
        errorRepliesSent += cancelled;  // each cancelled request has had its error reply
        handled->reply = cancelReply(cancelled > 0);
    }
    if (handled->stopRequested) {
        // The port is free before the reply leaves, so a tool that reads the reply can
        // start a new daemon at once.
        requestStop("requested by a client");
        connection.stopListening();
    }
    if (isErrorReply(handled->reply)) {
        ++errorRepliesSent;
    }
    const ConnectionResult sent = connection.daemonSend(fittedReply(std::move(handled->reply), handled->clientId),
                                                        std::move(ticket));
    logMessage(LogLevel::Debug, functionName, handled->clientId, "Daemon: daemonMessageHandler: immediate reply for:",
               ClientText(handled->outcome), "bytes written:", sent.value);
}

}  // namespace kobu
