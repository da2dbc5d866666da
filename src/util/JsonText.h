#pragma once
// JSON text written directly, for replies made of string members: the text comes out in
// one exactly sized allocation, with the escaping cJSON's printer uses (so replies read
// the same whichever way they were made), and its size is known before it is built.

#include <cstddef>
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

struct JsonStringMember {
    std::string_view name;
    std::string_view value;
};

// {"name":"value",...} without white space, members in the order given; nullopt when the
// text would be longer than `maxSize` (nothing is allocated then).
std::optional<std::string> printStringObject(std::initializer_list<JsonStringMember> members, std::size_t maxSize);

}  // namespace kobu
