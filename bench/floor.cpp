// kobu-bench-floor: the references the daemon is measured against. One thread, one epoll
// set, the same framing (four-byte big-endian length, then the message).
//
// The JSON floor (the default) does the same JSON work per message as the daemon: the
// message is parsed with cJSON and the reply {"status":"ok","cookie":...} is built and
// printed with cJSON, so that a ratio between the daemon and this server shows what the
// daemon's threads, queue and transport cost, not what JSON costs. With --no-json the
// cookie is found by a plain byte search and the reply is written as text: the cost of
// the framing and the sockets alone.
//
//   kobu-bench-floor --port N [--seconds S] [--no-json]
//
// Listens on 127.0.0.1 only. Ends by itself after S seconds (default 600) or on SIGTERM
// or SIGINT. A message that is not a checkCookie with a string cookie gets
// {"status":"error","message":"unsupported"} (without JSON: one with no "cookie":" text).

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::uint32_t MaxMessageLength = 16u * 1024u * 1024u;
constexpr std::size_t ReadChunk = 64 * 1024;
// Replies waiting for the socket beyond this stop further reads of that client, so a
// client that writes without reading cannot grow the server without bound.
constexpr std::size_t OutputHighWater = 4 * 1024 * 1024;

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

struct Client {
    int fd = -1;
    std::string in;
    std::size_t inOffset = 0;
    std::string out;
    std::size_t outOffset = 0;
    std::uint32_t interest = EPOLLIN;
};

bool withJson = true;

// The load generator's cookies hold no quote or backslash, so the reply needs no escaping.
std::string handleWithoutJson(const std::string& text) {
    constexpr std::string_view cookieMember = "\"cookie\":\"";
    const std::size_t start = text.find(cookieMember);
    const std::size_t end = start == std::string::npos ? start : text.find('"', start + cookieMember.size());
    if (end == std::string::npos) {
        return R"({"status":"error","message":"unsupported"})";
    }
    std::string reply = R"({"status":"ok","cookie":")";
    reply.append(text, start + cookieMember.size(), end - start - cookieMember.size());
    reply += "\"}";
    return reply;
}

std::string handle(const char* text) {
    cJSON* request = cJSON_Parse(text);
    cJSON* reply = cJSON_CreateObject();
    const cJSON* action = cJSON_IsObject(request) ? cJSON_GetObjectItem(request, "action") : nullptr;
    const cJSON* cookie = cJSON_IsObject(request) ? cJSON_GetObjectItem(request, "cookie") : nullptr;
    if (cJSON_IsString(action) && std::strcmp(action->valuestring, "checkCookie") == 0 && cJSON_IsString(cookie)) {
        cJSON_AddStringToObject(reply, "status", "ok");
        cJSON_AddStringToObject(reply, "cookie", cookie->valuestring);
    } else {
        cJSON_AddStringToObject(reply, "status", "error");
        cJSON_AddStringToObject(reply, "message", "unsupported");
    }
    char* printed = cJSON_PrintUnformatted(reply);
    std::string result = printed != nullptr ? printed : "";
    cJSON_free(printed);
    cJSON_Delete(reply);
    cJSON_Delete(request);
    return result;
}

void appendFrame(std::string& out, const std::string& message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    out.append(prefix, 4);
    out += message;
}

// False when the client has to go.
bool flush(Client& client) {
    while (client.outOffset < client.out.size()) {
        const ssize_t n =
            ::send(client.fd, client.out.data() + client.outOffset, client.out.size() - client.outOffset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;
            return false;
        }
        client.outOffset += static_cast<std::size_t>(n);
    }
    client.out.clear();
    client.outOffset = 0;
    return true;
}

// Cuts every complete frame out of the input and queues its reply. False on a bad frame.
bool process(Client& client) {
    std::string message;
    for (;;) {
        const std::size_t available = client.in.size() - client.inOffset;
        if (available < 4) break;
        const auto* b = reinterpret_cast<const unsigned char*>(client.in.data() + client.inOffset);
        const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
        if (length == 0 || length > MaxMessageLength) return false;
        if (available - 4 < length) break;
        message.assign(client.in.data() + client.inOffset + 4, length);
        client.inOffset += 4 + length;
        appendFrame(client.out, withJson ? handle(message.c_str()) : handleWithoutJson(message));
    }
    if (client.inOffset == client.in.size()) {
        client.in.clear();
    } else if (client.inOffset > 0) {
        client.in.erase(0, client.inOffset);
    }
    client.inOffset = 0;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long seconds = 600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atol(argv[++i]);
        } else if (arg == "--no-json") {
            withJson = false;
        } else {
            std::fprintf(stderr, "usage: %s --port N [--seconds S] [--no-json]\n", argv[0]);
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || seconds <= 0) {
        std::fprintf(stderr, "usage: %s --port N [--seconds S] [--no-json]\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        std::perror("kobu-bench-floor: bind/listen");
        return 6;
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &listenEvent);

    std::unordered_map<int, std::unique_ptr<Client>> clients;
    auto drop = [&](int fd) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        clients.erase(fd);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_ptr<char[]> chunk(new char[ReadChunk]);
    epoll_event events[256];
    while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
        const int ready = ::epoll_wait(epoll, events, 256, 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("kobu-bench-floor: epoll_wait");
            return 1;
        }
        for (int e = 0; e < ready; ++e) {
            const int fd = events[e].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (accepted < 0) break;
                    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto client = std::make_unique<Client>();
                    client->fd = accepted;
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.fd = accepted;
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, accepted, &event);
                    clients[accepted] = std::move(client);
                }
                continue;
            }
            const auto found = clients.find(fd);
            if (found == clients.end()) continue;
            Client& client = *found->second;
            bool alive = true;
            if (events[e].events & EPOLLIN) {
                const ssize_t n = ::recv(fd, chunk.get(), ReadChunk, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    alive = false;
                } else if (n > 0) {
                    client.in.append(chunk.get(), static_cast<std::size_t>(n));
                    alive = process(client);
                }
            } else if (events[e].events & (EPOLLERR | EPOLLHUP)) {
                alive = false;
            }
            if (alive) alive = flush(client);
            if (!alive) {
                drop(fd);
                continue;
            }
            const bool pending = client.outOffset < client.out.size();
            const bool backlogged = client.out.size() - client.outOffset > OutputHighWater;
            const std::uint32_t wanted = (backlogged ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
                                         (pending ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
            if (wanted != client.interest) {
                client.interest = wanted;
                epoll_event event{};
                event.events = wanted;
                event.data.fd = fd;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
            }
        }
    }
    for (auto& entry : clients) ::close(entry.first);
    ::close(epoll);
    ::close(listener);
    return 0;
}
