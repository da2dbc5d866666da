// The event loop's rules for its connections: when one is paused, given frame budget or
// dropped for a stalled reader or a slow frame.

#include "logging/Logger.h"
#include "platform/PeerCheck.h"
#include "transport/ClientConnection.h"
#include "transport/EventLoop.h"

#include <algorithm>

namespace kobu {

namespace {

// How often a half-closed connection that is still owed replies is asked after its tool.
constexpr auto OwnerCheckInterval = std::chrono::seconds(1);

// Bytes of the reserved frame at the front of the buffer that have arrived.
std::size_t frameBytesReceived(const framing::ReceiveBuffer& input, std::size_t declared) {
    return std::min(input.available() - std::min(input.available(), framing::LengthPrefixSize), declared);
}

}  // namespace

bool EventLoop::updateTotalPause() {
    const std::size_t held = totals_.heldBytes.load();
    if (totalPaused_ ? held >= TotalResumeBelow : held <= TotalPauseAbove) {
        return false;
    }
    totalPaused_ = !totalPaused_;
    logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop:",
               totalPaused_ ? "pausing all reads, held bytes:" : "resuming reads, held bytes:", held);
    return true;
}

// A connection whose send failed, or whose tool has finished with it: nothing to read,
// nothing owed and nothing unsent, or gone while replies were still owed.
bool EventLoop::droppedAsFinished(const ClientPtr& client, SteadyTime now) {
    if (client->outbox.broken()) {
        dropClient(client);  // its send failure is logged already
        return true;
    }
    if (client->inputEnded() && client->outbox.repliesOwed() == 0 && !client->outbox.writeArmed() &&
        client->outbox.nothingUnsent()) {
        logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd", client->socket,
                   "disconnected");
        dropClient(client);
        return true;
    }
    if (client->inputEnded() && client->outbox.repliesOwed() > 0 && toolHasGone(*client, now)) {
        logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd",
                   client->socket, "closed its socket with replies owed; connection dropped");
        dropClient(client);
        return true;
    }
    return false;
}

// Unsent replies that keep the connection from being read, or any while the daemon as a
// whole is at its bound, may wait only so long for the tool to read: waiting longer would
// only hold memory.
bool EventLoop::droppedAsStalledReader(const ClientPtr& client, SteadyTime now) {
    if (!client->outbox.writeArmed()) {
        return false;
    }
    const Outbox::Stall stall = client->outbox.stall(now);
    const bool stalled = stall.unsent >= ResumeReadingBelow || totalPaused_;
    const auto deadline = stall.lastProgress + std::chrono::milliseconds(stalledWriterMilliseconds_);
    const std::size_t unsent = stall.unsent;
    if (!stalled) {
        return false;
    }
    if (deadline > now) {
        wakeBy(deadline);
        return false;
    }
    logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2302]: Client fd", client->socket,
               "has not read its replies for", stalledWriterMilliseconds_, "ms with", unsent,
               "bytes unsent; connection dropped");
    dropByRule(client);
    return true;
}

void EventLoop::updateReadPause(ClientConnection& client, SteadyTime now) {
    const std::size_t clientHeld = client.outbox.heldBytes();
    if (client.readPaused ? clientHeld < ResumeReadingBelow : clientHeld > PauseReadingAbove) {
        client.readPaused = !client.readPaused;
        client.lastInput = now;  // a paused frame was our doing, not the client's
    }
}

// A frame that holds budget must keep coming: no byte for too long, or too slow a pace on
// average, and the connection goes. While it is not read its clock starts again.
bool EventLoop::droppedForSlowFrame(const ClientPtr& client, bool reading, SteadyTime now) {
    if (client->frameReservation == 0) {
        return false;
    }
    if (!reading) {
        restartFrameClock(*client, now);
        return false;
    }
    const auto deadline = client->lastInput + std::chrono::milliseconds(StalledFrameMilliseconds);
    if (deadline <= now) {
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2303]: Client fd", client->socket,
                   "sent no byte of its unfinished frame for", StalledFrameMilliseconds, "ms; connection dropped");
        dropByRule(client);
        return true;
    }
    wakeBy(deadline);
    if (frameTooSlow(*client, now)) {
        dropByRule(client);
        return true;
    }
    return false;
}

