#pragma once
// The record of one accepted connection, private to the daemon side's implementation
// files. The socket number may be reused by the system once the connection is closed; the
// record belongs to this connection only. Each group of fields says which thread owns it;
// everything written to the socket and every count lives in its Outbox.

#include "logging/LineLimit.h"
#include "platform/Socket.h"
#include "transport/Framing.h"
#include "transport/Outbox.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace kobu {

struct ClientConnection {
    ClientConnection(platform::Socket socketNumber, std::uint64_t connectionSerial, std::string peerAddress,
                     OutboxTotals& totals)
        : socket(socketNumber), serial(connectionSerial), peer(std::move(peerAddress)), outbox(socketNumber, totals) {}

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
    bool readPaused = false;  // over its bound: not read until below the lower one
    SteadyClock::time_point lastInput = SteadyClock::now();
    std::size_t slot = 0;               // its index in the list of connections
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

    // Its life, forward only (advanceTo): read until its tool shuts down its sending side
    // (the event loop), closed (its outbox closed the socket), then dropped under the
    // connection list's lock, to leave the list at the end of the loop's pass. Read by any
    // thread.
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

    Outbox outbox;
};

}  // namespace kobu
