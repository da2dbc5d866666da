#pragma once
// The options every daemon socket gets, and cutting a received frame with the log line of
// a refused length: shared by the listener, the event loop and the transport's own
// members of the same names, so each text is written in one place.

#include "logging/LineLimit.h"
#include "platform/Socket.h"
#include "transport/Connection.h"
#include "transport/Framing.h"

#include <cstdint>
#include <string>

namespace kobu::sockets {

// TCP_NODELAY; "[KOBU2070]:" on failure, logged with `logClientId`.
ConnectionResult setSocketOptions(platform::Socket socket, std::int64_t logClientId);
// "[KOBU2072]:" on failure.
ConnectionResult setNonBlocking(platform::Socket socket);

// At most one frame from the front of `buffer`. A zero or too large length is logged
// ("[KOBU2079]") as far as `lineLimit`, when given, lets it.
framing::FrameStatus extractCompleteMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                            std::string& errorText, std::int64_t logClientId, LineLimit* lineLimit);
// The same, passing over empty frames: Complete, Incomplete or Oversized.
framing::FrameStatus takeBufferedMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                         std::string& errorText, std::int64_t logClientId, LineLimit* lineLimit);

}  // namespace kobu::sockets
