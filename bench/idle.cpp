// kobu-bench-idle: what a daemon costs when nothing, or little, happens.
//
//   kobu-bench-idle stop [--daemons N] [--rest-ms R] [--clients C] -- COMMAND [ARG...]
//       N times, for an idle daemon and then for one under load (C clients in closed
//       loop): start COMMAND on a free port (ZEF_KOB_DAEMON_PORT), wait for its first
//       reply, let it rest (or work) R ms, send SIGTERM and time until the process has
//       exited (waitpid). Prints every time and, per kind, the median and the slowest.
//   kobu-bench-idle connections [--idle K] [--clients C] [--seconds S] [--rounds R]
//                               [--rest-ms T] -- COMMAND [ARG...]
//       starts COMMAND once; R rounds of: C clients' round trips per second for S s with
//       no other connection, then the same with K idle connections open (each made one
//       round trip first, so the daemon has taken all of them), and the daemon's CPU time
//       over T ms of rest with those K connections open. Prints every round, then the
//       medians and their ratio.
//
// The soft descriptor limit of this process is raised to its hard limit before anything
// starts, and the daemon inherits it. A daemon that has not exited 5 s after SIGTERM is
// killed and reported as such.

#include "BenchSupport.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;

struct Options {
    int daemons = 20;
    int restMs = 300;
    int clients = 8;
    int idle = 10000;
    int seconds = 3;
    int rounds = 3;
    char** command = nullptr;
};

bool raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Milliseconds from SIGTERM to the exit being reaped; -1 when it had to be killed.
double terminate(pid_t child) {
    return bench::terminateChild(child, std::chrono::seconds(5));
}

// Starts the daemon on `port`, logging off, and waits for its first reply; -1 when it
// did not answer (it is then gone). Called only while this process runs no other thread:
// the daemon's settings are set in this process's environment, which it inherits.
pid_t startDaemon(char** command, int port) {
    ::setenv("ZEF_KOB_DAEMON_PORT", std::to_string(port).c_str(), 1);
    ::unsetenv("ZEF_KOB_DAEMON_LOG_FILE");
    ::unsetenv("ZEF_KOB_DAEMON_LOG_LEVEL");
    const pid_t child = bench::spawn(command, bench::Output::Inherited);
    if (child < 0) {
        return -1;
    }
    if (!bench::waitForCookieReply(port, Clock::now() + std::chrono::seconds(10), child)) {
        terminate(child);
        return -1;
    }
    return child;
}

// C clients, each on its own connection, one request outstanding, until `stop`; every
// correct reply counts. A failed exchange ends that client (the daemon may be stopping).
class ClosedLoop {
public:
    ClosedLoop(int port, int clients) {
        for (int c = 0; c < clients; ++c) {
            threads_.emplace_back([this, port, c] { run(port, static_cast<std::uint32_t>(c)); });
        }
    }
    ~ClosedLoop() { finish(); }
    std::uint64_t finish() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        return count_.load();
    }
    std::uint64_t count() const { return count_.load(); }
    int failures() const { return failures_.load(); }

