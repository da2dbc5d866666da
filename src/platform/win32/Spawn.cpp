#include "platform/Spawn.h"

#include "platform/ErrorText.h"
#include "platform/Text.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <optional>
#include <type_traits>

namespace kobu::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

std::string systemErrorText(DWORD error) {
    char buffer[256] = {};
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                    MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    return readableErrorText(std::string_view(buffer, length), error);
}

// Quotes one argument so that the C runtime of the started program splits it back out
// unchanged: backslashes are literal except in front of a double quote.
void appendQuoted(std::wstring& commandLine, const std::wstring& argument) {
    if (!commandLine.empty()) {
        commandLine += L' ';
    }
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        if (character == L'"') {
            commandLine.append(backslashes * 2 + 1, L'\\');
        } else {
            commandLine.append(backslashes, L'\\');
        }
        backslashes = 0;
        commandLine += character;
    }
    commandLine.append(backslashes * 2, L'\\');
    commandLine += L'"';
}

// The null device, inheritable, for the started program's standard streams.
OwnedHandle openNullDevice() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE handle = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);
    return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Restricts what the child inherits to the one handle given, so that no handle the
// caller made inheritable for another purpose leaks into a long-lived daemon.
class InheritList {
public:
    explicit InheritList(HANDLE handle) : handle_(handle) {
        SIZE_T size = 0;
        (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_ = std::make_unique<char[]>(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
        if (::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
            ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_, sizeof handle_, nullptr,
                                        nullptr)) {
            list_ = list;
        }
    }
    ~InheritList() {
        if (list_ != nullptr) {
            ::DeleteProcThreadAttributeList(list_);
        }
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    HANDLE handle_;
    std::unique_ptr<char[]> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::string executableDirectory() {
    // Paths may be longer than MAX_PATH; the buffer grows until the name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
    const auto separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return {};
    }
    const auto text = wideToUtf8(path.substr(0, separator));
    return text ? *text : std::string();
}

std::string findProgram(const std::string& name) {
    const std::string beside = executableDirectory();
    const std::string file = name.find('.') == std::string::npos ? name + ".exe" : name;
    if (!beside.empty() && ::GetFileAttributesW(utf8ToWide(beside + "\\" + file).value_or(L"").c_str()) !=
                               INVALID_FILE_ATTRIBUTES) {
        return beside + "\\" + file;
    }
    const auto wide = utf8ToWide(file);
    if (!wide) {
        return {};
    }
    std::wstring found(MAX_PATH, L'\0');
    const DWORD length =
        ::SearchPathW(nullptr, wide->c_str(), nullptr, static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0 || length >= found.size()) {
        return {};
    }
    found.resize(length);
    return wideToUtf8(found).value_or(std::string());
}

namespace {

// The caller's environment block with `changes` applied, in the form CreateProcessW takes:
// "name=value" strings, each ending in a null character, and one more at the end.
std::optional<std::wstring> changedEnvironment(const EnvironmentChanges& changes) {
    std::wstring block;
    wchar_t* current = ::GetEnvironmentStringsW();
    if (current == nullptr) {
        return std::nullopt;
    }
    std::vector<std::wstring> names;
    for (const auto& change : changes) {
        const auto name = utf8ToWide(change.first + "=");
        if (!name) {
            ::FreeEnvironmentStringsW(current);
            return std::nullopt;
        }
        names.push_back(*name);
    }
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::wstring& name) {
            return ::CompareStringOrdinal(text.c_str(), static_cast<int>(std::min(text.size(), name.size())),
                                          name.c_str(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
        });
        if (!replaced) {
            block += text;
            block += L'\0';
        }
    }
    ::FreeEnvironmentStringsW(current);
    for (const auto& [name, value] : changes) {
        const auto entry = utf8ToWide(name + "=" + value);
        if (!entry) {
            return std::nullopt;
        }
        block += *entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

}  // namespace

struct StartedProgram::Watch {
    OwnedHandle process;
    std::optional<int> exitCode;
};

StartedProgram::StartedProgram() = default;
StartedProgram::~StartedProgram() = default;
StartedProgram::StartedProgram(StartedProgram&&) noexcept = default;
StartedProgram& StartedProgram::operator=(StartedProgram&&) noexcept = default;

std::optional<int> StartedProgram::waitForExit(int timeoutMilliseconds) {
    if (!watch_ || watch_->exitCode || !watch_->process) {
        if (!watch_ || !watch_->exitCode) {
            // Nothing to watch: the time passes as a wait that saw no end.
            ::Sleep(static_cast<DWORD>(std::max(timeoutMilliseconds, 0)));
        }
        return watch_ ? watch_->exitCode : std::nullopt;
    }
    const DWORD waited = ::WaitForSingleObject(watch_->process.get(), static_cast<DWORD>(std::max(timeoutMilliseconds, 0)));
    DWORD exitCode = 0;
    if (waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(watch_->process.get(), &exitCode)) {
        watch_->exitCode = static_cast<int>(exitCode);
    } else if (waited != WAIT_TIMEOUT) {
        watch_->process.reset();  // it cannot be watched
    }
    return watch_->exitCode;
}

bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                          const EnvironmentChanges& changes, StartedProgram& started, std::string& error) {
    std::optional<std::wstring> environment = changedEnvironment(changes);
    if (!environment) {
        error = "cannot start " + program + ": its environment is not valid text";
        return false;
    }
    std::wstring commandLine;
    const auto wideProgram = utf8ToWide(program);
    if (!wideProgram) {
        error = "cannot start " + program + ": the name is not valid text";
        return false;
    }
    appendQuoted(commandLine, *wideProgram);
    for (const auto& argument : args) {
        const auto wide = utf8ToWide(argument);
        if (!wide) {
            error = "cannot start " + program + ": an argument is not valid text";
            return false;
        }
        appendQuoted(commandLine, *wide);
    }

    // The null device is the one handle the program inherits. Where the system cannot
    // restrict inheritance to it, the program inherits nothing: no handle of the caller
    // (a locked file among them) may outlive the caller in a long-lived daemon.
    OwnedHandle nullDevice = openNullDevice();
    if (!nullDevice) {
        error = "cannot start " + program + ": " + systemErrorText(::GetLastError());
        return false;
    }
    InheritList inherit(nullDevice.get());
    const bool inheritsNullDevice = inherit.get() != nullptr;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    if (inheritsNullDevice) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nullDevice.get();
        startup.StartupInfo.hStdOutput = nullDevice.get();
        startup.StartupInfo.hStdError = nullDevice.get();
        startup.lpAttributeList = inherit.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // No application name: the system then finds the program as a command line names it,
    // adding ".exe" to a name without one.
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritsNullDevice ? TRUE : FALSE, flags,
                          environment->data(), nullptr, &startup.StartupInfo, &process)) {
        error = "cannot start " + program + ": " + systemErrorText(::GetLastError());
        return false;
    }
    ::CloseHandle(process.hThread);
    // Held only while the starter watches; closing it lets the program go its own way.
    auto watch = std::make_unique<StartedProgram::Watch>();
    watch->process.reset(process.hProcess);
    started.watch_ = std::move(watch);
    return true;
}

}  // namespace kobu::platform
