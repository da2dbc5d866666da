#pragma once
// Reading JSON text in place, without building a tree: where a member's value lies in the
// text a tool sent, and whether a text is JSON that any strict reader accepts. A carrier
// forwards such spans byte for byte instead of re-printing them, so numbers keep their
// digits and strings their escapes. Stateless; callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kobu {

// The text of the value of the first member of the top-level object whose name equals
// `name` (ASCII letters compared without regard to case unless `caseSensitive`), white
// space around it excluded. Names are compared as the tree parser's lookup compares them:
// escapes decoded, up to the first NUL. `text` must be a text the tree parser accepted:
// parsed as a C string (`wholeText` false: it ends at its first NUL) or with its length
// (`wholeText` true: a NUL between values is white space to the parser). nullopt when the
// top level is not an object or has no such member.
std::optional<std::string_view> findMemberValue(std::string_view text, std::string_view name,
                                                bool caseSensitive = false, bool wholeText = false);

enum class JsonCheck {
    Valid,    // one JSON value (RFC 8259), optionally surrounded by white space, valid UTF-8
    Invalid,  // anything else
    TooDeep,  // arrays and objects nested deeper than the bound
};

// Checks the whole of `text`; needs no memory beyond a bit per open array or object.
JsonCheck checkJsonText(std::string_view text, std::size_t maxDepth);

// The offset of the quote that ends the string literal whose opening quote is at `at`,
// found as the tree parser finds it (a backslash takes the byte after it along, whatever
// it is); the text's size when there is none.
std::size_t jsonStringEnd(std::string_view text, std::size_t at);

// The bytes a JSON string literal stands for (`literal` with its quotes, as checked by
// checkJsonText or accepted by the tree parser); NUL stays a byte of the result.
std::string decodeJsonString(std::string_view literal);

}  // namespace kobu