void EventLoop::restartFrameClock(ClientConnection& client, SteadyTime now) {
    client.frameClockStart = now;
    client.frameBytesAtClockStart = frameBytesReceived(client.input, client.frameReservation);
}

// A frame that trickles in holds budget that others wait for: once it is old enough to
// judge, it must have kept up the least pace on average, or it goes.
bool EventLoop::frameTooSlow(ClientConnection& client, SteadyTime now) {
    const std::size_t received =
        frameBytesReceived(client.input, client.frameReservation) - client.frameBytesAtClockStart;
    const auto judgedFrom = client.frameClockStart + std::chrono::milliseconds(StalledFrameMilliseconds);
    // The moment the bytes received so far stop being enough for the pace.
    const auto coveredUntil =
        client.frameClockStart +
        std::chrono::milliseconds(static_cast<std::int64_t>(received * 1000 / MinimumFrameBytesPerSecond));
    const auto checkAt = std::max(judgedFrom, coveredUntil);
    if (checkAt > now) {
        wakeBy(checkAt);
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - client.frameClockStart).count();
    logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2303]: Client fd", client.socket, "sent", received,
               "bytes of its unfinished frame in", age, "ms, less than", MinimumFrameBytesPerSecond,
               "bytes a second; connection dropped");
    return true;
}

// A flood of bad frames is told in one line a second; true while a count is still owed.
bool EventLoop::reportLeftOutLines(ClientConnection& client, SteadyTime now) {
    const std::optional<SteadyTime> due = client.lineLimit.reportDue(now);
    if (due) {
        wakeBy(*due);
    }
    return due.has_value();
}

// An end of stream may be a shutdown of the sending side only, after which the tool still
// reads its replies, or the close of its socket. The system tells them apart: a closed
// socket has no owner any more. Its replies, and the work still running for them, would
// go nowhere.
bool EventLoop::toolHasGone(ClientConnection& client, SteadyTime now) {
    if (now < client.nextOwnerCheck) {
        return false;
    }
    client.nextOwnerCheck = now + OwnerCheckInterval;
    return platform::peerSocketOwner(client.socket).owner == platform::PeerOwner::NoOwner;
}

// A frame above the unreserved size takes its declared length from the daemon-wide
// budget before any of its body is read; false while it does not fit, or while frames
// that asked earlier still wait (they are served first, by grantWaitingFrames).
bool EventLoop::reserveFrame(const ClientPtr& client) {
    if (client->frameReservation > 0) {
        return true;
    }
    if (client->waitingForBudget) {
        return false;
    }
    std::uint32_t declared = 0;
    if (!framing::peekDeclaredLength(client->input, declared) || declared <= UnreservedFrameLimit ||
        declared > framing::MaxMessageLength) {
        return true;
    }
    if (budgetQueue_.empty() && frameBudgetUsed_ + declared <= FrameBudget) {
        takeReservation(*client, declared, passTime_);
        return true;
    }
    client->waitingForBudget = true;
    budgetQueue_.push_back(client);
    return false;
}

void EventLoop::takeReservation(ClientConnection& client, std::uint32_t declared, SteadyTime now) {
    frameBudgetUsed_ += declared;
    client.frameReservation = declared;
    client.waitingForBudget = false;
    client.lastInput = now;
    restartFrameClock(client, now);
    client.input.bytes.reserve(client.input.readOffset + framing::LengthPrefixSize + declared);
}

// In the order they asked: the first waiting frame that does not fit keeps the others
// waiting too, so a large frame is never passed over again and again by smaller ones.
void EventLoop::grantWaitingFrames(SteadyTime now) {
    while (!budgetQueue_.empty()) {
        const ClientPtr& first = budgetQueue_.front();
        std::uint32_t declared = 0;
        if (!first->dropped() && framing::peekDeclaredLength(first->input, declared)) {
            if (frameBudgetUsed_ + declared > FrameBudget) {
                return;
            }
            takeReservation(*first, declared, now);
            touched_.push_back(first);
        }
        first->waitingForBudget = false;
        budgetQueue_.pop_front();
    }
}

}  // namespace kobu
