#pragma once
// Who owns the other end of a loopback TCP connection.
//
// The daemon spends the user's credential for whoever talks to it, so it serves only
// connections whose peer socket belongs to its own OS account; a tool, in turn, sends
// nothing to a listener of another account that took the daemon's port first. Both ask
// the same question of the system: which account owns the socket at the other end of
// this connected socket. (An accepted socket carries the owner of its listening socket,
// so a tool learns the account of the daemon that listens.)
//
// Stateless; callable from any thread. Each call makes one request to the system and
// waits for its answer, which the system gives at once.

#include "platform/Socket.h"

#include <string>

namespace kobu::platform {

enum class PeerOwner {
    SameUser,      // the peer's socket belongs to the account this process runs as
    OtherUser,     // it belongs to another account; `ownerId` names it
    NoOwner,       // no process holds the peer's socket: its owner closed it and the system
                   // finishes the connection alone, or, seen from the connecting side, the
                   // listener has not accepted it yet. Who sent what the connection carries
                   // cannot be told. The system names an account for such a socket all the
                   // same, in `ownerId` and `namedOwner`: for one not yet accepted, the
                   // listener's; for one whose owner closed it, root on Linux, whoever made
                   // it. Linux only: on Windows a connection whose process has gone shows no
                   // owning process and is LookupFailed.
    NotConnected,  // the socket is not connected (any more): the other end reset it before
                   // the lookup, or it never was; there is no peer to ask about
    LookupFailed,  // the owner could not be found (the peer has gone, or the system
                   // refused the lookup); `errorText` says why
};

struct PeerOwnerResult {
    PeerOwner owner = PeerOwner::LookupFailed;
    // With NoOwner: SameUser or OtherUser as the account the system names for the socket
    // compares with this process's account. LookupFailed otherwise.
    PeerOwner namedOwner = PeerOwner::LookupFailed;
    // The owning account as text for log lines and messages: a user id on POSIX systems,
    // a security identifier on Windows. Empty unless the lookup succeeded.
    std::string ownerId;
    std::string errorText;
};

// `socket` must be a connected IPv4 TCP socket on the loopback interface.
PeerOwnerResult peerSocketOwner(Socket socket);

}  // namespace kobu::platform
