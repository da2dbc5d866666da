#pragma once
// ReplyTicket: the right to answer one message. daemonRecv makes one for every message it
// hands out; the reply consumes it (daemonSend, or daemonPostReply for replies made on
// other threads). A ticket dropped unanswered gives back what its connection was owed, so
// the connection can close once its tool has gone. Move-only; no lock: one owner at a
// time, on whichever thread holds it.
//
// The interface's `const void*` client handle is a ticket on the heap: made only by
// toHandle (daemonRecv) and taken back only by fromHandle (daemonSend), so everything
// between holds a ticket, never the pointer.

#include <cstdint>
#include <memory>

namespace kobu {

struct ClientConnection;

class ReplyTicket {
public:
    ReplyTicket() = default;
    ~ReplyTicket();
    ReplyTicket(ReplyTicket&& other) noexcept = default;
    ReplyTicket& operator=(ReplyTicket&& other) noexcept;
    ReplyTicket(const ReplyTicket&) = delete;
    ReplyTicket& operator=(const ReplyTicket&) = delete;

    bool valid() const { return client_ != nullptr; }
    // The serial number of its connection (never reused within the process); 0 for none.
    std::uint64_t connectionSerial() const;

    static const void* toHandle(ReplyTicket&& ticket);
    // A null handle gives an empty ticket.
    static ReplyTicket fromHandle(const void* handle);

private:
    friend class TcpConnection;
    explicit ReplyTicket(std::shared_ptr<ClientConnection> client);
    const std::shared_ptr<ClientConnection>& client() const { return client_; }

    std::shared_ptr<ClientConnection> client_;
};

}  // namespace kobu
