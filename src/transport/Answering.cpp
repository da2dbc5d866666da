// The answering thread's side of the daemon transport: taking messages from the answer
// queue, queueing replies in the connections' outboxes and writing them in batches.

#include "logging/Logger.h"
#include "transport/ClientConnection.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace kobu {

namespace {

constexpr auto CoalesceDelay = std::chrono::milliseconds(1);

}  // namespace

ConnectionResult TcpConnection::daemonRecv(const void*& clientHandle) {
    ReplyTicket ticket;
    ConnectionResult result = daemonRecvFor(ticket, MessageWait);
    clientHandle = ticket.valid() ? ReplyTicket::toHandle(std::move(ticket)) : nullptr;
    return result;
}

void TcpConnection::interruptRecv() { daemonSide.answers.interrupt(); }

ConnectionResult TcpConnection::daemonRecvFor(ReplyTicket& ticket, std::chrono::milliseconds wait) {
    logEntry("daemonRecv");
    daemonSide.totals.answeringThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Taken at the first wait, not on entry: most calls find a message waiting, and a
    // clock reading per message is a measurable share of a small message's cost.
    std::optional<SteadyTime> deadline;
    for (;;) {
        // Replies collected while a batch was answered leave before the next batch is
        // taken, and never wait longer than the coalescing delay: a client with one
        // question must not wait for another client's backlog to be worked off.
        if (!daemonSide.pendingWrites.empty() && (daemonSide.answers.arrivalsWaiting() ||
                                                  SteadyClock::now() - daemonSide.pendingSince >= CoalesceDelay)) {
            flushPendingWrites();
        }
        AnswerQueue::Arrival next;
        if (daemonSide.answers.next(next)) {
            ticket = ReplyTicket(std::move(next.client));
            const auto length = static_cast<std::int64_t>(next.message.size());
            return {ConnectionStatus::Ok, std::move(next.message), length};
        }
        // Nothing left to answer: whatever replies collected go out before the wait.
        flushPendingWrites();
        if (!deadline) {
            const auto now = SteadyClock::now();
            deadline = now > SteadyTime::max() - wait ? SteadyTime::max() : now + wait;
        }
        switch (daemonSide.answers.wait(*deadline, daemonSide.loop.runningFlag())) {
        case AnswerQueue::Woken::Arrivals: break;
        case AnswerQueue::Woken::TimedOut:
            return {ConnectionStatus::WaitTimeout,
                    "[KOBU2093]: Time out in KOBU Daemon while waiting for message from client", -1};
        case AnswerQueue::Woken::Closed:
            return {ConnectionStatus::Closed, "[KOBU2094]: KOBU Daemon is shutting down", -1};
        }
    }
}

ConnectionResult TcpConnection::daemonSend(const std::string& reply, const void* clientHandle) {
    return daemonSend(reply, ReplyTicket::fromHandle(clientHandle));
}

// The ticket is consumed on every path: one ticket serves one reply. It is given back
// once the reply is queued, so that the event loop never finds the connection owed
// nothing with its reply unwritten.
ConnectionResult TcpConnection::daemonSend(const std::string& reply, ReplyTicket ticket) {
    logEntry("daemonSend");
    if (!ticket.valid() || ticket.client()->socket == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "daemonSend", -1, "[KOBU2092]: Invalid destination socket");
        return {ConnectionStatus::Failed, "[KOBU2092]", -1};
    }
    return queueReply(ticket.client(), reply);
}

void TcpConnection::daemonPostReply(std::string reply, ReplyTicket ticket, BudgetHold hold) {
    if (!ticket.valid()) {
        logMessage(LogLevel::Error, "daemonPostReply", -1, "[KOBU2092]: Invalid destination socket");
        return;
    }
    if (!framing::fitsFrame(reply.size())) {
        refuseOversizedMessage(reply.size());
        return;
    }
    const ClientPtr client = ticket.client();
    if (client->outbox.post(std::move(reply), std::move(hold))) {
        ticket = ReplyTicket();
        daemonSide.loop.wakeFor(client);
    }
}

void TcpConnection::drainOutput(std::chrono::milliseconds limit) {
    flushPendingWrites();
    // A dropped connection's writes end when the loop closes it, at the end of its pass.
    daemonSide.changes.waitUntil(SteadyClock::now() + limit,
                                 [this] { return daemonSide.totals.armedWrites.load() == 0; });
}

void TcpConnection::assertInAnsweringThread() const {
    daemonSide.totals.requireAnswering("the answering thread's state");
}

// The reply joins the connection's outbox. It is written now when nothing else waits to
// be answered (one client asking one thing at a time gets it at once), or once the outbox
// passes the coalescing limit; otherwise it goes out with the next batch.
ConnectionResult TcpConnection::queueReply(const ClientPtr& client, const std::string& reply) {
    if (!framing::fitsFrame(reply.size())) {
        return refuseOversizedMessage(reply.size());
    }
    std::size_t unsent = 0;
    if (!client->outbox.queue(reply, unsent)) {
        return {ConnectionStatus::Failed, SendErrorText, -1};
    }
    if (!client->pendingWrite) {
        client->pendingWrite = true;
        if (daemonSide.pendingWrites.empty()) {
            daemonSide.pendingSince = SteadyClock::now();
        }
        daemonSide.pendingWrites.push_back(client);
    }
    if (!answeringWorkWaiting()) {
        flushPendingWrites();
    } else if (unsent > Outbox::CoalesceLimit) {
        flushClient(client);
    }
    return {ConnectionStatus::Ok, "", static_cast<std::int64_t>(framing::LengthPrefixSize + reply.size())};
}

void TcpConnection::flushPendingWrites() {
    assertInAnsweringThread();
    for (const ClientPtr& client : daemonSide.pendingWrites) {
        if (client->pendingWrite) {
            flushClient(client);
        }
    }
    daemonSide.pendingWrites.clear();
}

// One send per connection; what the socket does not take is left to the event loop.
void TcpConnection::flushClient(const ClientPtr& client) {
    client->pendingWrite = false;
    if (client->outbox.flush()) {
        daemonSide.loop.wakeFor(client);
    }
}

}  // namespace kobu
