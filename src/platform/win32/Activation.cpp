#include "platform/Activation.h"

namespace kobu::platform {

// Windows' service manager hands no listening sockets to the programs it starts.
ActivationResult takeActivatedListener(std::uint16_t /*expectedPort*/) { return {}; }

}  // namespace kobu::platform
