#pragma once
// Absolute URLs of the form scheme://[user@]host[:port][/path][?query][#fragment], the
// only form the daemon accepts for the service it calls.

#include <optional>
#include <string>
#include <string_view>

namespace kobu {

struct UrlParts {
    std::string scheme;               // lower case
    std::optional<std::string> user;  // what stands before '@', when anything does
    std::string host;                 // lower case; an IPv6 address keeps its brackets
    std::string port;                 // the digits written; empty when none are
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// nullopt when `text` is not such a URL: no scheme or "://", a host name with characters
// no host name has, an unclosed IPv6 bracket, or a port that is not a number up to 65535.
std::optional<UrlParts> parseUrl(std::string_view text);

// The port a URL reaches: its own, or its scheme's default ("443", "80"); empty when
// neither is known.
std::string effectivePort(const UrlParts& url);

}  // namespace kobu
