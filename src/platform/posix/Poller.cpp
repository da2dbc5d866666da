/*
 * Wraps one epoll instance behind the portable poll flags. State owns the epoll descriptor, counts
 * the registered sockets and keeps a reusable event array. add, change and remove all go through
 * State::control, which translates the flags and attaches the caller's 64-bit key. wait sizes the
 * array to the registered count and turns each reported event back into its key and portable
 * flags. Failures go to recordSocketError and come back as false or -1.
 */
#include "platform/Poller.h"

#include "platform/posix/FileDescriptor.h"

#include <sys/epoll.h>

#include <cerrno>

namespace kobu::platform {
namespace {

int descriptor(Socket socket) { return static_cast<int>(socket); }

std::uint32_t toEpollEvents(std::int16_t events) {
    std::uint32_t result = 0;
    if (events & PollReadNormal) result |= EPOLLIN;
    if (events & PollReadBand) result |= EPOLLPRI;
    if (events & PollWriteNormal) result |= EPOLLOUT;
    return result;
}

// EPOLLERR and EPOLLHUP are mapped back even though toEpollEvents never asks for them, because
// epoll reports both whatever the interest.
std::int16_t fromEpollEvents(std::uint32_t events) {
    std::int16_t result = 0;
    if (events & EPOLLIN) result |= PollReadNormal;
    if (events & EPOLLPRI) result |= PollReadBand;
    if (events & EPOLLOUT) result |= PollWriteNormal;
    if (events & EPOLLERR) result |= PollErr;
    if (events & EPOLLHUP) result |= PollHup;
    return result;
}

}  // namespace

struct Poller::State {
    // If epoll_create1 fails, this holds a negative value; the constructor records errno and
    // valid() then reports false.
    FileDescriptor epoll{::epoll_create1(EPOLL_CLOEXEC)};
    std::size_t registered = 0;
    // As many slots as registered sockets, so one wait reports every ready one.
    std::vector<epoll_event> events;

    bool control(int operation, Socket socket, std::int16_t interest, std::uint64_t key) {
        epoll_event event{};
        event.events = toEpollEvents(interest);
        // wait hands back this key, not the socket, so the key is what lets a caller find its
        // connection.
        event.data.u64 = key;
        if (::epoll_ctl(epoll.get(), operation, descriptor(socket), &event) != 0) {
            recordSocketError(errno);
            return false;
        }
        return true;
    }
};

Poller::Poller() : state_(std::make_unique<State>()) {
    if (state_->epoll.get() < 0) {
        recordSocketError(errno);
    }
}

Poller::~Poller() = default;

bool Poller::valid() const { return state_->epoll.get() >= 0; }

bool Poller::add(Socket socket, std::int16_t events, std::uint64_t key) {
    if (!state_->control(EPOLL_CTL_ADD, socket, events, key)) {
        return false;
    }
    // Only successful adds are counted, and wait sizes its array from this count.
    ++state_->registered;
    return true;
}

bool Poller::change(Socket socket, std::int16_t events, std::uint64_t key) {
    return state_->control(EPOLL_CTL_MOD, socket, events, key);
}

bool Poller::remove(Socket socket) {
    // For a delete, the interest and key are ignored and passed as zero.
    if (!state_->control(EPOLL_CTL_DEL, socket, 0, 0)) {
        return false;
    }
    --state_->registered;
    return true;
}

int Poller::wait(std::vector<Ready>& ready, int timeoutMilliseconds) {
    ready.clear();
    std::vector<epoll_event>& events = state_->events;
    // epoll_wait needs at least one slot, so an empty poller still asks for one. With 3 sockets
    // registered, there are 3 slots; the array grows but never shrinks.
    const std::size_t slots = state_->registered > 0 ? state_->registered : 1;
    if (events.size() < slots) {
        events.resize(slots);
    }
    const int count = ::epoll_wait(state_->epoll.get(), events.data(), static_cast<int>(slots), timeoutMilliseconds);
    if (count < 0) {
        recordSocketError(errno);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        ready.push_back({events[static_cast<std::size_t>(i)].data.u64, fromEpollEvents(events[static_cast<std::size_t>(i)].events)});
    }
    return count;
}

}  // namespace kobu::platform
