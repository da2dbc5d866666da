#include "util/JsonTreeScan.h"

#include "util/JsonMemory.h"
#include "util/JsonSpan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace kobu {

namespace {

constexpr std::size_t itemBytes = sizeof(cJSON);
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
// Stands in for a member left out of the tree: it allocates nothing and nests nothing.
constexpr std::string_view placeholder = "null";
constexpr std::size_t shortString = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parser's hex reading: the first byte that is not a hex digit makes the whole unit zero.
unsigned hexUnit(std::string_view text, std::size_t at) {
    unsigned unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (isDigit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return 0;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

// The bytes a number's text may run over; the parser hands the run to strtod.
bool isNumberByte(char c) { return isDigit(c) || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.'; }

std::size_t digitsFrom(std::string_view run, std::size_t at) {
    std::size_t i = at;
    while (i < run.size() && isDigit(run[i])) {
        ++i;
    }
    return i - at;
}

// How much of `run` strtod reads when the run is one whole decimal number, which is what
// any strtod reads in full; 0 for any other run.
std::size_t wholeDecimalNumber(std::string_view run) {
    std::size_t i = run[0] == '-' || run[0] == '+' ? 1 : 0;
    const std::size_t whole = digitsFrom(run, i);
    i += whole;
    std::size_t fraction = 0;
    if (i < run.size() && run[i] == '.') {
        fraction = digitsFrom(run, i + 1);
        i += 1 + fraction;
    }
    if (whole + fraction == 0) {
        return 0;
    }
    if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
        std::size_t exponent = i + 1;
        if (exponent < run.size() && (run[exponent] == '+' || run[exponent] == '-')) {
            ++exponent;
        }
        const std::size_t digits = digitsFrom(run, exponent);
        i = digits > 0 ? exponent + digits : i;
    }
    return i == run.size() ? i : 0;
}

// What strtod reads of `run`, asked of strtod itself for the odd runs ("1e", "1-2", "-").
// The daemon keeps the "C" locale, so the parser's swap of '.' for the locale's decimal
// point changes nothing.
std::size_t strtodLength(std::string_view run) {
    if (const std::size_t whole = wholeDecimalNumber(run); whole > 0) {
        return whole;
    }
    const std::string copy(run);
    char* end = nullptr;
    static_cast<void>(std::strtod(copy.c_str(), &end));
    return static_cast<std::size_t>(end - copy.c_str());
}

// One value read by the rules of the tree parser's recursive descent, without recursion.
class TreeScanner {
public:
    explicit TreeScanner(std::string_view text) : text_(text) {}

    bool value(std::size_t& i, std::size_t depth);
    bool string(std::size_t& i);
    TreeParseCost cost() const { return {held_, peak_}; }

    // The parser's C string ends with a NUL, which matches none of the bytes looked for.
    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
    // The parser skips every byte up to 32 as white space.
    std::size_t skipSpace(std::size_t i) const {
        while (i < text_.size() && static_cast<unsigned char>(text_[i]) <= 32) {
            ++i;
        }
        return i;
    }

private:
    void allocate(std::size_t bytes) {
        held_ += bytes;
        peak_ = std::max(peak_, held_);
    }
    // A buffer the parser frees again before it allocates anything else.
    void allocateBriefly(std::size_t bytes) { peak_ = std::max(peak_, held_ + bytes); }

    bool scalar(std::size_t& i);
    bool literal(std::size_t& i, std::string_view word);
    bool number(std::size_t& i);
    std::size_t unicodeEscapeLength(std::size_t backslash, std::size_t end) const;
    std::size_t pairedBackslashes(std::size_t from, std::size_t end) const;
    bool decodeEscapes(std::size_t from, std::size_t end, std::size_t& pairs) const;
    std::size_t stringEnd(std::size_t quote) const;
    bool element(std::size_t& i, bool inObject);

    std::string_view text_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
};

bool TreeScanner::literal(std::size_t& i, std::string_view word) {
    if (text_.substr(i, word.size()) != word) {
        return false;
    }
    i += word.size();
    return true;
}

bool TreeScanner::number(std::size_t& i) {
    std::size_t end = i;
    while (end < text_.size() && isNumberByte(text_[end])) {
        ++end;
    }
    // The run is copied to a buffer of its own, freed once strtod has read it.
    allocateBriefly(end - i + 1);
    const std::size_t length = strtodLength(text_.substr(i, end - i));
    i += length;
    return length > 0;
}

// The escapes of two bytes the parser decodes; "\u" is the one longer escape it knows.
// Decoding steps over escapes on its own count, which may differ from how the closing quote
// was found (a "\u" takes six bytes, backslashes among them too).
bool isShortEscape(char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

std::size_t TreeScanner::unicodeEscapeLength(std::size_t backslash, std::size_t end) const {
    if (end - backslash < 6) {
        return 0;
    }
    const unsigned unit = hexUnit(text_, backslash + 2);
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return 0;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
        return 6;
    }
    const std::size_t second = backslash + 6;
    if (end - second < 6 || text_[second] != '\\' || text_[second + 1] != 'u') {
        return 0;
    }
    const unsigned low = hexUnit(text_, second + 2);
    return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
}

// The escapes counted while the closing quote is looked for: each backslash takes the next
// byte along. The parser allocates the literal's length less one byte for each.
std::size_t TreeScanner::pairedBackslashes(std::size_t from, std::size_t end) const {
    std::size_t pairs = 0;
    for (std::size_t i = from; i < end; ++i) {
        if (text_[i] == '\\') {
            ++pairs;
            ++i;
        }
    }
    return pairs;
}

// Decodes the escapes of a literal's inside as the parser does: false when it refuses one.
// `pairs` is the count of escapes the parser took while it looked for the closing quote, the
// bytes it leaves out of its allocation. Both passes pair a backslash with the byte after it,
// so their counts differ only where the four digits of a "\u" hold a backslash.
bool TreeScanner::decodeEscapes(std::size_t from, std::size_t end, std::size_t& pairs) const {
    bool samePairs = true;
    pairs = 0;
    for (std::size_t i = from; i < end;) {
        if (text_[i] != '\\') {
            ++i;
            continue;
        }
        if (isShortEscape(text_[i + 1])) {
            ++pairs;
            i += 2;
            continue;
        }
        const std::size_t length = text_[i + 1] == 'u' ? unicodeEscapeLength(i, end) : 0;
        if (length == 0) {
            return false;
        }
        // A surrogate pair's digits are all hex digits.
        if (length == 6 && text_.substr(i + 2, 4).find('\\') != std::string_view::npos) {
            samePairs = false;
        }
        pairs += length / 6;
        i += length;
    }
    if (!samePairs) {
        pairs = pairedBackslashes(from, end);
    }
    return true;
}

bool TreeScanner::string(std::size_t& i) {
    const std::size_t end = stringEnd(i);
    if (end >= text_.size()) {
        return false;
    }
    std::size_t pairs = 0;
    if (text_.substr(i + 1, end - i - 1).find('\\') != std::string_view::npos && !decodeEscapes(i + 1, end, pairs)) {
        return false;
    }
    allocate(end - i + 1 - pairs);
    i = end + 1;
    return true;
}

// Most strings in a body are short names and words: a byte loop finds their end sooner than
// the block scan, which takes over at the first backslash or past a block's length.
std::size_t TreeScanner::stringEnd(std::size_t quote) const {
    const std::size_t shortEnd = std::min(text_.size(), quote + 1 + shortString);
    for (std::size_t i = quote + 1; i < shortEnd; ++i) {
        if (text_[i] == '"') {
            return i;
        }
        if (text_[i] == '\\') {
            break;
        }
    }
    return jsonStringEnd(text_, quote);
}

bool TreeScanner::scalar(std::size_t& i) {
    switch (at(i)) {
    case 'n': return literal(i, "null");
    case 'f': return literal(i, "false");
    case 't': return literal(i, "true");
    case '"': return string(i);
    case '-': return number(i);
    default: return isDigit(at(i)) && number(i);
    }
}

// One more member or element: its item, and in an object its name and colon; `i` is left
// at its value.
bool TreeScanner::element(std::size_t& i, bool inObject) {
    allocate(itemBytes);
    if (!inObject) {
        return true;
    }
    if (at(i) != '"' || !string(i)) {
        return false;
    }
    i = skipSpace(i);
    if (at(i) != ':') {
        return false;
    }
    i = skipSpace(i + 1);
    return true;
}

bool TreeScanner::value(std::size_t& i, std::size_t depth) {
    std::vector<char> closers;  // the closing bracket of each array or object still open
    while (true) {
        const char c = at(i);
        if (c == '[' || c == '{') {
            if (depth + closers.size() >= treeParserNestingLimit) {
                return false;
            }
            closers.push_back(c == '[' ? ']' : '}');
            i = skipSpace(i + 1);
            if (at(i) != closers.back()) {
                if (!element(i, c == '{')) {
                    return false;
                }
                continue;
            }
            ++i;
            closers.pop_back();
        } else if (!scalar(i)) {
            return false;
        }
        // After a value: a comma starts the next one; brackets close what ends here.
        while (!closers.empty()) {
            i = skipSpace(i);
            if (at(i) == ',') {
                i = skipSpace(i + 1);
                if (!element(i, closers.back() == '}')) {
                    return false;
                }
                break;
            }
            if (at(i) != closers.back()) {
                return false;
            }
            ++i;
            closers.pop_back();
        }
        if (closers.empty()) {
            return true;
        }
    }
}

struct MemberValue {
    TreeValueScan scan;
    std::size_t start = 0;
};

// As the handler's lookup compares names: escapes decoded, up to the first NUL, ASCII
// letters without regard to case.
bool namedAs(std::string_view literal, std::string_view name) {
    std::string decoded = literal.find('\\') == std::string_view::npos
                              ? std::string(literal.substr(1, literal.size() - 2))
                              : decodeJsonString(literal);
    decoded.resize(std::min(decoded.size(), decoded.find('\0')));
    return decoded.size() == name.size() &&
           std::equal(decoded.begin(), decoded.end(), name.begin(), [](char a, char b) {
               const auto lower = [](char x) { return x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x; };
               return lower(a) == lower(b);
           });
}

// The first top-level member called `name`, read as the parser reads the text up to it;
// none when the top level is not an object, the member is not there, or the text before it
// is refused (the parser then refuses the message before it comes to the member).
std::optional<MemberValue> findTreeMember(std::string_view text, std::string_view name) {
    TreeScanner scanner(text);
    // The parser looks for the mark only in a text of at least four bytes.
    std::size_t i = text.size() >= 4 && text.starts_with(byteOrderMark) ? byteOrderMark.size() : 0;
    i = scanner.skipSpace(i);
    if (scanner.at(i) != '{') {
        return std::nullopt;
    }
    i = scanner.skipSpace(i + 1);
    while (true) {
        const std::size_t nameStart = i;
        if (scanner.at(i) != '"' || !scanner.string(i)) {
            return std::nullopt;
        }
        const std::string_view written = text.substr(nameStart, i - nameStart);
        i = scanner.skipSpace(i);
        if (scanner.at(i) != ':') {
            return std::nullopt;
        }
        i = scanner.skipSpace(i + 1);
        MemberValue member{scanTreeValue(text, i, 1), i};
        if (namedAs(written, name)) {
            return member;
        }
        if (!member.scan.accepted) {
            return std::nullopt;
        }
        i = scanner.skipSpace(member.scan.end);
        if (scanner.at(i) != ',') {
            return std::nullopt;
        }
        i = scanner.skipSpace(i + 1);
    }
}

ParsedMessage parseUnder(const char* text, std::size_t limitBytes) {
    const ParseBudget budget(limitBytes);
    ParsedMessage parsed{JsonPtr(cJSON_ParseWithOpts(text, nullptr, false)), false};
    parsed.overBudget = budget.exceeded();
    if (parsed.overBudget) {
        parsed.tree.reset();
    }
    return parsed;
}

}  // namespace

TreeValueScan scanTreeValue(std::string_view text, std::size_t at, std::size_t depth) {
    TreeScanner scanner(text);
    std::size_t i = at;
    TreeValueScan scan;
    scan.accepted = scanner.value(i, depth);
    scan.end = i;
    scan.cost = scanner.cost();
    return scan;
}

// Up to the member the text is the same, so the parser comes to it with the same memory
// held (A) and the same nesting. The member parses (its peak P is known) and the parser goes
// on at the same place with the same nesting, holding its retained bytes R <= P more than the
// text with the placeholder. Under a limit lowered by P the shorter text passes every check
// the whole one would pass and some more; so when it fits, the whole text fits, refused or
// accepted alike, and when it does not, the whole text is parsed to know. A member whose
// parse alone passes the limit makes the whole parse fail on it, if nothing before did.
ParsedMessage parseEnvelope(const std::string& message, std::string_view memberName, std::size_t limitBytes) {
    const std::string_view text(message.c_str());
    const std::optional<MemberValue> member = findTreeMember(text, memberName);
    if (!member || !member->scan.accepted) {
        return parseUnder(message.c_str(), limitBytes);
    }
    const std::size_t peak = member->scan.cost.peak;
    if (peak > limitBytes && jsonMemoryAccountingInstalled()) {
        return {nullptr, true};
    }
    std::string envelope;
    envelope.reserve(text.size() - (member->scan.end - member->start) + placeholder.size());
    envelope.append(text.substr(0, member->start)).append(placeholder).append(text.substr(member->scan.end));
    ParsedMessage parsed = parseUnder(envelope.c_str(), limitBytes - std::min(peak, limitBytes));
    if (parsed.overBudget) {
        return parseUnder(message.c_str(), limitBytes);
    }
    return parsed;
}

ParsedMessage parseWhole(const std::string& message, std::size_t limitBytes) {
    return parseUnder(message.c_str(), limitBytes);
}

}  // namespace kobu
