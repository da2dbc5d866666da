"""Which account owns the program listening on the daemon's port.

A program of another account that took the port first would otherwise receive the tool's
messages, so nothing is sent to it, nor to a listener whose owner cannot be found. Linux
answers the question through the kernel's socket-diagnostics interface: one
NETLINK_SOCK_DIAG inet_diag request for the exact address and port pair of the daemon's
side of the connection names the owner of that socket. Windows answers it through ctypes:
the TCP table (GetExtendedTcpTable) names the process that owns the daemon's side of the
connection, and that process's token its account (a SID), compared with this process's.
Other systems give the standard library no way to ask; there the owner counts as not
found, unless ZEF_KOB_DAEMON_PEER_CHECK=off turns the check off.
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
    if sys.platform == "win32":
        try:
            system = _windows_system()
        except (OSError, AttributeError) as error:
            return _failure(f"the Windows calls cannot be reached: {error}")
        return windows_listener_owner(connection, system)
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


# ---- Windows ---------------------------------------------------------------------------

# MIB_TCPROW_OWNER_PID: state, local address and port, remote address and port, owning
# process. Addresses and ports are in network order (a port in the first two of four bytes).
_TCP_ROW = struct.Struct("=I4s2s2x4s2s2xI")
_TCP_TABLE_COUNT = struct.Struct("=I")
_MIB_TCP_STATE_LISTEN = 2


def _tcp_end(host, port):
    return socket.inet_aton(host), struct.pack("!H", port)


def owning_pid(table, daemon_end, tool_end):
    """The process owning the daemon's side of the connection in a TCP table
    (MIB_TCPTABLE_OWNER_PID); the listener's when the table has no row for the connection
    (the daemon has not accepted it yet). None when neither is there."""
    if len(table) < _TCP_TABLE_COUNT.size:
        return None
    (count,) = _TCP_TABLE_COUNT.unpack_from(table)
    count = min(count, (len(table) - _TCP_TABLE_COUNT.size) // _TCP_ROW.size)
    listener = None
    for index in range(count):
        state, local_address, local_port, remote_address, remote_port, pid = _TCP_ROW.unpack_from(
            table, _TCP_TABLE_COUNT.size + index * _TCP_ROW.size)
        if (local_address, local_port) == daemon_end and (remote_address, remote_port) == tool_end:
            return pid
        if (state == _MIB_TCP_STATE_LISTEN and local_port == daemon_end[1]
                and local_address in (daemon_end[0], bytes(4))):
            listener = pid
    return listener


def windows_listener_owner(connection, system):
    """listener_owner on Windows, through `system`: the calls of _WindowsSystem (the tests
    give it a stand-in). The account is compared by its SID."""
    try:
        local_host, local_port = connection.getsockname()
        remote_host, remote_port = connection.getpeername()
    except OSError as error:
        kind = NOT_CONNECTED if error.errno in (errno.ENOTCONN, getattr(errno, "WSAENOTCONN", -1)) else LOOKUP_FAILED
        return kind, f"getpeername: {error}"
    try:
        table = system.tcp_table()
    except OSError as error:
        return _failure(f"GetExtendedTcpTable: {error}")
    pid = owning_pid(table, _tcp_end(remote_host, remote_port), _tcp_end(local_host, local_port))
    if pid is None:
        return _failure("the TCP table names no process for the daemon's side of the connection")
    try:
        theirs = system.process_user(pid)
        mine = system.current_user()
    except OSError as error:
        return _failure(f"the account of process {pid}: {error}")
    return (SAME_USER if theirs == mine else OTHER_USER), theirs


def _windows_system():
    return _WindowsSystem()


class _WindowsSystem:
    """The Windows calls the owner check needs, through ctypes."""

    _AF_INET = 2
    _TCP_TABLE_OWNER_PID_ALL = 5
    _ERROR_INSUFFICIENT_BUFFER = 122
    _PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
    _TOKEN_QUERY = 0x0008
    _TOKEN_USER = 1
    _TABLE_TRIES = 4  # the table may grow between asking its size and reading it

    def __init__(self):
        import ctypes
        from ctypes import wintypes
        self._ctypes = ctypes
        self._wintypes = wintypes
        iphlpapi = ctypes.WinDLL("iphlpapi", use_last_error=True)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
        self._get_table = iphlpapi.GetExtendedTcpTable
        self._get_table.argtypes = [ctypes.c_void_p, ctypes.POINTER(wintypes.DWORD), wintypes.BOOL,
                                    wintypes.ULONG, ctypes.c_int, wintypes.ULONG]
        self._get_table.restype = wintypes.DWORD
        self._open_process = kernel32.OpenProcess
        self._open_process.argtypes = [wintypes.DWORD, wintypes.BOOL, wintypes.DWORD]
        self._open_process.restype = wintypes.HANDLE
        self._current_process = kernel32.GetCurrentProcess
        self._current_process.restype = wintypes.HANDLE
        self._close_handle = kernel32.CloseHandle
        self._close_handle.argtypes = [wintypes.HANDLE]
        self._local_free = kernel32.LocalFree
        self._local_free.argtypes = [ctypes.c_void_p]
        self._open_token = advapi32.OpenProcessToken
        self._open_token.argtypes = [wintypes.HANDLE, wintypes.DWORD, ctypes.POINTER(wintypes.HANDLE)]
        self._open_token.restype = wintypes.BOOL
        self._token_information = advapi32.GetTokenInformation
        self._token_information.argtypes = [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p, wintypes.DWORD,
                                            ctypes.POINTER(wintypes.DWORD)]
        self._token_information.restype = wintypes.BOOL
        self._sid_text = advapi32.ConvertSidToStringSidW
        self._sid_text.argtypes = [ctypes.c_void_p, ctypes.POINTER(wintypes.LPWSTR)]
        self._sid_text.restype = wintypes.BOOL

    def _error(self, what):
        code = self._ctypes.get_last_error()
        return OSError(code, f"{what} failed: {self._ctypes.FormatError(code).strip()}")

    def tcp_table(self):
        """The IPv4 TCP table with owning processes (MIB_TCPTABLE_OWNER_PID), as bytes."""
        size = self._wintypes.DWORD(0)
        for _ in range(self._TABLE_TRIES):
            buffer = self._ctypes.create_string_buffer(max(size.value, 1))
            result = self._get_table(buffer, self._ctypes.byref(size), False, self._AF_INET,
                                     self._TCP_TABLE_OWNER_PID_ALL, 0)
            if result == 0:
                return buffer.raw
            if result != self._ERROR_INSUFFICIENT_BUFFER:
                raise OSError(result, f"GetExtendedTcpTable failed with error {result}")
        raise OSError(self._ERROR_INSUFFICIENT_BUFFER, "GetExtendedTcpTable: the table kept growing")

    def process_user(self, pid):
        """The SID (as text) of the account process `pid` runs as."""
        process = self._open_process(self._PROCESS_QUERY_LIMITED_INFORMATION, False, pid)
        if not process:
            raise self._error(f"OpenProcess({pid})")
        try:
            return self._token_user(process)
        finally:
            self._close_handle(process)

    def current_user(self):
        return self._token_user(self._current_process())

    def _token_user(self, process):
        ctypes, wintypes = self._ctypes, self._wintypes
        token = wintypes.HANDLE()
        if not self._open_token(process, self._TOKEN_QUERY, ctypes.byref(token)):
            raise self._error("OpenProcessToken")
        try:
            size = wintypes.DWORD(0)
            self._token_information(token, self._TOKEN_USER, None, 0, ctypes.byref(size))
            buffer = ctypes.create_string_buffer(max(size.value, 1))
            if not self._token_information(token, self._TOKEN_USER, buffer, size, ctypes.byref(size)):
                raise self._error("GetTokenInformation(TokenUser)")
            # TOKEN_USER starts with SID_AND_ATTRIBUTES, which starts with the SID's pointer.
            sid = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_void_p))[0]
            text = wintypes.LPWSTR()
            if not self._sid_text(sid, ctypes.byref(text)):
                raise self._error("ConvertSidToStringSidW")
            try:
                return text.value
            finally:
                self._local_free(text)
        finally:
            self._close_handle(token)
