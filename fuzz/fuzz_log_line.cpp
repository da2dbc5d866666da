// One log line from arbitrary pieces: quotes, control characters, invalid UTF-8, zero
// bytes. Programs read the log file line by line, so whatever a statement is given, its
// line must be exactly one JSON object of valid UTF-8 with no raw line break in it.
//
// Input, taken from the back: one byte choosing the level name (low half) and how the
// timestamp is made (high half: none, from a clock reading of 8 bytes before it, or
// arbitrary bytes from the front), then 8 bytes of client identifier; from the front, the
// pieces, each ended by a backslash and one other byte (a doubled backslash stands for
// one).

#include "FuzzCheck.h"
#include "logging/Logger.h"
#include "platform/Process.h"

#include <cjson/cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

constexpr const char* levelNames[] = {"error", "warn", "info", "debug", "trace"};

// cJSON keeps C strings: a value ends at its first zero byte.
std::string upToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

// The logger's rule: in each piece a double quote becomes a single quote and a line
// feed a space; every piece is followed by one space.
std::string expectedMessage(const std::vector<std::string>& pieces) {
    std::string message;
    for (const std::string& piece : pieces) {
        for (const char c : piece) {
            message += c == '"' ? '\'' : c == '\n' ? ' ' : c;
        }
        message += ' ';
    }
    return upToZero(message);
}

// "YYYY-MM-DD HH:MM:SS.mmm", years 1970 to 3000 (the fallback is 2000-01-01).
void checkTimestampShape(const std::string& timestamp, std::int64_t ticks) {
    FUZZ_CHECK(timestamp.size() == 23);
    for (std::size_t i = 0; i < timestamp.size(); ++i) {
        const char c = timestamp[i];
        switch (i) {
            case 4:
            case 7: FUZZ_CHECK(c == '-'); break;
            case 10: FUZZ_CHECK(c == ' '); break;
            case 13:
            case 16: FUZZ_CHECK(c == ':'); break;
            case 19: FUZZ_CHECK(c == '.'); break;
            default: FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(c)) != 0); break;
        }
    }
    const int year = std::stoi(timestamp.substr(0, 4));
    FUZZ_CHECK(year >= 1970 && year <= 3000);
    const int milliseconds = std::stoi(timestamp.substr(20, 3));
    FUZZ_CHECK(milliseconds == static_cast<int>(((ticks / 10'000) % 1000 + 1000) % 1000));
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if ((length == 3 && codePoint < 0x800) || (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

void checkMember(const cJSON*& member, const char* name, const std::string& value) {
    FUZZ_CHECK(member != nullptr);
    FUZZ_CHECK(member->string != nullptr && std::strcmp(member->string, name) == 0);
    FUZZ_CHECK(cJSON_IsString(member));
    FUZZ_CHECK(value == member->valuestring);
    member = member->next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto options = input.ConsumeIntegral<std::uint8_t>();
    const char* levelName = levelNames[(options & 0x0F) % 5];
    std::string timestamp;
    switch ((options >> 4) % 3) {
        case 0: break;
        case 1: {
            const auto ticks = input.ConsumeIntegral<std::int64_t>();
            timestamp = kobu::formatLogTimestamp(ticks);
            checkTimestampShape(timestamp, ticks);
            break;
        }
        default: timestamp = input.ConsumeRandomLengthString(64); break;
    }
    const auto clientId = input.ConsumeIntegral<std::int64_t>();
    std::vector<std::string> pieces;
    while (input.remaining_bytes() > 0 && pieces.size() < 16) {
        pieces.push_back(input.ConsumeRandomLengthString());
    }
    const std::string message = expectedMessage(pieces);
    bool hasZero = timestamp.find('\0') != std::string::npos;
    for (const std::string& piece : pieces) {
        hasZero = hasZero || piece.find('\0') != std::string::npos;
    }
    bool piecesAreUtf8 = true;
    for (const std::string& piece : pieces) {
        piecesAreUtf8 = piecesAreUtf8 && isUtf8(piece);
    }

    const std::string line = kobu::formatLogLine(timestamp, "fuzzLogLine", levelName, clientId, pieces);
    FUZZ_CHECK(pieces.empty() && pieces.capacity() == 0);

    for (const char c : line) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);  // no raw line break, no zero byte
    }
    const char* end = nullptr;
    // The length includes the terminating zero, which is where the parse has to stop.
    JsonPtr parsed(cJSON_ParseWithLengthOpts(line.c_str(), line.size() + 1, &end, true));
    FUZZ_CHECK(parsed != nullptr);
    FUZZ_CHECK(end == line.c_str() + line.size());
    FUZZ_CHECK(cJSON_IsObject(parsed.get()));
    // Readers that insist on UTF-8 always get it: ill-formed sequences become U+FFFD, in
    // the pieces and in the timestamp alike.
    FUZZ_CHECK(isUtf8(line));

    const cJSON* member = parsed->child;
    int members = 4;
    if (!timestamp.empty()) {
        if (isUtf8(timestamp)) {
            checkMember(member, "timestamp", upToZero(timestamp));
        } else {
            FUZZ_CHECK(member != nullptr && cJSON_IsString(member) && std::strcmp(member->string, "timestamp") == 0);
            member = member->next;
        }
        ++members;
    }
    checkMember(member, "level", levelName);
    checkMember(member, "pid", std::to_string(kobu::platform::currentProcessId()));
    checkMember(member, "client_id", std::to_string(clientId));
    if (piecesAreUtf8) {
        checkMember(member, "message", message);
    } else {
        FUZZ_CHECK(member != nullptr && cJSON_IsString(member) && std::strcmp(member->string, "message") == 0);
        FUZZ_CHECK(isUtf8(member->valuestring));
        member = member->next;
    }
    FUZZ_CHECK(member == nullptr);
    FUZZ_CHECK(cJSON_GetArraySize(parsed.get()) == members);

    // No white space between tokens: the line is the printer's compact form. A zero byte
    // is written as \u0000, which the parser's C strings cannot carry back.
    if (!hasZero) {
        std::unique_ptr<char, decltype(&cJSON_free)> reprinted(cJSON_PrintUnformatted(parsed.get()), cJSON_free);
        FUZZ_CHECK(reprinted != nullptr && line == reprinted.get());
    }
    return 0;
}