private:
    void run(int port, std::uint32_t client) {
        const int fd = bench::connectLoopback(port);
        if (fd < 0) {
            failures_.fetch_add(1);
            return;
        }
        bench::setReceiveTimeoutMs(fd, 10000);
        for (std::uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
            if (!bench::checkCookie(fd, bench::makeCookie(client, n, 0))) {
                failures_.fetch_add(1);
                break;
            }
            count_.fetch_add(1, std::memory_order_relaxed);
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<int> failures_{0};
    std::vector<std::thread> threads_;
};

int stopFigure(const Options& options) {
    std::vector<double> times[2];
    int killed = 0;
    for (int n = 0; n < options.daemons; ++n) {
        for (int loaded = 0; loaded < 2; ++loaded) {
            const int port = bench::freeLoopbackPort();
            const pid_t child = startDaemon(options.command, port);
            if (child < 0) {
                std::fprintf(stderr, "kobu-bench-idle: the daemon on port %d did not answer\n", port);
                return 1;
            }
            double ms = 0;
            if (loaded) {
                ClosedLoop load(port, options.clients);
                std::this_thread::sleep_for(std::chrono::milliseconds(options.restMs));
                const std::uint64_t before = load.count();
                ms = terminate(child);
                if (before == 0) {
                    std::fprintf(stderr, "kobu-bench-idle: no round trip under load before SIGTERM\n");
                    return 1;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(options.restMs));
                ms = terminate(child);
            }
            if (ms < 0) {
                ++killed;
                ms = 5000;
            }
            times[loaded].push_back(ms);
            std::printf("daemon %d %s: SIGTERM to exit %.2f ms\n", n + 1, loaded ? "loaded" : "idle", ms);
        }
    }
    for (int loaded = 0; loaded < 2; ++loaded) {
        std::printf("stop_%s daemons=%d median_ms=%.2f max_ms=%.2f\n", loaded ? "loaded" : "idle", options.daemons,
                    bench::median(times[loaded]), *std::max_element(times[loaded].begin(), times[loaded].end()));
    }
    if (killed > 0) std::printf("killed_after_5s=%d\n", killed);
    return killed > 0 ? 1 : 0;
}

double roundTripsPerSecond(int port, const Options& options, int& failures) {
    ClosedLoop load(port, options.clients);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t before = load.count();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    const std::uint64_t after = load.count();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    load.finish();
    failures += load.failures();
    return static_cast<double>(after - before) / seconds;
}

int connectionsFigure(const Options& options) {
    const int port = bench::freeLoopbackPort();
    const pid_t child = startDaemon(options.command, port);
    if (child < 0) {
        std::fprintf(stderr, "kobu-bench-idle: the daemon did not answer\n");
        return 1;
    }
    std::vector<double> without;
    std::vector<double> with;
    std::vector<double> idleCpu;
    int failures = 0;
    bool ok = true;
    for (int round = 1; ok && round <= options.rounds; ++round) {
        const double alone = roundTripsPerSecond(port, options, failures);
        std::vector<int> fds;
        fds.reserve(static_cast<std::size_t>(options.idle));
        std::string error;
        ok = bench::openAnsweredConnections(port, options.idle, fds, error);
        if (!ok) {
            std::fprintf(stderr, "kobu-bench-idle: idle %s\n", error.c_str());
        } else {
            const double crowded = roundTripsPerSecond(port, options, failures);
            const double before = bench::processCpuMs(child);
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double cpuMsPerSecond = (bench::processCpuMs(child) - before) / seconds;
            without.push_back(alone);
            with.push_back(crowded);
            idleCpu.push_back(cpuMsPerSecond);
            std::printf("round %d: clients=%d rps_alone=%.0f rps_with_%d_idle=%.0f ratio=%.2f idle_cpu_ms_per_s=%.1f\n",
                        round, options.clients, alone, options.idle, crowded, crowded / alone, cpuMsPerSecond);
            std::fflush(stdout);
        }
        for (int fd : fds) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the daemon drops the closed ones
    }
    terminate(child);
    if (!ok) return 1;
    const double a = bench::median(without);
    const double w = bench::median(with);
    std::printf("idle_connections=%d clients=%d rounds=%d rps_alone=%.0f rps_with_idle=%.0f ratio=%.2f "
                "idle_cpu_ms_per_s=%.1f failures=%d\n",
                options.idle, options.clients, options.rounds, a, w, w / a, bench::median(idleCpu), failures);
    return failures > 0 ? 1 : 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kobu-bench-idle stop [--daemons N] [--rest-ms R] [--clients C] -- COMMAND [ARG...]\n"
                 "       kobu-bench-idle connections [--idle K] [--clients C] [--seconds S] [--rounds R] -- COMMAND "
                 "[ARG...]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string command = argv[1];
    Options options;
    int i = 2;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage();
        const int value = std::atoi(argv[++i]);
        if (arg == "--daemons") options.daemons = value;
        else if (arg == "--rest-ms") options.restMs = value;
        else if (arg == "--clients") options.clients = value;
        else if (arg == "--idle") options.idle = value;
        else if (arg == "--seconds") options.seconds = value;
        else if (arg == "--rounds") options.rounds = value;
        else usage();
    }
    if (i >= argc || options.daemons < 1 || options.clients < 1 || options.clients > 256 || options.idle < 0 ||
        options.seconds < 1 || options.rounds < 1 || options.restMs < 0) {
        usage();
    }
    options.command = argv + i;
    ::signal(SIGPIPE, SIG_IGN);
    if (!raiseDescriptorLimit()) {
        std::perror("kobu-bench-idle: setrlimit");
    }
    if (command == "stop") return stopFigure(options);
    if (command == "connections") return connectionsFigure(options);
    usage();
}
