/*
 * Reads and sets environment variables through the wide C runtime calls, converting names and
 * values between UTF-8 and wide text, and derives the default daemon log location from
 * LOCALAPPDATA.
 */
#include "platform/Environment.h"

#include "platform/Text.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kobu::platform {

EnvironmentRead readEnvironmentVariable(const std::string& name, std::string& value, std::size_t bufferChars) {
    const auto wideName = utf8ToWide(name);
    // A name that contains '=' cannot name a variable, so it is reported as missing.
    if (!wideName || wideName->find(L'=') != std::wstring::npos) {
        return EnvironmentRead::Missing;
    }
    if (bufferChars == 0) {
        return EnvironmentRead::TooLong;
    }
    std::vector<wchar_t> buffer(bufferChars, L'\0');
    std::size_t required = 0;
    // bufferChars counts wide characters including the terminator; value is assigned only on
    // Found.
    const errno_t result = ::_wgetenv_s(&required, buffer.data(), bufferChars, wideName->c_str());
    // An unset variable gives 0 with a required size of 0; a set but empty one gives 1
    // (the terminator alone).
    if (result == 0 && required == 0) {
        return EnvironmentRead::Missing;
    }
    // For example, a 4-character buffer and the value abcd, which needs 5, gives TooLong.
    if (result == ERANGE || required > bufferChars) {
        return EnvironmentRead::TooLong;
    }
    if (result != 0) {
        return EnvironmentRead::Missing;
    }
    const auto text = wideToUtf8(buffer.data());
    if (!text) {
        return EnvironmentRead::Unconvertible;
    }
    value = *text;
    return EnvironmentRead::Found;
}

const char* profileFolderFallbackVariable() { return nullptr; }

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    const auto wideName = utf8ToWide(name);
    const auto wideValue = utf8ToWide(value);
    // An empty value would remove the variable on this system; a set variable is asked for.
    if (!wideName || !wideValue || wideValue->empty()) {
        return false;
    }
    return ::_wputenv_s(wideName->c_str(), wideValue->c_str()) == 0;
}

std::optional<DefaultLogPlace> defaultDaemonLogPlace() {
    std::string base;
    // 32768 wide characters hold the largest value an environment variable may have, plus its
    // terminator.
    if (readEnvironmentVariable("LOCALAPPDATA", base, 32768) != EnvironmentRead::Found || base.empty()) {
        return std::nullopt;
    }
    DefaultLogPlace place;
    // A base of C:\Data gives the folder C:\Data\kobu and the file C:\Data\kobu\daemon.log.
    place.folder = base + "\\kobu";
    place.file = place.folder + "\\daemon.log";
    return place;
}

}  // namespace kobu::platform
