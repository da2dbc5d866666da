// The daemon's handling of whole client messages, from arbitrary bytes to the reply text.
//
// Input: the last byte holds options (bit 0: user mode; bit 1: logging at "trace" into the
// null device, so that the handler's log statements format what the input put into them);
// the rest, from the front, is cut into up to four messages (each ended by a backslash and
// one other byte; a doubled backslash stands for one) handled in turn with one attached
// user, as on one daemon.
//
// Every reply must be the JSON object the clients expect, valid UTF-8: exactly "status"
// then "cookie" (for "ok", only ever for checkCookie, echoing the request's cookie with
// each ill-formed sequence replaced by U+FFFD) or "message" (one of the handler's error
// texts), printed without white space.

#include "FuzzCheck.h"
#include "daemon/Settings.h"
#include "logging/Logger.h"
#include "platform/Utf8.h"
#include "server/MessageHandler.h"

#include <cjson/cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

constexpr const char* fixedErrorTexts[] = {
    "",  // an action named like one of the internal failure markers
    "[KOBU2036]: The installed ZEF KOBU tools are outdated. Please update to the latest version.",
    "Username not provided by client. KOBU Daemon runs in user mode",
    "[KOBU2207]: Missing action field or action field is not a string in JSON message received from client",
    "[KOBU2217]: Missing or invalid cookie in checkCookie JSON message received from client",
    "[KOBU2218]: Unknown action in JSON message received from client",
    "[KOBU2327]: Missing or invalid cookie in cancel JSON message received from client",
};
constexpr const char* otherUserText = "[KOBU2148] KOBU Daemon is already attached to a user: ";

bool isKnownErrorText(const std::string& text, const std::string& attachedUser) {
    for (const char* known : fixedErrorTexts) {
        if (text == known) {
            return true;
        }
    }
    return !attachedUser.empty() && text == otherUserText + kobu::validUtf8(attachedUser);
}

// Member lookup as the handler is meant to do it: letter case ignored, first match.
const char* requestString(const cJSON* request, const char* name) {
    if (!cJSON_IsObject(request)) {
        return nullptr;
    }
    const cJSON* item = cJSON_GetObjectItem(request, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void checkReply(const kobu::HandledMessage& handled, const cJSON* request, const std::string& attachedUser) {
    const std::string& reply = handled.reply;
    FUZZ_CHECK(reply.find('\0') == std::string::npos);
    FUZZ_CHECK(kobu::isValidUtf8(reply));
    const char* end = nullptr;
    // The length includes the terminating zero, which is where the parse has to stop.
    JsonPtr parsed(cJSON_ParseWithLengthOpts(reply.c_str(), reply.size() + 1, &end, true));
    FUZZ_CHECK(parsed != nullptr);
    FUZZ_CHECK(end == reply.c_str() + reply.size());
    FUZZ_CHECK(cJSON_IsObject(parsed.get()));
    if (handled.action == kobu::Action::Stop) {
        FUZZ_CHECK(!handled.failure);
        // {"status":"ok"}, with the request's cookie when it has one.
        const char* cookie = requestString(request, "cookie");
        FUZZ_CHECK(cJSON_GetArraySize(parsed.get()) == (cookie != nullptr ? 2 : 1));
        FUZZ_CHECK(std::strcmp(parsed->child->valuestring, "ok") == 0);
        FUZZ_CHECK(cookie == nullptr || parsed->child->next->valuestring == kobu::validUtf8(cookie));
        return;
    }
    FUZZ_CHECK(cJSON_GetArraySize(parsed.get()) == 2);

    const cJSON* status = parsed->child;
    const cJSON* second = status->next;
    FUZZ_CHECK(std::strcmp(status->string, "status") == 0);
    FUZZ_CHECK(cJSON_IsString(status));
    FUZZ_CHECK(cJSON_IsString(second));
    const std::string statusText = status->valuestring;
    if (statusText == "ok") {
        FUZZ_CHECK(std::strcmp(second->string, "cookie") == 0);
        FUZZ_CHECK(handled.action == kobu::Action::CheckCookie);
        FUZZ_CHECK(!handled.failure);
        const char* cookie = requestString(request, "cookie");
        FUZZ_CHECK(cookie != nullptr);
        // Echoed as valid UTF-8: each ill-formed sequence of the request's bytes is U+FFFD.
        FUZZ_CHECK(second->valuestring == kobu::validUtf8(cookie));
        if (kobu::userMode) {
            const char* user = requestString(request, "username");
            FUZZ_CHECK(user != nullptr && !attachedUser.empty() && attachedUser == user);
        }
    } else {
        FUZZ_CHECK(statusText == "error");
        FUZZ_CHECK(std::strcmp(second->string, "message") == 0);
        FUZZ_CHECK(isKnownErrorText(second->valuestring, attachedUser));
        // The type says what the text says: the reply carries the failure's message, which
        // starts with its code.
        FUZZ_CHECK(handled.failure && second->valuestring == kobu::validUtf8(handled.failure->message));
        FUZZ_CHECK(handled.failure->code == 0 ||
                   handled.failure->message.starts_with("[KOBU" + std::to_string(handled.failure->code) + "]"));
    }

    // Nothing but the printer's own compact form goes on the wire.
    std::unique_ptr<char, decltype(&cJSON_free)> reprinted(cJSON_PrintUnformatted(parsed.get()), cJSON_free);
    FUZZ_CHECK(reprinted != nullptr && reply == reprinted.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logOpen = kobu::openLogFile("/dev/null");
    FuzzedDataProvider input(data, size);
    const auto options = input.ConsumeIntegral<std::uint8_t>();
    kobu::userMode = (options & 1) != 0;
    kobu::setLogLevel(logOpen && (options & 2) != 0 ? "trace" : "none");

    std::string attachedUser;
    for (int i = 0; i < 4 && input.remaining_bytes() > 0; ++i) {
        const std::string message = i == 3 ? input.ConsumeRemainingBytesAsString() : input.ConsumeRandomLengthString();
        const std::string userBefore = attachedUser;
        const auto handled = kobu::handleClientMessage(message, attachedUser);

        // The handler reads the text up to its first zero byte, as the parse here does.
        JsonPtr request(cJSON_ParseWithOpts(message.c_str(), nullptr, false));
        FUZZ_CHECK(handled.has_value() == (request != nullptr));

        if (!kobu::userMode) {
            FUZZ_CHECK(attachedUser.empty());
        } else if (!userBefore.empty()) {
            FUZZ_CHECK(attachedUser == userBefore);  // attached for good
        } else if (!attachedUser.empty()) {
            const char* user = requestString(request.get(), "username");
            FUZZ_CHECK(user != nullptr && attachedUser == user);
        }
        if (handled && handled->action == kobu::Action::CloudRequest) {
            FUZZ_CHECK(handled->reply.empty() && !handled->failure);  // the manager answers it later
        } else if (handled && handled->cancelCookie) {
            // The daemon answers it once it has looked for the requests.
            FUZZ_CHECK(handled->action == kobu::Action::Cancel && handled->outcomeName == "cancel");
            FUZZ_CHECK(handled->reply.empty() && !handled->failure);
            const char* cookie = requestString(request.get(), "cookie");
            FUZZ_CHECK(cookie != nullptr && *handled->cancelCookie == cookie);
        } else if (handled) {
            checkReply(*handled, request.get(), attachedUser);
        }
    }
    return 0;
}
