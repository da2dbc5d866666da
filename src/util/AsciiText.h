#pragma once
// Letter case of protocol text (URL schemes and hosts, media types): ASCII only, whatever
// the locale. Stateless; callable from any thread.

#include <string>
#include <string_view>

namespace kobu {

inline std::string asciiLowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// A Content-Type that says JSON ("application/json", any case, parameters or a suffix
// around it).
inline bool isJsonContentType(std::string_view contentType) {
    return asciiLowerCase(contentType).find("application/json") != std::string::npos;
}

}  // namespace kobu
