#include "LoadDriver.h"

#include "support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cjson/cJSON.h>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kobu::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::string expected;
    std::string input;
    bool done = false;
};

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendNext(Client& client, std::size_t index, const std::string& tag) {
    const std::string cookie = tag + "-" + std::to_string(index) + "-" + std::to_string(client.sent);
    client.expected = R"({"status":"ok","cookie":")" + cookie + "\"}";
    const std::string bytes = frameBytes(R"({"action":"checkCookie","cookie":")" + cookie + "\"}");
    ++client.sent;
    return ::send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Takes every whole reply from the client's input; false when the connection is unusable.
bool takeReplies(Client& client, std::size_t index, std::size_t messages, const std::string& tag,
                 LoadResult& result) {
    while (client.input.size() >= 4) {
        const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(client.input[i])); };
        const std::size_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        if (client.input.size() < 4 + length) {
            return true;
        }
        const std::string reply = client.input.substr(4, length);
        client.input.erase(0, 4 + length);
        if (reply == client.expected) {
            ++result.correctReplies;
        } else {
            ++result.wrongReplies;
        }
        if (++client.answered == messages) {
            client.done = true;
            return true;
        }
        if (!sendNext(client, index, tag)) {
            return false;
        }
    }
    return true;
}

}  // namespace

LoadResult runClosedLoop(std::uint16_t port, std::size_t clientCount, std::size_t messages, const std::string& tag,
                         std::chrono::seconds timeout) {
    LoadResult result;
    std::vector<Client> clients(clientCount);
    for (auto& client : clients) {
        client.fd = connectTo(port);
        result.connected += client.fd >= 0 ? 1 : 0;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].fd < 0 || !sendNext(clients[i], i, tag)) {
            clients[i].done = true;
        }
    }
    const auto deadline = Clock::now() + timeout;
    std::vector<pollfd> entries;
    std::vector<std::size_t> owners;
    while (Clock::now() < deadline) {
        entries.clear();
        owners.clear();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!clients[i].done) {
                entries.push_back({clients[i].fd, POLLIN, 0});
                owners.push_back(i);
            }
        }
        if (entries.empty()) {
            break;
        }
        if (::poll(entries.data(), entries.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (entries[e].revents == 0) {
                continue;
            }
            Client& client = clients[owners[e]];
            char chunk[16384];
            const ssize_t count = ::recv(client.fd, chunk, sizeof chunk, 0);
            if (count <= 0) {
                client.done = true;
                continue;
            }
            client.input.append(chunk, static_cast<std::size_t>(count));
            if (!takeReplies(client, owners[e], messages, tag, result)) {
                client.done = true;
            }
        }
    }
    for (auto& client : clients) {
        if (client.fd >= 0 && client.answered < messages) {
            ++result.lostClients;
        }
        if (client.fd >= 0) {
            ::close(client.fd);
        }
    }
    return result;
}

std::optional<double> statusNumber(std::uint16_t port, const char* field) {
    FrameClient client(port);
    if (!client.sendFrame(R"({"action":"status"})")) {
        return std::nullopt;
    }
    const auto reply = client.readFrame();
    const JsonPtr json(reply ? cJSON_Parse(reply->c_str()) : nullptr);
    const cJSON* number = cJSON_GetObjectItemCaseSensitive(json.get(), field);
    return cJSON_IsNumber(number) ? std::optional<double>(number->valuedouble) : std::nullopt;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::size_t openDescriptorCount(int pid) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace kobu::test
