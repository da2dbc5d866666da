/*
 * Reads the account behind a process token as a raw SID byte copy, caches the current process's
 * own account, renders SIDs as text, and formats system error codes after a caller-given prefix.
 */
#include "Account.h"

#include "platform/ErrorText.h"

#include <sddl.h>

#include <memory>
#include <type_traits>

namespace kobu::platform::win32 {

namespace {

struct HandleCloser {
    // Lets a unique_ptr close the token on every return path once it is opened.
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};

}  // namespace

std::string systemErrorText(const char* what, DWORD error) {
    char buffer[256] = {};
    // On failure FormatMessageA returns 0, so the view below is empty and readableErrorText
    // receives only the code with no text.
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                    MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    return std::string(what) + ": " + readableErrorText(std::string_view(buffer, length), error);
}

bool processUser(HANDLE process, std::vector<unsigned char>& sid, std::string& errorText) {
    HANDLE rawToken = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken)) {
        errorText = systemErrorText("OpenProcessToken", ::GetLastError());
        return false;
    }
    const std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser> token(rawToken);
    // A SID has at most 15 sub-authorities, so this always holds the answer.
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    // The fixed buffer lets one call suffice; on any failure sid is left untouched.
    if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &length)) {
        errorText = systemErrorText("GetTokenInformation", ::GetLastError());
        return false;
    }
    const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(user);
    // Copies the GetLengthSid bytes out, because the SID sits inside buffer, which ends with this
    // scope.
    sid.assign(bytes, bytes + ::GetLengthSid(user));
    return true;
}

const std::vector<unsigned char>& ownUser() {
    // The account cannot change while the process runs.
    static const std::vector<unsigned char> own = [] {
        std::vector<unsigned char> sid;
        std::string ignored;
        (void)processUser(::GetCurrentProcess(), sid, ignored);
        return sid;
    }();
    return own;
}

std::string sidText(const void* sid) {
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(const_cast<void*>(sid), &text)) {
        return {};
    }
    std::string result(text);
    ::LocalFree(text);
    return result;
}

}  // namespace kobu::platform::win32
