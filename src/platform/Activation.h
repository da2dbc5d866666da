#pragma once
// A listening socket handed over by the service manager (socket activation).
//
// A manager that holds the daemon's port from log-in on starts the daemon at the first
// connection and passes it the listening socket as descriptor 3, naming the receiver in
// LISTEN_PID and the count in LISTEN_FDS. The daemon then listens on that socket instead
// of binding the port, and the manager keeps it, with the connections not yet accepted,
// when the daemon ends.
//
// Called once, by the daemon's lifetime-loop thread while it starts listening, before
// any thread that reads the environment or starts programs exists. Windows has no such
// manager: there nothing is ever handed over.

#include "platform/Socket.h"

#include <cstdint>
#include <string>

namespace kobu::platform {

enum class Activation {
    None,      // nothing handed to this process: bind the port as usual
    Taken,     // `socket` is the manager's listener, checked and non-blocking
    Refused,   // a socket was handed over but cannot serve; `errorText` says why
};

struct ActivationResult {
    Activation outcome = Activation::None;
    Socket socket = InvalidSocket;
    std::string errorText;
};

// Takes the socket the service manager handed to this process, if any. It must be one
// TCP socket listening on 127.0.0.1 at `expectedPort` (any port when 0). LISTEN_FDS,
// LISTEN_PID and LISTEN_FDNAMES are removed from the environment whatever the outcome,
// so that programs started later do not take them for their own. A refused socket is
// closed (the manager keeps its own copy).
ActivationResult takeActivatedListener(std::uint16_t expectedPort);

}  // namespace kobu::platform
