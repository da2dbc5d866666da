#pragma once
// A string member's value decoded from the JSON text itself. cJSON hands a string over as
// a C string, which ends at the first NUL: a value holding "\u0000" comes out cut short,
// and a shorter value is a different one. Where every byte matters (a credential), the
// value is decoded here instead.
//
// Stateless; callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kobu {

// The decoded value, NULs included, of the member at `memberIndex` (0 for the first, in
// the order of the text) of the JSON object that `text` holds. For text that cJSON has
// already parsed as an object (the same leading byte-order mark and white space are
// skipped; what follows the object is ignored): the form is not checked again. False when
// there is no such member or its value is not a string.
bool objectMemberString(std::string_view text, std::size_t memberIndex, std::string& value);

}  // namespace kobu
