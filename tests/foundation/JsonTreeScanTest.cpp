// Reading values as the tree parser reads them, and the envelope parse that leaves a cloud
// request's body out of the tree: both held against the parser itself, under budgets.

#include "util/JsonTreeScan.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/MessageHandler.h"
#include "support/LogCapture.h"
#include "util/Json.h"
#include "util/JsonMemory.h"

namespace kobu {
namespace {

using namespace std::string_literals;

// Budgets are counted only with the accounting in place, and it must be in place before
// cJSON allocates anything in this program.
const bool accountingInstalled = (installJsonMemoryAccounting(), true);

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct PlainParse {
    JsonPtr tree;
    bool overBudget = false;
    const char* end = nullptr;
    std::size_t held = 0;
};

// The parse the handler made before: the message as a C string, under a budget.
PlainParse parsePlainly(const std::string& message, std::size_t limit) {
    const ParseBudget budget(limit);
    PlainParse parse;
    parse.tree.reset(cJSON_ParseWithOpts(message.c_str(), &parse.end, false));
    parse.overBudget = budget.exceeded();
    parse.held = budget.used();
    if (parse.overBudget) {
        parse.tree.reset();
    }
    return parse;
}

std::string nested(std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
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

// The value scan of `message` against the parser's reading of it: accepted or refused
// alike and, when accepted, the same end, exactly the bytes the tree holds, and a parse that
// fits in the peak given and not in a byte less. Returns whether the parser accepted it.
bool expectScanAgrees(const std::string& message) {
    const std::string_view text(message.c_str());
    const TreeValueScan scan = scanTreeValue(text, valueStart(text), 0);
    const PlainParse plain = parsePlainly(message, unlimited);
    EXPECT_EQ(scan.accepted, plain.tree != nullptr);
    if (!scan.accepted || !plain.tree) {
        return plain.tree != nullptr;
    }
    EXPECT_EQ(message.c_str() + scan.end, plain.end);
    EXPECT_EQ(sizeof(cJSON) + scan.cost.retained, plain.held);
    const std::size_t fits = sizeof(cJSON) + scan.cost.peak;
    EXPECT_NE(parsePlainly(message, fits).tree, nullptr);
    EXPECT_TRUE(parsePlainly(message, fits - 1).overBudget);
    return true;
}

struct ScanCase {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(TreeValueScan, AcceptsEndsAndAllocatesAsTheTreeParser) {
    ASSERT_TRUE(accountingInstalled);
    const ScanCase cases[] = {
        {"objects, arrays and every kind of scalar", R"({"a":[1,2.5,-0,"x",true,false,null],"b":{}})", true},
        {"leading zeros and a bare point, as strtod reads them", "[01,007,1.,-.5]", true},
        {"an exponent without digits ends the number before it", "[1e]", false},
        {"text after a top-level number is not read", "1e5x", true},
        {"a lone minus", "[-]", false},
        {"a plus sign first", "[+1]", false},
        {"one number run holding two signs", "[1-2]", false},
        {"a number of 100 digits", "[" + std::string(100, '7') + "]", true},
        {"raw control bytes and bytes that are not UTF-8 in a string", "[\"a\x01\x1f\xff\xc3\"]", true},
        {"hex digits that are not, read as zero", R"(["\uZZZZ","\u12G4"])", true},
        {"a lone low surrogate", R"("\uDC00")", false},
        {"a high surrogate without its pair", R"("\uD800x")", false},
        {"a high surrogate followed by a unit that is not low", R"("\uD800\u0041")", false},
        {"a surrogate pair", R"("\uD83D\uDE00")", true},
        {"a unicode escape whose digits swallow an escaped quote", R"("\u\"ab")", true},
        {"decoding that ends on a backslash before the closing quote", R"("\ua\\\\")", true},
        {"an escape the parser does not know", R"("\x")", false},
        {"an unterminated string", R"(["abc)", false},
        {"a backslash at the very end", "\"abc\\", false},
        {"a comma before a closing bracket", "[1,]", false},
        {"a comma before a closing brace", R"({"a":1,})", false},
        {"an empty element", "[,1]", false},
        {"a cut literal", "[nul]", false},
        {"a literal running into letters at the top level", "nullx", true},
        {"a literal running into letters in an array", "[truex]", false},
        {"every byte up to 32 is white space", "[\x01" "1\x1f,\t\x02" "2 ]", true},
        {"a byte past the end of the value", "{} x", true},
        {"a name that is not a string", "{1:2}", false},
        {"a missing colon", R"({"a" 1})", false},
        {"a NUL ends the text", "[1,\0 2]"s, false},
        {"nesting at the limit", nested(treeParserNestingLimit, ""), true},
        {"nesting past the limit", nested(treeParserNestingLimit + 1, ""), false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expectScanAgrees(c.text), c.accepted);
    }
}

std::string printedWithBodyNull(PlainParse& plain) {
    if (const cJSON* body = cJSON_IsObject(plain.tree.get()) ? cJSON_GetObjectItem(plain.tree.get(), "body") : nullptr) {
        // The first exact match of the first case-blind match's name is that same member.
        const std::string name = body->string;
        cJSON_ReplaceItemInObjectCaseSensitive(plain.tree.get(), name.c_str(), cJSON_CreateNull());
    }
    return printJsonUnformatted(plain.tree.get());
}

// The envelope parse of `message` against the plain parse under budgets that every small
// message fits, that only envelopes fit, and that the envelope of a large body fits but not
// with the body's tree: refused, over budget, or the same tree with the first "body"
// member's value null, alike.
void expectEnvelopeAgrees(const std::string& message) {
    for (const std::size_t budget : {ParseMemoryLimit, std::size_t{2000}, std::size_t{600}, std::size_t{100000}}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        PlainParse plain = parsePlainly(message, budget);
        const ParsedMessage parsed = parseEnvelope(message, "body", budget);
        EXPECT_EQ(parsed.overBudget, plain.overBudget);
        ASSERT_EQ(parsed.tree != nullptr, plain.tree != nullptr);
        if (plain.tree) {
            EXPECT_EQ(printJsonUnformatted(parsed.tree.get()), printedWithBodyNull(plain));
        }
    }
}

struct EnvelopeCase {
    const char* name;
    std::string message;
};

std::string numbers(std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) {
        text += ",0";
    }
    return text + "]";
}

TEST(EnvelopeParse, RefusesAndBuildsAsThePlainParseWithTheBodyLeftOut) {
    ASSERT_TRUE(accountingInstalled);
    const std::string start = R"({"action":"cloudRequest","path":"/v1/x","cookie":"c",)";
    const EnvelopeCase cases[] = {
        {"a string body", start + R"("body":"text \"quoted\" \u00e9"})"},
        {"a body of every kind", start + R"("body":{"a":[1,-2.5e3,true,null,{"b":"\uD83D\uDE00"}]}})"},
        {"the body before the other members", R"({"body":[1,2],"action":"cloudRequest","cookie":"c"})"},
        {"the first of bodies named alike wins", start + R"("Body":1,"body":[2],"BODY":"3"})"},
        {"a body named with escapes", start + R"("\u0062ody":{"x":1}})"},
        {"a name cut at an escaped NUL", start + R"("body\u0000tail":[7]})"},
        {"a body the parser refuses", start + R"("body":[1,]})"},
        {"a body with an escape the parser refuses", start + R"("body":"\q"})"},
        {"an envelope refused after the body", start + R"("body":[1] "path":2})"},
        {"an envelope cut after the body", start + R"("body":[1],)"},
        {"an envelope refused before the body", R"({"action":"cloudRequest",,"body":[1]})"},
        {"a body that is a number strtod reads in part", start + R"("body":1e})"},
        {"a body whose number runs into the next member", start + R"("body":1-2,"x":1})"},
        {"a NUL inside the body ends the text", start + "\"body\":[1,\0 2]}"s},
        {"a body nested to the limit, the envelope counted", start + "\"body\":" + nested(999, "1") + "}"},
        {"a body nested one past the limit", start + "\"body\":" + nested(1000, "1") + "}"},
        {"a byte order mark and text after the object", "\xEF\xBB\xBF" + start + R"("body":{}} trailing)"},
        {"no body", R"({"action":"checkCookie","cookie":"c"})"},
        {"a top level that is not an object", R"(["body",1])"},
        {"a large body", start + R"("body":)" + numbers(2000) + "}"},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectEnvelopeAgrees(c.message);
    }
}

// What a corpus file stands for, whichever harness it feeds: the file whole, the file past
// the leading byte some harnesses take as an option, and the pieces of either as harnesses
// that cut their input into strings cut it (each ended by a backslash and one other byte,
// a doubled backslash standing for one, what is left the last piece).
std::set<std::string> messagesOf(const std::string& input) {
    std::set<std::string> messages;
    for (const std::string& text : {input, input.substr(std::min<std::size_t>(1, input.size()))}) {
        messages.insert(text);
        std::string piece;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
                if (text[i] != '\\') {
                    messages.insert(std::exchange(piece, {}));
                    continue;
                }
            }
            piece += text[i];
        }
        messages.insert(piece);
    }
    return messages;
}

