#pragma once
// JSON text written directly: the one writer of the daemon's replies, its log lines and
// the client's messages and --json lines. The text comes out in one exactly sized
// allocation, with the escaping cJSON's printer uses (so replies read the same whichever
// way they were made), and its size is known before it is built. It sits on the lowest
// floor, beside the UTF-8 rules it builds on, so that the logger can use it too.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kobu {

// The size of `text` as a JSON string literal, quotes included.
std::size_t jsonStringSize(std::string_view text);
// Appends `text` as a JSON string literal: quote, backslash and control characters are
// escaped (\b \f \n \r \t, others as \u00xx); every other byte is copied as it is.
void appendJsonString(std::string& out, std::string_view text);

// A JSON object written as text, members in the order they are added, without white
// space. Strings are escaped as above and always valid UTF-8: addString replaces each
// ill-formed sequence by U+FFFD, since a tool's bytes echoed as they came would make a
// text that strict readers refuse whole. Numbers are written as cJSON prints integers
// below 10^15; addRaw places JSON text as it is (the caller has checked it).
class JsonObjectText {
public:
    void addString(std::string_view name, std::string_view value);
    // `value` is known to be valid UTF-8 (checked by the caller), so it is not checked again.
    void addValidString(std::string_view name, std::string_view value);
    void addNumber(std::string_view name, std::int64_t value);
    void addBool(std::string_view name, bool value);
    void addNull(std::string_view name);
    // The string, or null without one.
    void addOptionalString(std::string_view name, const std::optional<std::string>& value);
    void addRaw(std::string_view name, std::string_view json);
    void addBase64(std::string_view name, std::string_view bytes);
    // Bytes so far; finish adds one.
    std::size_t size() const { return text_.size(); }
    void reserve(std::size_t bytes) { text_.reserve(bytes); }
    std::string finish() &&;

private:
    void openMember(std::string_view name);
    std::string text_ = "{";
};

struct JsonStringMember {
    std::string_view name;
    std::string_view value;
};

// {"name":"value",...} without white space, members in the order given, values made valid
// UTF-8 as addString does; nullopt when the text would be longer than `maxSize`.
std::optional<std::string> printStringObject(std::initializer_list<JsonStringMember> members, std::size_t maxSize);

}  // namespace kobu
