/*
 * Splits an absolute URL by peeling parts off what follows "://": the fragment at the first '#',
 * then the query at the first '?', then the path from the first '/', and last the user before the
 * final '@'. What is left is checked as a host with an optional port. Scheme and host are
 * lowercased, and every other part is kept as written. effectivePort then supplies 443 or 80 when
 * no port digits were written.
 */
#include "util/Url.h"

#include "util/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kobu {

namespace {

// A letter first, then letters, digits, '+', '-' or '.', so "1http" and an empty scheme are
// refused.
bool isSchemeText(std::string_view scheme) {
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) {
        return false;
    }
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
    });
}

// Empty text passes, so an authority of only ":80" gives an empty host.
bool isHostNameText(std::string_view host) {
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || std::strchr("-._~%", c) != nullptr;
    });
}

bool isAddressText(std::string_view address) {
    return !address.empty() && std::all_of(address.begin(), address.end(), [](unsigned char c) {
        return std::isxdigit(c) != 0 || c == ':' || c == '.';
    });
}

// The five-digit cap is checked before stoul, so the conversion cannot overflow. "08080" passes
// and is kept as written, while "65536" fails. No digits at all passes as no port.
bool isPortText(std::string_view port) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    return port.empty() || std::stoul(std::string(port)) <= 65535;
}

// Splits "host[:port]" into its parts; false when either is malformed.
bool splitHostAndPort(std::string_view hostAndPort, UrlParts& url) {
    std::string_view host = hostAndPort;
    std::string_view port;
    if (!hostAndPort.empty() && hostAndPort[0] == '[') {
        const std::size_t close = hostAndPort.find(']');
        // Only hex digits, ':' and '.' may stand between the brackets, so "[]" fails. "[::1]:8080"
        // gives host "[::1]" with its brackets and port "8080".
        if (close == std::string_view::npos || !isAddressText(hostAndPort.substr(1, close - 1))) {
            return false;
        }
        host = hostAndPort.substr(0, close + 1);
        const std::string_view rest = hostAndPort.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            return false;
        }
        port = rest.empty() ? rest : rest.substr(1);
    } else if (const std::size_t colon = hostAndPort.find(':'); colon != std::string_view::npos) {
        // The first colon splits, so "a:b:c" leaves port "b:c", which fails isPortText.
        host = hostAndPort.substr(0, colon);
        port = hostAndPort.substr(colon + 1);
    }
    if (!isPortText(port) || (!host.empty() && host[0] != '[' && !isHostNameText(host))) {
        return false;
    }
    url.host = asciiLowerCase(host);
    url.port = std::string(port);
    return true;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || !isSchemeText(text.substr(0, schemeEnd))) {
        return std::nullopt;
    }
    UrlParts url;
    url.scheme = asciiLowerCase(text.substr(0, schemeEnd));
    std::string_view rest = text.substr(schemeEnd + 3);
    // The fragment is cut first, so a '?' after '#' stays in it: "h/p?q#f?g" gives query "q" and
    // fragment "f?g".
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    url.path = std::string(rest.substr(slash));
    std::string_view authority = rest.substr(0, slash);
    // This takes the last '@', so "a@b@h" gives user "a@b". The path is already cut off, so an '@'
    // there is never read as a user.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.user = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    if (!splitHostAndPort(authority, url)) {
        return std::nullopt;
    }
    return url;
}

std::string effectivePort(const UrlParts& url) {
    if (!url.port.empty()) {
        return url.port;
    }
    if (url.scheme == "https") {
        return "443";
    }
    return url.scheme == "http" ? "80" : "";
}

}  // namespace kobu
