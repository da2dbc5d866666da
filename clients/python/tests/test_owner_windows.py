"""The owner check on Windows, with the Windows calls replaced by a stand-in: the TCP table
and the accounts are given, the logic that reads them is the client's."""

import socket
import struct
import sys
import unittest
from unittest import mock

from kobu_client import owner

MINE = "S-1-5-21-1000-1000-1000-1001"
THEIRS = "S-1-5-21-1000-1000-1000-1002"
LISTEN, ESTABLISHED = 2, 5
DAEMON_PID, OTHER_PID, LISTENER_PID = 4242, 777, 4243


def row(state, local, remote, pid):
    """One MIB_TCPROW_OWNER_PID: addresses and ports in network order, a port in the first
    two bytes of its four."""
    (local_host, local_port), (remote_host, remote_port) = local, remote
    return struct.pack("=I4s2s2x4s2s2xI", state, socket.inet_aton(local_host), struct.pack("!H", local_port),
                       socket.inet_aton(remote_host), struct.pack("!H", remote_port), pid)


def table(*rows):
    return struct.pack("=I", len(rows)) + b"".join(rows)


class FakeWindows:
    def __init__(self, tcp_table, accounts, failing=None):
        self._table = tcp_table
        self._accounts = accounts
        self._failing = failing
        self.asked = []

    def tcp_table(self):
        if self._failing == "table":
            raise OSError(87, "GetExtendedTcpTable failed with error 87")
        return self._table

    def process_user(self, pid):
        self.asked.append(pid)
        if pid not in self._accounts:
            raise OSError(5, f"OpenProcess({pid}) failed: Access is denied.")
        return self._accounts[pid]

    def current_user(self):
        return MINE


class WindowsOwnerCheck(unittest.TestCase):
    def setUp(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.addCleanup(self.listener.close)
        self.tool = socket.create_connection(self.listener.getsockname())
        self.addCleanup(self.tool.close)
        self.tool_end = self.tool.getsockname()
        self.daemon_end = self.tool.getpeername()
        self.connection_row = row(ESTABLISHED, self.daemon_end, self.tool_end, DAEMON_PID)
        self.tool_row = row(ESTABLISHED, self.tool_end, self.daemon_end, OTHER_PID)
        self.listener_row = row(LISTEN, ("127.0.0.1", self.daemon_end[1]), ("0.0.0.0", 0), LISTENER_PID)
        self.unrelated_row = row(ESTABLISHED, ("127.0.0.1", 1), self.tool_end, OTHER_PID)

    def check(self, windows):
        return owner.windows_listener_owner(self.tool, windows)

    def test_cases(self):
        cases = [
            ("the daemon's side of the connection, same account",
             table(self.tool_row, self.unrelated_row, self.connection_row), {DAEMON_PID: MINE},
             (owner.SAME_USER, MINE), DAEMON_PID),
            ("the daemon's side of the connection, another account",
             table(self.connection_row, self.listener_row), {DAEMON_PID: THEIRS, LISTENER_PID: MINE},
             (owner.OTHER_USER, THEIRS), DAEMON_PID),
            ("not accepted yet: the listener's process",
             table(self.tool_row, self.listener_row), {LISTENER_PID: MINE},
             (owner.SAME_USER, MINE), LISTENER_PID),
            ("the tool's own side never counts",
             table(self.tool_row, self.unrelated_row), {OTHER_PID: MINE},
             (owner.LOOKUP_FAILED, None), None),
            ("a table whose count is larger than its rows",
             struct.pack("=I", 9) + self.connection_row, {DAEMON_PID: MINE},
             (owner.SAME_USER, MINE), DAEMON_PID),
            ("a process that cannot be opened",
             table(self.connection_row), {},
             (owner.LOOKUP_FAILED, None), DAEMON_PID),
        ]
        for name, tcp_table, accounts, (kind, detail), asked in cases:
            with self.subTest(name):
                windows = FakeWindows(tcp_table, accounts)
                found_kind, found_detail = self.check(windows)
                self.assertEqual(found_kind, kind, found_detail)
                if detail is not None:
                    self.assertEqual(found_detail, detail)
                self.assertEqual(windows.asked, [] if asked is None else [asked])

    def test_a_table_that_cannot_be_read(self):
        kind, detail = self.check(FakeWindows(b"", {}, failing="table"))
        self.assertEqual(kind, owner.LOOKUP_FAILED)
        self.assertIn("GetExtendedTcpTable", detail)

    def test_windows_takes_this_path(self):
        windows = FakeWindows(table(self.connection_row), {DAEMON_PID: THEIRS})
        with mock.patch.object(sys, "platform", "win32"), \
                mock.patch.object(owner, "_windows_system", return_value=windows):
            self.assertEqual(owner.listener_owner(self.tool), (owner.OTHER_USER, THEIRS))


if __name__ == "__main__":
    unittest.main()