std::vector<std::filesystem::path> fuzzCorpusFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KOBU_FUZZ_CORPUS)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The handler scans messages from EnvelopeScanFromBytes on; white space makes an envelope
// that large without costing the parse any memory, so the small budgets still tell.
std::string largeEnvelope(const std::string& members) {
    return R"({"action":"cloudRequest","path":"/v1/x",)" + std::string(EnvelopeScanFromBytes, ' ') + members + "}";
}

// Every file of the fuzz harnesses' corpus, read as a message on its own and inside an
// envelope the handler scans, as its body and as a member before its body.
TEST(TreeParserAgreement, FuzzCorpusIsReadAsTheParserReadsIt) {
    ASSERT_TRUE(accountingInstalled);
    const std::vector<std::filesystem::path> files = fuzzCorpusFiles();
    ASSERT_FALSE(files.empty()) << KOBU_FUZZ_CORPUS;
    std::size_t accepted = 0;
    for (const std::filesystem::path& file : files) {
        for (const std::string& message : messagesOf(fileBytes(file))) {
            SCOPED_TRACE(file.string() + ": " + message.substr(0, 80));
            accepted += expectScanAgrees(message) ? 1 : 0;
            expectEnvelopeAgrees(message);
            expectEnvelopeAgrees(largeEnvelope(R"("body":)" + message));
            expectEnvelopeAgrees(largeEnvelope(R"("x":)" + message + R"(,"body":[1])"));
        }
    }
    // The corpus is mostly JSON: were it read wrongly, few of its messages would parse.
    EXPECT_GT(accepted, files.size() / 2);
}

