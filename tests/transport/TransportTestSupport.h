#pragma once
// Helpers of the transport tests: raw loopback sockets whose bytes the test controls
// exactly, a stand-in daemon for the tool's side, and the captured log.

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kobu::test {

// A blocking IPv4 socket owned by the test.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(int fd) : fd_(fd) {}
    ~RawSocket();
    RawSocket(RawSocket&& other) noexcept : fd_(other.release()) {}
    RawSocket& operator=(RawSocket&& other) noexcept;

    // Connects to 127.0.0.1:port; a receive buffer size, when given, is set before the
    // connection so the window stays small.
    static RawSocket connectTo(std::uint16_t port, int receiveBufferBytes = 0);
    // An unconnected socket, to take a descriptor number now and connect later.
    static RawSocket unconnected();
    bool connect(std::uint16_t port);

    int fd() const { return fd_; }
    int release();
    void writeAll(const std::string& bytes);
    // Reads one frame; nullopt on time-out or end of stream.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout);
    // Reads exactly `count` bytes; nullopt on time-out or end of stream.
    std::optional<std::string> readExactly(std::size_t count, std::chrono::milliseconds timeout);
    // Reads until the peer ends the stream; false on time-out. `received` gets the bytes.
    bool readUntilEnd(std::string& received, std::chrono::milliseconds timeout);
    // True when nothing arrives within `quiet`.
    bool nothingArrives(std::chrono::milliseconds quiet);
    // Closes with a reset instead of an orderly end.
    void abort();
    void close();
    std::uint16_t localPort() const;

private:
    int fd_ = -1;
};

// A listening socket on a free loopback port, standing in for the daemon.
class RawListener {
public:
    RawListener();
    std::uint16_t port() const { return port_; }
    // Accepts one connection; an invalid RawSocket on time-out.
    RawSocket accept(std::chrono::milliseconds timeout);

private:
    RawSocket socket_;
    std::uint16_t port_ = 0;
};

// The descriptor numbers in "New client connected, socket fd: N" lines, in order.
std::vector<int> acceptedDescriptors(const LogCapture& log);

}  // namespace kobu::test
