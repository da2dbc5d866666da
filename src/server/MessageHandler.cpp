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
constexpr const char* markerParseTooCostly = "parseMemoryExceeded";

// A refusal's text and the code it starts with, which the compiler checks against the text.
class RefusalText {
public:
    consteval RefusalText(int code, std::string_view text) : code_(code), text_(text) {
        if (code != 0 && !startsWithCode(code, text)) {
            throw "the text does not start with its code";
        }
    }
    Failure failure(const char* marker = nullptr) const { return {code_, std::string(text_), marker}; }
    std::string_view text() const { return text_; }

private:
    static consteval bool startsWithCode(int code, std::string_view text) {
        constexpr std::string_view open = "[KOBU";
        if (!text.starts_with(open) || text.size() < open.size() + 5 || text[open.size() + 4] != ']') {
            return false;
        }
        int written = 0;
        for (const char digit : text.substr(open.size(), 4)) {
            if (digit < '0' || digit > '9') {
                return false;
            }
            written = written * 10 + (digit - '0');
        }
        return written == code;
    }

    int code_;
    std::string_view text_;
};

constexpr RefusalText textVersion{
    2036, "[KOBU2036]: The installed ZEF KOBU tools are outdated. Please update to the latest version."};
constexpr RefusalText textNoUser{0, "Username not provided by client. KOBU Daemon runs in user mode"};
constexpr RefusalText textOtherUser{2148, "[KOBU2148] KOBU Daemon is already attached to a user: "};
constexpr RefusalText textAction{
    2207, "[KOBU2207]: Missing action field or action field is not a string in JSON message received from client"};
constexpr RefusalText textCookie{
    2217, "[KOBU2217]: Missing or invalid cookie in checkCookie JSON message received from client"};
constexpr RefusalText textCancelCookie{
    2327, "[KOBU2327]: Missing or invalid cookie in cancel JSON message received from client"};
constexpr RefusalText textUnknownAction{2218, "[KOBU2218]: Unknown action in JSON message received from client"};
constexpr RefusalText textReplyTooLarge{2300, "[KOBU2300]: Reply to client exceeds the maximum message size"};
constexpr RefusalText textParseTooCostly{
    2301, "[KOBU2301]: JSON message received from client needs more memory to parse than KOBU Daemon allows"};
// An action spelt like a marker has always been refused with an empty message.
constexpr RefusalText textMarkerName{0, ""};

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

void checkProtocolVersion(const cJSON* request, std::int64_t clientId, std::optional<Failure>& refusal) {
    const cJSON* version = member(request, "libProtoVer");
    if (version == nullptr) {
        return;
    }
    // cJSON keeps the integer view cut toward zero and clamped to 32 bits.
    const int value = cJSON_IsNumber(version) ? version->valueint : 0;
    if (value >= 0 && value != 1 && value != 2) {
        refusal = textVersion.failure(markerVersion);
        logMessage(LogLevel::Error, functionName, clientId, refusal->message, "libProtoVer:", value);
    }
}

void checkUser(const cJSON* request, std::string& attachedUser, std::optional<Failure>& refusal) {
    const char* text = stringMember(request, "username");
    const std::string user = text != nullptr ? text : "";
    if (user.empty()) {
        refusal = textNoUser.failure(markerUser);
    } else if (attachedUser.empty()) {
        attachedUser = user;
    } else if (attachedUser != user) {
        refusal = textOtherUser.failure(markerUser);
        refusal->message += attachedUser;
    }
}

// The actions are compared exactly, letter case included.
Action actionNamed(std::string_view text) {
    static constexpr std::pair<std::string_view, Action> actions[] = {
        {"checkCookie", Action::CheckCookie},   {"status", Action::Status},
        {"stop", Action::Stop},                 {cloudRequestAction, Action::CloudRequest},
        {cancelAction, Action::Cancel},         {markerVersion, Action::MarkerName},
        {markerUser, Action::MarkerName},       {markerAction, Action::MarkerName},
    };
    for (const auto& [name, action] : actions) {
        if (text == name) {
            return action;
        }
    }
    return Action::Unknown;
}

