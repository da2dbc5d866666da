// The Windows part of TestSupport.h: the helpers the unit tests need. Child processes,
// raw frame clients and listeners are left to the black-box tests, which run on Linux.
#include "support/TestSupport.h"

#include "platform/Socket.h"

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

namespace kobu::test {

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = base / ("kobu-test-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            const auto text = candidate.u8string();
            path_.assign(text.begin(), text.end());
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(fileSystemPath(path_), ignored);
}

bool ownerOnlyFile(const std::string& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = fileSystemPath(path).wstring();
    if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    HANDLE token = nullptr;
    if (acl == nullptr || !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    const bool read = ::GetTokenInformation(token, TokenUser, user, sizeof user, &length) != FALSE;
    ::CloseHandle(token);
    if (!read) {
        return false;
    }
    const PSID ownSid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    // Only the user, and the system itself (which Wine always lists), may be let in.
    alignas(SID) unsigned char systemSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemSid;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize)) {
        return false;
    }
    bool userAllowed = false;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(acl, i, &ace)) {
            return false;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return false;
        }
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (::EqualSid(sid, ownSid)) {
            userAllowed = true;
        } else if (!::EqualSid(sid, systemSid)) {
            return false;
        }
    }
    return userAllowed;
}

bool makeFifo(const std::string&) { return false; }

std::uint16_t freeLoopbackPort() {
    // Ports in the system's dynamic range can be refused to a listener under Wine
    // (WSAEACCES); the port is chosen below it.
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> range(20000, 32000);
    // Held for the rest of the process: tests call the socket layer directly.
    static const platform::SocketLibrary socketLibrary;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(range(generator));
        const platform::Socket socket = platform::createTcpSocket();
        if (socket == platform::InvalidSocket) {
            break;
        }
        const bool free = platform::setExclusiveAddressUse(socket) && platform::bindIpv4(socket, "127.0.0.1", port);
        platform::closeSocket(socket);
        if (free) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    const auto wideName = fileSystemPath(name_).wstring();
    if (const wchar_t* old = ::_wgetenv(wideName.c_str())) {
        const auto text = std::filesystem::path(old).u8string();
        previous_.emplace(text.begin(), text.end());
    }
    // An empty value removes a variable here; the C runtime and the process environment
    // are both set, as the code under test reads the first and children get the second.
    const auto wideValue = value ? fileSystemPath(*value).wstring() : std::wstring();
    ::_wputenv_s(wideName.c_str(), wideValue.c_str());
}

ScopedEnv::~ScopedEnv() {
    const auto wideName = fileSystemPath(name_).wstring();
    const auto wideValue = previous_ ? fileSystemPath(*previous_).wstring() : std::wstring();
    ::_wputenv_s(wideName.c_str(), wideValue.c_str());
}

}  // namespace kobu::test
