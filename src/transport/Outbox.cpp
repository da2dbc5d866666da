// Writing replies to a client's socket and counting what its connection holds.

#include "transport/Outbox.h"

#include "logging/Logger.h"
#include "transport/ToolConnection.h"
#include "transport/Framing.h"
#include "util/Environment.h"

#include <algorithm>
#include <cstdlib>

namespace kobu {

namespace {

std::string localAddressText(platform::Socket socket) {
    std::string text;
    return platform::localAddressText(socket, text) ? text : "Failed to get local socket address and port.";
}

}  // namespace

void requireThread(std::thread::id expected, const char* what) {
    if (expected != std::this_thread::get_id()) {
        logMessage(LogLevel::Error, "Outbox", -1, "Internal error:", what, "called off its thread");
        std::abort();
    }
}

void forbidThread(std::thread::id forbidden, const char* what) {
    if (forbidden == std::this_thread::get_id()) {
        logMessage(LogLevel::Error, "Outbox", -1, "Internal error:", what, "called on a thread it must not run on");
        std::abort();
    }
}

bool Outbox::queue(const std::string& reply, std::size_t& unsent) {
    totals_.requireAnswering("Outbox::queue");
    const std::size_t frameSize = framing::LengthPrefixSize + reply.size();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (gone()) {
            logMessage(LogLevel::Debug, "sendWithLengthPrefix", totals_.logClientId, "Reply to client fd", socket_,
                       "dropped: the connection has gone");
            return false;
        }
        if (unsentBytes() == 0) {
            progressed(SteadyClock::now());
        }
        framing::appendLengthPrefix(output_, static_cast<std::uint32_t>(reply.size()));
        output_.append(reply);
        unsent = unsentBytes();
    }
    heldBytes_.fetch_add(frameSize);
    totals_.heldBytes.fetch_add(frameSize);
    return true;
}

bool Outbox::flush() {
    totals_.requireAnswering("Outbox::flush");
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_ || writeArmed_.load() || unsentBytes() == 0) {
        return false;
    }
    if (logEnabled(LogLevel::Debug)) {
        logMessage(LogLevel::Debug, "sendWithLengthPrefix", totals_.logClientId, "Send to fd", socket_, "from",
                   localAddressText(socket_));
    }
    if (!writeSome(unsentBytes())) {
        return true;  // broken: the event loop drops it
    }
    if (unsentBytes() > 0) {
        arm();
        return true;
    }
    return false;
}

bool Outbox::post(std::string reply, BudgetHold hold) {
    const std::size_t frameSize = framing::LengthPrefixSize + reply.size();
    const bool budgeted = hold.bytes() > 0;
    forbidThread(totals_.loopThread.load(), "Outbox::post");
    std::lock_guard<std::mutex> guard(lock_);
    if (gone()) {
        logMessage(LogLevel::Debug, "daemonPostReply", totals_.logClientId, "Reply to client fd", socket_,
                   "dropped: the connection has gone");
        return false;
    }
    const std::uint64_t start = endPosition();
    appendPosted(std::move(reply));
    if (budgeted) {
        budgetedFrames_.push_back({start, endPosition(), std::move(hold)});
    }
    heldBytes_.fetch_add(frameSize);
    totals_.heldBytes.fetch_add(budgeted ? 0 : frameSize);
    if (!writeArmed_.load() && writeSome(unsentBytes()) && unsentBytes() > 0) {
        arm();
    }
    return true;
}

void Outbox::writeFromLoop(std::size_t limit, bool& released) {
    totals_.requireLoop("Outbox::writeFromLoop");
    bool finished = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::size_t capacityBefore = output_.capacity();
        if (closed_ || !writeSome(limit)) {
            return;
        }
        released = released || (capacityBefore >= LargeBufferBytes && output_.capacity() < capacityBefore);
        finished = unsentBytes() == 0 && disarm();
    }
    if (finished && totals_.writesFinished) {
        totals_.writesFinished();
    }
}

// The socket is reported writable only once a good part of the system's send queue has
// drained, which a slow but steady reader may take longer than the stall limit to do: the
// queue falling is the reader's progress too.
Outbox::Stall Outbox::stall(SteadyClock::time_point now) {
    totals_.requireLoop("Outbox::stall");
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t queued = 0;
    if (platform::unsentByteCount(socket_, queued)) {
        if (queuedAtProgress_ != UnknownQueued && queued < queuedAtProgress_) {
            lastProgress_ = now;
        }
        if (queuedAtProgress_ == UnknownQueued || queued < queuedAtProgress_) {
            queuedAtProgress_ = queued;
        }
    }
    return {unsentBytes(), lastProgress_};
}

bool Outbox::nothingUnsent() {
    std::lock_guard<std::mutex> guard(lock_);
    return unsentBytes() == 0;
}

// Unsent replies die with the connection; their bytes no longer count against the bounds.
bool Outbox::close() {
    std::size_t unsent = 0;
    std::size_t budgeted = 0;
    bool wasWriting = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) {
            return false;
        }
        closed_ = true;
        if (socket_ != platform::InvalidSocket) {
            platform::shutdownBoth(socket_);
            platform::closeSocket(socket_);
        }
        wasWriting = disarm();
        unsent = unsentBytes();
        budgeted = dropBudgetedFrames();
        std::string().swap(output_);
        outputOffset_ = 0;
    }
    heldBytes_.fetch_sub(unsent);
    totals_.heldBytes.fetch_sub(unsent - budgeted);
    if (wasWriting && totals_.writesFinished) {
        totals_.writesFinished();
    }
    return true;
}

