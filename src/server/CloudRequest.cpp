#include "server/CloudRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "transport/Framing.h"
#include "util/Json.h"

namespace kobu {

namespace {

constexpr const char* textBadPath =
    "[KOBU2316]: Invalid path in cloudRequest JSON message received from client: ";
constexpr const char* textReplyTooLarge =
    "[KOBU2320]: The response of the cloud service is too large for one reply";
constexpr const char* textServiceError = "[KOBU2321]: The cloud service answered with an error";

// RFC 3986: unreserved, sub-delims, ":", "@", "/" and "?"; "%" only as the start of an escape.
bool isPathOrQueryCharacter(unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
}

bool isHexDigit(unsigned char c) { return std::isxdigit(c) != 0; }

std::string pathRefusal(const std::string& cause) { return textBadPath + cause; }

bool wellFormedCharacters(const std::string& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            if (i + 2 >= path.size()) {
                return false;
            }
            if (!isHexDigit(static_cast<unsigned char>(path[i + 1])) ||
                !isHexDigit(static_cast<unsigned char>(path[i + 2]))) {
                return false;
            }
            i += 2;
            continue;
        }
        if (c == 0 || !isPathOrQueryCharacter(c)) {
            return false;
        }
    }
    return true;
}

// A server may decode "%2e" before it resolves dot segments.
bool holdsDotDot(const std::string& path) {
    std::string dots;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) {
            dots.push_back('.');
            i += 2;
        } else {
            dots.push_back(path[i]);
        }
    }
    return dots.find("..") != std::string::npos;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string value = text;
    curl_free(text);
    return value;
}

UrlPtr parseUrl(const std::string& text) {
    UrlPtr url(curl_url());
    if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        url.reset();
    }
    return url;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isLoopbackHost(const std::string& host) {
    const std::string lower = lowerCase(host);
    return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

// The body as JSON when the whole of it is one JSON value, else null.
JsonPtr parseWhole(const std::string& text) {
    const char* end = nullptr;
    JsonPtr parsed(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
    if (!parsed || end == nullptr) {
        return nullptr;
    }
    const char* const last = text.data() + text.size();
    while (end < last && std::isspace(static_cast<unsigned char>(*end)) != 0) {
        ++end;
    }
    return end == last ? std::move(parsed) : nullptr;
}

JsonPtr jsonOrString(const std::string& text) {
    JsonPtr parsed = parseWhole(text);
    return parsed ? std::move(parsed) : JsonPtr(cJSON_CreateString(text.c_str()));
}

JsonPtr startReply(const char* status, const char* cookie) {
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddStringToObject(reply.get(), "status", status);
    if (cookie != nullptr) {
        cJSON_AddStringToObject(reply.get(), "cookie", cookie);
    }
    return reply;
}

// The "message" of an error body, when it has a string one.
std::optional<std::string> messageMember(const cJSON* body) {
    const cJSON* message = cJSON_IsObject(body) ? cJSON_GetObjectItemCaseSensitive(body, "message") : nullptr;
    if (cJSON_IsString(message) && message->valuestring != nullptr) {
        return std::string(message->valuestring);
    }
    return std::nullopt;
}

std::string finish(const JsonPtr& reply, const char* cookie) {
    std::string printed = printJsonUnformatted(reply.get());
    return framing::fitsFrame(printed.size()) ? printed : cloudErrorReply(textReplyTooLarge, cookie);
}

}  // namespace

bool checkCloudPath(const cJSON* path, std::string& errorText) {
    if (!cJSON_IsString(path) || path->valuestring == nullptr) {
        errorText = pathRefusal("missing or not a string");
        return false;
    }
    const std::string text = path->valuestring;
    if (text.size() > maxCloudPathBytes) {
        errorText = pathRefusal("longer than 2048 bytes");
    } else if (text.empty() || text[0] != '/' || text.rfind("//", 0) == 0) {
        errorText = pathRefusal("it must start with a single /");
    } else if (!wellFormedCharacters(text)) {
        errorText = pathRefusal("only URL path and query characters are allowed");
    } else if (holdsDotDot(text)) {
        errorText = pathRefusal(".. is not allowed");
    } else {
        return true;
    }
    return false;
}

bool checkServiceUrl(const std::string& text, std::string& reason) {
    const UrlPtr url = parseUrl(text);
    if (!url) {
        reason = "not a URL";
        return false;
    }
    const std::string scheme = lowerCase(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
    const std::string host = urlPart(url.get(), CURLUPART_HOST).value_or("");
    if (host.empty()) {
        reason = "no host";
    } else if (scheme != "https" && !(scheme == "http" && isLoopbackHost(host))) {
        reason = "https:// is required (http:// only for 127.0.0.1, localhost or [::1])";
    } else if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_QUERY) ||
               urlPart(url.get(), CURLUPART_FRAGMENT)) {
        reason = "a user, query or fragment is not allowed";
    } else if (text.find_first_of("?#@\\") != std::string::npos || hasControlCharacter(text)) {
        reason = "characters that are not allowed";
    } else {
        return true;
    }
    return false;
}

bool sameService(const std::string& baseUrl, const std::string& text) {
    const UrlPtr base = parseUrl(baseUrl);
    const UrlPtr url = parseUrl(text);
    if (!base || !url) {
        return false;
    }
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        if (urlPart(base.get(), part) != urlPart(url.get(), part)) {
            return false;
        }
    }
    return true;
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string cloudErrorReply(const std::string& message, const char* cookie) {
    JsonPtr reply = startReply("error", cookie);
    cJSON_AddStringToObject(reply.get(), "message", message.c_str());
    return printJsonUnformatted(reply.get());
}

std::string cloudOutcomeReply(const std::string& response, const std::string& responseError,
                              const std::string& curlError, const char* cookie) {
    if (!curlError.empty()) {
        // Composed by the transport as {"message": "<text>"}.
        const JsonPtr body = parseWhole(curlError);
        return cloudErrorReply(messageMember(body.get()).value_or(curlError), cookie);
    }
    if (!responseError.empty()) {
        JsonPtr body = parseWhole(responseError);
        JsonPtr reply = startReply("error", cookie);
        cJSON_AddStringToObject(reply.get(), "message", messageMember(body.get()).value_or(textServiceError).c_str());
        if (body) {
            cJSON_AddItemToObject(reply.get(), "response", body.release());
        }
        return finish(reply, cookie);
    }
    JsonPtr reply = startReply("ok", cookie);
    cJSON_AddItemToObject(reply.get(), "response", jsonOrString(response).release());
    return finish(reply, cookie);
}

}  // namespace kobu
