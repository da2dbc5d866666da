#pragma once
// Records private to TcpConnection's implementation files.

#include "transport/TcpConnection.h"
#include "util/ByteBudget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kobu {

using SteadyClock = std::chrono::steady_clock;

// What a waiting message counts against the bounds: its text and its bookkeeping, so that
// a flood of tiny messages is bounded too.
inline std::size_t queuedMessageCost(const std::string& message) { return message.size() + 64; }

// Frames in a connection's output whose bytes a budget other than the transport's bounds
// (cloud replies): the transport leaves them out of its own total and gives each frame's
// hold back once the frame has been written, or when the connection closes. Positions
// count every byte ever queued on the connection. Used under the connection's lock.
class BudgetedFrames {
public:
    void add(std::uint64_t start, std::uint64_t end, BudgetHold hold) {
        frames_.push_back({start, end, std::move(hold)});
    }
    // The budgeted bytes among those just written, [from, to); frames written whole give
    // their hold back.
    std::size_t written(std::uint64_t from, std::uint64_t to) {
        std::size_t budgeted = 0;
        while (!frames_.empty() && frames_.front().start < to) {
            Frame& front = frames_.front();
            budgeted += static_cast<std::size_t>(std::min(front.end, to) - std::max(front.start, from));
            if (front.end > to) {
                break;
            }
            frames_.pop_front();
        }
        return budgeted;
    }
    // The budgeted bytes not yet written from `from` on; every hold is given back.
    std::size_t dropAll(std::uint64_t from) {
        std::size_t budgeted = 0;
        for (const Frame& frame : frames_) {
            budgeted += static_cast<std::size_t>(frame.end - std::max(frame.start, from));
        }
        frames_.clear();
        return budgeted;
    }

private:
    struct Frame {
        std::uint64_t start;
        std::uint64_t end;
        BudgetHold hold;
    };
    std::deque<Frame> frames_;
};

// One accepted connection and everything the daemon holds for it. The socket number may
// be reused by the system once the connection is closed; the record belongs to this
// connection only.
struct TcpConnection::ClientConnection {
    ClientConnection(platform::Socket socketNumber, std::uint64_t connectionSerial, std::string peerAddress)
        : socket(socketNumber), serial(connectionSerial), peer(std::move(peerAddress)) {}

    const platform::Socket socket;
    const std::uint64_t serial;
    const std::string peer;

    // Event-loop thread only.
    framing::ReceiveBuffer input;
    std::size_t frameReservation = 0;  // budget held by the unfinished frame at the front
    bool waitingForBudget = false;     // in the queue for the budget: not read
    // The reserved frame's pace is judged from here: its reservation, or the end of the
    // last pause the daemon made (a pause is the daemon's doing, not the client's).
    SteadyClock::time_point frameClockStart{};
    std::size_t frameBytesAtClockStart = 0;
    bool readPaused = false;           // over its bound: not read until below the lower one
    SteadyClock::time_point lastInput = SteadyClock::now();
    std::size_t slot = 0;               // its index in `clients`
    bool registered = false;            // in the readiness wait's interest set
    std::int16_t interest = 0;          // what it is registered for
    std::uint64_t refreshedInPass = 0;  // the pass that last looked at it
    SteadyClock::time_point nextOwnerCheck{};  // half-closed with replies owed: when to ask whether its tool is gone
    LineLimit lineLimit;                       // the log lines its bad frames may cause
    SteadyClock::time_point lastMessageAt = SteadyClock::now();  // accepted, or its last whole message

    // Answering thread only.
    std::deque<std::string> waiting;  // messages handed over and not yet taken
    bool inTurnOrder = false;
    bool pendingWrite = false;

    // Guarded by `lock`, taken by the answering thread and the event loop. The socket is
    // closed and written only under it, so no write can reach a reused socket number.
    std::mutex lock;
    std::string output;  // framed replies; the front `outputOffset` bytes are sent
    std::size_t outputOffset = 0;
    std::uint64_t outputBase = 0;  // the stream position of output[0]: bytes dropped from the front so far
    BudgetedFrames budgetedFrames;  // replies whose bytes a cloud budget bounds
    SteadyClock::time_point lastOutputProgress = SteadyClock::now();
    // The system's count of unacknowledged bytes when progress was last seen; a lower
    // count later means the reader took more. Unknown right after a send added bytes.
    static constexpr std::size_t UnknownQueued = ~std::size_t{0};
    std::size_t queuedAtProgress = UnknownQueued;

    // Its life, forward only (advanceTo): read until its tool shuts down its sending side
    // (the event loop), closed under `lock` (socket closed, unsent replies gone), then
    // dropped under clientsMutex, to leave `clients` at the end of the loop's pass. Read by
    // any thread.
    enum class Life : std::uint8_t { Open, InputEnded, Closed, Dropped };
    std::atomic<Life> life{Life::Open};
    bool inputEnded() const { return life.load() != Life::Open; }
    bool closed() const { return life.load() >= Life::Closed; }
    bool dropped() const { return life.load() == Life::Dropped; }
    // False when the connection was there (or further) already.
    bool advanceTo(Life next) {
        Life current = life.load();
        while (current < next) {
            if (life.compare_exchange_weak(current, next)) {
                return true;
            }
        }
        return false;
    }

    // Written under `lock`, read without it as hints by either thread.
    std::atomic<bool> broken{false};      // a send failed: the event loop drops it
    std::atomic<bool> writeArmed{false};  // the event loop writes the rest as the socket drains

    // Any thread: waiting message bytes plus unsent reply bytes of this connection, and
    // the replies it is still owed (messages handed over whose handle is not consumed).
    std::atomic<std::size_t> heldBytes{0};
    std::atomic<std::int64_t> repliesOwed{0};

    std::size_t unsentBytes() const { return output.size() - outputOffset; }
    std::uint64_t writtenPosition() const { return outputBase + outputOffset; }
    std::uint64_t endPosition() const { return outputBase + output.size(); }
    // Drops the written front of `output`, keeping the stream positions.
    void dropWrittenFront() {
        output.erase(0, outputOffset);
        outputBase += outputOffset;
        outputOffset = 0;
    }
};

// What a `const void*` client handle points to; made by daemonRecv, deleted by
// daemonSend, daemonPostReply or releaseClientHandle.
struct TcpConnection::ClientHandle {
    explicit ClientHandle(std::shared_ptr<ClientConnection> record) : client(std::move(record)) {}
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;
    ~ClientHandle() {
        if (client != nullptr) {
            client->repliesOwed.fetch_sub(1);
        }
    }

    std::shared_ptr<ClientConnection> client;
};

}  // namespace kobu
