"""Shared pieces of the client's tests: the daemon binary, free ports, a daemon's
environment in a temporary folder, and listeners that misbehave on purpose."""

import os
import socket
import struct
import tempfile
import threading
import time
import unittest
from unittest import mock

import kobu_client

# Bounds for waits that poll for a condition; never what a test expects to take.
WAIT_SECONDS = 60.0
START_TIMEOUT = 60.0


def daemon_path():
    """The kobu-daemon under test (KOBU_DAEMON); the test is skipped without one."""
    path = os.environ.get("KOBU_DAEMON", "")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("KOBU_DAEMON does not name the kobu-daemon program to test")
    return path


def source_dir():
    return os.environ.get("KOBU_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT_SECONDS
    pause = 0.01
    while not condition():
        if time.monotonic() >= deadline:
            raise AssertionError(f"gave up waiting: {what}")
        time.sleep(pause)
        pause = min(pause * 2, 0.2)


def _read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(connection):
    """One frame's bytes from a blocking socket, reading nothing beyond it; None when the
    peer closed first."""
    prefix = _read_exactly(connection, 4)
    if prefix is None:
        return None
    (length,) = struct.unpack("!I", prefix)
    return _read_exactly(connection, length)


def send_frame(connection, payload):
    connection.sendall(struct.pack("!I", len(payload)) + payload)


class DaemonTestCase(unittest.TestCase):
    """Each test gets a free port in ZEF_KOB_DAEMON_PORT, a temporary folder for the log
    and the login storage, and a daemon started on that port is stopped afterwards."""

    def setUp(self):
        self.daemon = daemon_path()
        self.folder = tempfile.TemporaryDirectory(prefix="kobu-python-")
        self.addCleanup(self.folder.cleanup)
        self.port = free_port()
        environment = {
            "ZEF_KOB_DAEMON_PORT": str(self.port),
            "ZEF_KOB_DAEMON_LOG_FILE": os.path.join(self.folder.name, "daemon.log"),
            "ZEF_KOB_DAEMON_LOG_LEVEL": "info",
            "ZEF_LOGIN_STORAGE_PATH": self.folder.name,
            "USERPROFILE": self.folder.name,
        }
        patcher = mock.patch.dict(os.environ, environment)
        patcher.start()
        self.addCleanup(patcher.stop)
        for name in ("ZEF_KOB_DAEMON_USER_PORT", "ZEF_KOB_BEARER_TOKEN", "ZEF_KOB_DAEMON_CLOUD_URL",
                     "ZEF_KOB_DAEMON_PEER_CHECK"):
            os.environ.pop(name, None)
        self.addCleanup(self.stop_daemon)

    def client(self, **options):
        options.setdefault("daemon", self.daemon)
        options.setdefault("timeout", START_TIMEOUT)
        return kobu_client.Client(**options)

    def stop_daemon(self, port=None, user_mode=False):
        try:
            with kobu_client.Client(port=port or self.port, start=False, user_mode=user_mode) as client:
                client.stop()
        except kobu_client.TransportError as error:
            if error.code != "KOBU1400":
                raise


class FakeListener:
    """A listener on a free loopback port of this account that hands every connection to
    `serve(connection)` on a thread of its own. Connections are closed with it."""

    def __init__(self, serve):
        self._serve = serve
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(16)
        self.port = self._socket.getsockname()[1]
        self._connections = []
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return  # shut down
            with self._lock:
                self._connections.append(connection)
                thread = threading.Thread(target=self._run, args=(connection,), daemon=True)
                self._threads.append(thread)
            thread.start()

    def _run(self, connection):
        try:
            self._serve(connection)
        except OSError:
            pass

    def close(self):
        # shutdown() ends the accept() that the thread is blocked in; close() alone would not.
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()
        with self._lock:
            for connection in self._connections:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            threads = list(self._threads)
        for thread in threads:
            thread.join()
        for connection in self._connections:
            connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
