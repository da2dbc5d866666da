// The envelope of a message is parsed without a tree of its body, and the answer must be the
// tree parser's own, for every message and every memory budget.
//
// Input: the first byte picks the budget (256 bytes and up, in steps of 64, so that small
// messages reach it); the rest is a message. Checked:
// - the scan of the message as one value agrees with the tree parser: accepted or refused
//   alike; when accepted, the same end, exactly the bytes the tree holds, and a parse that
//   fits in exactly the peak it gives and not one byte less;
// - the envelope parse gives what the plain parse gives under the budget (refused, over
//   budget, or the same tree, the first "body" member's value null).

#include "FuzzCheck.h"
#include "util/Json.h"
#include "util/JsonMemory.h"
#include "util/JsonTreeScan.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

struct PlainParse {
    kobu::JsonPtr tree;
    bool overBudget = false;
    const char* end = nullptr;
    std::size_t held = 0;
};

PlainParse parsePlainly(const std::string& message, std::size_t limit) {
    const kobu::ParseBudget budget(limit);
    PlainParse parse;
    parse.tree.reset(cJSON_ParseWithOpts(message.c_str(), &parse.end, false));
    parse.overBudget = budget.exceeded();
    parse.held = budget.used();
    if (parse.overBudget) {
        parse.tree.reset();
    }
    return parse;
}

// Where the parser starts reading the value: after a byte order mark (in a text of at
// least four bytes) and white space.
std::size_t valueStart(std::string_view text) {
    std::size_t i = text.size() >= 4 && text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) {
        ++i;
    }
    return i;
}

void checkValueScan(const std::string& message) {
    const std::string_view text(message.c_str());
    const kobu::TreeValueScan scan = kobu::scanTreeValue(text, valueStart(text), 0);
    const PlainParse plain = parsePlainly(message, std::numeric_limits<std::size_t>::max());
    FUZZ_CHECK(scan.accepted == (plain.tree != nullptr));
    if (!scan.accepted) {
        return;
    }
    FUZZ_CHECK(plain.end == message.c_str() + scan.end);
    FUZZ_CHECK(plain.held == sizeof(cJSON) + scan.cost.retained);
    const std::size_t fits = sizeof(cJSON) + scan.cost.peak;
    FUZZ_CHECK(parsePlainly(message, fits).tree != nullptr);
    FUZZ_CHECK(parsePlainly(message, fits - 1).overBudget);
}

void checkEnvelope(const std::string& message, std::size_t limit) {
    PlainParse plain = parsePlainly(message, limit);
    const kobu::ParsedMessage parsed = kobu::parseEnvelope(message, "body", limit);
    FUZZ_CHECK(parsed.overBudget == plain.overBudget);
    FUZZ_CHECK((parsed.tree != nullptr) == (plain.tree != nullptr));
    if (!plain.tree) {
        return;
    }
    if (cJSON_IsObject(plain.tree.get())) {
        // The first exact match of the first case-blind match's name is that same member.
        if (const cJSON* body = cJSON_GetObjectItem(plain.tree.get(), "body")) {
            const std::string name = body->string;
            cJSON_ReplaceItemInObjectCaseSensitive(plain.tree.get(), name.c_str(), cJSON_CreateNull());
        }
    }
    FUZZ_CHECK(kobu::printJsonUnformatted(parsed.tree.get()) == kobu::printJsonUnformatted(plain.tree.get()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kobu::installJsonMemoryAccounting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t limit = 256 + std::size_t{data[0]} * 64;
    const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
    checkValueScan(message);
    checkEnvelope(message, limit);
    return 0;
}
