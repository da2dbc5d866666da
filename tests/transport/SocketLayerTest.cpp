// What the socket layer promises alike on every system; the Windows unit tests run these
// cases too.
#include "platform/Socket.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kobu {
namespace {

namespace E = platform::SocketError;

TEST(PlatformSocket, SecondListenerOnThePortIsRefused) {
    const platform::SocketLibrary library;
    ASSERT_TRUE(library.started());
    const std::uint16_t port = test::freeLoopbackPort();
    const platform::Socket first = platform::createTcpSocket();
    const platform::Socket second = platform::createTcpSocket();
    ASSERT_TRUE(platform::setExclusiveAddressUse(first));
    ASSERT_TRUE(platform::setExclusiveAddressUse(second));
    ASSERT_TRUE(platform::bindIpv4(first, "127.0.0.1", port));
    ASSERT_TRUE(platform::listenOn(first, 4));
    EXPECT_FALSE(platform::bindIpv4(second, "127.0.0.1", port));
    EXPECT_EQ(platform::lastSocketError(), E::AddressInUse);
    platform::closeSocket(first);
    platform::closeSocket(second);
}

}  // namespace
}  // namespace kobu
