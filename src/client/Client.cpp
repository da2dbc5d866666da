#include <kobu/Client.h>

#include "client/DaemonStart.h"
#include "transport/ToolConnection.h"
#include "util/Endpoint.h"
#include "util/Json.h"
#include "util/JsonSpan.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

namespace kobu {

namespace {

using Clock = std::chrono::steady_clock;

// Requests whose wait ran out, remembered by cookie so that their late replies are
// dropped; beyond this many the connection is closed instead.
constexpr std::size_t AbandonedLimit = 64;
constexpr std::int32_t StopEndLimitMs = 15000;
// The protocol version this client speaks.
constexpr int ProtocolVersion = 2;

Result failed(const client::Failure& failure) {
    Result result;
    result.code = failure.code;
    result.message = failure.message;
    return result;
}

// The string "cookie" of a message as the daemon reads it (the first member of that name,
// letter case aside), or of a reply as the daemon writes it; none when it is no string.
std::optional<std::string> cookieOf(const cJSON* object, bool anyCase) {
    const cJSON* cookie = anyCase ? cJSON_GetObjectItem(object, "cookie")
                                  : cJSON_GetObjectItemCaseSensitive(object, "cookie");
    return cJSON_IsString(cookie) ? std::optional<std::string>(cookie->valuestring) : std::nullopt;
}

// The message with "clientId" and "libProtoVer" where the tool's text has none: put in
// right after the opening brace, the tool's own text following as it was written (a
// cloud request's body reaches the service byte for byte).
std::string withEnvelope(const std::string& text, const cJSON* message) {
    std::string added;
    if (cJSON_GetObjectItem(message, "clientId") == nullptr) {
        added += "\"clientId\":\"" + std::to_string(platform::currentProcessId()) + "\"";
    }
    if (cJSON_GetObjectItem(message, "libProtoVer") == nullptr) {
        added += std::string(added.empty() ? "" : ",") + "\"libProtoVer\":" + std::to_string(ProtocolVersion);
    }
    if (added.empty()) {
        return text;
    }
    const std::size_t brace = text.find('{') + 1;
    return text.substr(0, brace) + added + (message->child != nullptr ? "," : "") + text.substr(brace);
}

std::string excerpt(const std::string& text) { return text.size() <= 200 ? text : text.substr(0, 200) + "..."; }

Result resultOf(std::string replyText, const cJSON* reply) {
    Result result;
    result.reply = std::move(replyText);
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(reply, "status");
    const cJSON* httpStatus = cJSON_GetObjectItemCaseSensitive(reply, "httpStatus");
    if (cJSON_IsNumber(httpStatus)) {
        result.httpStatus = httpStatus->valueint;
    }
    if (!cJSON_IsString(status)) {
        result.code = "KOBU1405";
        result.message = "the reply has no \"status\": " + excerpt(result.reply);
        return result;
    }
    result.status = status->valuestring;
    if (result.status != "ok") {
        const cJSON* message = cJSON_GetObjectItemCaseSensitive(reply, "message");
        const client::Failure failure = client::failureOf(cJSON_IsString(message) ? message->valuestring : "");
        result.code = failure.code;
        result.message = failure.message;
    }
    return result;
}

bool isTimeout(const std::string& code) { return code == "KOBU1082" || code == "KOBU1084" || code == "KOBU1086"; }

// The span of a top-level member's value in a reply the tree parser accepts.
std::optional<std::string_view> memberOf(const std::string& reply, const std::string& name) {
    const JsonPtr tree(cJSON_ParseWithLength(reply.data(), reply.size()));
    if (!cJSON_IsObject(tree.get())) {
        return std::nullopt;
    }
    return findMemberValue(reply, name, true, true);
}

}  // namespace

std::string Result::describe() const {
    if (ok()) {
        return {};
    }
    return code.empty() ? message : "[" + code + "]: " + message;
}

std::optional<std::string> Result::text(const std::string& name) const {
    const auto value = memberOf(reply, name);
    if (!value || value->empty() || value->front() != '"') {
        return std::nullopt;
    }
    return decodeJsonString(*value);
}

std::optional<double> Result::number(const std::string& name) const {
    const auto value = memberOf(reply, name);
    if (!value) {
        return std::nullopt;
    }
    const JsonPtr number(cJSON_ParseWithLength(value->data(), value->size()));
    return cJSON_IsNumber(number.get()) ? std::optional<double>(number->valuedouble) : std::nullopt;
}

std::optional<std::string> Result::json(const std::string& name) const {
    const auto value = memberOf(reply, name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

struct Client::State {
    explicit State(ClientOptions options);

    std::optional<client::Failure> ensureOpen(bool start, const std::optional<std::string>& cookie,
                                              std::int32_t timeoutMs);
    void dropArrived();
    Result exchange(const std::string& messageText, const std::optional<std::string>& cookie, bool start,
                    std::int32_t timeoutMs = 0);
    Result awaitReply(const std::optional<std::string>& cookie, Clock::time_point deadline);
    void abandon(const std::optional<std::string>& cookie);
    void close();

    ClientOptions options;
    client::DaemonTarget target;
    ToolConnection connection;
    // Cookies of requests on this connection whose wait ran out before their reply came.
    std::deque<std::string> abandoned;
};

Client::State::State(ClientOptions givenOptions) : options(std::move(givenOptions)) {
    target.portGiven = options.port != 0;
    target.port = target.portGiven ? options.port : portFromEnvironment(options.userMode);
    target.userMode = options.userMode;
    target.checkOwner = peerCheckFromEnvironment();
    target.timeoutMs = options.timeoutMs;
    target.startTimeoutMs = options.startTimeoutMs;
    target.daemonPath = options.daemonPath;
    target.username = options.username;
    target.restartOnMismatch = options.restartOnMismatch;
    target.notice = options.notice ? options.notice : [](const std::string& text) {
        std::cerr << "kobu: " << text << std::endl;
    };
}

void Client::State::close() {
    connection.close();
    abandoned.clear();
}

// No request waits here, so whatever has arrived answers none. Late replies of requests
// whose wait ran out are dropped; anything else (a second reply, one nobody asked for, the
// end of the connection: the daemon stopped, or was replaced) leaves the order of the
// replies to come unknown, so the connection is closed before anything is sent.
void Client::State::dropArrived() {
    while (auto arrived = connection.takeArrived()) {
        const JsonPtr reply(arrived->ok() ? cJSON_ParseWithLength(arrived->message.data(), arrived->message.size())
                                          : nullptr);
        const auto cookie = cJSON_IsObject(reply.get()) ? cookieOf(reply.get(), false) : std::nullopt;
        const auto late = cookie ? std::find(abandoned.begin(), abandoned.end(), *cookie) : abandoned.end();
        if (late == abandoned.end()) {
            close();
            return;
        }
        abandoned.erase(late);
    }
}

std::optional<client::Failure> Client::State::ensureOpen(bool start, const std::optional<std::string>& cookie,
                                                         std::int32_t timeoutMs) {
    if (connection.isOpen()) {
        dropArrived();
    }
    // A late reply with this request's cookie could no longer be told from its own.
    if (cookie && std::find(abandoned.begin(), abandoned.end(), *cookie) != abandoned.end()) {
        close();
    }
    if (connection.isOpen()) {
        return std::nullopt;
    }
    abandoned.clear();
    client::DaemonTarget bounded = target;
    bounded.timeoutMs = timeoutMs;
    return client::openConnection(connection, bounded, start);
}

// The daemon answers every message once, immediate replies in order; a cloud request's
// reply may come later than replies sent after it. Requests here wait for their reply one
// at a time, so a reply that carries another cookie answers no waiting request: it is
// dropped. Replies without a cookie come in order: one answers a request without a
// cookie, and a request with one only when it is an error (the daemon's envelope errors
// carry no cookie; any other reply to such a request carries it).
Result Client::State::awaitReply(const std::optional<std::string>& cookie, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        ConnectionResult received = connection.receive(static_cast<std::int32_t>(std::max<long long>(left, 0)));
        if (!received.ok()) {
            client::Failure failure = client::failureOf(received.message);
            if (isTimeout(failure.code)) {
                // The socket's wait was the time left to the request: its time ran out.
                if (failure.code == "KOBU1084") {
                    failure.code = "KOBU1086";
                }
                abandon(cookie);
            } else {
                close();
            }
            return failed(failure);
        }
        const JsonPtr reply(cJSON_ParseWithLength(received.message.data(), received.message.size()));
        if (!cJSON_IsObject(reply.get())) {
            // Whose reply it was cannot be told, so neither can the order of the next ones.
            close();
            Result result = failed({"KOBU1405", "the reply could not be read as a JSON object: " +
                                                    excerpt(received.message)});
            result.reply = std::move(received.message);
            return result;
        }
        const auto replyCookie = cookieOf(reply.get(), false);
        const cJSON* status = cJSON_GetObjectItemCaseSensitive(reply.get(), "status");
        const bool errorReply = cJSON_IsString(status) && std::string(status->valuestring) == "error";
        if (replyCookie ? replyCookie == cookie : !cookie || errorReply) {
            return resultOf(std::move(received.message), reply.get());
        }
        const auto late = replyCookie ? std::find(abandoned.begin(), abandoned.end(), *replyCookie)
                                      : abandoned.end();
        if (late != abandoned.end()) {
            abandoned.erase(late);
        }
    }
}

// A request with a cookie is known by it when its reply comes late. Without one, or
// with too many such replies owed, the order of the replies still to come is unknown:
// the connection is closed, and the next request opens a new one.
void Client::State::abandon(const std::optional<std::string>& cookie) {
    if (!cookie || abandoned.size() >= AbandonedLimit) {
        close();
        return;
    }
    abandoned.push_back(*cookie);
}

Result Client::State::exchange(const std::string& messageText, const std::optional<std::string>& cookie,
                               bool start, std::int32_t timeoutMs) {
    const std::int32_t timeout = timeoutMs > 0 ? timeoutMs : options.timeoutMs;
    if (auto failure = ensureOpen(start, cookie, timeout)) {
        return failed(*failure);
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    const ConnectionResult sent = connection.send(messageText, timeout);
    if (!sent.ok()) {
        // Part of the frame may have gone: the stream cannot be framed any more.
        close();
        return failed(client::failureOf(sent.message));
    }
    return awaitReply(cookie, deadline);
}

Client::Client(ClientOptions options) : state_(std::make_unique<State>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result Client::request(const std::string& messageText, std::int32_t timeoutMs) {
    const auto tooLarge = [](std::size_t size) {
        return failed({"KOBU1402", "the message is " + std::to_string(size) +
                                       " bytes, larger than the frame bound of 16 MiB (16777216 bytes); "
                                       "nothing was sent"});
    };
    if (messageText.size() > framing::MaxMessageLength) {
        return tooLarge(messageText.size());
    }
    const JsonPtr message(cJSON_ParseWithLength(messageText.data(), messageText.size()));
    if (!cJSON_IsObject(message.get())) {
        return failed({"KOBU1403", message ? "the message is JSON but not an object; the daemon takes one JSON "
                                             "object per message"
                                           : "the message is not valid JSON; the daemon takes one JSON object "
                                             "per message"});
    }
    const std::string sent = withEnvelope(messageText, message.get());
    if (sent.size() > framing::MaxMessageLength) {
        return tooLarge(sent.size());
    }
    return state_->exchange(sent, cookieOf(message.get(), true), state_->options.startDaemon, timeoutMs);
}

Result Client::status() {
    return state_->exchange(client::operatingMessage("status", state_->target), std::nullopt,
                            state_->options.startDaemon);
}

// The service manager keeps the port of a daemon it started, and a probe of it would
// start a new daemon: the end of such a daemon shows as the end of its connection.
Result Client::stop() {
    Result result = state_->exchange(client::operatingMessage("stop", state_->target), std::nullopt, false);
    if (!result.ok()) {
        return result;
    }
    const JsonPtr reply(cJSON_Parse(result.reply.c_str()));
    bool ended = false;
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(reply.get(), "socketActivated"))) {
        ended = client::waitUntilConnectionCloses(state_->connection, StopEndLimitMs);
        state_->close();
    } else {
        state_->close();
        ended = client::waitUntilPortIsFree(state_->target, StopEndLimitMs);
    }
    if (!ended) {
        result.status.clear();
        result.code = "KOBU1082";
        result.message = "the KOBU daemon did not end within 15 s of accepting the stop";
    }
    return result;
}

std::uint16_t Client::port() const { return state_->target.port; }

void Client::close() { state_->close(); }

}  // namespace kobu
