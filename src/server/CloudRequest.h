#pragma once
// The texts of the "cloudRequest" action: what a request may ask for and what the tool
// gets back. No state, no transport; callable from any thread (replies are built on the
// HTTP worker thread).
//
// A message {"action":"cloudRequest","path":"/v1/...","body":<any JSON>} is POSTed to
// the configured base URL followed by "path". Every reply to a message that carries a
// string "cookie" carries the same "cookie", right after "status", so that a tool with
// several requests on one connection can match replies that come back in another order.

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>

namespace kobu {

inline constexpr const char* cloudRequestAction = "cloudRequest";
inline constexpr const char* cloudUrlVariable = "ZEF_KOB_DAEMON_CLOUD_URL";
inline constexpr std::size_t maxCloudPathBytes = 2048;

// A "path" member that may follow the base URL: a string of at most 2048 bytes that
// starts with "/" but not "//", holds only the path and query characters of RFC 3986
// (percent escapes well formed), and no "..", also not spelt with escapes. Otherwise
// false and the error message.
bool checkCloudPath(const cJSON* path, std::string& errorText);

// A base URL the credential may go to: https://, or http:// to a loopback host
// (127.0.0.1, localhost, [::1]); a host, no user, query or fragment. Otherwise false and
// the reason.
bool checkServiceUrl(const std::string& url, std::string& reason);

// True when `url` names the same scheme, host and port as `baseUrl`.
bool sameService(const std::string& baseUrl, const std::string& url);

// True when the text holds a byte below 0x20 or 0x7f, which would break a header line.
bool hasControlCharacter(const std::string& text);

// {"status":"error","cookie":...,"message":...}; no cookie member when `cookie` is null.
std::string cloudErrorReply(const std::string& message, const char* cookie);

// The reply for one outcome of the HTTP transport (its callback's three texts).
std::string cloudOutcomeReply(const std::string& response, const std::string& responseError,
                              const std::string& curlError, const char* cookie);

}  // namespace kobu
