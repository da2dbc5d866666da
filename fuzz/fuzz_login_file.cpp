// The login storage file's content, as the login tool (or anything else) may have left it.
//
// Input: byte 0 chooses whether a credential from an earlier lookup is held (it must
// survive every failed lookup); the rest is the file's content.

#include "FuzzCheck.h"
#include "util/LoginCredential.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The lookup the daemon relies on: the first value parsed from the whole content, then the first
// member named "token" in any letter case, which has to be a non-empty string.
kobu::LoginStatus expectedStatus(const std::string& content, std::string& expectedToken) {
    JsonPtr document(cJSON_ParseWithLengthOpts(content.data(), content.size(), nullptr, false));
    if (!document) {
        return kobu::LoginFileNotJson;
    }
    const cJSON* member = cJSON_IsObject(document.get()) ? cJSON_GetObjectItem(document.get(), "token") : nullptr;
    if (!cJSON_IsString(member)) {
        return kobu::LoginTokenMissing;
    }
    expectedToken = member->valuestring;
    return expectedToken.empty() ? kobu::LoginTokenEmpty : kobu::LoginOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string earlier = (data[0] & 1) != 0 ? "earlier-credential" : "";
    // An exactly sized copy, so that a read past the content's end is the sanitizer's to see.
    const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string token = earlier;
    const kobu::LoginStatus status = kobu::LoginCredential::parseLoginFile(content, token);
    FUZZ_CHECK(status == kobu::LoginOk || status == kobu::LoginTokenEmpty || status == kobu::LoginFileNotJson ||
               status == kobu::LoginTokenMissing);
    if (status == kobu::LoginOk) {
        FUZZ_CHECK(!token.empty());
    } else {
        FUZZ_CHECK(token == earlier);
    }

    // The tree's copy of the token ends at its first NUL; the token read keeps all of it,
    // so one that begins with "\u0000" is not empty (and is refused later, not sent cut).
    std::string expectedToken;
    const kobu::LoginStatus expected = expectedStatus(content, expectedToken);
    if (status == kobu::LoginOk && expected == kobu::LoginTokenEmpty) {
        FUZZ_CHECK(token.front() == '\0');
    } else {
        FUZZ_CHECK(status == expected);
    }
    if (status == kobu::LoginOk) {
        FUZZ_CHECK(token.substr(0, token.find('\0')) == expectedToken);
    }
    return 0;
}
