// kobu-bench-connect PORT [COUNT]: COUNT times in a row, connects to the daemon, sends
// one checkCookie message, reads its reply and closes; prints the connections per
// second. Run it against a daemon with ZEF_KOB_DAEMON_PEER_CHECK unset and with it
// "off" to see what the owner lookup of each accepted connection costs.

#include "BenchSupport.h"

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kobu-bench-connect PORT [COUNT]\n");
        return 1;
    }
    const int port = std::atoi(argv[1]);
    const long count = argc > 2 ? std::atol(argv[2]) : 10000;
    const auto start = bench::Clock::now();
    for (long i = 0; i < count; ++i) {
        const int fd = bench::connectLoopback(port);
        if (fd < 0) {
            std::fprintf(stderr, "connect %ld failed\n", i);
            return 2;
        }
        const std::string cookie = bench::makeCookie(0, static_cast<std::uint64_t>(i), 0);
        if (!bench::setReceiveTimeoutMs(fd, 5000) || !bench::checkCookie(fd, cookie)) {
            std::fprintf(stderr, "exchange %ld failed\n", i);
            ::close(fd);
            return 3;
        }
        ::close(fd);
    }
    const double seconds = static_cast<double>(bench::nanosSince(start)) / 1e9;
    std::printf("%ld connections in %.3f s: %.0f connections/s\n", count, seconds, count / seconds);
    return 0;
}