void Outbox::holdMessages(std::size_t bytes, std::size_t count) {
    heldBytes_.fetch_add(bytes);
    totals_.heldBytes.fetch_add(bytes);
    repliesOwed_.fetch_add(static_cast<std::int64_t>(count));
}

void Outbox::releaseMessage(std::size_t bytes) { release(bytes); }

// Messages of a closed connection could only earn replies that nobody reads.
void Outbox::discardMessages(std::size_t bytes, std::size_t count) {
    repliesOwed_.fetch_sub(static_cast<std::int64_t>(count));
    release(bytes);
}

// Crossing a lower bound downwards may let the event loop read a paused connection
// again, so it is woken then (and only then). Bytes another budget bounds count against
// the connection's own bound only.
void Outbox::release(std::size_t bytes, std::size_t budgetedBytes) {
    const std::size_t connectionBefore = heldBytes_.fetch_sub(bytes);
    const std::size_t totalBytes = bytes - budgetedBytes;
    const std::size_t totalBefore = totals_.heldBytes.fetch_sub(totalBytes);
    const bool connectionCrossed =
        connectionBefore >= totals_.resumeConnectionBelow && connectionBefore - bytes < totals_.resumeConnectionBelow;
    const bool totalCrossed =
        totalBefore >= totals_.resumeTotalBelow && totalBefore - totalBytes < totals_.resumeTotalBelow;
    if ((connectionCrossed || totalCrossed) && totals_.wakeLoop) {
        totals_.wakeLoop();
    }
}

// Under the lock. A reply becomes the output buffer itself when nothing else is unsent,
// so a large posted reply is never copied.
void Outbox::appendPosted(std::string reply) {
    if (unsentBytes() == 0) {
        progressed(SteadyClock::now());
        outputBase_ = endPosition();
        outputOffset_ = 0;
        std::string prefix;
        framing::appendLengthPrefix(prefix, static_cast<std::uint32_t>(reply.size()));
        reply.insert(0, prefix);
        output_.swap(reply);
        return;
    }
    framing::appendLengthPrefix(output_, static_cast<std::uint32_t>(reply.size()));
    output_.append(reply);
}

// Under the lock. Sends at most `limit` bytes from the front of the output buffer; false
// when the connection failed (it is then marked broken).
bool Outbox::writeSome(std::size_t limit) {
    std::size_t written = 0;
    while (written < limit && unsentBytes() > 0) {
        const std::size_t size = std::min(limit - written, unsentBytes());
        const framing::SendStep step = framing::sendOnce(socket_, output_.data() + outputOffset_, size);
        if (step.outcome == framing::SendOutcome::WouldBlock) {
            break;
        }
        if (step.outcome == framing::SendOutcome::Failed) {
            logMessage(LogLevel::Error, "sendWithLengthPrefix", totals_.logClientId, SendErrorText, ":",
                       lastSocketErrorText());
            broken_.store(true);
            return false;
        }
        outputOffset_ += step.sent;
        written += step.sent;
        progressed(SteadyClock::now());
        release(step.sent, budgetedWritten(writtenPosition() - step.sent, writtenPosition()));
        if (step.sent < size) {
            break;  // the socket took what it could
        }
    }
    if (unsentBytes() == 0) {
        dropWrittenFront();
        if (output_.capacity() > CoalesceLimit) {
            std::string().swap(output_);
        }
    } else if (outputOffset_ > CoalesceLimit && outputOffset_ * 2 > output_.size()) {
        // A reader that keeps up only just never empties the buffer; drop the sent front
        // now and then so the buffer holds only what is still owed.
        dropWrittenFront();
    }
    return true;
}

void Outbox::arm() {
    if (!writeArmed_.exchange(true)) {
        totals_.armedWrites.fetch_add(1);
    }
}

bool Outbox::disarm() {
    if (!writeArmed_.exchange(false)) {
        return false;
    }
    totals_.armedWrites.fetch_sub(1);
    return true;
}

void Outbox::dropWrittenFront() {
    output_.erase(0, outputOffset_);
    outputBase_ += outputOffset_;
    outputOffset_ = 0;
}

// The budgeted bytes among those just written, [from, to); frames written whole give their
// hold back.
std::size_t Outbox::budgetedWritten(std::uint64_t from, std::uint64_t to) {
    std::size_t budgeted = 0;
    while (!budgetedFrames_.empty() && budgetedFrames_.front().start < to) {
        BudgetedFrame& front = budgetedFrames_.front();
        budgeted += static_cast<std::size_t>(std::min(front.end, to) - std::max(front.start, from));
        if (front.end > to) {
            break;
        }
        budgetedFrames_.pop_front();
    }
    return budgeted;
}

// The budgeted bytes not yet written; every hold is given back.
std::size_t Outbox::dropBudgetedFrames() {
    std::size_t budgeted = 0;
    const std::uint64_t from = writtenPosition();
    for (const BudgetedFrame& frame : budgetedFrames_) {
        budgeted += static_cast<std::size_t>(frame.end - std::max(frame.start, from));
    }
    budgetedFrames_.clear();
    return budgeted;
}

void Outbox::progressed(SteadyClock::time_point now) {
    lastProgress_ = now;
    queuedAtProgress_ = UnknownQueued;
}

}  // namespace kobu
