/*
 * Drives closed-loop load against the daemon: each of clientCount connections sends one
 * checkCookie request, waits for its reply, then sends the next, until it has `messages` replies
 * or the deadline passes. runClosedLoop polls the unfinished sockets, takeReplies drains the whole
 * replies that have arrived, and sendNext records the expected reply before each send. Small
 * helpers also read a status field, raise the descriptor limit and count a process's open
 * descriptors.
 */
#include "LoadDriver.h"

#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

#include <cjson/cJSON.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <vector>

namespace kobu::test {
namespace {

using Clock = std::chrono::steady_clock;

// `expected` holds the reply to the one request in flight; `done` takes the client out of the poll
// set.
struct Client {
    LoopbackSocket socket;
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::string expected;
    bool done = false;
};

bool sendNext(Client& client, std::size_t index, const std::string& tag) {
    // Tag "t", client 2, sixth message gives "t-2-5": unique per client and message, so a
    // misrouted reply counts as wrong.
    const std::string cookie = tag + "-" + std::to_string(index) + "-" + std::to_string(client.sent);
    client.expected = R"({"status":"ok","cookie":")" + cookie + "\"}";
    ++client.sent;
    return client.socket.sendFrame(R"({"action":"checkCookie","cookie":")" + cookie + "\"}");
}

// Takes every whole reply that has arrived, sending the next message after each; false
// when the connection is unusable.
bool takeReplies(Client& client, std::size_t index, std::size_t messages, const std::string& tag,
                 LoadResult& result) {
    // A zero wait takes only frames already whole, so one client never blocks the others.
    while (const auto reply = client.socket.readFrame(std::chrono::milliseconds(0))) {
        if (*reply == client.expected) {
            ++result.correctReplies;
        } else {
            ++result.wrongReplies;
        }
        // With messages 10, the tenth reply ends the client and no eleventh request is sent.
        if (++client.answered == messages) {
            client.done = true;
            return true;
        }
        if (!sendNext(client, index, tag)) {
            return false;
        }
    }
    // No whole frame yet is fine unless the peer has closed.
    return !client.socket.ended();
}

}  // namespace

LoadResult runClosedLoop(std::uint16_t port, std::size_t clientCount, std::size_t messages, const std::string& tag,
                         std::chrono::seconds timeout) {
    LoadResult result;
    std::vector<Client> clients(clientCount);
    for (auto& client : clients) {
        client.socket = LoopbackSocket::connectTo(port);
        result.connected += client.socket.connected() ? 1 : 0;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // A client that cannot connect or send its first request gets no further turns.
        if (!clients[i].socket.connected() || !sendNext(clients[i], i, tag)) {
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
                entries.push_back({clients[i].socket.fd(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        if (entries.empty()) {
            break;
        }
        // The 100 ms wait lets the deadline be checked again; timeouts and poll errors just start
        // another pass.
        if (::poll(entries.data(), entries.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t e = 0; e < entries.size(); ++e) {
            // Hang-up and error events also land here, where a closed socket makes takeReplies
            // return false.
            if (entries[e].revents != 0 && !takeReplies(clients[owners[e]], owners[e], messages, tag, result)) {
                clients[owners[e]].done = true;
            }
        }
    }
    for (const auto& client : clients) {
        // Counts connected clients left short by the deadline, a cut or a failed send; wrong
        // replies still count as answered.
        if (client.socket.connected() && client.answered < messages) {
            ++result.lostClients;
        }
    }
    return result;
}

std::optional<double> statusNumber(std::uint16_t port, const char* field) {
    LoopbackSocket client = LoopbackSocket::connectRetrying(port);
    if (!client.sendFrame(R"({"action":"status"})")) {
        return std::nullopt;
    }
    const auto reply = client.readFrame();
    const JsonPtr json(reply ? cJSON_Parse(reply->c_str()) : nullptr);
    const cJSON* number = cJSON_GetObjectItemCaseSensitive(json.get(), field);
    // Null when there is no reply, it does not parse, or the field is absent or not a number.
    return cJSON_IsNumber(number) ? std::optional<double>(number->valuedouble) : std::nullopt;
}

void raiseOpenFileLimit() {
    rlimit limit{};
    // Only the soft limit moves, up to the hard one; a failing setrlimit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::size_t openDescriptorCount(int pid) {
    std::error_code error;
    std::size_t count = 0;
    // An error opening or stepping through the directory ends the count early, giving 0 for a
    // vanished process.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace kobu::test
