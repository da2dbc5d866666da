#include "platform/Environment.h"

#include "platform/Text.h"

#include <cstdlib>

namespace kobu::platform {

EnvironmentRead readEnvironmentVariable(const std::wstring& name, std::wstring& value, std::size_t bufferChars) {
    const auto narrowName = wideToUtf8(name);
    if (!narrowName || narrowName->find('=') != std::string::npos) {
        return EnvironmentRead::Missing;
    }
    const char* raw = std::getenv(narrowName->c_str());
    if (raw == nullptr) {
        return EnvironmentRead::Missing;
    }
    auto wide = utf8ToWide(raw);
    if (!wide) {
        return EnvironmentRead::Missing;
    }
    if (bufferChars == 0 || wide->size() > bufferChars - 1) {
        return EnvironmentRead::TooLong;
    }
    value = std::move(*wide);
    return EnvironmentRead::Found;
}

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace kobu::platform
