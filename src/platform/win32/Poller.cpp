#include "platform/Poller.h"

#include <winsock2.h>
#include <windows.h>

#include <unordered_map>

namespace kobu::platform {

// WSAPoll has no kept interest set: the set is kept here and handed to the system whole
// on every wait, so the system still looks at every registered socket each time. Only
// the entries change as they happen; the array is rebuilt when one did.
struct Poller::State {
    struct Interest {
        std::int16_t events;
        std::uint64_t key;
    };
    std::unordered_map<Socket, Interest> interests;
    std::vector<WSAPOLLFD> entries;
    std::vector<std::uint64_t> keys;
    bool changed = true;

    void rebuild() {
        entries.clear();
        keys.clear();
        for (const auto& [socket, interest] : interests) {
            WSAPOLLFD entry{};
            entry.fd = static_cast<SOCKET>(socket);
            // WSAPoll fails the whole call when asked for anything beyond these.
            entry.events = static_cast<SHORT>(interest.events & (POLLRDNORM | POLLRDBAND | POLLWRNORM));
            entries.push_back(entry);
            keys.push_back(interest.key);
        }
        changed = false;
    }
};

Poller::Poller() : state_(std::make_unique<State>()) {}

Poller::~Poller() = default;

bool Poller::valid() const { return true; }

bool Poller::add(Socket socket, std::int16_t events, std::uint64_t key) {
    if (!state_->interests.emplace(socket, State::Interest{events, key}).second) {
        recordSocketError(WSAEINVAL);
        return false;
    }
    state_->changed = true;
    return true;
}

bool Poller::change(Socket socket, std::int16_t events, std::uint64_t key) {
    const auto found = state_->interests.find(socket);
    if (found == state_->interests.end()) {
        recordSocketError(WSAENOTSOCK);
        return false;
    }
    found->second = {events, key};
    state_->changed = true;
    return true;
}

bool Poller::remove(Socket socket) {
    if (state_->interests.erase(socket) == 0) {
        recordSocketError(WSAENOTSOCK);
        return false;
    }
    state_->changed = true;
    return true;
}

int Poller::wait(std::vector<Ready>& ready, int timeoutMilliseconds) {
    ready.clear();
    if (state_->changed) {
        state_->rebuild();
    }
    std::vector<WSAPOLLFD>& entries = state_->entries;
    if (entries.empty()) {
        // WSAPoll refuses an empty set; the wait itself is still wanted.
        ::Sleep(timeoutMilliseconds < 0 ? INFINITE : static_cast<DWORD>(timeoutMilliseconds));
        return 0;
    }
    for (WSAPOLLFD& entry : entries) {
        entry.revents = 0;
    }
    const int count = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMilliseconds);
    if (count == SOCKET_ERROR) {
        recordSocketError(::WSAGetLastError());
        return -1;
    }
    for (std::size_t i = 0; i < entries.size() && ready.size() < static_cast<std::size_t>(count); ++i) {
        if (entries[i].revents != 0) {
            ready.push_back({state_->keys[i], static_cast<std::int16_t>(entries[i].revents)});
        }
    }
    return static_cast<int>(ready.size());
}

}  // namespace kobu::platform
