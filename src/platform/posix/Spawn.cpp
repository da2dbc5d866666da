#include "platform/Spawn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kobu::platform {

std::string executableDirectory() {
    char path[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    std::string text(path, static_cast<std::size_t>(length));
    const auto slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

namespace {

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void becomeDetachedDaemon(char* const argv[], char* const envp[], int errorPipe) {
    ::setsid();
    // The grandchild carries on; the child ends at once so the caller can reap it.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) {
            ::close(null);
        }
    }
    ::execve(argv[0], argv, envp);
    const int error = errno;
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::string findProgram(const std::string& name) {
    const std::string beside = executableDirectory();
    if (!beside.empty() && ::access((beside + "/" + name).c_str(), X_OK) == 0) {
        return beside + "/" + name;
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        // An empty entry names the current folder.
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

namespace {

// Built before fork: the child of a process with threads may not allocate.
std::vector<std::string> changedEnvironment(const EnvironmentChanges& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
            return text.size() > change.first.size() && text.compare(0, change.first.size(), change.first) == 0 &&
                   text[change.first.size()] == '=';
        });
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                          const EnvironmentChanges& changes, std::string& error) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(strings);
    std::vector<std::string> environment = changedEnvironment(changes);
    std::vector<char*> envp = pointersTo(environment);

    // exec closes the pipe's write end on success; an exec failure reports its errno.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::strerror(errno);
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return false;
    }
    if (child == 0) {
        ::close(errorPipe[0]);
        becomeDetachedDaemon(argv.data(), envp.data(), errorPipe[1]);
    }
    ::close(errorPipe[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int execError = 0;
    const ssize_t got = ::read(errorPipe[0], &execError, sizeof execError);
    ::close(errorPipe[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        error = std::string("cannot start ") + program + ": " + std::strerror(execError);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cannot start " + program + ": fork failed";
        return false;
    }
    return true;
}

}  // namespace kobu::platform
