// The frame helpers of TransportTestSupport.h, apart from its sockets so that the
// Windows unit tests can use them too.
#include "TransportTestSupport.h"

namespace kobu::test {

std::string lengthPrefix(std::uint32_t length) {
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(length >> 24);
    bytes[1] = static_cast<char>(length >> 16);
    bytes[2] = static_cast<char>(length >> 8);
    bytes[3] = static_cast<char>(length);
    return bytes;
}

std::string frame(const std::string& message) {
    return lengthPrefix(static_cast<std::uint32_t>(message.size())) + message;
}

}  // namespace kobu::test
