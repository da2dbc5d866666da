#pragma once
// The texts of the "cloudRequest" action: what a request may ask for and what the tool
// gets back. No state, no transport; callable from any thread (replies are built on the
// HTTP worker thread).
//
// A message {"action":"cloudRequest","path":"/v1/...","body":<any JSON>} is POSTed to
// the configured base URL followed by "path"; the service receives the bytes of "body"
// exactly as the tool wrote them. Every reply to a message that carries a string "cookie"
// carries the same "cookie", right after "status", so that a tool with several requests
// on one connection can match replies that come back in another order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/ByteBudget.h"

namespace kobu {

struct HttpOutcome;

inline constexpr const char* cloudRequestAction = "cloudRequest";
// {"action":"cancel","cookie":C} ends the cloud request of the same connection with cookie C.
inline constexpr const char* cancelAction = "cancel";
inline constexpr const char* cloudUrlVariable = "ZEF_KOB_DAEMON_CLOUD_URL";
inline constexpr std::size_t maxCloudPathBytes = 2048;
// Every reply stays readable by a JSON reader with the usual nesting limit of 1000 levels,
// its own level included: answers nested deeper than 999 are not checked, and not passed on.
inline constexpr std::size_t maxReplyDepth = 1000;
inline constexpr std::size_t maxAnswerDepth = maxReplyDepth - 1;

// One "cloudRequest" as the handler read it from the message, which it carries along so
// that the body is held once: the body is a span of `message`.
struct CloudCall {
    std::string message;
    bool hasBody = false;
    std::size_t bodyOffset = 0;
    std::size_t bodyLength = 0;
    std::optional<std::string> path;    // when "path" is a string: its bytes, NUL included
    std::optional<std::string> cookie;  // when "cookie" is a string

    // The bytes to send: the body's span, or {} when the message has none.
    std::string_view body() const;
};

// Fills the call's body span and path from the text of a message the tree parser accepted;
// `pathIsString` and `cookie` come from the parsed tree.
void readCloudCall(CloudCall& call, std::string_view message, bool pathIsString, const char* cookie);

// A "path" that may follow the base URL: a string of at most 2048 bytes that starts with
// "/" but not "//", holds only the path and query characters of RFC 3986 (percent escapes
// well formed), and no "..", also not spelt with escapes. Otherwise false and the error
// message.
bool checkCloudPath(const std::optional<std::string>& path, std::string& errorText);

// A base URL the credential may go to: https://, or http:// to a loopback host
// (127.0.0.1, localhost, [::1]); a host, no user, query or fragment. Otherwise false and
// the reason.
bool checkServiceUrl(const std::string& url, std::string& reason);

// `url` for a log line: without any user or password part.
std::string urlForLog(const std::string& url);

// True when `url` names the same scheme, host and port as `baseUrl`.
bool sameService(const std::string& baseUrl, const std::string& url);

// The daemon's settings that a failed transfer may come from, as its reply explains them.
inline constexpr const char* cloudCaFileVariable = "ZEF_KOB_DAEMON_CLOUD_CA_FILE";
struct ServiceSetup {
    std::string host;            // the base URL's host, with the port it names
    bool urlConfigured = false;  // false: the setting is not given and the placeholder was tried
    std::string caFile;          // the setting's path; empty when it is not given
};

enum class CaFileState { NotSet, Readable, Missing, Unreadable };
// Opens the file to learn whether it can be read; reads none of it.
CaFileState caFileState(const std::string& path);

// The base URL's host (lower case) and the port it names, as "host" or "host:port".
std::string serviceHost(const std::string& url);

// The reply's "cause" member for a transfer that failed (outcome.curlCode set): the facts
// a user acts on, never the credential:
// {"curlCode":N,"description":libcurl's text,"host":"...","setting":"...","advice":"..."},
// "setting" only where one of the daemon's settings is the likely fix. Empty for a
// failure that is not the transfer's.
std::string transferCause(const HttpOutcome& outcome, const ServiceSetup& setup);

// What a cloud request's reply says, decided where it is built: the counters follow it.
enum class CloudReplyKind {
    Ok,     // "status" "ok"
    Error,  // "status" "error", for any reason but the one below
    Busy,   // the KOBU2325 refusal: no room in the budget for the request or its reply
};

struct CloudReply {
    CloudReplyKind kind = CloudReplyKind::Error;
    std::string text;
};

// The reply for what the transport learnt of one request. The service's JSON answer is
// placed as the text it sent; another answer as a JSON string (valid UTF-8) or in
// "responseBase64"; "httpStatus" and "contentType" say how the service answered. A reply
// that carries the answer takes its exact size from `replyHold` before it is built; when
// the budget has no room it is the KOBU2325 refusal instead.
// A failed transfer's reply carries its "cause" (transferCause).
CloudReply cloudOutcomeReply(const HttpOutcome& outcome, const std::optional<std::string>& cookie,
                             BudgetHold& replyHold, const ServiceSetup& setup);

// The refusal of a request that does not fit in the memory for requests in flight.
std::string cloudBusyText();
CloudReply cloudBusyReply(const std::optional<std::string>& cookie);

}  // namespace kobu
