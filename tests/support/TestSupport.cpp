/*
 * POSIX implementations of the shared test helpers: scoped temporary directories and environment
 * variables, a free-port probe, and the running of child programs. runProcess and ChildProcess
 * both build the whole argv and environment with prepareExec before fork, so the child only
 * redirects descriptors and calls execve, ending with status 127 if that fails. runProcess gathers
 * standard output and error by polling both pipes until each reaches end of stream or the deadline
 * passes, then reaps the child and kills it if it outlives the deadline. ChildProcess caches the
 * exit status the first time waitpid reports it, and running, wait, kill and the destructor all
 * consult that cache. runDaemon, startDaemonProcess and runClient put the command words from
 * commandWords before the caller's arguments.
 */
#include "support/TestSupport.h"

#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// prepareExec copies the current environment from this list.
extern char** environ;

namespace kobu::test {

TempDir::TempDir() {
    // mkdtemp overwrites the trailing six X characters in place and creates the directory with
    // mode 0700, so the pattern's own buffer becomes the final path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kobu-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

bool ownerOnlyFile(const std::string& path) {
    struct stat status {};
    // Masking with 0777 keeps only the permission bits, so the file type and setuid bits do not
    // matter: 0600 passes, while 0640 or 0700 fail.
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600;
}

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    // Port 0 lets bind pick a free port, and getsockname reads back which one. Closing the socket
    // releases it, so another program may take it before the test binds it again.
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to port 0 failed");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The value is copied because the pointer getenv returns may not outlive the setenv below. A
    // variable that is set but empty still counts as set and is restored as empty.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset before the scope is unset again, not set to an empty value.
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

namespace {

// Everything the child needs is built before fork: between fork and exec a child of a
// threaded process may only make async-signal-safe calls.
struct ExecImage {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Overrides are merged into a map of the inherited environment, so an override replaces an
// inherited value, nullopt removes it, and the child's environment comes out sorted by name.
// Entries without '=' are dropped.
ExecImage prepareExec(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env) {
    ExecImage image;
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    image.strings.push_back(program);
    image.strings.insert(image.strings.end(), args.begin(), args.end());
    const std::size_t argCount = image.strings.size();
    for (const auto& [name, value] : variables) {
        image.strings.push_back(name + "=" + value);
    }
    // Pointers are taken only after the last push_back, so the vector's growth cannot move the
    // buffers they point into.
    for (std::size_t i = 0; i < image.strings.size(); ++i) {
        (i < argCount ? image.argv : image.envp).push_back(image.strings[i].data());
    }
    image.argv.push_back(nullptr);
    image.envp.push_back(nullptr);
    return image;
}

// execve does not search PATH, so argv[0] must be a path. _exit skips the atexit handlers and
// stdio flushes that the child inherited from the parent.
[[noreturn]] void execChild(ExecImage& image) {
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
}

// A child killed by a signal has no exit code and yields -1.
int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void drainInto(int fd, std::string& target) {
    char buffer[4096];
    // One read of at most 4096 bytes per poll wake-up. End of stream or a read error appends
    // nothing, and runProcess takes that as the stream being closed.
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
        target.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

ProcessOutput runProcess(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
                         std::chrono::milliseconds timeout, const std::optional<std::string>& standardInput) {
    int outPipe[2], errPipe[2], inPipe[2];
    // O_CLOEXEC keeps these pipes out of other children. The copies dup2 makes onto descriptors 0
    // to 2 do not carry the flag, so they survive the exec.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    ExecImage image = prepareExec(program, args, env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        execChild(image);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent must close its copies of the child's ends first, otherwise the output pipes would
    // never report end of stream. Closing inPipe[1] afterwards gives the child end of input.
    if (standardInput) {
        // Small inputs only: the pipe buffer takes them without a reader.
        (void)!::write(inPipe[1], standardInput->data(), standardInput->size());
    }
    ::close(inPipe[1]);

    ProcessOutput output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    int status = 0;
    bool exited = false;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        // poll ignores entries whose descriptor is -1, so a closed stream drops out without
        // reshaping the array.
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) {
            // A program it started may keep the pipes open after it ended (Wine hands its
            // Unix standard error to every program it starts): once it has ended and a
            // later wait finds nothing to read, its own output is complete.
            if (exited) {
                break;
            }
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            std::string& target = i == 0 ? output.standardOutput : output.standardError;
            const std::size_t before = target.size();
            drainInto(fds[i].fd, target);
            // No growth after poll reported the descriptor means end of stream or an error.
            if (target.size() == before) {
                (i == 0 ? outOpen : errOpen) = false;
                fds[i].fd = -1;
            }
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // Reaps the child, checking every 5 milliseconds. At the deadline it is killed with SIGKILL
    // and reaped so it leaves no zombie, and exitCode stays -1.
    while (!exited && ::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return output;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    output.exitCode = decodeStatus(status);
    return output;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const EnvOverrides& env) {
    ExecImage image = prepareExec(program, args, env);
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        execChild(image);
    }
}

// Only a child that is still running gets SIGKILL, with up to 10 seconds for it to be reaped.
ChildProcess::~ChildProcess() {
    if (running()) {
        kill(SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

// A waitpid result of -1 answers false without recording an exit code, so wait then returns
// nullopt.
bool ChildProcess::running() {
    if (exitCode_) {
        return false;
    }
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        exitCode_ = decodeStatus(status);
        return false;
    }
    return result == 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    waitFor([this] { return !running(); }, timeout);
    return exitCode_;
}

// No signal is sent once the child has been reaped, since its pid may belong to another process by
// then.
void ChildProcess::kill(int signal) {
    if (!exitCode_) {
        ::kill(pid_, signal);
    }
}

// The command's first word is the program. For the daemon command "a b" with args {"c"}, it runs
// "a" with arguments {"b", "c"}.
ProcessOutput runDaemon(const std::vector<std::string>& args, const EnvOverrides& env,
                        std::chrono::milliseconds timeout) {
    std::vector<std::string> words = daemonCommand();
    words.insert(words.end(), args.begin(), args.end());
    return runProcess(words.front(), {words.begin() + 1, words.end()}, env, timeout);
}

std::unique_ptr<ChildProcess> startDaemonProcess(const std::vector<std::string>& args, const EnvOverrides& env) {
    std::vector<std::string> words = daemonCommand();
    words.insert(words.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(words.front(), std::vector<std::string>{words.begin() + 1, words.end()},
                                          env);
}

ProcessOutput runClient(const std::vector<std::string>& args, const EnvOverrides& env,
                        std::chrono::milliseconds timeout, const std::optional<std::string>& standardInput) {
    std::vector<std::string> words = commandWords("KOBU_TEST_CLIENT_COMMAND", KOBU_CLIENT_PATH);
    words.insert(words.end(), args.begin(), args.end());
    return runProcess(words.front(), {words.begin() + 1, words.end()}, env, timeout, standardInput);
}

}  // namespace kobu::test
