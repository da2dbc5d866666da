// A stand-in for the service manager's side of socket activation, for the tests: it holds
// a socket on 127.0.0.1, and hands it as descriptor 3 (LISTEN_FDS=1, LISTEN_PID) to the
// program it starts, as a socket unit with Accept=no does.
//
//   activation_harness --port P --record FILE [--socket KIND] [--once] [--pid-of-harness]
//                      [--count TEXT] -- PROGRAM [ARGS...]
//
// KIND: tcp (a listener, the default), udp, not-listening (TCP, bound only) or
// any-address (a TCP listener on 0.0.0.0). Without --once the harness waits until the
// listener has a connection waiting, starts the program, waits for its end, and waits
// again, like the manager, which keeps the socket across the program's lives. With
// --once it starts the program at once and exits with its exit code. --pid-of-harness
// names the harness in LISTEN_PID instead of the program; --count puts TEXT in LISTEN_FDS
// instead of 1, still handing over the one socket. FILE gets one line per event:
// "ready", "started PID", "ended PID CODE". SIGTERM ends the harness and its program.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Options {
    int port = -1;
    std::string record;
    std::string kind = "tcp";
    bool once = false;
    bool pidOfHarness = false;
    std::string count = "1";
    std::vector<std::string> command;
};

volatile std::sig_atomic_t terminateRequested = 0;

void onTerminate(int) { terminateRequested = 1; }

bool parse(int argc, char* argv[], Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            options.command.assign(argv + i + 1, argv + argc);
            break;
        } else if (argument == "--port" && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else if (argument == "--record" && i + 1 < argc) {
            options.record = argv[++i];
        } else if (argument == "--socket" && i + 1 < argc) {
            options.kind = argv[++i];
        } else if (argument == "--count" && i + 1 < argc) {
            options.count = argv[++i];
        } else if (argument == "--once") {
            options.once = true;
        } else if (argument == "--pid-of-harness") {
            options.pidOfHarness = true;
        } else {
            return false;
        }
    }
    return options.port >= 0 && !options.record.empty() && !options.command.empty();
}

void record(const Options& options, const std::string& line) {
    std::ofstream(options.record, std::ios::app) << line << std::endl;
}

int openSocket(const Options& options) {
    const bool udp = options.kind == "udp";
    const int descriptor = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(options.kind == "any-address" ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("activation_harness: bind");
        return -1;
    }
    if (!udp && options.kind != "not-listening" && ::listen(descriptor, 64) != 0) {
        std::perror("activation_harness: listen");
        return -1;
    }
    return descriptor;
}

// In the child: the socket becomes descriptor 3, kept across exec, and the variables name it.
[[noreturn]] void execWithSocket(const Options& options, int descriptor, pid_t harness) {
    if (descriptor == 3) {
        ::fcntl(3, F_SETFD, 0);
    } else {
        ::dup2(descriptor, 3);
        ::close(descriptor);
    }
    ::setenv("LISTEN_FDS", options.count.c_str(), 1);
    ::setenv("LISTEN_PID", std::to_string(options.pidOfHarness ? harness : ::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "kobu-daemon.socket", 1);
    std::vector<char*> argv;
    for (const std::string& word : options.command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::perror("activation_harness: exec");
    ::_exit(127);
}

// The program's exit code (128 + the signal's number when a signal ended it).
int runProgram(const Options& options, int descriptor) {
    const pid_t harness = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        execWithSocket(options, descriptor, harness);
    }
    record(options, "started " + std::to_string(child));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (terminateRequested) {
            ::kill(child, SIGTERM);
        }
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    record(options, "ended " + std::to_string(child) + " " + std::to_string(code));
    return code;
}

bool connectionWaiting(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, -1) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: activation_harness --port P --record FILE [--socket KIND] [--once] "
                             "[--pid-of-harness] [--count TEXT] -- PROGRAM [ARGS...]\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onTerminate;  // no SA_RESTART: waits end with EINTR
    ::sigaction(SIGTERM, &action, nullptr);
    const int descriptor = openSocket(options);
    if (descriptor < 0) {
        return 2;
    }
    record(options, "ready");
    if (options.once) {
        return runProgram(options, descriptor);
    }
    while (!terminateRequested) {
        if (connectionWaiting(descriptor) && !terminateRequested) {
            runProgram(options, descriptor);
        }
    }
    return 0;
}
