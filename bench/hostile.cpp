// kobu-bench-hostile --port P --case CASE --seconds S
//
// Plays one hostile or careless client against the daemon for S seconds, so that
// kobu-bench-load can measure what the other clients wait meanwhile (bench/run.sh,
// "hostile"). A connection the daemon cuts off is opened again, so the hostility lasts
// the whole run. Cases:
//   none               nothing: the figure to compare the others with
//   pipeliner          one connection writes requests as fast as the socket takes them and never reads
//   slow-reader        the same, reading its replies at 64 KiB/s
//   megabyte-writers   ten connections write 1 MiB requests and never read
//   unfinished-frames  forty connections announce 16 MiB, send 15 MiB and stop
//   trickle            one connection sends its requests a byte every 50 ms

#include "BenchSupport.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::atomic<bool> stopping{false};

// Open sockets, shut down at the end so that blocked sends and receives return.
std::mutex socketsMutex;
std::vector<int> openSockets;

int openConnection(int port) {
    const int fd = bench::connectLoopback(port);
    if (fd >= 0) {
        timeval limit{1, 0};  // a blocked send looks at `stopping` once a second
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::lock_guard<std::mutex> guard(socketsMutex);
        openSockets.push_back(fd);
    }
    return fd;
}

void closeConnection(int fd) {
    {
        std::lock_guard<std::mutex> guard(socketsMutex);
        std::erase(openSockets, fd);
    }
    ::close(fd);
}

void shutDownAll() {
    std::lock_guard<std::mutex> guard(socketsMutex);
    for (const int fd : openSockets) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

// Sends everything unless the run ends first; a send that times out is tried again.
bool sendUntilStopped(int fd, const char* data, std::size_t size) {
    while (size > 0 && !stopping.load()) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return size == 0;
}

std::string requestBatch(std::size_t count, std::size_t cookieSize) {
    std::string batch;
    for (std::size_t i = 0; i < count; ++i) {
        bench::appendRequestFrame(batch, bench::makeCookie(9999, i, cookieSize));
    }
    return batch;
}

// `behave` runs on one connection until it fails; then a new connection takes its place.
void again(int port, const std::function<void(int)>& behave) {
    while (!stopping.load()) {
        const int fd = openConnection(port);
        if (fd < 0) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        behave(fd);
        closeConnection(fd);
    }
}

void pipeliner(int fd, const std::string& batch) {
    while (sendUntilStopped(fd, batch.data(), batch.size())) {
    }
}

void slowReader(int fd, const std::string& batch) {
    std::thread reader([fd] {
        std::vector<char> chunk(64 * KiB / 10);
        while (!stopping.load()) {
            const auto tick = bench::Clock::now() + 100ms;
            if (::recv(fd, chunk.data(), chunk.size(), MSG_WAITALL) <= 0) {
                return;
            }
            std::this_thread::sleep_until(tick);
        }
    });
    pipeliner(fd, batch);
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
}

void unfinishedFrame(int fd) {
    std::string bytes = bench::lengthPrefix(16 * MiB);
    bytes.append(15 * MiB, 'u');
    if (sendUntilStopped(fd, bytes.data(), bytes.size())) {
        char byte = 0;
        while (!stopping.load() && ::recv(fd, &byte, 1, 0) > 0) {  // held until the daemon gives up on it
        }
    }
}

void trickle(int fd, const std::string& batch) {
    for (std::size_t i = 0; !stopping.load(); i = (i + 1) % batch.size()) {
        if (!sendUntilStopped(fd, batch.data() + i, 1)) {
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    int port = 0;
    std::string name;
    int seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--case") == 0) {
            name = argv[i + 1];
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        }
    }
    const std::string small = requestBatch(1000, 0);
    const std::string large = requestBatch(1, MiB);
    std::vector<std::thread> clients;
    const auto times = [&](int count, const std::function<void(int)>& behave) {
        for (int i = 0; i < count; ++i) {
            clients.emplace_back([port, behave] { again(port, behave); });
        }
    };
    if (name == "pipeliner") {
        times(1, [&](int fd) { pipeliner(fd, small); });
    } else if (name == "slow-reader") {
        times(1, [&](int fd) { slowReader(fd, small); });
    } else if (name == "megabyte-writers") {
        times(10, [&](int fd) { pipeliner(fd, large); });
    } else if (name == "unfinished-frames") {
        times(40, unfinishedFrame);
    } else if (name == "trickle") {
        times(1, [&](int fd) { trickle(fd, small); });
    } else if (name != "none" || port <= 0) {
        std::fprintf(stderr,
                     "usage: kobu-bench-hostile --port P --case none|pipeliner|slow-reader|megabyte-writers|"
                     "unfinished-frames|trickle [--seconds S]\n");
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stopping.store(true);
    shutDownAll();
    for (auto& client : clients) {
        client.join();
    }
    std::printf("case=%s seconds=%d\n", name.c_str(), seconds);
    return 0;
}
