/*
 * Ties each handed-out message to its connection and repays the connection's owed-reply count when
 * a ticket that still holds a connection is destroyed. Handles carry a heap ticket across the
 * interface.
 */
#include "transport/ReplyTicket.h"

#include "transport/ClientConnection.h"

#include <utility>

namespace kobu {

ReplyTicket::ReplyTicket(std::shared_ptr<ClientConnection> client) : client_(std::move(client)) {}

ReplyTicket::~ReplyTicket() {
    if (client_ != nullptr) {
        client_->outbox.repaid();
    }
}

ReplyTicket& ReplyTicket::operator=(ReplyTicket&& other) noexcept {
    if (this != &other) {
        // The old connection moves into a local whose destructor repays it; overwriting client_
        // directly would lose that repayment.
        ReplyTicket dropped(std::move(*this));
        client_ = std::move(other.client_);
    }
    return *this;
}

std::uint64_t ReplyTicket::connectionSerial() const { return client_ != nullptr ? client_->serial : 0; }

const void* ReplyTicket::toHandle(ReplyTicket&& ticket) {
    return std::make_unique<ReplyTicket>(std::move(ticket)).release();
}

ReplyTicket ReplyTicket::fromHandle(const void* handle) {
    // The ticket moved out leaves a null pointer behind, so freeing it here repays nothing.
    const std::unique_ptr<ReplyTicket> owned(static_cast<ReplyTicket*>(const_cast<void*>(handle)));
    return owned != nullptr ? std::move(*owned) : ReplyTicket();
}

}  // namespace kobu
