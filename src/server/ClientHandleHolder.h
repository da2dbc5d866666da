#pragma once
// Owns one client handle from daemonRecv until a reply takes it, so that a reply that is
// never made (a request abandoned when its transport stops) still releases the handle.
// Move-only; no lock: one owner at a time, on whichever thread holds it.

#include "transport/TcpConnection.h"

#include <utility>

namespace kobu {

class ClientHandleHolder {
public:
    explicit ClientHandleHolder(const void* clientHandle = nullptr) : handle(clientHandle) {}
    ~ClientHandleHolder() { TcpConnection::releaseClientHandle(handle); }
    ClientHandleHolder(ClientHandleHolder&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ClientHandleHolder& operator=(ClientHandleHolder&& other) noexcept {
        if (this != &other) {
            TcpConnection::releaseClientHandle(handle);
            handle = std::exchange(other.handle, nullptr);
        }
        return *this;
    }
    ClientHandleHolder(const ClientHandleHolder&) = delete;
    ClientHandleHolder& operator=(const ClientHandleHolder&) = delete;

    const void* get() const { return handle; }
    // Hands the handle to whoever sends the reply.
    const void* release() { return std::exchange(handle, nullptr); }

private:
    const void* handle;
};

}  // namespace kobu
