/*
 * Writes JSON string literals and objects of string members directly. escapedSize gives each
 * byte's escaped width, and jsonStringSize sums those widths so that printStringObject can check
 * the limit and reserve the exact size before appendJsonString writes the bytes. escapedSize and
 * the switch in appendJsonString must stay in step, or the reserved size and the written text
 * differ.
 */
#include "util/JsonText.h"

namespace kobu {

namespace {

// Bytes each input byte takes once escaped.
std::size_t escapedSize(unsigned char byte) {
    switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t': return 2;
    default: return byte < 0x20 ? 6 : 1;
    }
}

}  // namespace

std::size_t jsonStringSize(std::string_view text) {
    // Starts at 2 for the two quotes.
    std::size_t size = 2;
    for (const char c : text) {
        size += escapedSize(static_cast<unsigned char>(c));
    }
    return size;
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Plain bytes are appended in runs, from plainStart up to the next escaped byte.
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (escapedSize(byte) == 1) {
            continue;
        }
        out.append(text.data() + plainStart, i - plainStart);
        plainStart = i + 1;
        out.push_back('\\');
        switch (byte) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
            out.append("u00");
            // The byte is below 0x20 here, so for 0x1f the digits are '1' and 'f'.
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    out.append(text.data() + plainStart, text.size() - plainStart);
    out.push_back('"');
}

std::optional<std::string> printStringObject(std::initializer_list<JsonStringMember> members, std::size_t maxSize) {
    // n members need n-1 commas; an empty list gives "{}", size 2.
    std::size_t size = 2 + (members.size() > 0 ? members.size() - 1 : 0);  // braces and commas
    for (const JsonStringMember& member : members) {
        // The 1 is the colon: {"a":"b"} is 2 + 3 + 1 + 3 = 9 bytes.
        size += jsonStringSize(member.name) + 1 + jsonStringSize(member.value);
    }
    if (size > maxSize) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(size);
    text.push_back('{');
    bool first = true;
    for (const JsonStringMember& member : members) {
        if (!first) {
            text.push_back(',');
        }
        first = false;
        appendJsonString(text, member.name);
        text.push_back(':');
        appendJsonString(text, member.value);
    }
    text.push_back('}');
    return text;
}

}  // namespace kobu