TEST(EnvelopeParse, CloudRequestWhoseBodyTreeWouldPassTheBudgetIsStillRefused) {
    ASSERT_TRUE(accountingInstalled);
    // A tree costs tens of times its text: eight million numbers pass the budget many times over.
    const std::string body = numbers(8u * 1024u * 1024u);
    const std::string message = R"({"action":"cloudRequest","path":"/v1/x","body":)" + body + "}";
    std::string attachedUser;
    const auto handled = handleClientMessage(message, attachedUser);
    ASSERT_TRUE(handled.has_value());
    ASSERT_TRUE(handled->failure.has_value());
    EXPECT_EQ(handled->failure->code, 2301);
    EXPECT_TRUE(handled->reply.starts_with(R"({"status":"error","message":"[KOBU2301])")) << handled->reply;

    // A body whose tree fits goes on, as it was written.
    const std::string smaller = numbers(64u * 1024u);
    const auto accepted = handleClientMessage(
        R"({"action":"cloudRequest","path":"/v1/x","body":)" + smaller + "}", attachedUser);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->action, Action::CloudRequest);
    ASSERT_TRUE(accepted->cloud.hasBody);
    EXPECT_EQ(accepted->cloud.bodyLength, smaller.size());
}

// A cloud request past EnvelopeScanFromBytes, with a body whose tree the scan leaves out.
std::string largeCloudRequest() { return largeEnvelope(R"("cookie":"c","body":[1,2,3])"); }

TEST(EnvelopeScanChoice, TheParserLoadedIsTheVersionTheScanFollows) {
    // Failing here means the system's cJSON changed: hold the scan against the new version
    // (this suite and the fuzz harnesses) before naming it in JsonTreeScan.h.
    EXPECT_EQ(std::string_view(cJSON_Version()), mirroredTreeParserVersion);
    EXPECT_TRUE(loadedEnvelopeScanChoice().scanFollowsParser());
    EXPECT_EQ(&loadedEnvelopeScanChoice(), &loadedEnvelopeScanChoice());

    const ParsedMessage parsed = parseClientMessage(largeCloudRequest(), loadedEnvelopeScanChoice());
    ASSERT_NE(parsed.tree, nullptr);
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(parsed.tree.get(), "body")));
}

TEST(EnvelopeScanChoice, AnotherParserVersionParsesEveryMessageWholeAndSaysSoOnce) {
    ASSERT_TRUE(accountingInstalled);
    test::LogCapture log("warn");
    const EnvelopeScanChoice other("1.7.18");
    EXPECT_FALSE(other.scanFollowsParser());
    std::string attachedUser;
    for (int i = 0; i < 50; ++i) {
        const ParsedMessage parsed = parseClientMessage(largeCloudRequest(), other);
        ASSERT_NE(parsed.tree, nullptr);
        const cJSON* body = cJSON_GetObjectItem(parsed.tree.get(), "body");
        ASSERT_TRUE(cJSON_IsArray(body)) << "the body was left out of the tree: the scan was used";
        EXPECT_EQ(cJSON_GetArraySize(body), 3);
        const auto handled = handleClientMessage(largeCloudRequest(), attachedUser, {}, other);
        ASSERT_TRUE(handled.has_value());
        EXPECT_EQ(handled->action, Action::CloudRequest);
    }
    const auto lines = log.entries();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const test::LogCapture::Line& line) {
        return line.message.starts_with("[KOBU2305]");
    });
    ASSERT_NE(warning, lines.end());
    EXPECT_EQ(warning->level, "warn");
    EXPECT_NE(warning->message.find("cJSON 1.7.18"), std::string::npos) << warning->message;
    EXPECT_NE(warning->message.find("cJSON " + std::string(mirroredTreeParserVersion)), std::string::npos)
        << warning->message;
    EXPECT_EQ(log.count("[KOBU2305]"), 1u);

    // The version the scan follows keeps the scan, and says nothing.
    const EnvelopeScanChoice followed(mirroredTreeParserVersion);
    const ParsedMessage scanned = parseClientMessage(largeCloudRequest(), followed);
    ASSERT_NE(scanned.tree, nullptr);
    EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(scanned.tree.get(), "body")));
    EXPECT_EQ(log.count("[KOBU2305]"), 1u);
}

}  // namespace
}  // namespace kobu
