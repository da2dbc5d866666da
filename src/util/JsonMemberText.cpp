/*
 * Walks a JSON object's text member by member, skipping each name and value by bytes alone, and
 * decodes the string value at the wanted position so that escaped NULs survive. objectMemberString
 * drives the walk: stringEnd and valueEnd find where each name and value ends, and decodeString,
 * with unicodeEscape, hexValue and appendUtf8, turns the chosen literal's body into UTF-8 bytes.
 * The walk checks only what it needs, since the text has already passed cJSON.
 */
#include "util/JsonMemberText.h"

#include <cstdint>

namespace kobu {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// cJSON counts every byte up to the space as white space.
std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= 0x20) {
        ++at;
    }
    return at;
}

// `at` is on the opening quote; the result is just past the closing one.
std::size_t stringEnd(std::string_view text, std::size_t at) {
    // A backslash always takes the next byte along, so an escaped quote never ends the string;
    // without a closing quote the result is the text's size.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return text.size();
}

std::size_t valueEnd(std::string_view text, std::size_t at) {
    if (at >= text.size()) {
        return at;
    }
    if (text[at] == '"') {
        return stringEnd(text, at);
    }
    // A number or literal ends at a comma, a closing bracket or white space.
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
               static_cast<unsigned char>(text[at]) > 0x20) {
            ++at;
        }
        return at;
    }
    // Either kind of bracket moves the depth alike, and strings are skipped whole so that brackets
    // inside them do not count; the result is just past the bracket that brings the depth back to
    // zero.
    int depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = stringEnd(text, at);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return at + 1;
        }
        ++at;
    }
    return at;
}

bool hexValue(std::string_view digits, std::uint32_t& value) {
    value = 0;
    for (const char c : digits) {
        // With four digits the value stays within 0xFFFF.
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    return true;
}

void appendUtf8(std::uint32_t code, std::string& out) {
    // Below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise four, each continuation
    // byte carrying six bits.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// `escape` starts just after "\u"; `used` gets how many bytes the code point took (4, or
// 10 for a surrogate pair), as cJSON reads them.
bool unicodeEscape(std::string_view escape, std::uint32_t& code, std::size_t& used) {
    if (escape.size() < 4 || !hexValue(escape.substr(0, 4), code)) {
        return false;
    }
    used = 4;
    // A low surrogate cannot start a pair, so one on its own is refused.
    if (code >= 0xDC00 && code <= 0xDFFF) {
        return false;
    }
    if (code < 0xD800 || code > 0xDBFF) {
        return true;
    }
    std::uint32_t low = 0;
    if (escape.size() < 10 || escape.substr(4, 2) != "\\u" || !hexValue(escape.substr(6, 4), low) || low < 0xDC00 ||
        low > 0xDFFF) {
        return false;
    }
    code = 0x10000 + (((code & 0x3FF) << 10) | (low & 0x3FF));
    used = 10;
    return true;
}

// `body` is the text between the quotes.
bool decodeString(std::string_view body, std::string& value) {
    std::string out;
    out.reserve(body.size());
    for (std::size_t at = 0; at < body.size(); ++at) {
        if (body[at] != '\\') {
            out += body[at];
            continue;
        }
        // A backslash as the body's last byte has nothing to escape and fails.
        if (++at >= body.size()) {
            return false;
        }
        switch (body[at]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '"':
            case '\\':
            case '/': out += body[at]; break;
            case 'u': {
                std::uint32_t code = 0;
                std::size_t used = 0;
                if (!unicodeEscape(body.substr(at + 1), code, used)) {
                    return false;
                }
                appendUtf8(code, out);
                // `at` then rests on the escape's last hex digit, and the loop's increment moves
                // past it.
                at += used;
                break;
            }
            default: return false;
        }
    }
    value = std::move(out);
    return true;
}

}  // namespace

bool objectMemberString(std::string_view text, std::size_t memberIndex, std::string& value) {
    // The byte-order mark and white space are skipped as cJSON skips them, so members are counted
    // from the object it parsed.
    std::size_t at = text.substr(0, byteOrderMark.size()) == byteOrderMark ? byteOrderMark.size() : 0;
    at = skipSpace(text, at);
    if (at >= text.size() || text[at] != '{') {
        return false;
    }
    for (std::size_t index = 0;; ++index) {
        at = skipSpace(text, at + 1);  // past '{' or ','
        if (at >= text.size() || text[at] != '"') {
            return false;
        }
        at = skipSpace(text, stringEnd(text, at));
        if (at >= text.size() || text[at] != ':') {
            return false;
        }
        const std::size_t start = skipSpace(text, at + 1);
        const std::size_t end = valueEnd(text, start);
        // Only the wanted member's value is decoded; earlier members are only skipped.
        if (index == memberIndex) {
            // An unterminated literal runs to the text's end without a closing quote and is
            // refused; "" passes with an empty body and gives an empty value.
            const bool isString = start < text.size() && text[start] == '"' && end - start >= 2 && text[end - 1] == '"';
            return isString && decodeString(text.substr(start + 1, end - start - 2), value);
        }
        at = skipSpace(text, end);
        // A closing brace, or anything else, before the wanted index means the object has too few
        // members.
        if (at >= text.size() || text[at] != ',') {
            return false;
        }
    }
}

}  // namespace kobu
