#pragma once
// Outbox: the one place that writes to a client's socket and counts what its connection
// holds and is owed.
//
// Every reply reaches the socket through the connection's Outbox: the answering thread
// queues replies and flushes them in batches (queue, flush), other threads post finished
// replies (post: cloud replies), and the event loop writes what a socket did not take at
// once as it drains (writeFromLoop). The socket is written and closed only under the
// outbox's lock, so no write can reach a socket number the system has given to a newer
// connection. The counts of waiting message bytes, unsent reply bytes and replies owed
// change only here too, and with them the transport-wide totals in OutboxTotals.
//
// The threads each entry point belongs to are checked in every build: a call from the
// wrong thread ends the process with a log line, since it would otherwise corrupt a
// stream or a count without a trace.

#include "platform/Socket.h"
#include "util/ByteBudget.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kobu {

using SteadyClock = std::chrono::steady_clock;

// What a waiting message counts against the bounds: its text and its bookkeeping, so that
// a flood of tiny messages is bounded too.
inline std::size_t queuedMessageCost(const std::string& message) { return message.size() + 64; }

// End the process with a log line naming `what` unless it runs on `expected` (or, for the
// second, unless it runs anywhere but on `forbidden`).
void requireThread(std::thread::id expected, const char* what);
void forbidThread(std::thread::id forbidden, const char* what);

// Shared by every connection's outbox: the transport-wide counts, the threads the entry
// points belong to, and how to tell the event loop and the waiters about a change.
struct OutboxTotals {
    // Waiting message bytes plus unsent reply bytes over all connections, without the
    // bytes a caller's own budget bounds (cloud replies).
    std::atomic<std::size_t> heldBytes{0};
    // Connections whose replies the event loop is still writing.
    std::atomic<std::size_t> armedWrites{0};
    std::atomic<std::thread::id> answeringThread;  // the thread that last asked for a message
    std::atomic<std::thread::id> loopThread;       // the event loop's, while it runs
    std::int64_t logClientId = -1;
    std::size_t resumeConnectionBelow = 0;  // a connection's bound, and the transport's, from
    std::size_t resumeTotalBelow = 0;       // which a paused read may resume
    std::function<void()> wakeLoop;         // set before the event loop starts
    std::function<void()> writesFinished;   // a connection's armed writes ended

    void requireAnswering(const char* what) const { requireThread(answeringThread.load(), what); }
    void requireLoop(const char* what) const { requireThread(loopThread.load(), what); }
};

class Outbox {
public:
    // Replies collected beyond this are written without waiting for the batch; a buffer
    // larger than LargeBufferBytes is given back to the heap once it empties.
    static constexpr std::size_t CoalesceLimit = 64u * 1024u;
    static constexpr std::size_t LargeBufferBytes = 1024u * 1024u;

    Outbox(platform::Socket socket, OutboxTotals& totals) : socket_(socket), totals_(totals) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Answering thread. Appends one frame; false when the connection has gone (nothing
    // queued). `unsent` receives the bytes now waiting for the socket.
    bool queue(const std::string& reply, std::size_t& unsent);
    // Answering thread. One send of what is unsent; true when the event loop must look at
    // the connection (the rest waits for the socket to drain, or the send failed).
    bool flush();
    // Any thread but the event loop's. Appends a finished reply and sends what the socket
    // takes at once; false when the connection has gone (the reply is dropped). `hold`
    // lives until the frame is written whole or the connection closes; its bytes count
    // against the connection's bounds but not the transport's total, which it stands for.
    bool post(std::string reply, BudgetHold hold);

    // Event loop. Writes up to `limit` bytes as the socket drains. `released` is set when a
    // large buffer went back to the heap.
    void writeFromLoop(std::size_t limit, bool& released);
    // Event loop: how long its unsent replies have waited for the reader. Progress is a send
    // taking bytes, or the system's count of bytes the reader has not taken falling.
    struct Stall {
        std::size_t unsent = 0;
        SteadyClock::time_point lastProgress;
    };
    Stall stall(SteadyClock::time_point now);
    bool nothingUnsent();

    // Closes the socket (once) and drops the unsent replies; false when it was closed.
    bool close();

    // The counts. Event loop: messages cut; answering thread: a message taken or discarded;
    // a reply ticket consumed or dropped: repaid.
    void holdMessages(std::size_t bytes, std::size_t count);
    void releaseMessage(std::size_t bytes);
    void discardMessages(std::size_t bytes, std::size_t count);
    void repaid() { repliesOwed_.fetch_sub(1); }

    // Hints, read without the lock.
    std::size_t heldBytes() const { return heldBytes_.load(); }
    std::int64_t repliesOwed() const { return repliesOwed_.load(); }
    bool writeArmed() const { return writeArmed_.load(); }
    bool broken() const { return broken_.load(); }

private:
    struct BudgetedFrame {
        std::uint64_t start;
        std::uint64_t end;
        BudgetHold hold;
    };

    // Under `lock_`.
    bool gone() const { return closed_ || broken_.load(); }
    void appendPosted(std::string reply);
    bool writeSome(std::size_t limit);
    void arm();
    bool disarm();
    std::size_t unsentBytes() const { return output_.size() - outputOffset_; }
    std::uint64_t writtenPosition() const { return outputBase_ + outputOffset_; }
    std::uint64_t endPosition() const { return outputBase_ + output_.size(); }
    void dropWrittenFront();
    std::size_t budgetedWritten(std::uint64_t from, std::uint64_t to);
    std::size_t dropBudgetedFrames();
    void progressed(SteadyClock::time_point now);

    void release(std::size_t bytes, std::size_t budgetedBytes = 0);

    const platform::Socket socket_;
    OutboxTotals& totals_;

    std::mutex lock_;
    bool closed_ = false;
    std::string output_;  // framed replies; the front `outputOffset_` bytes are sent
    std::size_t outputOffset_ = 0;
    std::uint64_t outputBase_ = 0;  // the stream position of output_[0]
    // Frames whose bytes a budget other than the transport's bounds, by stream position.
    std::deque<BudgetedFrame> budgetedFrames_;
    SteadyClock::time_point lastProgress_ = SteadyClock::now();
    // The system's count of unacknowledged bytes when progress was last seen; a lower count
    // later means the reader took more. Unknown right after a send added bytes.
    static constexpr std::size_t UnknownQueued = ~std::size_t{0};
    std::size_t queuedAtProgress_ = UnknownQueued;

    // Written under the lock, read without it as hints.
    std::atomic<bool> broken_{false};      // a send failed: the event loop drops the connection
    std::atomic<bool> writeArmed_{false};  // the event loop writes the rest as the socket drains
    std::atomic<std::size_t> heldBytes_{0};
    std::atomic<std::int64_t> repliesOwed_{0};
};

}  // namespace kobu
