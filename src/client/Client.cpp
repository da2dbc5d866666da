#include <kobu/Client.h>

#include "client/DaemonStart.h"
#include "transport/ToolConnection.h"
#include "util/Endpoint.h"
#include "util/Json.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <optional>
#include <utility>

namespace kobu {

namespace {

using Clock = std::chrono::steady_clock;

// Requests whose wait ran out, remembered so that their late replies are not taken for
// another's; the oldest are forgotten beyond this many.
constexpr std::size_t AbandonedLimit = 64;
constexpr std::int32_t StopEndLimitMs = 15000;

Result failed(const client::Failure& failure) {
    Result result;
    result.code = failure.code;
    result.message = failure.message;
    return result;
}

// The cookie of a message or reply: its string, or none.
std::optional<std::string> cookieOf(const cJSON* object) {
    const cJSON* cookie = cJSON_GetObjectItemCaseSensitive(object, "cookie");
    return cJSON_IsString(cookie) ? std::optional<std::string>(cookie->valuestring) : std::nullopt;
}

std::string excerpt(const std::string& text) { return text.size() <= 200 ? text : text.substr(0, 200) + "..."; }

Result resultOf(std::string replyText) {
    Result result;
    const JsonPtr reply(cJSON_ParseWithLength(replyText.data(), replyText.size()));
    result.reply = std::move(replyText);
    if (!cJSON_IsObject(reply.get())) {
        result.code = "KOBU1405";
        result.message = "the reply could not be read as a JSON object: " + excerpt(result.reply);
        return result;
    }
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(reply.get(), "status");
    const cJSON* httpStatus = cJSON_GetObjectItemCaseSensitive(reply.get(), "httpStatus");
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
        const cJSON* message = cJSON_GetObjectItemCaseSensitive(reply.get(), "message");
        const client::Failure failure = client::failureOf(cJSON_IsString(message) ? message->valuestring : "");
        result.code = failure.code;
        result.message = failure.message;
    }
    return result;
}

bool isTimeout(const std::string& code) { return code == "KOBU1082" || code == "KOBU1084" || code == "KOBU1086"; }

}  // namespace

std::string Result::describe() const {
    if (ok()) {
        return {};
    }
    return code.empty() ? message : "[" + code + "]: " + message;
}

struct Client::State {
    explicit State(ClientOptions options);

    std::optional<client::Failure> ensureOpen(bool start);
    Result exchange(const std::string& messageText, const std::optional<std::string>& cookie, bool start);
    Result awaitReply(const std::optional<std::string>& cookie);
    void abandon(const std::optional<std::string>& cookie);
    bool takeAbandoned(const std::optional<std::string>& cookie);
    void close();

    ClientOptions options;
    client::DaemonTarget target;
    ToolConnection connection;
    // Cookies of requests on this connection whose wait ran out before their reply came.
    std::deque<std::optional<std::string>> abandoned;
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

std::optional<client::Failure> Client::State::ensureOpen(bool start) {
    if (connection.isOpen()) {
        return std::nullopt;
    }
    abandoned.clear();
    return client::openConnection(connection, target, start);
}

// The daemon answers every message once, immediate replies in order; a cloud request's
// reply may come later than replies sent after it. Requests here wait for their reply one
// at a time, so the only replies that are not this request's belong to requests whose
// wait ran out: those are known by their cookie and dropped.
Result Client::State::awaitReply(const std::optional<std::string>& cookie) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        ConnectionResult received = connection.receive(static_cast<std::int32_t>(std::max<long long>(left, 0)));
        if (!received.ok()) {
            const client::Failure failure = client::failureOf(received.message);
            // After a time-out the stream is still whole; the late reply is known by its cookie.
            if (isTimeout(failure.code)) {
                abandon(cookie);
            } else {
                close();
            }
            return failed(failure);
        }
        const JsonPtr reply(cJSON_ParseWithLength(received.message.data(), received.message.size()));
        const std::optional<std::string> replyCookie = cJSON_IsObject(reply.get()) ? cookieOf(reply.get())
                                                                                    : std::nullopt;
        if (replyCookie == cookie || !takeAbandoned(replyCookie)) {
            return resultOf(std::move(received.message));
        }
    }
}

void Client::State::abandon(const std::optional<std::string>& cookie) {
    if (abandoned.size() >= AbandonedLimit) {
        abandoned.pop_front();
    }
    abandoned.push_back(cookie);
}

bool Client::State::takeAbandoned(const std::optional<std::string>& cookie) {
    const auto found = std::find(abandoned.begin(), abandoned.end(), cookie);
    if (found == abandoned.end()) {
        return false;
    }
    abandoned.erase(found);
    return true;
}

Result Client::State::exchange(const std::string& messageText, const std::optional<std::string>& cookie,
                               bool start) {
    const bool reused = connection.isOpen();
    if (auto failure = ensureOpen(start)) {
        return failed(*failure);
    }
    ConnectionResult sent = connection.send(messageText);
    if (!sent.ok() && reused) {
        // The daemon ended the kept connection (it stopped, or was replaced) since the last
        // request: one new connection is worth a try.
        connection.close();
        if (auto failure = ensureOpen(start)) {
            return failed(*failure);
        }
        sent = connection.send(messageText);
    }
    if (!sent.ok()) {
        close();
        return failed(client::failureOf(sent.message));
    }
    return awaitReply(cookie);
}

Client::Client(ClientOptions options) : state_(std::make_unique<State>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result Client::request(const std::string& messageText) {
    if (messageText.size() > framing::MaxMessageLength) {
        return failed({"KOBU1402", "the message is " + std::to_string(messageText.size()) +
                                       " bytes, larger than the frame bound of 16 MiB (16777216 bytes); "
                                       "nothing was sent"});
    }
    const JsonPtr message(cJSON_ParseWithLength(messageText.data(), messageText.size()));
    if (!cJSON_IsObject(message.get())) {
        return failed({"KOBU1403", message ? "the message is JSON but not an object; the daemon takes one JSON "
                                             "object per message"
                                           : "the message is not valid JSON; the daemon takes one JSON object "
                                             "per message"});
    }
    return state_->exchange(messageText, cookieOf(message.get()), state_->options.startDaemon);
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
