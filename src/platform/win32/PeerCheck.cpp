// Windows: the system's table of TCP connections with their owning process ids gives the
// process behind the peer's socket; that process's token names its account.

#include "platform/PeerCheck.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "Account.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace kobu::platform {

namespace {

PeerOwnerResult failure(const std::string& text, PeerOwner owner = PeerOwner::LookupFailed) {
    PeerOwnerResult result;
    result.owner = owner;
    result.errorText = text;
    return result;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The connection table, asked for once per call into a buffer that each thread keeps and
// that grows when the table does, instead of asking for the size first and then the table.
bool readConnectionTable(std::vector<unsigned char>& table, std::string& errorText) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (table.empty()) {
            table.resize(64 * 1024);
        }
        auto size = static_cast<DWORD>(table.size());
        const DWORD result =
            ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR) {
            return true;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            errorText = win32::systemErrorText("GetExtendedTcpTable", result);
            return false;
        }
        // Connections may open between the calls; leave room for them.
        table.resize(static_cast<std::size_t>(size) + size / 4);
    }
    errorText = "GetExtendedTcpTable: the table kept growing";
    return false;
}

// A socket that is not connected gives a NotConnected failure.
bool connectionEnds(Socket socket, sockaddr_in& local, sockaddr_in& remote, PeerOwnerResult& failed) {
    std::string& errorText = failed.errorText;
    int localLength = sizeof local;
    int remoteLength = sizeof remote;
    const auto handle = static_cast<SOCKET>(socket);
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        errorText = win32::systemErrorText("getsockname", static_cast<DWORD>(::WSAGetLastError()));
        return false;
    }
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        const int error = ::WSAGetLastError();
        if (error == WSAENOTCONN) {
            failed.owner = PeerOwner::NotConnected;
        }
        errorText = win32::systemErrorText("getpeername", static_cast<DWORD>(error));
        return false;
    }
    if (local.sin_family != AF_INET || remote.sin_family != AF_INET) {
        errorText = "not an IPv4 connection";
        return false;
    }
    return true;
}

// The peer's socket seen from its own side: its local end is our remote end and the
// other way round. The table's ports are in network order in the low 16 bits.
const MIB_TCPROW_OWNER_PID* findPeerRow(const MIB_TCPTABLE_OWNER_PID& table, const sockaddr_in& local,
                                        const sockaddr_in& remote) {
    for (DWORD i = 0; i < table.dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table.table[i];
        if (row.dwLocalAddr == remote.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == remote.sin_port &&
            row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
            return &row;
        }
    }
    return nullptr;
}

PeerOwnerResult ownerOfProcess(DWORD processId, const std::vector<unsigned char>& own) {
    const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) {
        return failure(win32::systemErrorText("OpenProcess", ::GetLastError()));
    }
    std::vector<unsigned char> sid;
    std::string errorText;
    if (!win32::processUser(process.get(), sid, errorText)) {
        return failure(errorText);
    }
    PeerOwnerResult result;
    result.ownerId = win32::sidText(sid.data());
    const bool same = ::EqualSid(const_cast<unsigned char*>(own.data()), sid.data()) != FALSE;
    result.owner = same ? PeerOwner::SameUser : PeerOwner::OtherUser;
    return result;
}

}  // namespace

PeerOwnerResult peerSocketOwner(Socket socket) {
    const auto& own = win32::ownUser();
    if (own.empty()) {
        return failure("the daemon's own account could not be read");
    }
    sockaddr_in local{};
    sockaddr_in remote{};
    PeerOwnerResult unusable;
    if (!connectionEnds(socket, local, remote, unusable)) {
        return unusable;
    }
    std::string errorText;
    thread_local std::vector<unsigned char> table;
    if (!readConnectionTable(table, errorText)) {
        return failure(errorText);
    }
    const auto* row = findPeerRow(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data()), local, remote);
    if (row == nullptr) {
        return failure("GetExtendedTcpTable: no connection for the peer's socket");
    }
    if (row->dwState == MIB_TCP_STATE_TIME_WAIT) {
        return failure("the peer's socket has already closed");
    }
    // The system's idle process owns connections whose process has gone. This is the
    // nearest to a socket without owner; it stays a failed lookup, refused on both sides.
    if (row->dwOwningPid == 0) {
        return failure("the peer's socket has no owning process");
    }
    return ownerOfProcess(row->dwOwningPid, own);
}

}  // namespace kobu::platform
