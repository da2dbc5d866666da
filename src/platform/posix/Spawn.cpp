#include "platform/Spawn.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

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

// Every descriptor from `first` up is closed, except `keep` (-1: none): the started
// program must not hold what the caller holds (a locked file would stay locked after the
// caller ended). Async-signal-safe: called between fork and exec.
void closeDescriptorsFrom(int first, int keep) {
#if defined(SYS_close_range)
    const bool closed = keep < first ? ::syscall(SYS_close_range, first, ~0U, 0) == 0
                                     : (keep == first || ::syscall(SYS_close_range, first, keep - 1, 0) == 0) &&
                                           ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0;
    if (closed) {
        return;
    }
#endif
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(limit.rlim_cur, 1u << 20)
                            : 65536;
    for (int fd = first; static_cast<rlim_t>(fd) < last; ++fd) {
        if (fd != keep) {
            ::close(fd);
        }
    }
}

void writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The program itself: standard streams on the null device, nothing else inherited.
[[noreturn]] void execProgram(char* const argv[], char* const envp[], int errorPipe) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    closeDescriptorsFrom(3, errorPipe);  // the error pipe closes itself on exec
    ::execve(argv[0], argv, envp);
    const int error = errno;
    writeAll(errorPipe, &error, sizeof error);
    ::_exit(127);
}

// The watcher: the program's parent in a session of its own, which tells the starter how
// the program ended. It ends with the starter (on Linux) or when the starter stops
// watching; either way the program is left to the system, which reaps it. Between fork
// and exec only async-signal-safe calls are made.
[[noreturn]] void watchProgram(char* const argv[], char* const envp[], int errorPipe, int statusPipe,
                               pid_t starter) {
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != starter) {
        ::_exit(0);
    }
#else
    (void)starter;
#endif
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(statusPipe);
        execProgram(argv, envp, errorPipe);
    }
    ::close(errorPipe);
    if (program < 0) {
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(program, &status, 0) < 0) {
        if (errno != EINTR) {
            ::_exit(0);
        }
    }
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    writeAll(statusPipe, &exitCode, sizeof exitCode);
    ::_exit(0);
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

struct StartedProgram::Watch {
    pid_t watcher = -1;
    int status = -1;  // the read end of the watcher's report
    std::optional<int> exitCode;

    ~Watch() {
        if (status >= 0) {
            ::close(status);
        }
        if (watcher > 0) {
            ::kill(watcher, SIGKILL);
            while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

StartedProgram::StartedProgram() = default;
StartedProgram::~StartedProgram() = default;
StartedProgram::StartedProgram(StartedProgram&&) noexcept = default;
StartedProgram& StartedProgram::operator=(StartedProgram&&) noexcept = default;

std::optional<int> StartedProgram::waitForExit(int timeoutMilliseconds) {
    if (!watch_ || watch_->exitCode || watch_->status < 0) {
        if (!watch_ || !watch_->exitCode) {
            // Nothing to watch: the time passes as a wait that saw no end.
            ::poll(nullptr, 0, timeoutMilliseconds);
        }
        return watch_ ? watch_->exitCode : std::nullopt;
    }
    pollfd entry{watch_->status, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&entry, 1, timeoutMilliseconds)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        return std::nullopt;
    }
    int exitCode = 0;
    ssize_t got = 0;
    while ((got = ::read(watch_->status, &exitCode, sizeof exitCode)) < 0 && errno == EINTR) {
    }
    // Anything short of a whole report: the watcher is gone and nothing more will come.
    ::close(watch_->status);
    watch_->status = -1;
    if (got == static_cast<ssize_t>(sizeof exitCode)) {
        watch_->exitCode = exitCode;
    }
    return watch_->exitCode;
}

bool startDetachedProcess(const std::string& program, const std::vector<std::string>& args,
                          const EnvironmentChanges& changes, StartedProgram& started, std::string& error) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(strings);
    std::vector<std::string> environment = changedEnvironment(changes);
    std::vector<char*> envp = pointersTo(environment);

    // exec closes the error pipe's write end on success; an exec failure reports its errno.
    int errorPipe[2];
    int statusPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return false;
    }
    const pid_t starter = ::getpid();
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        ::close(errorPipe[0]);
        ::close(statusPipe[0]);
        // The watcher holds nothing of the caller's either: it may outlive the caller.
        const int keepLow = std::min(errorPipe[1], statusPipe[1]);
        const int keepHigh = std::max(errorPipe[1], statusPipe[1]);
        closeDescriptorsFrom(keepHigh + 1, -1);
        for (int fd = 3; fd < keepHigh; ++fd) {
            if (fd != keepLow) {
                ::close(fd);
            }
        }
        watchProgram(argv.data(), envp.data(), errorPipe[1], statusPipe[1], starter);
    }
    ::close(errorPipe[1]);
    ::close(statusPipe[1]);
    if (watcher < 0) {
        error = std::strerror(errno);
        ::close(errorPipe[0]);
        ::close(statusPipe[0]);
        return false;
    }
    auto watch = std::make_unique<StartedProgram::Watch>();
    watch->watcher = watcher;
    watch->status = statusPipe[0];
    int execError = 0;
    ssize_t got = 0;
    while ((got = ::read(errorPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    ::close(errorPipe[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        error = std::string("cannot start ") + program + ": " + std::strerror(execError);
        return false;
    }
    started.watch_ = std::move(watch);
    return true;
}

}  // namespace kobu::platform