// Reads the action unless an envelope check has refused the message already.
void readAction(const cJSON* request, HandledMessage& handled) {
    if (handled.failure) {
        return;
    }
    if (const char* action = stringMember(request, "action")) {
        handled.action = actionNamed(action);
        handled.outcomeName = action;
    } else {
        handled.failure = textAction.failure(markerAction);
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

Failure replyTooLargeFailure(std::int64_t clientId) {
    logMessage(LogLevel::Error, functionName, clientId, textReplyTooLarge.text());
    return textReplyTooLarge.failure();
}

void refuse(HandledMessage& handled, Failure failure) {
    handled.reply = errorReply(failure.message);
    handled.failure = std::move(failure);
}

// The reply of an action answered here, or its refusal. A refused envelope keeps its failure.
void answer(const cJSON* request, HandledMessage& handled, const DaemonStatusSource& status) {
    switch (handled.action) {
        case Action::None: refuse(handled, std::move(*handled.failure)); return;
        case Action::Status:
            if (status) {
                handled.reply = statusReply(request, status());
                return;
            }
            break;  // without a source of the figures the action is unknown
        case Action::Stop: handled.reply = stopReply(request, status && status().socketActivated); return;
        case Action::CheckCookie:
            if (const char* cookie = stringMember(request, "cookie")) {
                auto reply = printStringObject({{"status", "ok"}, {"cookie", cookie}}, framing::MaxMessageLength);
                if (reply) {
                    handled.reply = std::move(*reply);
                } else {
                    refuse(handled, replyTooLargeFailure(handled.clientId));
                }
                return;
            }
            refuse(handled, textCookie.failure());
            return;
        case Action::Cancel:  // one with a string cookie is answered by the caller
            refuse(handled, textCancelCookie.failure());
            return;
        case Action::MarkerName: refuse(handled, textMarkerName.failure()); return;
        case Action::CloudRequest:  // answered by the manager
        case Action::Unknown: break;
    }
    refuse(handled, textUnknownAction.failure());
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

std::string replyTooLarge(std::int64_t clientId) { return errorReply(replyTooLargeFailure(clientId).message); }

std::string fittedReply(std::string reply, std::int64_t clientId) {
    return framing::fitsFrame(reply.size()) ? std::move(reply) : replyTooLarge(clientId);
}

std::optional<HandledMessage> handleClientMessage(const std::string& message, std::string& attachedUser,
                                                  const DaemonStatusSource& status,
                                                  const EnvelopeScanChoice& scanChoice) {
    ParsedMessage parsed = parseClientMessage(message, scanChoice);
    const JsonPtr request = std::move(parsed.tree);
    if (parsed.overBudget) {
        logMessage(LogLevel::Error, functionName, -1, textParseTooCostly.text(), "message bytes:", message.size());
        HandledMessage refused;
        refuse(refused, textParseTooCostly.failure(markerParseTooCostly));
        refused.outcomeName = markerParseTooCostly;
        return refused;
    }
    if (!request) {
        logMessage(LogLevel::Error, functionName, -1, "[KOBU2206]: Invalid JSON message received from client");
        return std::nullopt;
    }
    HandledMessage handled;
    handled.clientId = readClientId(request.get());

    checkProtocolVersion(request.get(), handled.clientId, handled.failure);
    if (userMode) {
        checkUser(request.get(), attachedUser, handled.failure);
    }
    readAction(request.get(), handled);
    if (handled.failure) {
        handled.outcomeName = handled.failure->marker;
    }
    // A cloud request is answered later, by the manager: it gets no reply here.
    if (handled.action == Action::CloudRequest) {
        readCloudCall(handled.cloud, message, cJSON_IsString(member(request.get(), "path")),
                      stringMember(request.get(), "cookie"));
    } else if (handled.action == Action::Cancel && stringMember(request.get(), "cookie") != nullptr) {
        handled.cancelCookie = stringMember(request.get(), "cookie");
    } else {
        answer(request.get(), handled, status);
        if (!framing::fitsFrame(handled.reply.size())) {
            refuse(handled, replyTooLargeFailure(handled.clientId));
        }
    }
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
    if (handled->action == Action::CloudRequest) {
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
    if (handled->action == Action::Stop) {
        // The port is free before the reply leaves, so a tool that reads the reply can
        // start a new daemon at once.
        requestStop("requested by a client");
        connection.stopListening();
    }
    if (handled->failure) {
        ++errorRepliesSent;
    }
    const ConnectionResult sent = connection.daemonSend(std::move(handled->reply), std::move(ticket));
    logMessage(LogLevel::Debug, functionName, handled->clientId, "Daemon: daemonMessageHandler: immediate reply for:",
               ClientText(handled->outcomeName), "bytes written:", sent.value);
}

}  // namespace kobu
