#pragma once
// Reading a JSON value as the tree parser (cJSON, as the handler calls it) reads it, without
// building the tree: whether the parser accepts it, where it ends, and what the parse would
// allocate. The parser is lenient in ways a strict JSON check is not (numbers as strtod reads
// them, any byte inside strings, bad \u digits read as zero, text after the value ignored),
// so a message it accepts today must stay accepted, and one it refuses, refused.
//
// parseEnvelope is the handler's parse of a message whose one large member, the body of a
// cloud request, is only ever forwarded as its text: that member is checked here and left
// out of the tree. Stateless; callable from any thread (the memory budget is per thread).

#include <cstddef>
#include <string>
#include <string_view>

#include "util/Json.h"

namespace kobu {

// The version of the tree parser, as its cJSON_Version() gives it, whose reading this scan
// follows and is tested against: Debian's, which the Windows build compiles from Debian's
// source too. Another version may read some texts otherwise (its number and string
// reading changes between versions), so the scan stands in only for a parser that reports
// this one.
inline constexpr std::string_view mirroredTreeParserVersion = "1.7.15";

// The tree parser refuses arrays and objects nested deeper than this, the top level included.
inline constexpr std::size_t treeParserNestingLimit = CJSON_NESTING_LIMIT;

// What parsing one value allocates, apart from the item that holds the value itself.
struct TreeParseCost {
    std::size_t retained = 0;  // bytes the parsed value holds
    std::size_t peak = 0;      // the most bytes held at once while it is parsed
};

struct TreeValueScan {
    bool accepted = false;
    std::size_t end = 0;  // just past the value, when accepted
    TreeParseCost cost;
};

// The value that starts at `at` (white space already skipped) in `text`, a C string's text
// (no NUL inside; the parser sees one just past its end), inside `depth` open arrays and
// objects.
TreeValueScan scanTreeValue(std::string_view text, std::size_t at, std::size_t depth);

struct ParsedMessage {
    JsonPtr tree;             // none when the message is refused
    bool overBudget = false;  // refused because its tree would take more than the limit
};

// What cJSON_ParseWithOpts(message.c_str(), nullptr, false) under a ParseBudget of
// `limitBytes` gives, for every message: the same tree or refusal, and over budget exactly
// when it is, except that the value of the first top-level member called `memberName`
// (escapes decoded, letter case ignored, as the handler's lookup compares names) is null in
// the tree: it is checked without being built, and its cost counted as if it were.
ParsedMessage parseEnvelope(const std::string& message, std::string_view memberName, std::size_t limitBytes);

// cJSON_ParseWithOpts(message.c_str(), nullptr, false) under a ParseBudget of `limitBytes`:
// the whole tree, body included.
ParsedMessage parseWhole(const std::string& message, std::size_t limitBytes);

}  // namespace kobu
