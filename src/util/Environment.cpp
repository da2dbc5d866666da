/*
 * Wraps the platform layer's environment reads, text conversions and small queries, adding the
 * daemon's log lines and its 1000-character read bound. GetEnvVarInt reads through GetEnvVar
 * quietly and parses with the same leadingNumber rule that the port settings use, so both read
 * numbers alike.
 */
#include "util/Environment.h"

#include "logging/Logger.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Socket.h"
#include "platform/Text.h"
#include "util/Endpoint.h"

#include <stdexcept>

namespace kobu {
namespace {

// Room for 999 wide characters and the terminator.
constexpr std::size_t environmentBufferChars = 1000;

}  // namespace

bool GetEnvVar(const std::string& name, std::string& value, bool quiet) {
    if (!quiet) {
        logEntry("GetEnvVar");
    }
    std::string read;
    const platform::EnvironmentRead result = platform::readEnvironmentVariable(name, read, environmentBufferChars);
    // A value that exists but cannot be turned into UTF-8 is logged as an error whatever `quiet`
    // says.
    if (result == platform::EnvironmentRead::Unconvertible) {
        logMessage(LogLevel::Error, "WideToUtf8", -1, "[KOBU1909]: Wide to unicode:", "Character conversion failed:",
                   value);
        return false;
    }
    if (result != platform::EnvironmentRead::Found) {
        if (!quiet) {
            logMessage(LogLevel::Debug, "GetEnvVar", -1, "Environment variable ", name, "=");
        }
        return false;
    }
    // `value` is written only on success; every failure leaves the caller's previous text in
    // place.
    value = std::move(read);
    if (!quiet) {
        logMessage(LogLevel::Debug, "GetEnvVar", -1, "Environment variable ", name, "=", value);
    }
    return true;
}

bool GetEnvVarInt(const std::string& name, int& value, bool quiet) {
    // The entry line is written even when `quiet`; only the debug line with the value obeys it.
    logEntry("GetEnvVarInt");
    std::string text;
    if (!GetEnvVar(name, text, true)) {
        return false;
    }
    const std::optional<int> number = leadingNumber(text);
    if (!number) {
        return false;
    }
    value = *number;
    if (!quiet) {
        logMessage(LogLevel::Debug, "GetEnvVarInt", -1, "Environment variable ", name, " = ", text);
    }
    return true;
}

bool Utf8ToWide(const std::string& text, std::wstring& wide) {
    // Empty input succeeds with empty output; past this check an empty conversion result can only
    // mean failure, so it is refused below.
    if (text.empty()) {
        wide.clear();
        return true;
    }
    auto converted = platform::utf8ToWide(text);
    if (!converted || converted->empty()) {
        logMessage(LogLevel::Error, "Utf8ToWide", -1, "[KOBU1909]: Unicode to wide:", "Character conversion failed:",
                   text);
        return false;
    }
    wide = std::move(*converted);
    return true;
}

bool WideToUtf8(const std::wstring& wide, std::string& text) {
    if (wide.empty()) {
        text.clear();
        return true;
    }
    auto converted = platform::wideToUtf8(wide);
    if (!converted || converted->empty()) {
        logMessage(LogLevel::Error, "WideToUtf8", -1, "[KOBU1909]: Wide to unicode:", "Character conversion failed:",
                   text);
        return false;
    }
    text = std::move(*converted);
    return true;
}

std::string lastSocketErrorText() { return platform::lastSocketErrorMessage(); }

bool pathExists(const std::string& path) { return platform::fileStatusAvailable(path); }

}  // namespace kobu
