/*
 * Checks the parts of a cloud request and builds the replies to it. A request's path and the
 * configured base URL are checked character by character against RFC 3986 and for dot segments,
 * and the message's body and path are located in its raw text. cloudOutcomeReply turns a transport
 * outcome into one of three replies: a transfer failure with a remedy chosen from the libcurl code
 * and the daemon's settings, a 2xx answer placed raw, as a string or in base64, or the service's
 * error. An answer that is placed is sized first and charged to the caller's budget before it is
 * copied.
 */
#include "server/CloudRequest.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "http/CurlManager.h"
#include "platform/FileSystem.h"
#include "platform/Utf8.h"
#include "server/Replies.h"
#include "transport/Framing.h"
#include "util/AsciiText.h"
#include "util/Environment.h"
#include "util/JsonSpan.h"
#include "platform/JsonText.h"
#include "util/Url.h"

namespace kobu {

namespace {

constexpr const char* textBadPath =
    "[KOBU2316]: Invalid path in cloudRequest JSON message received from client: ";
constexpr const char* textReplyTooLarge =
    "[KOBU2320]: The response of the cloud service is too large for one reply";
constexpr const char* textServiceError = "[KOBU2321]: The cloud service answered with an error";
constexpr const char* textContactFailure = "[KOBU3007]: Failed to reach the cloud service: ";

// RFC 3986: unreserved, sub-delims, ":", "@", "/" and "?"; "%" only as the start of an escape.
bool isPathOrQueryCharacter(unsigned char c) {
    // A NUL byte passes this test, because strchr also finds the set's terminator, so
    // wellFormedCharacters rules out NUL before calling it.
    return std::isalnum(c) != 0 || std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
}

bool isHexDigit(unsigned char c) { return std::isxdigit(c) != 0; }

std::string pathRefusal(const std::string& cause) { return textBadPath + cause; }

bool wellFormedCharacters(const std::string& path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            // An escape needs two more bytes: in "/a%4" (4 bytes) the % at index 2 has only one
            // byte after it, so the path is refused.
            if (i + 2 >= path.size()) {
                return false;
            }
            if (!isHexDigit(static_cast<unsigned char>(path[i + 1])) ||
                !isHexDigit(static_cast<unsigned char>(path[i + 2]))) {
                return false;
            }
            // Skips the two hex digits; the loop's increment then moves past the escape.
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
    // A copy of the path with each %2e or %2E turned into a dot, so that "/a/%2e%2E/b" becomes
    // "/a/../b" and is caught; any two dots in a row are refused, inside a segment too, as in
    // "/a..b".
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

// `host` as the URL parser gives it: in lower case.
bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

constexpr const char* textTooDeep =
    "[KOBU2324]: The response of the cloud service is nested deeper than the daemon checks (1000 levels)";
constexpr const char* textBusy =
    "[KOBU2325]: The daemon is busy with other cloud requests and has no room for this one now, retry later";

// The answer's member in the reply, counted before it is built, so that an answer that
// cannot fit one frame costs no copy: its name, the colon and the placed value.
std::size_t placedMemberSize(std::string_view body, JsonCheck check) {
    // The lengths of the member names with their quotes, comma and colon: 12 and 18 bytes.
    constexpr std::size_t response = sizeof(",\"response\":") - 1;
    constexpr std::size_t responseBase64 = sizeof(",\"responseBase64\":") - 1;
    if (check == JsonCheck::Valid) {
        // A valid JSON answer goes in as written: a 100-byte body costs 12 + 100 = 112 bytes.
        return response + body.size();
    }
    if (isValidUtf8(body)) {
        return response + jsonStringSize(body);
    }
    // Base64 with padding plus two quotes: a 10-byte body gives (12 / 3) * 4 = 16 characters, so
    // 18 + 16 + 2 = 36 bytes.
    return responseBase64 + (body.size() + 2) / 3 * 4 + 2;
}

enum class Placed { Done, TooLarge, NoRoom };

// Status, content type and the answer, when the whole reply fits one frame and the budget
// has room for it. A content type is carried as valid UTF-8 (ill-formed bytes become
// U+FFFD, as in every string of a reply): a reply a strict reader refuses would lose the
// answer with it.
Placed addAnswer(JsonObjectText& reply, const HttpOutcome& outcome, JsonCheck check, bool placeBody, BudgetHold& hold) {
    reply.addNumber("httpStatus", outcome.status);
    if (!outcome.contentType.empty()) {
        reply.addString("contentType", outcome.contentType);
    }
    // With placeBody false, only the status and content type are added, and nothing is taken from
    // the budget.
    if (!placeBody) {
        return Placed::Done;
    }
    const std::size_t replySize = reply.size() + placedMemberSize(outcome.body, check) + 1;
    // Checked before the budget is asked, so an answer too large for any frame takes nothing from
    // it.
    if (!framing::fitsFrame(replySize)) {
        return Placed::TooLarge;
    }
    if (!hold.grow(replySize)) {
        return Placed::NoRoom;
    }
    // Room for the length prefix too, so that framing the reply needs no new buffer.
    reply.reserve(replySize + framing::LengthPrefixSize);
    if (check == JsonCheck::Valid) {
        reply.addRaw("response", outcome.body);
    } else if (isValidUtf8(outcome.body)) {
        reply.addValidString("response", outcome.body);
    } else {
        reply.addBase64("responseBase64", outcome.body);
    }
    return Placed::Done;
}

// A refused placement drops the reply built so far and answers with a fresh error: KOBU2320 when
// the frame is too small, and the Busy refusal when the budget is full.
CloudReply placedOrRefused(JsonObjectText&& reply, CloudReplyKind kind, Placed placed,
                           const std::optional<std::string>& cookie) {
    switch (placed) {
        case Placed::TooLarge: return {CloudReplyKind::Error, errorReply(textReplyTooLarge, cookie)};
        case Placed::NoRoom: return cloudBusyReply(cookie);
        case Placed::Done: break;
    }
    return {kind, std::move(reply).finish()};
}

CloudReply successReply(const HttpOutcome& outcome, const std::optional<std::string>& cookie, BudgetHold& hold) {
    // An empty answer is an empty string, as it always was.
    const JsonCheck check = outcome.body.empty() ? JsonCheck::Invalid : checkJsonText(outcome.body, maxAnswerDepth);
    // An answer nested deeper than maxAnswerDepth is refused whole instead of being placed, so the
    // reply stays within a reader's nesting limit.
    if (check == JsonCheck::TooDeep) {
        return {CloudReplyKind::Error, errorReply(textTooDeep, cookie)};
    }
    JsonObjectText reply = replyHead("ok", cookie);
    const Placed placed = addAnswer(reply, outcome, check, true, hold);
    return placedOrRefused(std::move(reply), CloudReplyKind::Ok, placed, cookie);
}

// The service's error: its JSON body's "message" when it has a string one.
CloudReply errorStatusReply(const HttpOutcome& outcome, const std::optional<std::string>& cookie,
                            BudgetHold& hold) {
    // The body is passed on only when the content type says JSON and the text checks valid; every
    // other error body is dropped.
    const bool json = isJsonContentType(outcome.contentType) &&
                      checkJsonText(outcome.body, maxAnswerDepth) == JsonCheck::Valid;
    // The message for a non-JSON answer reads, for example, "...HTTP code: 503". A JSON content
    // type replaces it with the generic service error, and that in turn gives way to the body's
    // "message" when it is a string.
    std::string message = std::string(textContactFailure) + "HTTP code: " + std::to_string(outcome.status);
    if (isJsonContentType(outcome.contentType)) {
        message = textServiceError;
        const auto member = json ? findMemberValue(outcome.body, "message", true) : std::nullopt;
        // A leading quote tells a string value apart from a number, object or other member value.
        if (member && !member->empty() && member->front() == '"') {
            message = decodeJsonString(*member);
        }
    }
    JsonObjectText reply = replyHead("error", cookie);
    reply.addString("message", message);
    // JsonCheck::Valid holds here because the body is placed only when json is true.
    const Placed placed = addAnswer(reply, outcome, JsonCheck::Valid, json, hold);
    return placedOrRefused(std::move(reply), CloudReplyKind::Error, placed, cookie);
}

}  // namespace

std::string_view CloudCall::body() const {
    // Without a body the call sends the two bytes {}; otherwise it sends a view into message,
    // which lasts only as long as the call's message is left unchanged.
    return hasBody ? std::string_view(message).substr(bodyOffset, bodyLength) : std::string_view("{}");
}

void readCloudCall(CloudCall& call, std::string_view message, bool pathIsString, const char* cookie) {
    if (const auto body = findMemberValue(message, "body")) {
        call.hasBody = true;
        // The offset is measured from the view into `message`, but body() applies it to
        // call.message, so both must hold the same text.
        call.bodyOffset = static_cast<std::size_t>(body->data() - message.data());
        call.bodyLength = body->size();
    }
    // The tree's copy of a string ends at its first NUL; the text holds all of it.
    const auto path = pathIsString ? findMemberValue(message, "path") : std::nullopt;
    if (path) {
        call.path = decodeJsonString(*path);
    }
    if (cookie != nullptr) {
        call.cookie = cookie;
    }
}

bool checkCloudPath(const std::optional<std::string>& path, std::string& errorText) {
    // The checks run in order and only the first failure is reported, so a path over the limit is
    // not examined further.
    if (!path) {
        errorText = pathRefusal("missing or not a string");
        return false;
    }
    const std::string& text = *path;
    if (text.size() > maxCloudPathBytes) {
        errorText = pathRefusal("longer than 2048 bytes");
    } else if (text.empty() || text[0] != '/' || text.rfind("//", 0) == 0) {
        // Reached when the path is empty or does not start with exactly one slash: "/v1" passes,
        // while "//host/v1" and "v1" are refused.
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
    const std::optional<UrlParts> url = parseUrl(text);
    if (!url) {
        reason = "not a URL";
        return false;
    }
    if (url->host.empty()) {
        reason = "no host";
    } else if (url->scheme != "https" && !(url->scheme == "http" && isLoopbackHost(url->host))) {
        reason = "https:// is required (http:// only for 127.0.0.1, localhost or [::1])";
    } else if (url->user || url->query || url->fragment) {
        reason = "a user, query or fragment is not allowed";
    } else if (text.find_first_of("?#@\\") != std::string::npos || hasControlCharacter(text) ||
               !wellFormedCharacters(url->path)) {
        // Reached when the raw text holds ?, #, @, a backslash or a control character, whatever
        // the parser made of them, or when the parsed path fails the path character check.
        reason = "characters that are not allowed";
    } else {
        return true;
    }
    return false;
}

bool sameService(const std::string& baseUrl, const std::string& text) {
    const std::optional<UrlParts> base = parseUrl(baseUrl);
    const std::optional<UrlParts> url = parseUrl(text);
    // Ports are compared through effectivePort, not as written; if either URL fails to parse, the
    // two are not the same service.
    return base && url && base->scheme == url->scheme && base->host == url->host &&
           effectivePort(*base) == effectivePort(*url);
}

std::string urlForLog(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.substr(start, authorityEnd - start).rfind('@');
    if (at == std::string::npos) {
        return url;
    }
    return url.substr(0, start) + url.substr(start + at + 1);
}

CaFileState caFileState(const std::string& path) {
    if (path.empty()) {
        return CaFileState::NotSet;
    }
    std::string none;
    // The zero-byte bound makes this an open test: Ok and TooLarge both mean the file could be
    // opened.
    switch (platform::readRegularFile(path, 0, none)) {
        case platform::FileRead::Ok:
        case platform::FileRead::TooLarge: return CaFileState::Readable;  // opened: more than nothing in it
        case platform::FileRead::NotRegular: return CaFileState::Unreadable;
        case platform::FileRead::Failed: break;
    }
    // A failed open is told apart by whether the path exists: a path that is present but cannot be
    // opened is Unreadable, and an absent one is Missing.
    return pathExists(path) ? CaFileState::Unreadable : CaFileState::Missing;
}

std::string serviceHost(const std::string& url) {
    const std::optional<UrlParts> parts = parseUrl(url);
    if (!parts) {
        return {};
    }
    return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

namespace {

struct Remedy {
    const char* setting = nullptr;  // none when no setting of the daemon is the likely fix
    std::string advice;
};

bool isCertificateFailure(int code) {
    // CURLE_SSL_CONNECT_ERROR is included so that a bad CA file is blamed first; with a readable
    // or unset file it falls through to the general handshake advice.
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CONNECT_ERROR;
}

Remedy certificateRemedy(int code, const ServiceSetup& setup) {
    const std::string setting = cloudCaFileVariable;
    // The file's state outranks the libcurl code: a missing or unreadable file is named whatever
    // the code is.
    switch (caFileState(setup.caFile)) {
        case CaFileState::Missing:
            return {cloudCaFileVariable, setting + " names a file that does not exist: " + setup.caFile +
                                             "; name the authorities' PEM file and restart the daemon"};
        case CaFileState::Unreadable:
            return {cloudCaFileVariable, setting + " names a file the daemon cannot read: " + setup.caFile +
                                             "; make it a readable PEM file and restart the daemon"};
        case CaFileState::Readable:
            if (code == CURLE_SSL_CONNECT_ERROR) {
                break;
            }
            if (code == CURLE_SSL_CACERT_BADFILE) {
                return {cloudCaFileVariable, setting + " names a file that holds no certificate the daemon can use: " +
                                                 setup.caFile + "; name a PEM file of authorities and restart the daemon"};
            }
            return {cloudCaFileVariable, "the certificate of " + setup.host + " is not signed by an authority in " +
                                             setup.caFile + " (" + setting +
                                             "): name the file of the authority that signs it"};
        case CaFileState::NotSet:
            if (code == CURLE_SSL_CONNECT_ERROR) {
                break;
            }
            return {cloudCaFileVariable, "the certificate of " + setup.host +
                                             " is not signed by an authority this system trusts; behind a proxy "
                                             "that inspects TLS, set " + setting +
                                             " to its authority's PEM file and restart the daemon"};
    }
    // Reached by break from the Readable and NotSet cases for a handshake failure that no CA file
    // explains; the advice names the URL setting, but no setting member is given.
    return {nullptr, "the TLS handshake with " + setup.host + " failed: check that " + cloudUrlVariable +
                         " names the service's https:// address and that no proxy breaks the connection"};
}

Remedy remedyFor(int code, const ServiceSetup& setup) {
    const std::string urlSetting = cloudUrlVariable;
    if (isCertificateFailure(code)) {
        return certificateRemedy(code, setup);
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            // Without a configured URL, the failed lookup was of the placeholder host, so the
            // advice is to set the URL.
            if (!setup.urlConfigured) {
                return {cloudUrlVariable, urlSetting + " is not set, so the placeholder host " + setup.host +
                                              " was tried: set it to the service's URL and restart the daemon"};
            }
            return {cloudUrlVariable, "the host " + setup.host + " of " + urlSetting +
                                          " cannot be resolved: check its spelling and this machine's name service"};
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            // The setting is named by one of its spellings, and the advice lists all three that
            // the environment may use.
            return {"HTTPS_PROXY", "the proxy the daemon's environment names (https_proxy, HTTPS_PROXY or "
                                   "ALL_PROXY) cannot be reached or refused the connection: fix it and restart "
                                   "the daemon"};
        case CURLE_COULDNT_CONNECT:
            return {cloudUrlVariable, "nothing accepts connections at " + setup.host + ": check the host and port of " +
                                          urlSetting + ", the network, and any proxy the daemon's environment names"};
        case CURLE_OPERATION_TIMEDOUT:
            return {nullptr, setup.host + " did not answer in time (5 s to connect, 8 s in all): retry; if it "
                                          "persists, check the network and any proxy the daemon's environment names"};
        default:
            return {nullptr, "retry; if it persists, read the daemon's log (ZEF_KOB_DAEMON_LOG_FILE)"};
    }
}

}  // namespace

std::string transferCause(const HttpOutcome& outcome, const ServiceSetup& setup) {
    // A response past the daemon's bound ends the transfer too; its message says all.
    if (outcome.curlCode == 0 || outcome.curlCode == CURLE_WRITE_ERROR) {
        return {};
    }
    const Remedy remedy = remedyFor(outcome.curlCode, setup);
    JsonObjectText cause;
    cause.addNumber("curlCode", outcome.curlCode);
    cause.addString("description", outcome.curlDescription);
    cause.addString("host", setup.host);
    if (remedy.setting != nullptr) {
        cause.addString("setting", remedy.setting);
    }
    cause.addString("advice", remedy.advice);
    // Returned as finished JSON text, which the caller inserts raw as the "cause" member.
    return std::move(cause).finish();
}

CloudReply cloudOutcomeReply(const HttpOutcome& outcome, const std::optional<std::string>& cookie,
                             BudgetHold& replyHold, const ServiceSetup& setup) {
    // The order decides the reply: a budget refusal first, then a transport failure, then the HTTP
    // status, where 200 through 299 count as success.
    if (outcome.overBudget) {
        return cloudBusyReply(cookie);
    }
    if (!outcome.failure.empty()) {
        const std::string cause = transferCause(outcome, setup);
        if (cause.empty()) {
            return {CloudReplyKind::Error, errorReply(outcome.failure, cookie)};
        }
        JsonObjectText reply = replyHead("error", cookie);
        reply.addString("message", outcome.failure);
        reply.addRaw("cause", cause);
        return {CloudReplyKind::Error, std::move(reply).finish()};
    }
    if (outcome.status >= 200 && outcome.status <= 299) {
        return successReply(outcome, cookie, replyHold);
    }
    return errorStatusReply(outcome, cookie, replyHold);
}

std::string cloudBusyText() { return textBusy; }

CloudReply cloudBusyReply(const std::optional<std::string>& cookie) {
    return {CloudReplyKind::Busy, errorReply(textBusy, cookie)};
}

}  // namespace kobu
