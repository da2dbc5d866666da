/*
 * Carries out the header's round trips, connection set-up, readiness polling and child-process
 * control. exchange frames a message, sends all of it and reads one frame back. checkCookie and
 * probeOnce build on it and pass only when the reply equals expectedReply byte for byte.
 * retryUntilAnswered repeats such probes until an answer, the deadline, or the watched child's
 * exit. spawn starts children and terminateChild reaps them, while processCpuMs and median turn
 * /proc readings into figures.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace bench {

bool exchange(int fd, const std::string& message, std::string& reply) {
    std::string frame;
    appendFrame(frame, message);
    // The short-circuit means a send that fails never goes on to block in receiveFrame.
    return sendAll(fd, frame.data(), frame.size()) && receiveFrame(fd, reply);
}

bool checkCookie(int fd, const std::string& cookie) {
    std::string reply;
    return exchange(fd, requestMessage(cookie), reply) && reply == expectedReply(cookie);
}

bool exchangeOnce(int port, const std::string& message, std::string& reply, int timeoutMs) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    // The timeout is set before the exchange so receiveFrame gives up after timeoutMs instead of
    // blocking; the socket is closed whether or not the exchange succeeded.
    const bool ok = setReceiveTimeoutMs(fd, timeoutMs) && exchange(fd, message, reply);
    ::close(fd);
    return ok;
}

bool probeOnce(int port, const std::string& cookie, int timeoutMs) {
    std::string reply;
    return exchangeOnce(port, requestMessage(cookie), reply, timeoutMs) && reply == expectedReply(cookie);
}

bool openAnsweredConnections(int port, int count, std::vector<int>& fds, std::string& error) {
    for (int i = 0; i < count; ++i) {
        const int fd = connectLoopback(port);
        if (fd < 0) {
            // connectLoopback keeps the connect errno, so strerror names the real cause.
            error = "connection " + std::to_string(i + 1) + " failed: " + std::strerror(errno);
            return false;
        }
        // Kept before the round trip so that, on failure, the caller still holds this descriptor
        // and closes it.
        fds.push_back(fd);
        // Apart from the cookies of the clients that run beside these connections.
        const std::string cookie = makeCookie(500000 + static_cast<std::uint32_t>(i), 0, 0);
        if (!setReceiveTimeoutMs(fd, 10000) || !checkCookie(fd, cookie)) {
            error = "round trip on connection " + std::to_string(i + 1) + " failed";
            return false;
        }
    }
    return true;
}

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0 from address{}, so bind lets the kernel pick a free port, which getsockname
    // then reads back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

namespace {

// True once the child has exited; it stays a zombie, so its id cannot be given to
// another process before its parent reaps it.
bool hasExited(pid_t child) {
    siginfo_t info{};
    // The zeroed info matters: with WNOHANG and no exited child, waitid returns 0 but leaves
    // si_pid 0, so the pid comparison tells the two apart.
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

}  // namespace

bool retryUntilAnswered(Clock::time_point deadline, pid_t child,
                        const std::function<bool(const std::string& cookie)>& roundTrip) {
    for (std::uint64_t attempt = 0; Clock::now() < deadline; ++attempt) {
        // Client 999999 with the attempt number gives each try its own cookie: "c999999-0",
        // "c999999-1", and so on.
        if (roundTrip(makeCookie(999999, attempt, 0))) {
            return true;
        }
        // Checked only after a failed try, so a child that answered before exiting still counts as
        // ready.
        if (child != noChild && hasExited(child)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

bool waitForCookieReply(int port, Clock::time_point deadline, pid_t child) {
    return retryUntilAnswered(deadline, child,
                              [port](const std::string& cookie) { return probeOnce(port, cookie, 2000); });
}

pid_t spawn(char** command, Output output) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (output == Output::Discarded) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execvp(command[0], command);
        // _Exit skips the parent's inherited atexit handlers and stdio buffers; 127 marks a
        // command that could not be run.
        std::_Exit(127);
    }
    return child;
}

double terminateChild(pid_t child, std::chrono::milliseconds grace) {
    const auto start = Clock::now();
    ::kill(child, SIGTERM);
    int status = 0;
    while (Clock::now() - start < grace) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            // Time counts from before the SIGTERM, so it includes the child's shutdown.
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

double processCpuMs(int pid, int tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + (tid > 0 ? "/task/" + std::to_string(tid) : "") + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // close + 2 skips the ')' and the space after it, so the first token read is field 3; the 12th
    // token is field 14.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3, utime field 14 and stime field 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Clock ticks to milliseconds: 250 ticks at 100 ticks per second gives 2500 ms.
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // With n = 4 this averages indices 1 and 2; with n = 3 it takes index 1.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
