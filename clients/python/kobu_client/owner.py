"""Which account owns the program listening on the daemon's port.

A program of another account that took the port first would otherwise receive the tool's
messages, so nothing is sent to it, nor to a listener whose owner cannot be found. Linux
answers the question through the kernel's socket-diagnostics interface: one
NETLINK_SOCK_DIAG inet_diag request for the exact address and port pair of the daemon's
side of the connection names the owner of that socket. Other systems give the standard
library no way to ask; there the owner counts as not found, unless
ZEF_KOB_DAEMON_PEER_CHECK=off turns the check off.
"""

import errno
import os
import socket
import struct
import sys

SAME_USER = "same user"
OTHER_USER = "other user"
NOT_CONNECTED = "not connected"
LOOKUP_FAILED = "lookup failed"

_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_NLMSG_ERROR = 2
_INET_DIAG_NOCOOKIE = 0xFFFFFFFF
_TCP_TIME_WAIT = 6
_ANSWER_WAIT_SECONDS = 1.0

_NLMSGHDR = struct.Struct("=IHHII")
# inet_diag_req_v2: family, protocol, extensions, pad, states, then inet_diag_sockid:
# source and destination ports and addresses in network order, interface, cookie.
_REQUEST = struct.Struct("=BBBBI2s2s16s16sIII")
# inet_diag_msg: family, state, timer, retransmits, the sockid (48 bytes), expires,
# receive and send queues, uid, inode.
_ANSWER = struct.Struct("=BBBB48sIIIII")


def _failure(text):
    return LOOKUP_FAILED, text


def _system_text(what, error):
    return f"{what}: {os.strerror(error)}"


def listener_owner(connection):
    """(kind, detail) for the listener behind a connected IPv4 socket: (SAME_USER, uid),
    (OTHER_USER, uid), (NOT_CONNECTED, why) when the listener reset the connection before
    the question could be asked, or (LOOKUP_FAILED, why)."""
    if not sys.platform.startswith("linux"):
        return _failure("this system gives no way to find the owner of a socket; "
                        "ZEF_KOB_DAEMON_PEER_CHECK=off turns the check off")
    try:
        local_host, local_port = connection.getsockname()
        remote_host, remote_port = connection.getpeername()
    except OSError as error:
        kind = NOT_CONNECTED if error.errno == errno.ENOTCONN else LOOKUP_FAILED
        return kind, _system_text("getpeername", error.errno or 0)
    # The daemon's socket seen from its own side: its local end is our remote end.
    request = _REQUEST.pack(
        socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF,
        struct.pack("!H", remote_port), struct.pack("!H", local_port),
        socket.inet_aton(remote_host) + bytes(12), socket.inet_aton(local_host) + bytes(12),
        0, _INET_DIAG_NOCOOKIE, _INET_DIAG_NOCOOKIE)
    header = _NLMSGHDR.pack(_NLMSGHDR.size + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 0, 0)
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG) as netlink:
            netlink.settimeout(_ANSWER_WAIT_SECONDS)
            netlink.sendto(header + request, (0, 0))
            answer = netlink.recv(8192)
    except socket.timeout:
        return _failure(_system_text("netlink recv", errno.EAGAIN))
    except OSError as error:
        return _failure(_system_text("netlink", error.errno or 0))
    return _read_answer(answer)


def _read_answer(answer):
    offset = 0
    while offset + _NLMSGHDR.size <= len(answer):
        length, kind, _, _, _ = _NLMSGHDR.unpack_from(answer, offset)
        if length < _NLMSGHDR.size or offset + length > len(answer):
            break
        body = offset + _NLMSGHDR.size
        if kind == _NLMSG_ERROR:
            (error,) = struct.unpack_from("=i", answer, body)
            return _failure(_system_text("inet_diag lookup", -error))
        if kind == _SOCK_DIAG_BY_FAMILY and length >= _NLMSGHDR.size + _ANSWER.size:
            _, state, _, _, _, _, _, _, uid, _ = _ANSWER.unpack_from(answer, body)
            # A socket in TIME_WAIT has no owner any more; the kernel reports 0 for it.
            if state == _TCP_TIME_WAIT:
                return _failure("the peer's socket has already closed")
            # Before the daemon accepts the connection no process holds its socket (inode
            # 0); the kernel then names the listener's account, the one asked about.
            return (SAME_USER if uid == os.geteuid() else OTHER_USER), str(uid)
        offset += (length + 3) & ~3
    return _failure("inet_diag lookup: no answer for the socket")
