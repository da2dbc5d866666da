#include "support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kobu::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kobu-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool ownerOnlyFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600;
}

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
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
    for (std::size_t i = 0; i < image.strings.size(); ++i) {
        (i < argCount ? image.argv : image.envp).push_back(image.strings[i].data());
    }
    image.argv.push_back(nullptr);
    image.envp.push_back(nullptr);
    return image;
}

[[noreturn]] void execChild(ExecImage& image) {
    ::execve(image.argv[0], image.argv.data(), image.envp.data());
    ::_exit(127);
}

int decodeStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void drainInto(int fd, std::string& target) {
    char buffer[4096];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
        target.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace

ProcessOutput runProcess(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
                         std::chrono::milliseconds timeout, const std::optional<std::string>& standardInput) {
    int outPipe[2], errPipe[2], inPipe[2];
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
            if (target.size() == before) {
                (i == 0 ? outOpen : errOpen) = false;
                fds[i].fd = -1;
            }
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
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

ChildProcess::~ChildProcess() {
    if (running()) {
        kill(SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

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

void ChildProcess::kill(int signal) {
    if (!exitCode_) {
        ::kill(pid_, signal);
    }
}

namespace {

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FrameClient::FrameClient(std::uint16_t port, std::chrono::milliseconds timeout) {
    waitFor([&] { return (fd_ = connectLoopback(port)) >= 0; }, timeout);
}

FrameClient::~FrameClient() { close(); }

void FrameClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void FrameClient::resetOnClose() {
    if (fd_ >= 0) {
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

void FrameClient::shutdownSending() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

void FrameClient::setSendTimeout(std::chrono::milliseconds timeout) {
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool FrameClient::sendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool FrameClient::sendFrame(const std::string& message) { return sendRaw(frameBytes(message)); }

bool FrameClient::fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.size() < bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        if (count <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
    return true;
}

std::optional<std::string> FrameClient::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (fd_ < 0 || !fill(4, deadline)) {
        return std::nullopt;
    }
    const auto byte = [this](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])); };
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (!fill(4 + std::size_t{length}, deadline)) {
        return std::nullopt;
    }
    std::string message = buffer_.substr(4, length);
    buffer_.erase(0, 4 + std::size_t{length});
    return message;
}

std::size_t FrameClient::unreadBytes() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) {
        return buffer_.size();
    }
    return buffer_.size() + static_cast<std::size_t>(queued);
}

std::size_t FrameClient::unsentBytes() const {
    int queued = 0;
    return fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

bool FrameClient::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        if (count <= 0) {
            return true;
        }
    }
    return false;
}

namespace {

std::uint16_t portOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return name(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

// The receive queue of the socket bound to `localPort` and connected to `remotePort`, as
// /proc/net/tcp shows it: bytes that arrived and that its program has not read yet.
std::optional<std::size_t> unreadAtSocket(std::uint16_t localPort, std::uint16_t remotePort) {
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto port = [](const std::string& address) {
            const auto colon = address.find(':');
            return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        const auto colon = queues.find(':');
        if (port(local) == localPort && port(remote) == remotePort && colon != std::string::npos) {
            return std::stoul(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

}  // namespace

bool waitUntilPeerHasRead(int fd, std::chrono::milliseconds timeout) {
    const std::uint16_t ownPort = portOf(fd, ::getsockname);
    const std::uint16_t peerPort = portOf(fd, ::getpeername);
    return waitFor(
        [&] {
            int unacknowledged = 0;
            if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) {
                return false;  // still on its way: not yet in the peer's receive queue
            }
            return unreadAtSocket(peerPort, ownPort) == std::optional<std::size_t>(0);
        },
        timeout);
}

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool portAcceptsConnections(std::uint16_t port) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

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
