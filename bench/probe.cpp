// kobu-bench-probe: the small measurements around the load runs.
//
//   kobu-bench-probe free-port
//       prints a loopback port that nothing listens on right now
//   kobu-bench-probe wait-ready --port P [--timeout-ms T]
//       retries one checkCookie round trip until it succeeds (exit 0) or T ms pass (exit 1)
//   kobu-bench-probe startup --port P [--runs R] [--first cookie|cloud] -- COMMAND [ARG...]
//       R times: start COMMAND, time until its first correct reply on P, stop it (SIGTERM,
//       then SIGKILL after 2 s) and wait for it; prints every time and the median. The
//       first message is a checkCookie, or with "--first cloud" a cloudRequest of /v1/ping
//       whose reply must be "ok" (the service is the caller's to start)
//   kobu-bench-probe cpu [--runs R] -- COMMAND [ARG...]
//       R times: run COMMAND to its end with its output discarded; prints the median CPU
//       time (user + system, from the kernel's account of ended children) and wall time
//   kobu-bench-probe rss --pid PID
//       prints VmRSS and VmHWM of the process in KiB
//   kobu-bench-probe hold --port P --pid PID --connections N [--settle-ms S]
//       opens N connections, makes one round trip on each so the server has seen all of
//       them, leaves them idle for S ms, prints the server's VmRSS, and closes them

#include "BenchSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;

// VmRSS and VmHWM in KiB; -1 when the process or the line is missing.
void readMemory(int pid, long& rss, long& hwm) {
    rss = hwm = -1;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    }
}

int freePort() {
    const int port = bench::freeLoopbackPort();
    if (port < 0) {
        std::perror("kobu-bench-probe: free-port");
        return 1;
    }
    std::printf("%d\n", port);
    return 0;
}

// One cloudRequest on a fresh connection; true when the daemon answers it with "ok".
bool cloudProbeOnce(int port, const std::string& cookie, int timeoutMs) {
    std::string reply;
    const bool ok =
        bench::exchangeOnce(port, "{\"action\":\"cloudRequest\",\"path\":\"/v1/ping\",\"cookie\":\"" + cookie + "\"}",
                            reply, timeoutMs) &&
        reply.rfind("{\"status\":\"ok\",\"cookie\":\"" + cookie + "\"", 0) == 0;
    if (!ok && !reply.empty()) std::fprintf(stderr, "kobu-bench-probe: cloud reply: %s\n", reply.c_str());
    return ok;
}

double childrenCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int cpu(int runs, char** command) {
    std::vector<double> cpuTimes;
    std::vector<double> wallTimes;
    for (int run = 0; run < runs; ++run) {
        const double cpuBefore = childrenCpuMs();
        const auto start = Clock::now();
        const pid_t child = bench::spawn(command, bench::Output::Discarded);
        if (child < 0) {
            std::perror("kobu-bench-probe: fork");
            return 1;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
            std::fprintf(stderr, "kobu-bench-probe: %s did not run to its end\n", command[0]);
            return 1;
        }
        wallTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpuTimes.push_back(childrenCpuMs() - cpuBefore);
    }
    std::printf("cpu_median_ms=%.3f wall_median_ms=%.3f runs=%d\n", bench::median(cpuTimes), bench::median(wallTimes),
                runs);
    return 0;
}

int startup(int port, int runs, bool cloud, char** command) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        if (bench::probeOnce(port, "already-there", 200)) {
            std::fprintf(stderr, "kobu-bench-probe: something already answers on port %d\n", port);
            return 1;
        }
        const auto start = Clock::now();
        const pid_t child = bench::spawn(command, bench::Output::Inherited);
        if (child < 0) {
            std::perror("kobu-bench-probe: fork");
            return 1;
        }
        const auto firstReply = [&](const std::string& cookie) {
            return cloud ? cloudProbeOnce(port, cookie, 10000) : bench::probeOnce(port, cookie, 2000);
        };
        const bool answered = bench::retryUntilAnswered(start + std::chrono::seconds(10), child, firstReply);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        bench::terminateChild(child, std::chrono::seconds(2));
        if (!answered) {
            std::fprintf(stderr, "kobu-bench-probe: no reply from %s within 10 s (run %d)\n", command[0], run + 1);
            return 1;
        }
        times.push_back(ms);
        std::printf("start %d: %.2f ms\n", run + 1, ms);
    }
    const auto [fastest, slowest] = std::minmax_element(times.begin(), times.end());
    std::printf("startup_median_ms=%.2f runs=%d min_ms=%.2f max_ms=%.2f\n", bench::median(times), runs, *fastest,
                *slowest);
    return 0;
}

int hold(int port, int pid, int connections, int settleMs) {
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(connections));
    std::string error;
    const bool ok = bench::openAnsweredConnections(port, connections, fds, error);
    if (ok) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        long rss = 0;
        long hwm = 0;
        readMemory(pid, rss, hwm);
        std::printf("connections=%zu rss_kib=%ld hwm_kib=%ld\n", fds.size(), rss, hwm);
    } else {
        std::fprintf(stderr, "kobu-bench-probe: %s\n", error.c_str());
    }
    for (int fd : fds) ::close(fd);
    return ok ? 0 : 1;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kobu-bench-probe free-port\n"
                 "       kobu-bench-probe wait-ready --port P [--timeout-ms T]\n"
                 "       kobu-bench-probe startup --port P [--runs R] [--first cookie|cloud] -- COMMAND [ARG...]\n"
                 "       kobu-bench-probe cpu [--runs R] -- COMMAND [ARG...]\n"
                 "       kobu-bench-probe rss --pid PID\n"
                 "       kobu-bench-probe hold --port P --pid PID --connections N [--settle-ms S]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string command = argv[1];
    int port = 0;
    int pid = 0;
    int timeoutMs = 5000;
    int runs = 7;
    int connections = 0;
    int settleMs = 300;
    std::string first = "cookie";
    int i = 2;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage();
        if (arg == "--first") {
            first = argv[++i];
            continue;
        }
        const int value = std::atoi(argv[++i]);
        if (arg == "--port") port = value;
        else if (arg == "--pid") pid = value;
        else if (arg == "--timeout-ms") timeoutMs = value;
        else if (arg == "--runs") runs = value;
        else if (arg == "--connections") connections = value;
        else if (arg == "--settle-ms") settleMs = value;
        else usage();
    }
    const bool portOk = port > 0 && port <= 65535;
    if (command == "free-port") return freePort();
    if (command == "wait-ready") {
        if (!portOk || timeoutMs <= 0 || timeoutMs > 60000) usage();
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        return bench::waitForCookieReply(port, deadline, bench::noChild) ? 0 : 1;
    }
    if (command == "startup") {
        if (!portOk || runs < 1 || runs > 101 || i >= argc || (first != "cookie" && first != "cloud")) usage();
        return startup(port, runs, first == "cloud", argv + i);
    }
    if (command == "cpu") {
        if (runs < 1 || runs > 1001 || i >= argc) usage();
        return cpu(runs, argv + i);
    }
    if (command == "rss") {
        if (pid <= 0) usage();
        long rss = 0;
        long hwm = 0;
        readMemory(pid, rss, hwm);
        std::printf("rss_kib=%ld hwm_kib=%ld\n", rss, hwm);
        return rss < 0 ? 1 : 0;
    }
    if (command == "hold") {
        if (!portOk || pid <= 0 || connections < 1 || connections > 5000 || settleMs < 0 || settleMs > 60000) usage();
        return hold(port, pid, connections, settleMs);
    }
    usage();
}
