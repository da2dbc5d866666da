// Linux: one NETLINK_SOCK_DIAG inet_diag request for the exact address and port pair of
// the peer's socket, which names the socket's owner in idiag_uid. No scan of /proc: the
// kernel looks the socket up in its own hash table.

#include "platform/PeerCheck.h"
#include "platform/posix/FileDescriptor.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kobu::platform {

namespace {

constexpr int AnswerWaitMilliseconds = 1000;

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

PeerOwnerResult failure(const std::string& text, PeerOwner owner = PeerOwner::LookupFailed) {
    PeerOwnerResult result;
    result.owner = owner;
    result.errorText = text;
    return result;
}

std::string systemText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The peer's socket seen from its own side: its local end is our remote end and the
// other way round. A socket that is not connected gives a NotConnected failure.
bool buildRequest(Socket socket, DiagRequest& message, PeerOwnerResult& failed) {
    std::string& errorText = failed.errorText;
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    const int fd = static_cast<int>(socket);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        errorText = systemText("getsockname", errno);
        return false;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        if (errno == ENOTCONN) {
            failed.owner = PeerOwner::NotConnected;
        }
        errorText = systemText("getpeername", errno);
        return false;
    }
    if (local.sin_family != AF_INET || remote.sin_family != AF_INET) {
        errorText = "not an IPv4 connection";
        return false;
    }
    std::memset(&message, 0, sizeof message);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = remote.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_if = 0;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return true;
}

bool sendRequest(const FileDescriptor& netlink, const DiagRequest& message, std::string& errorText) {
    timeval wait{};
    wait.tv_sec = AnswerWaitMilliseconds / 1000;
    wait.tv_usec = (AnswerWaitMilliseconds % 1000) * 1000;
    if (::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        errorText = systemText("setsockopt", errno);
        return false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        errorText = systemText("netlink sendto", errno);
        return false;
    }
    return true;
}

PeerOwnerResult readAnswer(const FileDescriptor& netlink) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t received = 0;
    do {
        received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return failure(systemText("netlink recv", errno));
    }
    auto length = static_cast<unsigned int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return failure(systemText("inet_diag lookup", -error->error));
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // A socket in TIME_WAIT has no owner any more; the kernel reports 0 for it.
        if (answer->idiag_state == TCP_TIME_WAIT) {
            return failure("the peer's socket has already closed");
        }
        PeerOwnerResult result;
        result.ownerId = std::to_string(answer->idiag_uid);
        result.owner = answer->idiag_uid == ::geteuid() ? PeerOwner::SameUser : PeerOwner::OtherUser;
        // A socket that no file refers to has lost its owner, or has not got one yet. One
        // that the kernel keeps alone to finish its close reports uid 0 whoever made it
        // (and shows as FIN_WAIT2 and the like, not only TIME_WAIT); one in a listener's
        // queue carries the listener's uid.
        if (answer->idiag_inode == 0) {
            result.namedOwner = result.owner;
            result.owner = PeerOwner::NoOwner;
        }
        return result;
    }
    return failure("inet_diag lookup: no answer for the socket");
}

}  // namespace

PeerOwnerResult peerSocketOwner(Socket socket) {
    DiagRequest message{};
    PeerOwnerResult unusable;
    if (!buildRequest(socket, message, unusable)) {
        return unusable;
    }
    std::string errorText;
    const FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) {
        return failure(systemText("netlink socket", errno));
    }
    if (!sendRequest(netlink, message, errorText)) {
        return failure(errorText);
    }
    return readAnswer(netlink);
}

}  // namespace kobu::platform
